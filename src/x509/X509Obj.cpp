#include "x509/X509Obj.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "asn1/Asn1Core.h"
#include "asn1/HttpClient.h"
#include "asn1/PfxWriter.h"
#include "core/AtomicFile.h"
#include "core/Bytes.h"
#include "core/ConstantTime.h"
#include "core/Diagnostics.h"
#include "core/Oids.h"
#include "core/Secret.h"
#include "core/errorlist.h"
#include "x509/X509CSR.h"

namespace kelm {

namespace {

const std::string kNotValid = "Error: not a valid certificate [";
const std::string kParsing = "Error: incorrect value in parsing [";

std::string NotValid(const std::string& Code) {
  return kNotValid + Code + "]";
}
std::string Parsing(const std::string& Code) {
  return kParsing + Code + "]";
}

// Characters From..To (1-based, inclusive) of S, as far as S reaches, quoted for a message.
std::string Chars(const std::string& S, size_t From, size_t To) {
  if (S.size() < From) {
    return std::string();
  }
  return QuotedOctets(std::string_view(S).substr(From - 1, To - From + 1));
}

std::string SerialText(std::string_view C) {
  if (!C.empty() && C[0] == 0) {
    C.remove_prefix(1);
  }
  return UpperHex(C);
}

std::string DropLeadingZero(std::string_view C) {
  if (!C.empty() && C[0] == 0) {
    C.remove_prefix(1);
  }
  return std::string(C);
}

// Curve names of SEC 2 (1.3.132.0.n), by n.
std::string Sec2CurveName(int N) {
  static const struct {
    int N;
    const char* Name;
  } kCurves[] = {{1, "sect163k1"},  {2, "sect163r1"},  {3, "sect239k1"},  {4, "sect113r1"},
                 {5, "sect113r2"},  {6, "secp112r1"},  {7, "secp112r2"},  {8, "secp160r1"},
                 {9, "secp160k1"},  {10, "secp256k1"}, {15, "sect163r2"}, {16, "sect283k1"},
                 {17, "sect283r1"}, {22, "sect131r1"}, {23, "sect131r2"}, {24, "sect193r1"},
                 {25, "sect193r2"}, {26, "sect233k1"}, {27, "sect233r1"}, {28, "secp128r1"},
                 {29, "secp128r2"}, {30, "secp160r2"}, {31, "secp192k1"}, {32, "secp224k1"},
                 {33, "secp224r1"}, {34, "secp384r1"}, {35, "secp521r1"}, {36, "sect409k1"},
                 {37, "sect409r1"}, {38, "sect571k1"}, {39, "sect571r1"}};
  for (const auto& c : kCurves) {
    if (c.N == N) {
      return c.Name;
    }
  }
  return std::string();
}

// ANSI X9.62 prime curves (1.2.840.10045.3.1.n), by n.
std::string X962CurveName(int N) {
  static const char* const kCurves[] = {"",           "secp192r1",  "prime192v2", "prime192v3",
                                        "prime239v1", "prime239v2", "prime239v3", "secp256r1"};
  return N >= 1 && N <= 7 ? kCurves[N] : std::string();
}

int LastArc(const std::string& Oid) {
  size_t dot = Oid.rfind('.');
  std::string last = dot == std::string::npos ? Oid : Oid.substr(dot + 1);
  if (last.empty() || last.size() > 6) {
    return -1;
  }
  return std::stoi(last);
}

TECCType CurveNameToECCType(const std::string& Name) {
  if (Name == "secp256r1") {
    return TECCType::p256;
  }
  if (Name == "secp384r1") {
    return TECCType::p384;
  }
  if (Name == "secp521r1") {
    return TECCType::p521;
  }
  return TECCType::notSupported;
}

bool IsRsaAlgo(TSignAlgo A) {
  return A == TSignAlgo::sa_sha1rsa || A == TSignAlgo::sa_sha224rsa ||
         A == TSignAlgo::sa_sha256rsa || A == TSignAlgo::sa_sha384rsa ||
         A == TSignAlgo::sa_sha512rsa;
}

bool IsEcdsaAlgo(TSignAlgo A) {
  return A == TSignAlgo::sa_sha224ec || A == TSignAlgo::sa_sha256ec ||
         A == TSignAlgo::sa_sha384ec || A == TSignAlgo::sa_sha512ec;
}

// The RSA component's hash for a certificate hash; false for the SHA-512/t forms it lacks.
bool RsaHash(TX509HashFunction From, TRSAhashfunction& To) {
  switch (From) {
    case TX509HashFunction::sha1:
      To = TRSAhashfunction::sha1;
      return true;
    case TX509HashFunction::sha224:
      To = TRSAhashfunction::sha224;
      return true;
    case TX509HashFunction::sha256:
      To = TRSAhashfunction::sha256;
      return true;
    case TX509HashFunction::sha384:
      To = TRSAhashfunction::sha384;
      return true;
    case TX509HashFunction::sha512:
      To = TRSAhashfunction::sha512;
      return true;
    default:
      return false;
  }
}

// Octet length of an ECDSA r or s for the curve the signature algorithm implies (RFC 5480 §4:
// SHA-256 with P-256, SHA-384 with P-384, SHA-512 with P-521).
size_t EcdsaScalarLength(TSignAlgo A) {
  switch (A) {
    case TSignAlgo::sa_sha384ec:
      return 48;
    case TSignAlgo::sa_sha512ec:
      return 66;
    default:
      return 32;
  }
}

// An INTEGER magnitude written on exactly Len octets (X9.62 §7.4 puts r and s on the field size).
std::string FixedLength(std::string_view C, size_t Len) {
  while (!C.empty() && C[0] == 0) {
    C.remove_prefix(1);
  }
  if (C.size() >= Len) {
    return std::string(C);
  }
  return std::string(Len - C.size(), '\0') + std::string(C);
}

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
      if (c == '\r' && i + 1 < Bytes.size() && Bytes[i + 1] == '\n') {
        i++;
      }
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) {
    lines.push_back(cur);
  }
  return lines;
}

const char* const kBegin = "-----BEGIN CERTIFICATE-----";
const char* const kEnd = "-----END CERTIFICATE-----";

// Levels of issuer certificates fetched above the one being decoded; a chain of CA-issuers URLs
// that loops would otherwise never end.
constexpr int kMaxFetchDepth = 8;

}  // namespace

namespace {

std::string Base64Decode(const std::string& Text) {
  return TConvert(TConvertType::base64).FormatToChar(Text);
}

std::string HexToBytes(const std::string& Text) {
  return TConvert(TConvertType::hexa).FormatToChar(Text);
}

std::string FromFormat(TConvertType Format, const std::string& Text) {
  return TConvert(Format).FormatToChar(Text);
}

}  // namespace

// --- Construction ---

void TX509Certificate::Init() {
  FRsa = std::make_unique<TRSAEncSign>();
  FEcc = std::make_unique<TECCEncSign>(TECCType::p256);
  FRootCAPath = (std::filesystem::current_path() / "RootCA").string() + "/";
  FExt.EtsiQcs.RetentionPeriod = -1;
  FExt.EuCertificatePractice = TEuQCTypes::qcpNone;
  FExt.NormalisedCertificatePolicy = TEtsiPolicyTypes::cpNone;
  FExt.KeyUsage = 0;
  FIsSelfSigned = false;
}

TX509Certificate::TX509Certificate(TComponentForm) {
  Init();
}

TX509Certificate::TX509Certificate() {
  Init();
  FCheckSignature = true;
}

TX509Certificate::TX509Certificate(const std::string& RootCAPath) : TX509Certificate() {
  FRootCAPath = RootCAPath;
}

TX509Certificate::~TX509Certificate() {
  SecureWipe(FPfx.Password.data(), FPfx.Password.size());
  SecureWipe(FPfx.EncryptionKey.data(), FPfx.EncryptionKey.size());
  SecureWipe(FPfx.DecryptedBlock.data(), FPfx.DecryptedBlock.size());
}

// --- Property writers ---

void TX509Certificate::SetsignatureAlgorithm(TSignAlgo Value) {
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
  if (!Value.empty() && Value.size() != 2) {
    throw EPalvex("The country name must have only two characters");
  }
  FSubjectCountryName = Value;
}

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
      LoadKeyText(Value, pem.Kind);
    }
  }
  FKeyFilePath = Value;
}

void TX509Certificate::LoadKeyText(const std::string& Path, TPemKeyKind Kind) {
  if (Kind == TPemKeyKind::ECPrivateKey) {
    ECCExtractPrivateKey(FKeyStr);
    return;
  }
  if (Kind != TPemKeyKind::EncryptedPrivateKey) {
    // A password given for a key stored in the clear has nothing to decrypt.
    TSecret saved = std::move(FPassword);
    try {
      RSAExtractPrivateKey(FKeyStr);
    } catch (...) {
      FPassword = std::move(saved);
      throw;
    }
    FPassword = std::move(saved);
    return;
  }
  if (FPassword.empty()) {
    throw EPalvex("The key file " + Path + " is encrypted: a password is needed");
  }
  try {
    // The decrypted text replaces the encrypted one: readers of the key text after this one (the
    // CMS signer) need no password.
    FKeyStr = RSAExtractPrivateKey(FKeyStr);
  } catch (const EPalvex& e) {
    if (e.Code() == 0 && std::string_view(e.what()) == kWrongKeyPassword) {
      throw EPalvex("The key file " + Path + " cannot be decrypted: the password is wrong");
    }
    throw;
  }
}

namespace {

// Loads an EC private key (big-endian scalar) into the EC component.
void LoadEcPrivateKey(TECCEncSign& Ecc, TECCType Type, const std::string& Key) {
  Ecc.SetECCType(Type);
  Ecc.SetOutputFormat(TConvertType::raw);
  Ecc.SetPrivateKey(Key);
}

}  // namespace

TSecret TX509Certificate::RSAExtractPrivateKey(const std::string& KeyStr) {
  TASN1 asn;
  asn.SetPassword(FPassword);
  TSecret keyText = asn.ExtractRSAPrivateKey(KeyStr);
  const TECPrivateKey& ec = asn.ECKeySet();
  switch (asn.SignatureAlgorithm()) {
    case TSignAlgo::sa_sha256ec:
      LoadEcPrivateKey(*FEcc, TECCType::p256, ec.PrivateKey);
      return keyText;
    case TSignAlgo::sa_sha384ec:
      LoadEcPrivateKey(*FEcc, TECCType::p384, ec.PrivateKey);
      return keyText;
    case TSignAlgo::sa_sha512ec:
      LoadEcPrivateKey(*FEcc, TECCType::p521, ec.PrivateKey);
      return keyText;
    case TSignAlgo::sa_x25519:
      LoadEcPrivateKey(*FEcc, TECCType::ex25519, ec.PrivateKey);
      return keyText;
    case TSignAlgo::sa_x448:
      LoadEcPrivateKey(*FEcc, TECCType::ex448, ec.PrivateKey);
      return keyText;
    case TSignAlgo::sa_ed25519:
      LoadEcPrivateKey(*FEcc, TECCType::cc25519, ec.PrivateKey);
      return keyText;
    case TSignAlgo::sa_ed448:
      LoadEcPrivateKey(*FEcc, TECCType::cc448, ec.PrivateKey);
      return keyText;
    default:
      break;
  }
  if (!FEcc->PublicKey().empty()) {
    return keyText;
  }
  const TRSAPrivateKey& k = asn.RSAKeySet();
  const size_t count = k.modulus.size();
  int32_t bits = count == 128   ? 1024
                 : count == 256 ? 2048
                 : count == 384 ? 3072
                 : count == 512 ? 4096
                                : 0;
  if (bits == 0) {
    throw EPalvex("RSA key length not supported: " + std::to_string(count));
  }
  FRsa->SetinputFormat(TConvertType::raw);
  FRsa->SetKeyLength(bits);
  // The numbers are least significant octet first; the private exponent is written on the
  // modulus' length, as the component requires (a d with a leading zero octet is still a key).
  std::string d = k.privateExponent;
  if (d.size() < count) {
    d.append(count - d.size(), '\0');
  }
  FRsa->Setmodulus(k.modulus);
  FRsa->SetpublicExponent(k.publicExponent);
  FRsa->SetprivateExponent(d);
  SecureWipe(d.data(), d.size());
  FRsa->SetPrime1(k.prime1);
  FRsa->SetPrime2(k.prime2);
  FRsa->SetExponent1(k.exponent1);
  FRsa->SetExponent2(k.exponent2);
  FRsa->SetCoefficient(k.coefficient);
  FPSSParam.SaltLen = k.saltLength;
  FPSSParam.MGFType = k.MGFType;
  return keyText;
}

void TX509Certificate::ECCExtractPrivateKey(const std::string& KeyStr) {
  TASN1 asn;
  asn.ExtractSEC1PrivateKey(KeyStr);
  const TECPrivateKey& ec = asn.ECKeySet();
  LoadEcPrivateKey(*FEcc, ec.ECCType, ec.PrivateKey);
  if (!ec.PublicKey.empty()) {
    FEcc->SetPublicKey(ec.PublicKey);
  }
}

std::string TX509Certificate::SignWithRSA(const std::string& m) {
  FRsa->SetinputFormat(FInputFormat);
  FRsa->SetoutputFormat(FOutputFormat);
  TRSAhashfunction hash;
  if (!RsaHash(FhashFunction, hash)) {
    throw EPalvex(
        "The hash function value shall be 0 (sha1), 1 (sha256), 2 (sha384) or 3 (sha512)");
  }
  FRsa->SethashFunction(hash);
  return FRsa->Sign(m);
}

int32_t TX509Certificate::VerifyWithRSA(const std::string& m, const std::string& s) {
  FRsa->SetinputFormat(FInputFormat);
  FRsa->SetoutputFormat(FOutputFormat);
  try {
    return FRsa->Verify(m, s);
  } catch (const EPalvex& e) {
    if (e.Code() != 0) {
      return e.Code();
    }
    throw;
  }
}

void TX509Certificate::FromPrivateKeyFile(const std::string& FilePath) {
  FRsa->Setpasswd(FPassword);
  FRsa->FromPrivateKeyFile(FilePath);
  FPublicKeyModulus = Reversed(FRsa->modulus());
  FExponent = Reversed(FRsa->publicExponent());
}

std::string TX509Certificate::SignWithEC(const std::string& m) {
  FEcc->SetOutputFormat(FInputFormat);
  return FEcc->Sign(m);
}

int32_t TX509Certificate::VerifyWithEC(const std::string& m, const std::string& s) {
  FEcc->SetOutputFormat(FInputFormat);
  return FEcc->Verify(m, s);
}

void TX509Certificate::RSASign() {
  throw EPalvex("This method is deprecated. Use SignWithRSA");
}

void TX509Certificate::GetAltNames(TStringList& Names) const {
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
    const bool pem = !der && FindPemBlock(bytes, "").has_value();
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
      for (size_t i = 1; i + 1 < lines.size(); i++) {
        body += lines[i];
      }
      FCrtRaw = Base64Decode(body);
      FInputFormat = TConvertType::raw;
      FCrtStr.clear();
    }
  }
  FCrtFilePath = Value;
}

void TX509Certificate::DecodeCertFromPEM(const std::string& PEMfilePath) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(PEMfilePath, ec)) {
    return;
  }
  std::string bytes;
  if (!ReadWholeFile(PEMfilePath, bytes)) {
    return;
  }
  std::vector<std::string> lines = ReadLines(bytes);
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
  SetKeyFilePath("");
  SetCrtFilePath("");
  FKeyFilePath.clear();
  FCrtFilePath.clear();
  SetsignatureAlgorithm(TSignAlgo::sa_sha256rsa);
  FhashFunction = TX509HashFunction::sha256;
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
  FKeyStr.Wipe();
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
  FOutputFormat = TConvertType::hexa;
  FInputFormat = TConvertType::raw;
  FRsa->SetsignType(TRSASignType::spkcs1_5);
  FPfx = TPFXParams();
  FTbsDer.clear();
  FIssuerNameDer.clear();
  FSubjectNameDer.clear();
  FSpkiDer.clear();
  FSignatureValue.clear();
}

// --- Decode ---

std::string TX509Certificate::DerFromInput() {
  if (FInputFormat == TConvertType::raw) {
    if (FCrtStr.empty() && FCrtRaw.empty()) {
      throw EPalvex("Error: no certificate assigned [00]");
    }
    return FCrtRaw;
  }
  FCrtRaw = FromFormat(FInputFormat, FCrtStr);
  return FCrtRaw;
}

void TX509Certificate::ProcessSignatureAlgorithm(std::string_view Contents) {
  using H = TX509HashFunction;
  using A = TSignAlgo;
  TCertWalker a(Contents);
  const std::string oid = DecodeOid(a.Need(der::kOid, NotValid("06")).Contents);
  static const struct {
    const char* Oid;
    A Algo;
    H Hash;
  } kAlgos[] = {
      {oid::kSha1WithRsa, A::sa_sha1rsa, H::sha1},
      {oid::kSha256WithRsa, A::sa_sha256rsa, H::sha256},
      {oid::kSha384WithRsa, A::sa_sha384rsa, H::sha384},
      {oid::kSha512WithRsa, A::sa_sha512rsa, H::sha512},
      {oid::kSha224WithRsa, A::sa_sha224rsa, H::sha224},
      {oid::kSha512_224WithRsa, A::sa_sha512rsa, H::sha224_512},
      {oid::kSha512_256WithRsa, A::sa_sha512rsa, H::sha256_512},
      {oid::kRsaEncryption, A::sa_sha256rsa, H::sha256},
      {oid::kEcdsaWithSha224, A::sa_sha224ec, H::sha224},
      {oid::kEcdsaWithSha256, A::sa_sha256ec, H::sha256},
      {oid::kEcdsaWithSha384, A::sa_sha384ec, H::sha384},
      {oid::kEcdsaWithSha512, A::sa_sha512ec, H::sha512},
      // DSA (RFC 3279 §2.2.2, RFC 5758 §3.1) keeps the DSA values, so that no signer takes a DSA
      // certificate for an RSA one.
      {oid::kDsaWithSha1, A::sa_sha1dsa, H::sha1},
      {oid::kDsaWithSha224, A::sa_sha224dsa, H::sha224},
      {oid::kDsaWithSha256, A::sa_sha256dsa, H::sha256},
      {oid::kDsaWithSha384, A::sNone, H::sha384},
      {oid::kDsaWithSha512, A::sNone, H::sha512},
  };
  if (oid == oid::kRsaPss) {
    // RSASSA-PSS-params (RFC 4055 §3.1).
    SetsignatureAlgorithm(A::sa_rsapss);
    TCertWalker p(a.Need(der::kSequence, NotValid("PSS-1")).Contents);
    TCertWalker h0(p.Need(0xA0, NotValid("PSS-2")).Contents);
    TCertWalker h(h0.Need(der::kSequence, NotValid("PSS-3")).Contents);
    const std::string hashOid = DecodeOid(h.Need(der::kOid, NotValid("PSS-4")).Contents);
    if (hashOid == oid::kSha256) {
      FhashFunction = H::sha256;
      FPSSParam.MGFType = 2;
    } else if (hashOid == oid::kSha384) {
      FhashFunction = H::sha384;
      FPSSParam.MGFType = 3;
    } else if (hashOid == oid::kSha512) {
      FhashFunction = H::sha512;
      FPSSParam.MGFType = 4;
    } else if (hashOid == oid::kSha1) {
      FhashFunction = H::sha1;
      FPSSParam.MGFType = 0;
    } else if (hashOid == oid::kSha224) {
      FhashFunction = H::sha224;
      FPSSParam.MGFType = 1;
    } else {
      FhashFunction = H::sha1;
      FPSSParam.MGFType = 1;
    }
    h.Need(der::kNull, Parsing("PSS-13"));
    TCertWalker m0(p.Need(0xA1, NotValid("PSS-5")).Contents);
    TCertWalker m(m0.Need(der::kSequence, NotValid("PSS-6")).Contents);
    if (DecodeOid(m.Need(der::kOid, NotValid("PSS-7")).Contents) != oid::kMgf1) {
      throw EPalvex("Error: not a valid certificate, unexpected OID in PSS [PSS-15]");
    }
    TCertWalker mh(m.Need(der::kSequence, NotValid("PSS-9")).Contents);
    mh.Need(der::kOid, NotValid("PSS-10"));
    mh.Need(der::kNull, Parsing("PSS-11"));
    if (p.PeekIs(0xA2)) {
      TCertWalker s(p.Any(NotValid("PSS-12")).Contents);
      TDerElement n = s.Need(der::kInteger, "Error: unexpected salt length in PSS [PSS-12]");
      // A salt of 128 octets or more takes two octets (OpenSSL's default for certificates is the
      // longest salt the key allows, 222 octets for RSA-2048 with SHA-256).
      const std::string_view v = n.Contents;
      if (v.empty() || v.size() > 2 || (v[0] & 0x80) != 0) {
        throw EPalvex("Error: unexpected salt length in PSS [PSS-12]");
      }
      int32_t salt = 0;
      for (char c : v) {
        salt = (salt << 8) | static_cast<uint8_t>(c);
      }
      FPSSParam.SaltLen = salt;
    }
    if (p.PeekIs(0xA3)) {
      TCertWalker t(p.Any(NotValid("PSS-13")).Contents);
      TDerElement n =
          t.Need(der::kInteger, "Error: unexpected trailer field length in PSS [PSS-13]");
      if (n.Contents.size() != 1) {
        throw EPalvex("Error: unexpected trailer field length in PSS [PSS-13]");
      }
      // RFC 4055 §3.1: trailerField must be 1 (0xBC).
      if (n.Contents[0] != 1) {
        throw EPalvex("Error: trailer field value in PSS shall be 1 [PSS-14]");
      }
    }
    return;
  }
  A algo = A::sNone;
  H hash = H::hNone;
  for (const auto& k : kAlgos) {
    if (oid == k.Oid) {
      algo = k.Algo;
      hash = k.Hash;
      break;
    }
  }
  SetsignatureAlgorithm(algo);
  FhashFunction = hash;
  if (algo == A::sa_sha256ec) {
    FEcc->SetECCType(TECCType::p256);
  } else if (algo == A::sa_sha384ec) {
    FEcc->SetECCType(TECCType::p384);
  } else if (algo == A::sa_sha512ec) {
    FEcc->SetECCType(TECCType::p521);
  }
  if (a.PeekIs(der::kNull)) {
    a.Any(NotValid("06"));
  }
}

namespace {

// One attribute type of a Name and the field that receives its value.
struct TNameField {
  const char* Oid;
  std::string* Field;
};

// ReadName: the RDNSequence of a Name (RFC 5280 §4.1.2.4) into Fields. An emailAddress goes to
// Email and is added to AltNames as well; any other type is only logged, after UnknownLog. Each
// error message is Msg followed by the failing element's number and "]".
template <size_t N>
void ReadName(std::string_view Contents, const std::string& Msg, const TNameField (&Fields)[N],
              std::string& Email, std::vector<std::string>& AltNames,
              const std::string& UnknownLog) {
  TCertWalker rdns(Contents);
  while (!rdns.Empty()) {
    TCertWalker set(rdns.Need(der::kSet, Msg + "01]").Contents);
    TCertWalker atv(set.Need(der::kSequence, Msg + "02]").Contents);
    const std::string type = DecodeOid(atv.Need(der::kOid, Msg + "03]").Contents);
    TDerElement v = atv.Any(Msg + "04]");
    if (!IsNameStringTag(v.Tag)) {
      throw EPalvex(Msg + "04]");
    }
    std::string value = NameValueToUtf8(v.Tag, v.Contents);
    const TNameField* known = nullptr;
    for (const TNameField& f : Fields) {
      if (type == f.Oid) {
        known = &f;
        break;
      }
    }
    if (known != nullptr) {
      *known->Field = value;
    } else if (type == oid::kEmailAddress) {
      Email = value;
      AltNames.push_back(value);
    } else {
      DebugLog(UnknownLog + type);
    }
  }
}

}  // namespace

void TX509Certificate::ProcessIssuerData(std::string_view Contents) {
  const TNameField fields[] = {{oid::kCommonName, &FIssuerCommonName},
                               {oid::kSurname, &FIssuerSurname},
                               {oid::kSerialNumber, &FIssuerSerialNumber},
                               {oid::kCountryName, &FIssuerCountryName},
                               {oid::kLocalityName, &FIssuerLocalityName},
                               {oid::kStateOrProvinceName, &FIssuerStateName},
                               {oid::kStreetAddress, &FIssuerSteetAddress},
                               {oid::kOrganizationName, &FIssuerOrganizationName},
                               {oid::kOrganizationalUnitName, &FIssuerOrganizationUnitName},
                               {oid::kGivenName, &FIssuerGivenName},
                               {oid::kInitials, &FIssuerInitials},
                               {oid::kOrganizationIdentifier, &FIssuerOrganizationIdentifier}};
  ReadName(Contents, "ProcessIssuerData: not a valid certificate [", fields, FIssuerEmailAddress,
           FExt.IssuerAltName, "ProcessIssuerData: unknown OID [05] ");
}

void TX509Certificate::ProcessSubjectData(std::string_view Contents) {
  const TNameField fields[] = {{oid::kCommonName, &FSubjectCommonName},
                               {oid::kSurname, &FSubjectSurname},
                               {oid::kSerialNumber, &FSubjectSerialNumber},
                               {oid::kCountryName, &FSubjectCountryName},
                               {oid::kLocalityName, &FSubjectLocalityName},
                               {oid::kStateOrProvinceName, &FSubjectStateName},
                               {oid::kStreetAddress, &FSubjectSteetAddress},
                               {oid::kOrganizationName, &FSubjectOrganizationName},
                               {oid::kOrganizationalUnitName, &FSubjectOrganizationalUnitName},
                               {oid::kTitle, &FSubjectTitle},
                               {oid::kDescription, &FLDAPDescription},
                               {oid::kGivenName, &FSubjectGivenName},
                               {oid::kInitials, &FSubjectInitials},
                               {oid::kDnQualifier, &FdnQualifier},
                               {oid::kOrganizationIdentifier, &FSubjectOrganizationIdentifier}};
  // The missing space before the OID is what the subject's log line has always said.
  ReadName(Contents, "ProcessSubjectData: not a valid certificate [", fields, FSubjectEmailAddress,
           FExt.SubjectAltName, "ProcessSubjectData: unknown OID [05]");
}

void TX509Certificate::ProcessPublicKeyInfo(std::string_view Spki) {
  TCertWalker k(Spki);
  TCertWalker alg(k.Need(der::kSequence, NotValid("51")).Contents);
  const std::string t = DecodeOid(alg.Need(der::kOid, NotValid("52")).Contents);
  const std::string rsaBase = "1.2.840.113549.1.1.";
  bool rsa = t == oid::kRsaEncryption;
  for (int n = 11; n <= 16 && !rsa; n++) {
    rsa = t == rsaBase + std::to_string(n);
  }
  FKeyIsEc = false;
  FKeyIsRsa = false;
  if (rsa) {
    FEncryptionAlgorithm = "RSA Encryption (PKCS#1)";
    std::string_view bits = k.Need(der::kBitString, Parsing("53")).Contents;
    if (bits.empty() || bits[0] != 0) {
      throw EPalvex(Parsing("54"));
    }
    TCertWalker bw(bits.substr(1));
    TCertWalker key(bw.Need(der::kSequence, Parsing("55")).Contents);
    FPublicKeyModulus = DropLeadingZero(key.Need(der::kInteger, Parsing("56")).Contents);
    const size_t count = FPublicKeyModulus.size();
    static const struct {
      size_t Octets;
      int32_t Bits, KeyLength;
    } kSizes[] = {{32, 256, 0},      {33, 384, 0},      {64, 512, 1024},   {128, 1024, 1024},
                  {192, 1536, 1024}, {256, 2048, 2048}, {384, 3072, 3072}, {512, 4096, 4096}};
    bool known = false;
    for (const auto& s : kSizes) {
      if (s.Octets == count) {
        FBitSizeEncryptionAlgorithm = s.Bits;
        if (s.KeyLength != 0) {
          FRsa->SetKeyLength(s.KeyLength);
        }
        known = true;
      }
    }
    if (!known) {
      throw Exception("Unknown Bit Size Encryption Algorithm [57]: " + std::to_string(count));
    }
    FExponent = DropLeadingZero(key.Need(der::kInteger, Parsing("60")).Contents);
    FKeyIsRsa = true;
    return;
  }
  if (t == oid::kDsa) {
    TCertWalker params(alg.Need(der::kSequence, Parsing("60-3")).Contents);
    FRSA_P = UpperHex(params.Need(der::kInteger, Parsing("60-4")).Contents);
    FRSA_Q = UpperHex(params.Need(der::kInteger, Parsing("60-5")).Contents);
    FRSA_G = UpperHex(params.Need(der::kInteger, Parsing("60-6")).Contents);
    std::string_view bits = k.Need(der::kBitString, Parsing("60-7")).Contents;
    if (bits.empty()) {
      throw EPalvex(Parsing("60-7"));
    }
    TCertWalker y(bits.substr(1));
    FPublicKey = UpperHex(y.Need(der::kInteger, Parsing("60-8")).Contents);
    return;
  }
  if (t.find("840.10045") != std::string::npos) {
    const std::string c = DecodeOid(alg.Need(der::kOid, Parsing("60-1")).Contents);
    std::string name;
    if (c.rfind("1.3.132.0.", 0) == 0) {
      name = Sec2CurveName(LastArc(c));
    } else if (c.rfind("1.2.840.10045.3.1.", 0) == 0) {
      name = X962CurveName(LastArc(c));
    }
    FecCurve = name.empty() ? c : name;
    FKeyIsEc = true;
    FECCType = CurveNameToECCType(FecCurve);
    std::string_view bits = k.Need(der::kBitString, Parsing("60-2")).Contents;
    if (bits.empty()) {
      throw EPalvex(Parsing("60-2"));
    }
    FPublicKey = std::string(bits.substr(1));
    switch (FECCType) {
      case TECCType::p256:
        FBitSizeEncryptionAlgorithm = 256;
        break;
      case TECCType::p384:
        FBitSizeEncryptionAlgorithm = 384;
        break;
      case TECCType::p521:
        FBitSizeEncryptionAlgorithm = 521;
        break;
      default:
        break;
    }
    return;
  }
  if (t == oid::kX25519 || t == oid::kX448 || t == oid::kEd25519 || t == oid::kEd448) {
    FecCurve = t;
    std::string_view bits = k.Need(der::kBitString, Parsing("60-2")).Contents;
    if (bits.empty()) {
      throw EPalvex(Parsing("60-2"));
    }
    FPublicKey = std::string(bits.substr(1));
    const TECCType type = t == oid::kX25519    ? TECCType::ex25519
                          : t == oid::kX448    ? TECCType::ex448
                          : t == oid::kEd25519 ? TECCType::cc25519
                                               : TECCType::cc448;
    FEcc->SetOutputFormat(TConvertType::raw);
    FEcc->SetECCType(type);
    try {
      FEcc->SetPublicKey(FPublicKey);
    } catch (const EPalvex&) {
      // A key of another length than the type holds is kept in PublicKey only.
    }
  }
}

void TX509Certificate::FetchIssuer() {
  const std::string& url = FExt.PkixAccessDescriptors.CAIssuers;
  // Only http and https are fetched (RFC 5280 §4.2.2.1 also allows ldap, which we do not
  // speak); the signature then stays unverified rather than the certificate unreadable.
  if (!IsHttpUrl(url) || FFetchDepth >= kMaxFetchDepth) {
    return;
  }
  THttpResponse r =
      HttpGet(url, {"Content-Type: application/timestamp-query", "Accept-Encoding: base64"});
  if (r.Status != 200) {
    throw Exception("HTTP request failed [70]: " + std::to_string(r.Status));
  }
  const std::string& b = r.Body;
  if (b.empty()) {
    return;
  }
  TX509Certificate issuer;
  issuer.FFetchDepth = FFetchDepth + 1;
  // PEM may follow explanatory text, and its Base64 may hold any three letters: only the
  // boundaries tell where the certificate is.
  if (const std::optional<TPemBlock> pem = FindPemBlock(b, "")) {
    if (!pem->Closed) {
      throw EPalvex("Error: the issuer certificate is not a valid PEM text");
    }
    issuer.SetCrtStr(std::string(pem->Body));
    issuer.SetInputFormat(TConvertType::base64);
  } else {
    issuer.SetCrtRaw(b);
    issuer.SetInputFormat(TConvertType::raw);
  }
  issuer.Decode();
  if (issuer.IsSignatureValid()) {
    LoadRsaKey(issuer.PublicKeyModulus(), issuer.Exponent());
  } else {
    FSignatureMessage = issuer.SignatureMessage();
  }
}

void TX509Certificate::ReadSignatureValue(TCertWalker& Outer) {
  if (!Outer.PeekIs(der::kBitString)) {
    throw EPalvex(NotValid("200"));
  }
  std::string_view v =
      Outer.Any("Error: not a valid certificate (parsing beyond certSize) [208]").Contents;
  if (IsRsaAlgo(FsignatureAlgorithm) || FsignatureAlgorithm == TSignAlgo::sa_rsapss) {
    // X.690 §8.6.2: the first contents octet counts the unused bits; a signature has none.
    if (v.empty()) {
      throw EPalvex(NotValid("200"));
    }
    FSignatureValue = std::string(v.substr(1));
  } else if (IsEcdsaAlgo(FsignatureAlgorithm)) {
    if (v.empty()) {
      throw EPalvex(NotValid("200"));
    }
    TCertWalker w(v.substr(1));
    TCertWalker seq(w.Need(der::kSequence, NotValid("201")).Contents);
    std::string_view r = seq.Need(der::kInteger, NotValid("202")).Contents;
    std::string_view s = seq.Need(der::kInteger, NotValid("203")).Contents;
    const TECCType type = FEcc->ECCType();
    const size_t len = type == TECCType::p256   ? 32
                       : type == TECCType::p384 ? 48
                       : type == TECCType::p521 ? 66
                                                : EcdsaScalarLength(FsignatureAlgorithm);
    FSignatureValue = "\x04" + FixedLength(r, len) + FixedLength(s, len);
  } else if (FsignatureAlgorithm == TSignAlgo::sa_sha224dsa ||
             FsignatureAlgorithm == TSignAlgo::sa_sha256dsa ||
             FsignatureAlgorithm == TSignAlgo::sa_sha1dsa) {
    if (v.empty()) {
      throw EPalvex(NotValid("200"));
    }
    TCertWalker w(v.substr(1));
    TCertWalker seq(w.Need(der::kSequence, NotValid("205")).Contents);
    std::string r(seq.Need(der::kInteger, NotValid("206")).Contents);
    std::string s(seq.Need(der::kInteger, NotValid("207")).Contents);
    FSignatureValue = r + s;
  }
}

// Decode reads in the order the fields come (RFC 5280 §4.1): parsing first, then the issuer
// fetched when the certificate names one and its signature is to be checked, then the signature
// value read and checked. A ContentInfo or similar (an OID where the TBSCertificate should be) is
// left unread.
void TX509Certificate::Decode() {
  TCertParts c;
  c.Der = DerFromInput();
  FCrtStr = UpperHex(c.Der);
  FExt.ExtendedKeyUsage.clear();
  if (!ParseCertificate(c)) {
    return;
  }
  if (NeedsIssuerFetch()) {
    FetchIssuer();
  }
  ReadSignatureValue(c.Outer);
  VerifySignature(c.SignedData);
}

bool TX509Certificate::ParseCertificate(TCertParts& C) {
  if (!ReadOuterSequence(C)) {
    return false;
  }
  TCertWalker t(C.Tbs);
  ReadVersionAndSerial(t, C.Der);
  if (FhashFunction != TX509HashFunction::hNone) {
    ProcessSignatureAlgorithm(t.Need(der::kSequence, NotValid("11")).Contents);
  } else {
    ProcessSignatureAlgorithm(t.Any(NotValid("11")).Contents);
  }
  TDerElement issuer = t.Need(der::kSequence, NotValid("14"));
  FIssuerNameDer = std::string(issuer.Whole);
  ProcessIssuerData(issuer.Contents);
  ReadValidity(t);
  TDerElement subject = t.Need(der::kSequence, NotValid("26"));
  FSubjectNameDer = std::string(subject.Whole);
  ProcessSubjectData(subject.Contents);
  // Self-signed is judged by the common names alone, as the component always has.
  FIsSelfSigned = FSubjectCommonName == FIssuerCommonName;
  TDerElement spki = t.Need(der::kSequence, NotValid("50"));
  FSpkiDer = std::string(spki.Whole);
  ProcessPublicKeyInfo(spki.Contents);
  LoadOwnKey();
  ReadExtensions(t, C.Der);
  return true;
}

bool TX509Certificate::ReadOuterSequence(TCertParts& C) {
  const std::string first20 = Chars(C.Der, 2, 21);
  // One outer SEQUENCE that spans the whole input.
  TCertWalker top(C.Der);
  if (!top.PeekIs(der::kSequence)) {
    throw EPalvex("Error: not a valid certificate [01] " + first20);
  }
  const std::string sizeMsg = "Error: certificate size is incorrect [02] " + first20;
  TDerElement cert = top.Any(sizeMsg);
  if (!top.Empty()) {
    throw EPalvex(sizeMsg);
  }
  C.Outer = TCertWalker(cert.Contents);
  if (C.Outer.PeekIs(der::kOid)) {
    return false;
  }
  if (!C.Outer.PeekIs(der::kSequence)) {
    throw EPalvex("Error: not a valid certificate [03] " + first20);
  }
  const std::string certSizeMsg = "Error: not a valid certificate (certSize) [04] " + first20;
  TDerElement tbs = C.Outer.Any(certSizeMsg);
  if (C.Outer.Empty()) {
    throw EPalvex(certSizeMsg);
  }
  TDerElement sigAlg =
      C.Outer.Need(der::kSequence, "Error: not a valid certificate [05] " + QuotedOctets(C.Der));
  ProcessSignatureAlgorithm(sigAlg.Contents);
  C.Tbs = tbs.Contents;
  C.SignedData = std::string(tbs.Whole);
  FTbsDer = C.SignedData;
  return true;
}

void TX509Certificate::ReadVersionAndSerial(TCertWalker& T, const std::string& Der) {
  if (FhashFunction != TX509HashFunction::hNone) {
    const std::string msg07 = "Error: not a valid certificate [07] " + Chars(Der, 2, 31);
    if (!T.PeekIs(0xA0)) {
      throw EPalvex(msg07);
    }
    TCertWalker ver(T.Any(msg07).Contents);
    TDerElement v = ver.Need(der::kInteger, NotValid("08"));
    if (v.Contents.size() != 1) {
      throw EPalvex(NotValid("09"));
    }
    if (v.Contents[0] != 2) {
      throw EPalvex("Error: wrong certificate version (v3 required)");
    }
    FX509version = "3";
    FserialNumber = SerialText(T.Need(der::kInteger, NotValid("10")).Contents);
    return;
  }
  // An algorithm we do not know: version 1 certificates (no [0]) are read on.
  TCertWalker explicitVersion;
  bool hasVersion = T.PeekIs(0xA0);
  if (hasVersion) {
    explicitVersion = TCertWalker(T.Any(NotValid("08")).Contents);
  }
  TCertWalker& from = hasVersion ? explicitVersion : T;
  TDerElement v = from.Need(der::kInteger, NotValid("08"));
  if (v.Contents.size() == 1) {
    if (v.Contents[0] == 2) {
      FX509version.assign(1, '3');
    }
    if (T.PeekIs(der::kInteger)) {
      FserialNumber = SerialText(T.Any(NotValid("10")).Contents);
    }
  }
}

void TX509Certificate::ReadValidity(TCertWalker& T) {
  TCertWalker validity(T.Need(der::kSequence, NotValid("24")).Contents);
  std::string times[2];
  for (std::string& time : times) {
    uint8_t tag = validity.Peek(NotValid("25"));
    if (tag != der::kUtcTime && tag != der::kGeneralizedTime) {
      throw EPalvex(NotValid("25"));
    }
    time = std::string(validity.Any(NotValid("25")).Contents);
  }
  FnotBefore = times[0];
  FnotAfter = times[1];
}

void TX509Certificate::ReadExtensions(TCertWalker& T, const std::string& Der) {
  if (T.Empty()) {
    return;
  }
  // Only [3] extensions may follow: [1] and [2] unique identifiers are not accepted.
  if (!T.PeekIs(0xA3)) {
    throw EPalvex(Parsing("61"));
  }
  TCertWalker a3(T.Any(Parsing("61")).Contents);
  TDerElement exts = a3.Need(der::kSequence, NotValid("63"));
  TExtensionContext ctx;
  ctx.IssuerCommonName = FIssuerCommonName;
  ctx.IssuerCountryName = FIssuerCountryName;
  ctx.IssuerLocalityName = FIssuerLocalityName;
  ctx.IssuerStateName = FIssuerStateName;
  ctx.IssuerOrganizationName = FIssuerOrganizationName;
  ctx.IssuerOrganizationUnitName = FIssuerOrganizationUnitName;
  ctx.IssuerOrganizationIdentifier = FIssuerOrganizationIdentifier;
  ctx.SubjectCommonName = FSubjectCommonName;
  ctx.HashKnown = FhashFunction != TX509HashFunction::hNone;
  ctx.CertStart = Der.data();
  ProcessExtensionData(exts.Contents, FExt, ctx);
}

bool TX509Certificate::NeedsIssuerFetch() const {
  // The issuer's key is needed only for a certificate that is not its own issuer, and can be
  // found only when the certificate says where (RFC 5280 §4.2.2.1 caIssuers).
  return !FIsSelfSigned && FCheckSignature && !FExt.AuthorityKeyIdentifier.empty() &&
         !FExt.PkixAccessDescriptors.CAIssuers.empty();
}

void TX509Certificate::LoadOwnKey() {
  if (!FIsSelfSigned) {
    return;
  }
  if (FKeyIsRsa && FBitSizeEncryptionAlgorithm > 1536) {
    LoadRsaKey(FPublicKeyModulus, FExponent);
  }
  if (FKeyIsEc &&
      (FECCType == TECCType::p256 || FECCType == TECCType::p384 || FECCType == TECCType::p521)) {
    FEcc->SetOutputFormat(TConvertType::raw);
    // The key's own curve, so that a key signed with another curve's hash still loads.
    FEcc->SetECCType(FECCType);
    FEcc->SetPublicKey(FPublicKey);
  }
}

void TX509Certificate::LoadRsaKey(const std::string& Modulus, const std::string& Exponent) {
  int32_t bits = 0;
  switch (Modulus.size()) {
    case 256:
      bits = 2048;
      break;
    case 384:
      bits = 3072;
      break;
    case 512:
      bits = 4096;
      break;
    default:
      return;
  }
  // The component keeps its numbers least significant octet first.
  FRsa->SetinputFormat(TConvertType::raw);
  FRsa->SetKeyLength(bits);
  FRsa->Setmodulus(Reversed(Modulus));
  FRsa->SetpublicExponent(Reversed(Exponent));
}

void TX509Certificate::VerifySignature(const std::string& SignedData) {
  const bool pss = FsignatureAlgorithm == TSignAlgo::sa_rsapss;
  if (IsRsaAlgo(FsignatureAlgorithm) || pss) {
    TRSAhashfunction hash;
    const bool hashKnown = RsaHash(FhashFunction, hash);
    if (!FRsa->publicExponent().empty() && FCheckSignature && FRsa->KeyLength() != 1024) {
      int32_t rc = -1;
      if (hashKnown) {
        FRsa->SetUnicode(TUnicode::noUni);
        FRsa->SethashFunction(hash);
        FRsa->SetMGFhash(hash);
        FRsa->SetinputFormat(TConvertType::raw);
        FRsa->SetoutputFormat(TConvertType::raw);
        FRsa->SetsignType(pss ? TRSASignType::pss : TRSASignType::spkcs1_5);
        // RFC 4055 §3.1: the salt length defaults to 20.
        FRsa->SetpssSaltLen(FPSSParam.SaltLen != 0 ? FPSSParam.SaltLen : 20);
        // RFC 8017 §8.2.2: the signature is an integer of the modulus' length.
        const size_t k = static_cast<size_t>(FRsa->KeyLengthNum()) / 8;
        std::string sig = FSignatureValue;
        if (sig.size() < k) {
          sig.insert(0, k - sig.size(), '\0');
        }
        try {
          rc = FRsa->Verify(SignedData, sig);
        } catch (const EPalvex& e) {
          // The component reports a failed check as an exception with the engine's code.
          rc = e.Code() != 0 ? e.Code() : -1;
        }
      }
      FIsSignatureValid = rc == 0;
      FSignatureMessage = rc == 0 ? "The RSA certificate signature is valid"
                                  : "The RSA certificate signature is NOT valid";
    } else {
      FIsSignatureValid = false;
      FSignatureMessage = "The RSA certificate signature CANNOT be verified (trust chain missing)";
    }
  } else if (IsEcdsaAlgo(FsignatureAlgorithm)) {
    const TECCType type = FEcc->ECCType();
    if (!FEcc->PublicKey().empty() && type != TECCType::cc25519 && type != TECCType::cc448 &&
        type != TECCType::notSupported) {
      int32_t rc = -1;
      try {
        FEcc->SetOutputFormat(TConvertType::raw);
        rc = FEcc->Verify(SignedData, FSignatureValue);
      } catch (const EPalvex&) {
        // A signature the engine cannot even read (r or s out of range) is a bad signature.
        rc = -1;
      }
      FIsSignatureValid = rc == 0;
      FSignatureMessage = rc == 0 ? "The ECDSA certificate signature is valid"
                                  : "The ECDSA certificate signature is NOT valid";
    } else {
      FIsSignatureValid = false;
      FSignatureMessage =
          "The ECDSA certificate signature CANNOT be verified (trust chain missing)";
    }
  }
}

// --- RFC 4514 ---

namespace {

const char* Rfc4514Keyword(const std::string& Oid, TNameKeywords Keywords) {
  // RFC 4514 §3 names these; OpenSSL writes STREET in lower case.
  static const char* const kRfc4514[] = {
      oid::kCommonName,       oid::kLocalityName,           oid::kStateOrProvinceName,
      oid::kOrganizationName, oid::kOrganizationalUnitName, oid::kCountryName,
      oid::kStreetAddress,    oid::kDomainComponent,        oid::kUserId};
  const oid::TOid* known = oid::Find(Oid);
  if (known == nullptr || known->NameKeyword == nullptr) {
    return nullptr;
  }
  if (Keywords == TNameKeywords::openssl) {
    return known->NameKeyword;
  }
  for (const char* k : kRfc4514) {
    if (Oid == k) {
      return Oid == oid::kStreetAddress ? "STREET" : known->NameKeyword;
    }
  }
  return nullptr;
}

std::string EscapeRfc4514(const std::string& V) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < V.size(); i++) {
    const uint8_t c = static_cast<uint8_t>(V[i]);
    const bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' ||
                         c == '\\' || (i == 0 && (c == ' ' || c == '#')) ||
                         (i + 1 == V.size() && c == ' ');
    if (special) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string NameToRfc4514(std::string_view NameDer, TNameKeywords Keywords) {
  const std::string msg = "NameToRfc4514: not a valid Name";
  TCertWalker outer(NameDer);
  TCertWalker rdns(outer.Need(der::kSequence, msg).Contents);
  if (!outer.Empty()) {
    throw EPalvex(msg);
  }
  // RFC 4514 §2.1 writes the RDNs last to first; the attributes inside a multi-valued RDN may be
  // in any order (§2.2) and are written last to first as well, as the common tools do.
  std::vector<std::string> parts;
  while (!rdns.Empty()) {
    TCertWalker set(rdns.Need(der::kSet, msg).Contents);
    std::vector<std::string> atvs;
    while (!set.Empty()) {
      TCertWalker atv(set.Need(der::kSequence, msg).Contents);
      const std::string oid = DecodeOid(atv.Need(der::kOid, msg).Contents);
      TDerElement v = atv.Any(msg);
      std::string rdn;
      const char* keyword = Rfc4514Keyword(oid, Keywords);
      if (keyword != nullptr && IsNameStringTag(v.Tag)) {
        rdn += keyword;
        rdn += '=';
        rdn += EscapeRfc4514(NameValueToUtf8(v.Tag, v.Contents));
      } else {
        rdn += oid + "=#" + UpperHex(v.Whole);
      }
      atvs.push_back(rdn);
    }
    std::string rdn;
    for (size_t i = atvs.size(); i-- > 0;) {
      rdn += atvs[i];
      if (i > 0) {
        rdn += '+';
      }
    }
    parts.push_back(rdn);
  }
  std::string out;
  for (size_t i = parts.size(); i-- > 0;) {
    out += parts[i];
    if (i > 0) {
      out += ',';
    }
  }
  return out;
}

void TX509Certificate::DecodeCertAndKeyFromPFX(const std::string& PFXfilePath,
                                               const std::string& Password) {
  DecodeCertFromPFX(PFXfilePath, Password);
}

void TX509Certificate::DecodeCertFromPFX(const std::string& PFXfilePath,
                                         const std::string& Password) {
  std::string bytes;
  if (!ReadWholeFile(PFXfilePath, bytes)) {
    throw EPalvex("Incorrect PFX / pkcs#12 / p12 file path");
  }
  TASN1 asn;
  TPFXData pfx;
  const TSecret savedPassword = FPassword;
  const bool savedCheck = FCheckSignature;
  try {
    asn.DecodePFX(bytes, Password, pfx);
    FPfx.EncryptionAlgorithm = pfx.EncryptionAlgorithm;
    FPfx.EncryptionIV = pfx.EncryptionIV;
    FPfx.Kdf = pfx.Kdf;
    FPfx.KdfSalt = pfx.KdfSalt;
    FPfx.KdfIterations = pfx.KdfIterations;
    FPfx.KdfOutputSize = pfx.KdfOutputSize;
    FPfx.HmacAlgorithm = pfx.HmacAlgorithm;
    FPfx.HmacSalt = pfx.HmacSalt;
    FPfx.HmacValue = pfx.HmacValue;
    FPfx.HmacIterations = pfx.HmacIterations;
    FPfx.LocalKeyId = pfx.LocalKeyId;
    FPfx.FriendlyName = pfx.FriendlyName;
    FPfx.Version = pfx.Version;
    FPfx.Certificates = pfx.Certificates;
    if (pfx.CertificateDer.empty()) {
      throw EPalvex("Issue parsing certificate: no certificate in the PFX file");
    }
    if (pfx.KeyStr.empty()) {
      throw EPalvex("The PKCS#12 file " + PFXfilePath + " holds no private key");
    }
    // The signer only needs the certificate's fields; checking its signature would fetch the
    // issuer over the network while loading a local file.
    FCheckSignature = false;
    SetCrtRaw(pfx.CertificateDer);
    SetInputFormat(TConvertType::raw);
    Decode();
    FCheckSignature = savedCheck;
    // The key text is already decrypted: no password may be applied to it again.
    FPassword.Wipe();
    RSAExtractPrivateKey(pfx.KeyStr);
    FPassword = savedPassword;
  } catch (...) {
    FCheckSignature = savedCheck;
    FPassword = savedPassword;
    pfx.Wipe();
    SecureWipe(bytes.data(), bytes.size());
    throw;
  }
  pfx.Wipe();
  SecureWipe(bytes.data(), bytes.size());
}

namespace {

// The RSA key record of the key writers, from numbers in the RSA component's order.
TRSAPrivateKey RsaKey(const std::string& n, const std::string& e, const std::string& d,
                      const std::string& p, const std::string& q, const std::string& dp,
                      const std::string& dq, const std::string& qinv) {
  TRSAPrivateKey k;
  k.modulus = n;
  k.publicExponent = e;
  k.privateExponent = d;
  k.prime1 = p;
  k.prime2 = q;
  k.exponent1 = dp;
  k.exponent2 = dq;
  k.coefficient = qinv;
  return k;
}

}  // namespace

void TX509Certificate::ExportToPFX(const std::string& PFXfilePath, const std::string& Password,
                                   const std::string& PathToOpenSSL) {
  std::error_code ec;
  if (FKeyFilePath.empty() || !std::filesystem::exists(FKeyFilePath, ec)) {
    throw EPalvex("The private key file does not exist");
  }
  if (FCrtFilePath.empty() || !std::filesystem::exists(FCrtFilePath, ec)) {
    throw EPalvex("The certificate file does not exist");
  }
  // The files are read afresh by a second object, so that this one keeps its state.
  TX509Certificate source(TComponentForm{});
  source.SetPassword(FPassword);
  source.SetKeyFilePath(FKeyFilePath);
  source.SetCrtFilePath(FCrtFilePath);
  source.Decode();
  if (!source.PrivateKeyMatchesCertificate()) {
    throw EPalvex("The private key does not match the certificate");
  }
  std::string info;
  if (source.FKeyIsEc) {
    info = EcPrivateKeyInfo(source.FEcc->ECCType(), source.FEcc->PrivateKey(),
                            source.FEcc->GeneratePublicKey());
  } else {
    const TRSAEncSign& r = *source.FRsa;
    TRSAPrivateKey k = RsaKey(r.modulus(), r.publicExponent(), r.privateExponent(), r.Prime1(),
                              r.Prime2(), r.Exponent1(), r.Exponent2(), r.Coefficient());
    info = RsaPrivateKeyInfo(k);
    k.Wipe();
  }
  try {
    const std::string pfx = BuildPfx(info, source.CrtRaw(), Password);
    // The file holds the private key: its owner's alone, as a key file.
    AtomicWriteFile(PFXfilePath, pfx, TFileAccess::OwnerOnly);
  } catch (...) {
    SecureWipe(info);
    throw;
  }
  SecureWipe(info);
}

// --- Key files and self-signed certificates ---

namespace {

// A self-signed certificate (RFC 5280 §4.1) of Info over Spki, signed by Sign with AlgorithmId.
std::string SelfSignedPem(const CERTINFSTRUCT& Info, const std::string& Spki,
                          const std::string& AlgorithmId,
                          const std::function<std::string(const std::string&)>& Sign) {
  const std::string name = BuildName(Info);
  TDerBuilder tbs;
  tbs.Sequence([&](TDerBuilder& t) {
    t.Nest(der::Context(0, true), [](TDerBuilder& v) { v.AddSmallInt(2); });
    t.AddUnsigned(NewSerialNumber());
    t.AddRaw(AlgorithmId).AddRaw(name);
    t.AddRaw(BuildValidity(std::time(nullptr), Info.ValidityDays));
    t.AddRaw(name).AddRaw(Spki).AddRaw(SelfSignedExtensions(Info, Spki));
  });
  const std::string der = SignedStructure(tbs.Bytes(), AlgorithmId, Sign(tbs.Bytes()));
  return ToPem("CERTIFICATE", der);
}

// The scheme of an RSA certificate: PKCS#1 v1.5 with SHA-256, or PSS with the record's hash
// (SHA-256 unless a SHA-2 hash is named) and salt length.
void RsaScheme(const CERTINFSTRUCT& Info, TX509HashFunction& Hash, int32_t& SaltLen) {
  Hash = TX509HashFunction::sha256;
  SaltLen = 0;
  if (Info.algOpt == TSignFamily::rsaPss) {
    if (Info.hshfct == TX509HashFunction::sha384 || Info.hshfct == TX509HashFunction::sha512) {
      Hash = Info.hshfct;
    }
    SaltLen = PssSaltLength(Info.saltLen);
  }
}

// A common name as a file name in RootCAPath: separators, control characters and a leading dot
// become "_", so that the copy stays in that folder and is not hidden.
std::string FileNameOf(std::string Name) {
  for (size_t i = 0; i < Name.size(); i++) {
    const uint8_t c = static_cast<uint8_t>(Name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || (i == 0 && c == '.')) {
      Name[i] = '_';
    }
  }
  return Name;
}

// Writes what a writer built when its code is 0 and passes the code on; the text is wiped
// however the write ends (it may hold a private key).
int32_t WriteBuilt(int32_t Code, const std::string& Path, std::string& Pem, TFileAccess Access,
                   TReplace Replace) {
  try {
    if (Code == 0) {
      AtomicWriteFile(Path, Pem, Access, Replace);
    }
  } catch (...) {
    SecureWipe(Pem);
    throw;
  }
  SecureWipe(Pem);
  return Code;
}

}  // namespace

CERTINFSTRUCT TX509Certificate::CertificateInformation() const {
  CERTINFSTRUCT info;
  info.CountryName = FSubjectCountryName;
  info.StateName = FSubjectStateName;
  info.LocalityName = FSubjectLocalityName;
  info.OrganizationName = FSubjectOrganizationName;
  info.OrganizationUnitName = FSubjectOrganizationalUnitName;
  info.CommonName = FSubjectCommonName;
  info.AlternativeNames = &FExt.SubjectAltName;
  info.keySizeBits = FBitSizeEncryptionAlgorithm;
  info.algOpt = FFamily;
  info.hshfct = FhashFunction;
  info.saltLen = FPSSParam.SaltLen;
  info.CA = FExt.isCA;
  info.ValidityDays = FValidityDays;
  return info;
}

void TX509Certificate::GenerateSelfSigned(const std::string& kfp) {
  FKeyFilePath = kfp;
  GenerateSelfSigned();
}

void TX509Certificate::GenerateSelfSigned() {
  if (FKeyFilePath.empty()) {
    throw EPalvex("The private key file path is empty!");
  }
  if (FCrtFilePath.empty()) {
    throw EPalvex("The certificate file path is empty!");
  }
  if (FBitSizeEncryptionAlgorithm == 0) {
    throw EPalvex("The bit size encryption algorithm cannot be zero!");
  }
  if (FSubjectCommonName.empty()) {
    throw EPalvex("The common name is a mandatory field!");
  }
  const CERTINFSTRUCT info = CertificateInformation();
  // Every file is built before the first one is written: a refusal leaves nothing behind.
  std::string keyPem, publicPem, certPem;
  int32_t rc = 0;
  if (FFamily == TSignFamily::ecdsa) {
    FEcc->SetECCType(FBitSizeEncryptionAlgorithm == 521   ? TECCType::p521
                     : FBitSizeEncryptionAlgorithm == 256 ? TECCType::p256
                                                          : TECCType::p384);
    FEcc->SetOutputFormat(TConvertType::raw);
    FEcc->GenerateKeys();
    rc = EcPrivateKeyPem(info.keySizeBits, FEcc->PublicKey(), FEcc->PrivateKey(), true, keyPem);
    if (rc == 0) {
      rc = SelfSignedCertificatePem(info, FEcc->PrivateKey(), FEcc->PublicKey(), certPem);
    }
  } else {
    const int32_t bits = FBitSizeEncryptionAlgorithm;
    if (bits != 1024 && bits != 2048 && bits != 3072 && bits != 4096) {
      throw Exception("RSA key size not supported");
    }
    FRsa->SetKeyLength(bits);
    std::string dp, dq, qinv, p, q;
    FRsa->GenerateX509Keys(dp, dq, qinv, p, q);
    TRSAPrivateKey key = RsaKey(FRsa->modulus(), FRsa->publicExponent(), FRsa->privateExponent(), p,
                                q, dp, dq, qinv);
    for (std::string* v : {&dp, &dq, &qinv, &p, &q}) {
      SecureWipe(*v);
    }
    rc = RsaPrivateKeyPem(info.keySizeBits, key, nullptr, keyPem);
    key.Wipe();
    if (rc == 0) {
      rc = RsaPublicKeyPem(info.keySizeBits, FRsa->modulus(), FRsa->publicExponent(), publicPem);
    }
    if (rc == 0) {
      rc = SelfSignedCertificatePem(info, FRsa->modulus(), FRsa->privateExponent(),
                                    FRsa->publicExponent(), certPem);
    }
  }
  if (rc != 0) {
    SecureWipe(keyPem);
    throw EPalvex("Fail to generate self signed certificate, error number " + std::to_string(rc));
  }
  try {
    const std::filesystem::path rootCA(FRootCAPath);
    std::error_code ec;
    if (!std::filesystem::is_directory(rootCA, ec)) {
      std::filesystem::create_directory(rootCA);
    }
    WritePrivateKeyFile(FKeyFilePath, keyPem);
    if (!publicPem.empty()) {
      AtomicWriteFile(FKeyFilePath + ".pub", publicPem);
    }
    AtomicWriteFile(FCrtFilePath, certPem);
    AtomicWriteFile((rootCA / (FileNameOf(FSubjectCommonName) + ".crt")).string(), certPem);
  } catch (const std::filesystem::filesystem_error& e) {
    SecureWipe(keyPem);
    throw Exception("Cannot create the folder " + FRootCAPath + ": " + e.code().message());
  } catch (...) {
    SecureWipe(keyPem);
    throw;
  }
  SecureWipe(keyPem);
}

int32_t TX509Certificate::GenerateKeyFile(int32_t keySizeBits, const std::string& modulus,
                                          const std::string& publicExponent,
                                          const std::string& privateExponent,
                                          const std::string& prime1, const std::string& prime2,
                                          const std::string& dp, const std::string& dq,
                                          const std::string& qinv,
                                          const std::string& KeyFilePathChar) {
  TRSAPrivateKey key =
      RsaKey(modulus, publicExponent, privateExponent, prime1, prime2, dp, dq, qinv);
  std::string pem;
  const int32_t rc = RsaPrivateKeyPem(keySizeBits, key, nullptr, pem);
  key.Wipe();
  return WriteBuilt(rc, KeyFilePathChar, pem, TFileAccess::OwnerOnly, FReplace);
}

int32_t TX509Certificate::GenerateKeyFile(int32_t keySizeBits, const std::string& PublicKey,
                                          const std::string& PrivateKey,
                                          const std::string& KeyFilePathChar) {
  std::string pem;
  const int32_t rc =
      EcPrivateKeyPem(keySizeBits, PublicKey, PrivateKey, FFamily == TSignFamily::ecdsa, pem);
  return WriteBuilt(rc, KeyFilePathChar, pem, TFileAccess::OwnerOnly, FReplace);
}

int32_t TX509Certificate::GenerateEncryptedKeyFile(
    int32_t keySizeBits, const std::string& modulus, const std::string& publicExponent,
    const std::string& privateExponent, const std::string& prime1, const std::string& prime2,
    const std::string& dp, const std::string& dq, const std::string& qinv,
    const std::string& password, const std::string& KeyFilePathChar) {
  TRSAPrivateKey key =
      RsaKey(modulus, publicExponent, privateExponent, prime1, prime2, dp, dq, qinv);
  std::string pem;
  const int32_t rc = RsaPrivateKeyPem(keySizeBits, key, &password, pem);
  key.Wipe();
  return WriteBuilt(rc, KeyFilePathChar, pem, TFileAccess::OwnerOnly, FReplace);
}

int32_t TX509Certificate::GenerateEncryptedKeyFile(TECCType ECType, const std::string& PublicKey,
                                                   const std::string& PrivateKey,
                                                   const std::string& password,
                                                   const std::string& KeyFilePathChar) {
  std::string pem;
  const int32_t rc = EcEncryptedPrivateKeyPem(ECType, PublicKey, PrivateKey, password, pem);
  return WriteBuilt(rc, KeyFilePathChar, pem, TFileAccess::OwnerOnly, FReplace);
}

int32_t TX509Certificate::GeneratePublicKeyFile(int32_t keySizeBits, const std::string& modulus,
                                                const std::string& publicExponent,
                                                const std::string& KeyFilePathChar) {
  std::string pem;
  const int32_t rc = RsaPublicKeyPem(keySizeBits, modulus, publicExponent, pem);
  return WriteBuilt(rc, KeyFilePathChar, pem, TFileAccess::Shared, FReplace);
}

int32_t TX509Certificate::SelfSignedCertificatePem(const CERTINFSTRUCT& Info,
                                                   const std::string& Modulus,
                                                   const std::string& PrivateExponent,
                                                   const std::string& PublicExponent,
                                                   std::string& Pem) {
  if (Modulus.size() < 256 || PublicExponent.empty() || PrivateExponent.size() < 256) {
    return kErrKeyNumber;
  }
  if (Info.keySizeBits < 2048) {
    return kErrKeySize;
  }
  const int32_t bits = static_cast<int32_t>(Modulus.size() * 8);
  if (bits != 2048 && bits != 3072 && bits != 4096) {
    return kErrKeySize;
  }
  TX509HashFunction hash;
  int32_t saltLen;
  RsaScheme(Info, hash, saltLen);
  const TSignFamily family =
      Info.algOpt == TSignFamily::rsaPss ? TSignFamily::rsaPss : TSignFamily::rsaPkcs1;
  // The generated key in the RSA component carries its primes (faster, and each signature is
  // checked); numbers from elsewhere sign through a component of their own.
  TRSAEncSign own;
  TRSAEncSign* rsa = FRsa.get();
  if (FRsa->modulus() != Modulus || FRsa->privateExponent() != PrivateExponent) {
    own.SetinputFormat(TConvertType::raw);
    own.SetKeyLength(bits);
    own.Setmodulus(Modulus);
    own.SetpublicExponent(PublicExponent);
    own.SetprivateExponent(PrivateExponent);
    rsa = &own;
  }
  Pem = SelfSignedPem(
      Info, RsaPublicKeyInfo(Reversed(Modulus), Reversed(PublicExponent)),
      SignatureAlgorithmIdentifier(family, hash, saltLen),
      [&](const std::string& Tbs) { return RsaSignature(*rsa, family, hash, saltLen, Tbs); });
  return 0;
}

int32_t TX509Certificate::SelfSignedCertificatePem(const CERTINFSTRUCT& Info,
                                                   const std::string& PrivateKey,
                                                   const std::string& PublicKey, std::string& Pem) {
  const size_t n = PublicKey.size();
  if ((n != 65 && n != 97 && n != 133) || PrivateKey.empty()) {
    return kErrEcKey;
  }
  const int32_t bits = Info.keySizeBits;
  if (bits != 256 && bits != 384 && bits != 521) {
    return kErrEcSize;
  }
  const TECCType curve = CurveOfSize(bits);
  const size_t scalar = bits == 256 ? 32 : bits == 384 ? 48 : 66;
  if (n != 2 * scalar + 1) {
    return kErrEcKey;
  }
  // RFC 5480 §4: the curve's own hash (SHA-256, SHA-384, SHA-512), as the engine signs.
  const TX509HashFunction hash = bits == 256   ? TX509HashFunction::sha256
                                 : bits == 384 ? TX509HashFunction::sha384
                                               : TX509HashFunction::sha512;
  TECCEncSign ecc(curve);
  ecc.SetOutputFormat(TConvertType::raw);
  std::string priv = PrivateKey;
  while (priv.size() > scalar && priv[0] == 0) {
    priv.erase(0, 1);
  }
  if (priv.size() < scalar) {
    priv.insert(0, scalar - priv.size(), '\0');
  }
  try {
    ecc.SetPrivateKey(priv);
  } catch (const EPalvex&) {
    SecureWipe(priv);
    return kErrEcKey;
  }
  SecureWipe(priv);
  Pem = SelfSignedPem(Info, EcPublicKeyInfo(curve, PublicKey),
                      SignatureAlgorithmIdentifier(TSignFamily::ecdsa, hash, 0),
                      [&](const std::string& Tbs) { return EcdsaSignature(ecc, Tbs); });
  return 0;
}

int32_t TX509Certificate::GenerateSelfSignedCertificate(const CERTINFSTRUCT& information,
                                                        const std::string& CertFilePathChar,
                                                        const std::string& modulus,
                                                        const std::string& privateExponent,
                                                        const std::string& publicExponent) {
  std::string pem;
  const int32_t rc =
      SelfSignedCertificatePem(information, modulus, privateExponent, publicExponent, pem);
  return WriteBuilt(rc, CertFilePathChar, pem, TFileAccess::Shared, FReplace);
}

int32_t TX509Certificate::GenerateSelfSignedCertificate(const CERTINFSTRUCT& information,
                                                        const std::string& CertFilePathChar,
                                                        const std::string& PrivateKey,
                                                        const std::string& PublicKey) {
  std::string pem;
  const int32_t rc = SelfSignedCertificatePem(information, PrivateKey, PublicKey, pem);
  return WriteBuilt(rc, CertFilePathChar, pem, TFileAccess::Shared, FReplace);
}

bool TX509Certificate::PrivateKeyMatchesCertificate() {
  if (FKeyIsRsa) {
    if (FRsa->privateExponent().empty()) {
      return false;
    }
    // Proof of possession: a signature by the loaded key that the certificate's key verifies. A
    // copy signs, so that the component keeps its settings; Decode may have put the
    // certificate's modulus beside another key's private exponent, which then cannot sign.
    TRSAEncSign probe;
    const std::string message = "key check";
    try {
      probe.SetinputFormat(TConvertType::raw);
      probe.SetKeyLength(FRsa->KeyLengthNum());
      probe.Setmodulus(FRsa->modulus());
      probe.SetpublicExponent(FRsa->publicExponent());
      probe.SetprivateExponent(FRsa->privateExponent());
      probe.SetPrime1(FRsa->Prime1());
      probe.SetPrime2(FRsa->Prime2());
      probe.SetExponent1(FRsa->Exponent1());
      probe.SetExponent2(FRsa->Exponent2());
      probe.SetCoefficient(FRsa->Coefficient());
      const std::string signature =
          RsaSignature(probe, TSignFamily::rsaPkcs1, TX509HashFunction::sha256, 0, message);
      return RsaSignatureValid(FPublicKeyModulus, FExponent, TSignFamily::rsaPkcs1,
                               TX509HashFunction::sha256, 0, message, signature);
    } catch (const Exception&) {
      return false;
    }
  }
  if (FKeyIsEc && !FEcc->PrivateKey().empty() &&
      (FECCType == TECCType::p256 || FECCType == TECCType::p384 || FECCType == TECCType::p521)) {
    // The key's own curve: Decode sets the component's type from the signature algorithm.
    FEcc->SetECCType(FECCType);
    FEcc->SetOutputFormat(TConvertType::raw);
    try {
      return FEcc->GeneratePublicKey() == FPublicKey;
    } catch (const EPalvex&) {
      return false;  // a scalar of another curve
    }
  }
  return false;
}

// --- Issuing ---

namespace {

// What an end-entity certificate takes from a request (RFC 2985 §5.4.2 leaves the choice to the
// CA): the names (subjectAltName) and what the key is for (keyUsage, extendedKeyUsage). The CA
// decides the rest: the key identifiers, and basicConstraints, which always says end entity. A
// request that asks to be a certificate authority (cA TRUE, or the key usages keyCertSign and
// cRLSign) is refused: a request must never make itself a CA.
bool CopiedFromRequest(const std::string& Extension) {
  TDerReader r(Extension);
  TDerReader e = r.Enter(der::kSequence, "Extension");
  const std::string oid = e.ReadOid("extnID");
  TDerElement critical;
  e.Optional(der::kBoolean, critical);
  const std::string octets(e.ReadOctetString("extnValue"));
  TDerReader value(octets);
  auto refuse = [](const std::string& What) {
    throw EPalvex("The certificate request asks for a certificate authority's certificate (" +
                  What + "); only end-entity certificates are issued");
  };
  if (oid == oid::kBasicConstraints) {
    TDerReader bc = value.Enter(der::kSequence, "BasicConstraints");
    TDerElement ca;
    if (bc.Optional(der::kBoolean, ca) && ca.Contents.size() == 1 && ca.Contents[0] != 0) {
      refuse("basicConstraints CA:TRUE");
    }
    return false;
  }
  if (oid == oid::kKeyUsage) {
    const std::string_view bits = value.Expect(der::kBitString, "KeyUsage").Contents;
    // X.509 KeyUsage bits 5 keyCertSign and 6 cRLSign, counted from the first octet's top bit.
    if (bits.size() >= 2 && (static_cast<uint8_t>(bits[1]) & 0x06) != 0) {
      refuse("key usage keyCertSign or cRLSign");
    }
    return true;
  }
  return oid == oid::kSubjectAltName || oid == oid::kExtKeyUsage;
}

// A request given as text: the body of its PEM, or the text itself (Base64, hexadecimal, DER).
std::string RequestBody(const std::string& Text) {
  const std::string begin = "-----BEGIN CERTIFICATE REQUEST-----";
  const std::string end = "-----END CERTIFICATE REQUEST-----";
  const size_t b = Text.find(begin);
  if (b == std::string::npos) {
    return Text;
  }
  const size_t e = Text.find(end, b);
  std::string body;
  for (size_t i = b + begin.size(); i < (e == std::string::npos ? Text.size() : e); i++) {
    if (Text[i] != '\r' && Text[i] != '\n' && Text[i] != ' ' && Text[i] != '\t') {
      body += Text[i];
    }
  }
  return body;
}

}  // namespace

void TX509Certificate::DecodeIssuer() {
  const bool ecKey = !FEcc->PrivateKey().empty();
  const TECCType keyCurve = FEcc->ECCType();
  Decode();
  if (ecKey) {
    FEcc->SetECCType(keyCurve);
  }
  if (FRsa->privateExponent().empty() && FEcc->PrivateKey().empty()) {
    throw EPalvex("TX509Certificate.SignCSR: the private key is missing");
  }
  if (!PrivateKeyMatchesCertificate()) {
    throw EPalvex("The private key does not match the certificate");
  }
}

std::string TX509Certificate::IssueCertificate(TX509CSR& Request) {
  const TX509Certificate& r = Request;
  using A = TSignAlgo;
  const A ra = r.FsignatureAlgorithm;
  if (ra != A::sa_sha256rsa && ra != A::sa_sha384rsa && ra != A::sa_sha512rsa &&
      ra != A::sa_rsapss && ra != A::sa_sha256ec && ra != A::sa_sha384ec && ra != A::sa_sha512ec) {
    throw EPalvex("TX509Certificate.SignCSR: Unsupported signature function");
  }
  const TX509HashFunction rh = r.FhashFunction;
  if (rh != TX509HashFunction::sha256 && rh != TX509HashFunction::sha384 &&
      rh != TX509HashFunction::sha512) {
    throw EPalvex("TX509Certificate.SignCSR: Unsupported hash function");
  }
  // The certificate's signature is the issuer's: its key decides the algorithm, the request the
  // hash (and PSS) for an RSA issuer; ECDSA goes with its curve's hash (RFC 5480 §4).
  TSignFamily family = TSignFamily::ecdsa;
  TX509HashFunction hash = rh;
  int32_t salt = 0;
  if (FKeyIsEc) {
    hash = FECCType == TECCType::p256   ? TX509HashFunction::sha256
           : FECCType == TECCType::p384 ? TX509HashFunction::sha384
                                        : TX509HashFunction::sha512;
  } else if (ra == A::sa_rsapss) {
    family = TSignFamily::rsaPss;
    salt = PssSaltLength(r.FPSSParam.SaltLen);
  } else {
    family = TSignFamily::rsaPkcs1;
  }
  const std::string algorithm = SignatureAlgorithmIdentifier(family, hash, salt);
  const std::string spki = r.FKeyIsEc ? EcPublicKeyInfo(r.FECCType, r.FPublicKey)
                                      : RsaPublicKeyInfo(r.FPublicKeyModulus, r.FExponent);
  // RFC 5280 §4.2.1.1: the issuer's subject key identifier, or the one method 1 gives its key.
  const std::string issuerKeyId = FExt.SubjectKeyIdentifier.empty()
                                      ? KeyIdentifier(FSpkiDer)
                                      : HexToBytes(FExt.SubjectKeyIdentifier);
  std::vector<std::string> requested;
  for (const std::string& e : Request.RequestedExtensions()) {
    if (CopiedFromRequest(e)) {
      requested.push_back(e);
    }
  }
  TDerBuilder tbs;
  tbs.Sequence([&](TDerBuilder& t) {
    t.Nest(der::Context(0, true), [](TDerBuilder& v) { v.AddSmallInt(2); });
    t.AddUnsigned(NewSerialNumber());
    t.AddRaw(algorithm).AddRaw(FSubjectNameDer);
    t.AddRaw(BuildValidity(std::time(nullptr), FValidityDays));
    t.AddRaw(Request.Parameters().SubjectName).AddRaw(spki);
    t.Nest(der::Context(3, true), [&](TDerBuilder& a3) {
      a3.Sequence([&](TDerBuilder& exts) {
        TDerBuilder aki;
        aki.Sequence([&](TDerBuilder& k) { k.Add(der::Context(0, false), issuerKeyId); });
        exts.AddRaw(BuildExtension(oid::kAuthorityKeyIdentifier, false, aki.Bytes()));
        for (const std::string& e : requested) {
          exts.AddRaw(e);
        }
        TDerBuilder ski;
        ski.AddOctetString(KeyIdentifier(spki));
        exts.AddRaw(BuildExtension(oid::kSubjectKeyIdentifier, false, ski.Bytes()));
        // An end entity: cA FALSE is the DEFAULT, so the SEQUENCE is empty.
        exts.AddRaw(BuildExtension(oid::kBasicConstraints, true, std::string("\x30\x00", 2)));
      });
    });
  });
  const std::string signature = FKeyIsEc ? EcdsaSignature(*FEcc, tbs.Bytes())
                                         : RsaSignature(*FRsa, family, hash, salt, tbs.Bytes());
  return SignedStructure(tbs.Bytes(), algorithm, signature);
}

void TX509Certificate::SignCSR(const std::string& CSRFilePath, const std::string& outputFilePath) {
  DecodeIssuer();
  TX509CSR request;
  request.SetCsrFilePath(CSRFilePath);
  request.Decode();
  AtomicWriteFile(outputFilePath, ToPem("CERTIFICATE", IssueCertificate(request)),
                  TFileAccess::Shared, FReplace);
}

std::string TX509Certificate::SignCSR(const std::string& CSR) {
  DecodeIssuer();
  TX509CSR request;
  request.SetCsrStr(RequestBody(CSR));
  request.Decode();
  return ToPem("CERTIFICATE", IssueCertificate(request));
}

}  // namespace kelm
