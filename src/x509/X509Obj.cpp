/*
 * Loads a certificate component's input and keeps its property setters consistent with each other.
 * Init creates the RSA and EC components and sets the defaults, and the constructors differ only
 * in whether signature checking starts on. SetCrtFilePath and the two DecodeCert readers turn a
 * DER, PEM or text file into raw octets in FCrtRaw with InputFormat set to raw. Only the
 * DecodeCert readers then call Decode. SetKeyFilePath reads a PEM key into FKeyStr, and Reset
 * returns the fields to a fixed state.
 */
#include "x509/X509Obj.h"

#include <filesystem>
#include <vector>

#include "asn1/Asn1Core.h"
#include "core/Bytes.h"
#include "core/ConstantTime.h"
#include "core/Secret.h"
#include "core/errorlist.h"
#include "x509/X509Detail.h"

namespace kelm {

namespace {

// Splits on CR, LF or CRLF, and every terminator ends a line, so blank lines become empty entries.
// For example, "A\r\nB\n\nC" gives {"A","B","","C"}.
std::vector<std::string> ReadLines(const std::string& Bytes) {
  std::vector<std::string> lines;
  std::string cur;
  size_t i = 0;
  // A UTF-8 byte-order mark is not part of the first line.
  if (Bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    i = 3;
  }
  for (; i < Bytes.size(); i++) {
    char c = Bytes[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(cur);
      cur.clear();
      // A CRLF pair counts as one terminator; without the skip, each Windows line ending would add
      // an empty line.
      if (c == '\r' && i + 1 < Bytes.size() && Bytes[i + 1] == '\n') {
        i++;
      }
    } else {
      cur += c;
    }
  }
  // A final line without a terminator is kept, but a trailing newline adds no empty entry, so
  // back() is the last text line that the END checks compare.
  if (!cur.empty()) {
    lines.push_back(cur);
  }
  return lines;
}

const char* const kBegin = "-----BEGIN CERTIFICATE-----";
const char* const kEnd = "-----END CERTIFICATE-----";

std::string Base64Decode(const std::string& Text) {
  return TConvert(TConvertType::base64).FormatToChar(Text);
}

}  // namespace

using x509_detail::HexToBytes;

// --- Construction ---

void TX509Certificate::Init() {
  FRsa = std::make_unique<TRSAEncSign>();
  // The EC component starts on P-256 whatever curve a later key uses.
  FEcc = std::make_unique<TECCEncSign>(TECCType::p256);
  // The default root path is "RootCA" under the working directory at construction time, ending in
  // a separator.
  FRootCAPath = (std::filesystem::current_path() / "RootCA").string() + "/";
  FExt.EtsiQcs.RetentionPeriod = -1;
  FExt.EuCertificatePractice = TEuQCTypes::qcpNone;
  FExt.NormalisedCertificatePolicy = TEtsiPolicyTypes::cpNone;
  FExt.KeyUsage = 0;
  FIsSelfSigned = false;
}

// FCheckSignature keeps its member default, false.
TX509Certificate::TX509Certificate(TComponentForm) {
  Init();
}

TX509Certificate::TX509Certificate() {
  Init();
  FCheckSignature = true;
}

// Delegates first, so the Init default root path is replaced and signature checking stays on.
TX509Certificate::TX509Certificate(const std::string& RootCAPath) : TX509Certificate() {
  FRootCAPath = RootCAPath;
}

// Overwrites the PFX secrets in place, up to each string's size, before the members are destroyed.
TX509Certificate::~TX509Certificate() {
  SecureWipe(FPfx.Password.data(), FPfx.Password.size());
  SecureWipe(FPfx.EncryptionKey.data(), FPfx.EncryptionKey.size());
  SecureWipe(FPfx.DecryptedBlock.data(), FPfx.DecryptedBlock.size());
}

// --- Property writers ---

void TX509Certificate::SetsignatureAlgorithm(TSignAlgo Value) {
  // Sets the family and hash that the algorithm fixes. sa_rsapss sets only the family and keeps
  // the current hash; any other value, such as the member default sa_sha224dsa, changes neither
  // the family nor the hash.
  FsignatureAlgorithm = Value;
  switch (Value) {
    case TSignAlgo::sa_sha1rsa:
      FFamily = TSignFamily::rsaPkcs1;
      FhashFunction = TX509HashFunction::sha1;
      break;
    case TSignAlgo::sa_sha256rsa:
      FFamily = TSignFamily::rsaPkcs1;
      FhashFunction = TX509HashFunction::sha256;
      break;
    case TSignAlgo::sa_sha384rsa:
      FFamily = TSignFamily::rsaPkcs1;
      FhashFunction = TX509HashFunction::sha384;
      break;
    case TSignAlgo::sa_sha512rsa:
      FFamily = TSignFamily::rsaPkcs1;
      FhashFunction = TX509HashFunction::sha512;
      break;
    case TSignAlgo::sa_rsapss:
      FFamily = TSignFamily::rsaPss;
      break;
    case TSignAlgo::sa_sha256ec:
      FFamily = TSignFamily::ecdsa;
      FhashFunction = TX509HashFunction::sha256;
      break;
    case TSignAlgo::sa_sha384ec:
      FFamily = TSignFamily::ecdsa;
      FhashFunction = TX509HashFunction::sha384;
      break;
    case TSignAlgo::sa_sha512ec:
      FFamily = TSignFamily::ecdsa;
      FhashFunction = TX509HashFunction::sha512;
      break;
    default:
      break;
  }
}

// When the current algorithm fixes a hash, Value is ignored and the algorithm's hash is kept. For
// example, with sa_sha384ec, SethashFunction(sha256) leaves sha384. Value is stored only for
// sa_rsapss and unlisted algorithms.
void TX509Certificate::SethashFunction(TX509HashFunction Value) {
  if (static_cast<int>(Value) > 4) {
    throw EPalvex(
        "The hash function value shall be 0 (sha1), 1 (sha256), 2 (sha384) or 3 (sha512)");
  }
  switch (FsignatureAlgorithm) {
    case TSignAlgo::sa_sha256rsa:
    case TSignAlgo::sa_sha256ec:
      FhashFunction = TX509HashFunction::sha256;
      break;
    case TSignAlgo::sa_sha384rsa:
    case TSignAlgo::sa_sha384ec:
      FhashFunction = TX509HashFunction::sha384;
      break;
    case TSignAlgo::sa_sha1rsa:
      FhashFunction = TX509HashFunction::sha1;
      break;
    case TSignAlgo::sa_sha512rsa:
    case TSignAlgo::sa_sha512ec:
      FhashFunction = TX509HashFunction::sha512;
      break;
    default:
      FhashFunction = Value;
      break;
  }
}

// Zero leaves the size unchanged. Other sizes are checked against the family already set, so
// SetsignatureAlgorithm must come first. For example, 2048 throws under ecdsa, and 521 is
// accepted.
void TX509Certificate::SetBitSizeEncryptionAlgorithm(int32_t Value) {
  if (Value == 0) {
    return;
  }
  bool rsa = (FFamily == TSignFamily::rsaPkcs1 || FFamily == TSignFamily::rsaPss) &&
             (Value == 2048 || Value == 3072 || Value == 4096);
  bool ec = FFamily == TSignFamily::ecdsa && (Value == 256 || Value == 384 || Value == 521);
  if (!rsa && !ec) {
    throw EPalvex(
        "RSA supported lengths are 2048, 3072 and 4096, and ECDSA supported lengths are 256, 384 "
        "and 521");
  }
  FBitSizeEncryptionAlgorithm = Value;
}

void TX509Certificate::SetSubjectCountryName(const std::string& Value) {
  // Empty clears the field; otherwise the string must be exactly two bytes, because size() counts
  // bytes, not characters.
  if (!Value.empty() && Value.size() != 2) {
    throw EPalvex("The country name must have only two characters");
  }
  FSubjectCountryName = Value;
}

// The EC component's public key wins when it is non-empty; otherwise the stored text, such as an
// RSA key, is returned.
std::string TX509Certificate::PublicKey() const {
  return FEcc->PublicKey().empty() ? FPublicKey : FEcc->PublicKey();
}

void TX509Certificate::SetPublicKey(const std::string& Value) {
  FEcc->SetPublicKey(Value);
  FPublicKey = Value;
}

std::string TX509Certificate::PrivateKey() const {
  return FEcc->PrivateKey();
}

void TX509Certificate::SetPrivateKey(const std::string& Value) {
  FEcc->SetPrivateKey(Value);
}

// An empty path, a missing path or a path that is not a regular file is stored without reading or
// error. A key file is read into a TSecret buffer, and FKeyStr keeps its previous value when the
// file has no lines.
void TX509Certificate::SetKeyFilePath(const std::string& Value) {
  std::error_code ec;
  if (!Value.empty() && std::filesystem::is_regular_file(Value, ec)) {
    TSecret text;
    if (!ReadWholeFile(Value, text.Buffer())) {
      throw EPalvex("error reading data from " + Value);
    }
    if (!ReadLines(text).empty()) {
      TPemPrivateKey pem = TASN1::ReadPemPrivateKey(text);
      FKeyStr = std::move(pem.KeyStr);
      // LoadKeyText loads FKeyStr according to the PEM kind; FKeyStr must be set first.
      LoadKeyText(Value, pem.Kind);
    }
  }
  FKeyFilePath = Value;
}

void TX509Certificate::GetAltNames(TStringList& Names) const {
  // Appends to Names without clearing it.
  Names.insert(Names.end(), FExt.SubjectAltName.begin(), FExt.SubjectAltName.end());
}

// --- Files ---

void TX509Certificate::SetCrtFilePath(const std::string& Value) {
  std::error_code ec;
  if (!Value.empty() && std::filesystem::is_regular_file(Value, ec)) {
    std::string bytes;
    if (!ReadWholeFile(Value, bytes)) {
      throw EPalvex("error reading data from " + Value);
    }
    std::string ext = std::filesystem::path(Value).extension().string();
    // A DER certificate starts with a SEQUENCE octet whatever the file is called (.der files are
    // common); PEM text never does, though text may stand before its block.
    const bool der = !bytes.empty() && static_cast<uint8_t>(bytes[0]) == 0x30;
    // Looks for a PEM block of any label, but only when the content is not DER.
    const bool pem = !der && FindPemBlock(bytes, "").has_value();
    // The raw path is taken for content starting with 0x30, or for a .crt or .cer file holding no
    // PEM block. A .cer file holding PEM text goes to the armour branch.
    if (!pem && (ext == ".crt" || ext == ".cer" || der)) {
      // Decode reads CrtRaw only when InputFormat is raw; a DER file is ready as it is.
      FCrtRaw = bytes;
      FInputFormat = TConvertType::raw;
      FCrtStr.clear();
    } else {
      // The certificate's block wherever it stands: openssl pkcs12 -nokeys writes "Bag
      // Attributes" before it, openssl x509 -text and openssl ca their text form.
      std::vector<std::string> lines = ReadLines(std::string(PemArmour(bytes, {"CERTIFICATE"})));
      if (lines.empty() || lines.front() != kBegin || lines.back() != kEnd) {
        throw EPalvex("This is not a certificate file");
      }
      // Counts the CERTIFICATE blocks; a file with a chain of two or more is refused rather than
      // reduced to its first certificate.
      size_t count = 0;
      for (std::optional<TPemBlock> b = FindPemBlock(bytes, "CERTIFICATE"); b;
           b = FindPemBlock(bytes, "CERTIFICATE", b->Next)) {
        count++;
      }
      if (count > 1) {
        throw EPalvex("Your certificate file contains " + std::to_string(count) +
                      " certificates, instead of one!");
      }
      std::string body;
      // Joins the lines between the markers without their line breaks into one Base64 body.
      for (size_t i = 1; i + 1 < lines.size(); i++) {
        body += lines[i];
      }
      FCrtRaw = Base64Decode(body);
      FInputFormat = TConvertType::raw;
      // Nothing is decoded here; Decode has to be called separately.
      FCrtStr.clear();
    }
  }
  // The path is stored even when no file was read.
  FCrtFilePath = Value;
}

void TX509Certificate::DecodeCertFromPEM(const std::string& PEMfilePath) {
  std::error_code ec;
  // A missing or unreadable file returns silently, leaving the component unchanged.
  if (!std::filesystem::is_regular_file(PEMfilePath, ec)) {
    return;
  }
  std::string bytes;
  if (!ReadWholeFile(PEMfilePath, bytes)) {
    return;
  }
  std::vector<std::string> lines = ReadLines(bytes);
  // Throws only when the BEGIN line is present without the END line. Without a BEGIN line, the
  // first and last lines are still dropped and the rest is decoded.
  if (!lines.empty() && lines.front() == kBegin && lines.back() != kEnd) {
    throw EPalvex("This is not a valid PEM file [01]");
  }
  std::string body;
  for (size_t i = 1; i + 1 < lines.size(); i++) {
    body += lines[i];
  }
  FCrtRaw = Base64Decode(body);
  FInputFormat = TConvertType::raw;
  Decode();
}

// The whole file, without PEM markers, is classified and converted. Any read failure throws the
// PFX path message.
void TX509Certificate::DecodeCertFromTextFile(const std::string& TextFilePath) {
  std::string bytes;
  if (!ReadWholeFile(TextFilePath, bytes)) {
    throw EPalvex("Incorrect PFX / pkcs#12 / p12 file path");
  }
  switch (KeyTextForm(bytes)) {
    case TKeyTextForm::Base64:
      FCrtRaw = Base64Decode(bytes);
      break;
    case TKeyTextForm::Hex:
      FCrtRaw = HexToBytes(bytes);
      break;
    case TKeyTextForm::Der:
      FCrtRaw = bytes;
      break;
    case TKeyTextForm::Unknown:
      throw EPalvex("Unknown PFX/P12 certificate format [00]");
  }
  FInputFormat = TConvertType::raw;
  Decode();
}

// --- Reset ---

void TX509Certificate::Reset() {
  // The empty paths make both setters skip reading and only store empty paths.
  SetKeyFilePath("");
  SetCrtFilePath("");
  FKeyFilePath.clear();
  FCrtFilePath.clear();
  // Sets the rsaPkcs1 family along with sha256.
  SetsignatureAlgorithm(TSignAlgo::sa_sha256rsa);
  FhashFunction = TX509HashFunction::sha256;
  // FRootCAPath is in this list, so after Reset the root path is empty rather than the Init
  // default.
  for (std::string* s : {&FSubjectCountryName,
                         &FSubjectStateName,
                         &FSubjectLocalityName,
                         &FSubjectOrganizationName,
                         &FSubjectOrganizationalUnitName,
                         &FSubjectOrganizationIdentifier,
                         &FSubjectCommonName,
                         &FSubjectGivenName,
                         &FSubjectSurname,
                         &FSubjectSerialNumber,
                         &FSubjectInitials,
                         &FSubjectEmailAddress,
                         &FIssuerCountryName,
                         &FIssuerStateName,
                         &FIssuerLocalityName,
                         &FIssuerOrganizationName,
                         &FIssuerOrganizationUnitName,
                         &FIssuerOrganizationalUnitName,
                         &FIssuerOrganizationIdentifier,
                         &FIssuerCommonName,
                         &FIssuerSerialNumber,
                         &FIssuerInitials,
                         &FIssuerEmailAddress,
                         &FLDAPDescription,
                         &FExt.PKIPolicyIssuer,
                         &FExt.CertificatePolicies,
                         &FExt.CertificateUnotice,
                         &FExt.CertificateTextNotice,
                         &FX509version,
                         &FserialNumber,
                         &FnotBefore,
                         &FnotAfter,
                         &FEncryptionAlgorithm,
                         &FPublicKeyModulus,
                         &FExponent,
                         &FPublicKey,
                         &FecCurve,
                         &FRootCAPath,
                         &FCrtRaw,
                         &FCrtStr}) {
    s->clear();
  }
  // The key text is wiped rather than just cleared.
  FKeyStr.Wipe();
  // These defaults differ from Init: qcpNatural and cpNCP instead of qcpNone and cpNone, and
  // FUnicode becomes yesUni instead of the member default noUni.
  FExt.EuCertificatePractice = TEuQCTypes::qcpNatural;
  FExt.NormalisedCertificatePolicy = TEtsiPolicyTypes::cpNCP;
  FExt.isCA = false;
  FExt.SubjectAltName.clear();
  FExt.IssuerAltName.clear();
  FExt.CRLDistributionPoint.clear();
  FExt.PKIDisclosureStatementList.clear();
  FExt.ExtendedKeyUsage.clear();
  FExt.KeyUsage = 0;
  FExt.PkixAccessDescriptors = TPkixAccessDescriptors();
  FUnicode = TUnicode::yesUni;
  FIsSignatureValid = false;
  FBitSizeEncryptionAlgorithm = 0;
  // The output format becomes hexa, while the member default is base64.
  FOutputFormat = TConvertType::hexa;
  FInputFormat = TConvertType::raw;
  FRsa->SetsignType(TRSASignType::spkcs1_5);
  FPfx = TPFXParams();
  // The original encodings are cleared, so their accessors return empty strings, as before a
  // successful Decode.
  FTbsDer.clear();
  FIssuerNameDer.clear();
  FSubjectNameDer.clear();
  FSpkiDer.clear();
  FSignatureValue.clear();
}

}  // namespace kelm
