/*
 * Reads and writes PKCS#10 certificate requests for a TX509CSR object. SetCsrFilePath loads a DER
 * or PEM request file into FCsrStr, and Decode turns that text into octets. Decode then walks the
 * CertificationRequest, fills the subject fields, the public key and the requested extensions, and
 * checks the signature with the decoded key; only after that does it store the encoded parts in
 * FParameters. Decode also accepts an older layout, marked by an [3] attributes tag: it sets
 * FLegacyLayout before the helper steps run, and each of them reads that flag. Generate makes a
 * fresh RSA or EC key, writes the key file and then the request, while WriteRequest signs with a
 * key that is already loaded; both build and sign through RequestPem.
 */
#include "x509/X509CSR.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "asn1/Asn1Core.h"
#include "core/AtomicFile.h"
#include "core/Bytes.h"
#include "core/ConstantTime.h"
#include "core/DerReader.h"
#include "core/Oids.h"
#include "core/errorlist.h"
#include "primitives/HashObj.h"

namespace kelm {

namespace {

// These armour lines are compared exactly with the first and last lines of the extracted block, so
// whitespace before or after them on those lines is not accepted.
const char kBeginRequest[] = "-----BEGIN CERTIFICATE REQUEST-----";
const char kEndRequest[] = "-----END CERTIFICATE REQUEST-----";
const char kBeginNewRequest[] = "-----BEGIN NEW CERTIFICATE REQUEST-----";
const char kEndNewRequest[] = "-----END NEW CERTIFICATE REQUEST-----";

// Fail and Message both put this prefix first, so a thrown message reads the same whether it is
// raised here or by a walker given a Message text.
const std::string kDecode = "TX509CSR.Decode: ";
const std::string kOutOfBounds = "subjectName parsing out of bounds";
const std::string kSupportedKeys =
    ": requests for RSA keys of 2048, 3072 or 4096 bits and EC keys on P-256, P-384 or P-521 are "
    "read";

[[noreturn]] void Fail(const std::string& What) {
  throw EPalvex(kDecode + What);
}

std::string Message(const std::string& What) {
  return kDecode + What;
}

// Splits on LF and drops a trailing CR from each line, so CRLF files still match the armour
// constants. It also drops trailing empty lines so that the last line is the END line: for
// example, "A\r\nB\r\n\r\n" gives {"A","B"}.
std::vector<std::string> FileLines(const std::string& Bytes) {
  std::vector<std::string> lines;
  std::istringstream in(Bytes);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') {
      l.pop_back();
    }
    lines.push_back(l);
  }
  while (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }
  return lines;
}

// The request's octets from CsrStr in any key text form; anything else is taken as DER.
std::string RequestBytes(const std::string& Text) {
  // A conversion that fails on a text that looked like Base64 or hex gets the same message as a
  // wrong outer tag.
  try {
    switch (KeyTextForm(Text)) {
      case TKeyTextForm::Base64:
        return TConvert(TConvertType::base64).FormatToChar(Text);
      case TKeyTextForm::Hex:
        return TConvert(TConvertType::hexa).FormatToChar(Text);
      default:
        break;
    }
  } catch (const Exception&) {
    Fail("unexpected ASN1 tag");
  }
  return Text;
}

// True only when the first OID in the AlgorithmIdentifier contents lies under the ECDSA signature
// arc 1.2.840.10045.4; an OID that cannot be read gives false.
bool IsEcdsaOid(std::string_view AlgorithmContents) {
  TDerReader r(AlgorithmContents);
  try {
    return r.ReadOid().rfind("1.2.840.10045.4.", 0) == 0;
  } catch (const Exception&) {
    return false;
  }
}

// Any hash other than SHA-384 or SHA-512 maps to SHA-256; Decode refuses non-SHA-2 hashes before
// VerifyRequestSignature uses this.
TDigestAlg DigestOf(TX509HashFunction Hash) {
  return Hash == TX509HashFunction::sha384   ? TDigestAlg::SHA384
         : Hash == TX509HashFunction::sha512 ? TDigestAlg::SHA512
                                             : TDigestAlg::SHA256;
}

}  // namespace

// When Value is empty or is not a regular file, only the path is stored and FCsrStr is left as it
// was; the same happens when no request block is found.
void TX509CSR::SetCsrFilePath(const std::string& Value) {
  std::error_code ec;
  // The error_code overload does not throw, so an unreadable path is treated like a missing one.
  if (!Value.empty() && std::filesystem::is_regular_file(Value, ec)) {
    std::ifstream in(Value, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string text = bytes.str();
    // A file whose first octet is the SEQUENCE tag (0x30) is kept as raw DER; any other file is
    // searched for a PEM block.
    if (!text.empty() && static_cast<uint8_t>(text[0]) == der::kSequence) {
      // openssl req -outform DER
      FCsrStr = text;
      FCsrFilePath = Value;
      return;
    }
    // The request's block wherever it stands: openssl req -text writes the text form first;
    // older tools label it "NEW CERTIFICATE REQUEST".
    const std::vector<std::string> lines =
        FileLines(std::string(PemArmour(text, {"CERTIFICATE REQUEST", "NEW CERTIFICATE REQUEST"})));
    if (!lines.empty()) {
      // The older armour is accepted only when both the BEGIN and END lines are the older ones; a
      // mixed pair throws.
      const bool older = lines.front() == kBeginNewRequest && lines.back() == kEndNewRequest;
      if (!older && (lines.front() != kBeginRequest || lines.back() != kEndRequest)) {
        throw EPalvex("This is not a certificate request file");
      }
      FCsrStr.clear();
      // The Base64 lines between the armour lines are joined without line breaks; RequestBytes
      // decodes them later.
      for (size_t i = 1; i + 1 < lines.size(); i++) {
        FCsrStr += lines[i];
      }
    }
  }
  FCsrFilePath = Value;
}

// --- Decode ---

void TX509CSR::Decode() {
  const std::string der = RequestBytes(FCsrStr);
  // CertificationRequest ::= SEQUENCE { certificationRequestInfo, signatureAlgorithm, signature }
  TCertWalker top(der);
  // The request must be a single SEQUENCE that fills the whole input, with no octets after it.
  if (!top.PeekIs(der::kSequence)) {
    Fail("unexpected ASN1 tag");
  }
  const std::string sizeMsg = Message("CSR size does not match with its ASN1 length");
  TDerElement request = top.Any(sizeMsg);
  if (!top.Empty()) {
    Fail("CSR size does not match with its ASN1 length");
  }
  TCertWalker body(request.Contents);
  TDerElement cri = body.Need(der::kSequence, Message("unexpected certicate request info tag"));
  TDerElement sigAlg = body.Need(der::kSequence, Message("unexpected signatureAlgorithm tag"));
  TDerElement sig = body.Need(der::kBitString, Message("unexpected signature tag"));
  // The first content octet of a BIT STRING counts its unused bits; it must be 0, and the
  // signature is the rest.
  if (sig.Contents.empty() || sig.Contents[0] != 0) {
    Fail("unexpected signature tag");
  }
  const std::string signature(sig.Contents.substr(1));
  {
    // A key of another kind (Ed25519, Ed448, DSA) signs with its own algorithm: named here,
    // before its signature is taken for an RSA one of some odd size.
    TDerReader alg(sigAlg.Contents);
    std::string dotted;
    try {
      dotted = alg.ReadOid();
    } catch (const Exception&) {
      Fail("unexpected signatureAlgorithm tag");
    }
    // Only the PKCS#1 arc and the ECDSA arc pass, so an Ed25519 request fails here with the name
    // of its algorithm rather than at the size check.
    if (dotted.rfind("1.2.840.113549.1.1.", 0) != 0 && dotted.rfind("1.2.840.10045.4.", 0) != 0) {
      Fail("unsupported key type " + oid::Name(dotted) + " (" + dotted + ")" + kSupportedKeys);
    }
  }
  // The length of an RSA signature gives the key length: for example, 256 octets set 2048 bits on
  // FRsa, before DecodePublicKey checks the modulus.
  if (!IsEcdsaOid(sigAlg.Contents)) {
    // An RSA signature has the modulus' length.
    const size_t n = signature.size();
    if (n != 256 && n != 384 && n != 512) {
      Fail("Unsupported key size (" + std::to_string(n) + ")");
    }
    FRsa->SetKeyLength(static_cast<int32_t>(n * 8));
  }
  // The body must hold exactly these three elements.
  if (!body.Empty()) {
    Fail("CSR parsing out of bounds");
  }

  // CertificationRequestInfo ::= SEQUENCE { version, subject, subjectPKInfo, attributes [0] }
  TCertWalker info(cri.Contents);
  TDerElement version = info.Need(der::kInteger, Message("unexpected version tag"));
  // Only version v1 is accepted, encoded as the single octet 0.
  if (version.Contents.size() != 1 || version.Contents[0] != 0) {
    Fail("unsupported CSR version");
  }
  TDerElement subject = info.Need(der::kSequence, Message("unexpected subject name tag (1)"));
  TDerElement spki = info.Need(der::kSequence, Message("unexpected subjectPKInfo tag"));
  const uint8_t attributesTag = info.Peek(Message("unexpected Attributes tag"));
  if (attributesTag != der::Context(0, true) && attributesTag != der::Context(3, true)) {
    Fail("unexpected Attributes tag");
  }
  TDerElement attributes = info.Any(Message("CertificateContent parsing out of bounds"));
  if (!info.Empty()) {
    Fail("CertificateContent parsing out of bounds");
  }
  // FLegacyLayout is set here because DecodePublicKey, DecodeAttributes, DecodeExtensions and
  // VerifyRequestSignature all read it.
  FLegacyLayout = attributesTag == der::Context(3, true);

  DecodeSubject(subject.Whole);
  DecodePublicKey(spki.Contents);
  DecodeAttributes(attributes.Contents);
  // The curve that DecodePublicKey set on FEcc is saved and put back after
  // ProcessSignatureAlgorithm, so for an EC key the key's own curve is still in place afterwards.
  const TECCType keyCurve = FEcc->ECCType();
  ProcessSignatureAlgorithm(sigAlg.Contents);
  if (FKeyIsEc) {
    FEcc->SetECCType(keyCurve);
  }
  if (FhashFunction != TX509HashFunction::sha256 && FhashFunction != TX509HashFunction::sha384 &&
      FhashFunction != TX509HashFunction::sha512) {
    Fail("unsupported hash function");
  }
  // The signature is checked before FParameters is touched. A request that fails leaves
  // FParameters unchanged, although the subject and key fields set above are already overwritten.
  VerifyRequestSignature(std::string(cri.Whole), signature);

  FParameters.CertificateContent = std::string(cri.Whole);
  FParameters.SignatureAlgorithm = std::string(sigAlg.Whole);
  FParameters.SubjectPKInfo = std::string(spki.Whole);
  FParameters.Signature = std::string(sig.Whole);
  // Attributes becomes the requested extensions' encodings joined in the order they were read.
  FParameters.Attributes.clear();
  for (const std::string& e : FRequestedExtensions) {
    FParameters.Attributes += e;
  }
}

void TX509CSR::DecodeSubject(std::string_view Subject) {
  TCertWalker outer(Subject);
  TDerElement name = outer.Any(Message(kOutOfBounds));
  TCertWalker s(name.Contents);
  // The older layout wraps the Name in one more SEQUENCE; a Name holds SETs (or nothing).
  if (s.PeekIs(der::kSequence)) {
    name = s.Any(Message(kOutOfBounds));
    if (!s.Empty()) {
      Fail(kOutOfBounds);
    }
  } else if (!s.Empty() && !s.PeekIs(der::kSet)) {
    Fail("unexpected subject name tag (2)");
  }
  TCertWalker rdns(name.Contents);
  while (!rdns.Empty()) {
    if (!rdns.PeekIs(der::kSet)) {
      Fail("unexpected OID set");
    }
    TCertWalker set(rdns.Any(Message(kOutOfBounds)).Contents);
    // Multi-valued RDNs are supported: every AttributeTypeAndValue in the SET is read.
    do {
      if (!set.PeekIs(der::kSequence)) {
        Fail("unexpected OID sequence");
      }
      TCertWalker atv(set.Any(Message(kOutOfBounds)).Contents);
      const std::string oid = DecodeOid(atv.Need(der::kOid, Message("invalid OID tag")).Contents);
      TDerElement v = atv.Any(Message(kOutOfBounds));
      if (!atv.Empty()) {
        Fail(kOutOfBounds);
      }
      // Values with string tags are converted to UTF-8; any other tag keeps its raw content
      // octets.
      const std::string value =
          IsNameStringTag(v.Tag) ? NameValueToUtf8(v.Tag, v.Contents) : std::string(v.Contents);
      // Attributes with unknown OIDs are ignored, and for a repeated attribute the last value
      // wins.
      if (oid == oid::kCountryName) {
        FSubjectCountryName = value;
      } else if (oid == oid::kStateOrProvinceName) {
        FSubjectStateName = value;
      } else if (oid == oid::kLocalityName) {
        FSubjectLocalityName = value;
      } else if (oid == oid::kOrganizationName) {
        FSubjectOrganizationName = value;
      } else if (oid == oid::kOrganizationalUnitName) {
        FSubjectOrganizationalUnitName = value;
      } else if (oid == oid::kCommonName) {
        FSubjectCommonName = value;
      }
    } while (!set.Empty());
  }
  // SubjectName stores the inner Name's encoding, without the older layout's wrapper.
  FParameters.SubjectName = std::string(name.Whole);
}

void TX509CSR::DecodePublicKey(std::string_view Spki) {
  const std::string badInfo = "unexpected subjectPKInfo sequence";
  TCertWalker k(Spki);
  TDerElement alg = k.Need(der::kSequence, Message(badInfo));
  TCertWalker a(alg.Contents);
  if (!a.PeekIs(der::kOid)) {
    Fail(badInfo);
  }
  // The walker is copied so that the OID can be examined without consuming it.
  TCertWalker peek = a;
  if (DecodeOid(peek.Any(Message(badInfo)).Contents) == oid::kEcPublicKey) {
    // RFC 5480 §2.1.1: id-ecPublicKey with a named curve.
    a.Any(Message(badInfo));
    const std::string curveOid = DecodeOid(a.Need(der::kOid, Message(badInfo)).Contents);
    TECCType curve = TECCType::notSupported;
    for (TECCType t : {TECCType::p256, TECCType::p384, TECCType::p521}) {
      if (CurveOid(t) == curveOid) {
        curve = t;
      }
    }
    std::string_view bits = k.Need(der::kBitString, Message("invalid bit string tag (1)")).Contents;
    // This is the coordinate length; P-521 needs 66 octets.
    const size_t len = curve == TECCType::p256 ? 32 : curve == TECCType::p384 ? 48 : 66;
    if (curve == TECCType::notSupported) {
      Fail("unsupported key" + UnsupportedCurve(curveOid));
    }
    // The BIT STRING must hold 0 unused bits, then 04 (uncompressed), then X and Y: for P-256 that
    // is 2*32+2 = 66 octets. Compressed points are refused.
    if (bits.size() != 2 * len + 2 || bits[0] != 0 || bits[1] != 4) {
      Fail(badInfo);
    }
    if (!k.Empty()) {
      Fail("subjectPKInfo parsing out of bounds");
    }
    FKeyIsEc = true;
    FKeyIsRsa = false;
    FECCType = curve;
    FecCurve = curve == TECCType::p256   ? "secp256r1"
               : curve == TECCType::p384 ? "secp384r1"
                                         : "secp521r1";
    FBitSizeEncryptionAlgorithm = curve == TECCType::p256   ? 256
                                  : curve == TECCType::p384 ? 384
                                                            : 521;
    // FPublicKey keeps 04 || X || Y, without the unused-bits octet.
    FPublicKey = std::string(bits.substr(1));
    FEcc->SetECCType(curve);
    FEcc->SetOutputFormat(TConvertType::raw);
    FEcc->SetPublicKey(FPublicKey);
    return;
  }
  // rsaEncryption, or in the older layout the request's signature algorithm.
  if (!FLegacyLayout) {
    TDerReader o(alg.Contents);
    const std::string dotted = o.ReadOid();
    if (dotted != oid::kRsaEncryption) {
      Fail("unsupported key type " + oid::Name(dotted) + " (" + dotted + ")" + kSupportedKeys);
    }
  }
  ProcessSignatureAlgorithm(alg.Contents);
  std::string_view bits = k.Need(der::kBitString, Message("invalid bit string tag (1)")).Contents;
  // The BIT STRING must have 0 unused bits and must open an RSAPublicKey SEQUENCE.
  if (bits.size() < 2 || bits[0] != 0 || static_cast<uint8_t>(bits[1]) != der::kSequence) {
    Fail(badInfo);
  }
  TCertWalker b(bits.substr(1));
  TCertWalker key(b.Need(der::kSequence, Message(badInfo)).Contents);
  std::string_view modulus = key.Need(der::kInteger, Message("invalid integer tag (1)")).Contents;
  // One leading zero, which keeps the INTEGER positive, is dropped: for example, a 2048-bit
  // modulus encoded in 257 octets becomes 256.
  if (!modulus.empty() && modulus[0] == 0) {
    modulus.remove_prefix(1);
  }
  std::string_view exponent = key.Need(der::kInteger, Message("invalid integer tag (2)")).Contents;
  // The keys this component handles have the exponent 65537 (F4).
  if (exponent != std::string_view("\x01\x00\x01", 3)) {
    Fail("invalid public exponent size");
  }
  if (!key.Empty() || !b.Empty() || !k.Empty()) {
    Fail("subjectPKInfo parsing out of bounds");
  }
  const size_t n = modulus.size();
  // The accepted sizes are 2048, 3072 and 4096 bits.
  if (n != 256 && n != 384 && n != 512) {
    Fail("Unsupported key size (" + std::to_string(n) + ")");
  }
  FKeyIsRsa = true;
  FKeyIsEc = false;
  FEncryptionAlgorithm = "RSA Encryption (PKCS#1)";
  FPublicKeyModulus = std::string(modulus);
  FExponent = std::string(exponent);
  FBitSizeEncryptionAlgorithm = static_cast<int32_t>(n * 8);
  LoadRsaKey(FPublicKeyModulus, FExponent);
}

void TX509CSR::DecodeAttributes(std::string_view Contents) {
  // When the attributes are empty, FExt.SubjectAltName is not cleared and keeps its earlier
  // entries.
  FRequestedExtensions.clear();
  if (Contents.empty()) {
    return;
  }
  FExt.SubjectAltName.clear();
  TCertWalker a(Contents);
  if (FLegacyLayout) {
    // [3] { Extensions }
    TDerElement extensions = a.Need(der::kSequence, Message("unexpected Attributes sequence"));
    if (!a.Empty()) {
      Fail("Attributes parsing out of bounds");
    }
    DecodeExtensions(extensions.Contents);
    return;
  }
  // [0] { Attribute { type, SET OF values } ... } (RFC 2986 §4.1). The extensionRequest of
  // PKCS#9 (RFC 2985 §5.4.2) carries the extensions asked for; the others (challengePassword,
  // unstructuredName, which openssl req writes from its config) are for the CA's staff and go
  // into no certificate: read past.
  while (!a.Empty()) {
    TCertWalker attribute(
        a.Need(der::kSequence, Message("unexpected Attributes sequence")).Contents);
    const std::string type =
        DecodeOid(attribute.Need(der::kOid, Message("invalid OID tag")).Contents);
    TCertWalker values(
        attribute.Need(der::kSet, Message("unexpected Attributes subsequence")).Contents);
    if (!attribute.Empty()) {
      Fail("Attributes parsing out of bounds");
    }
    // Attributes other than extensionRequest are still checked for shape before they are skipped.
    if (type != oid::kExtensionRequest) {
      continue;
    }
    TDerElement extensions = values.Need(der::kSequence, Message("unexpected Attributes sequence"));
    // An extensionRequest must carry exactly one value.
    if (!values.Empty() || !attribute.Empty()) {
      Fail("Attributes parsing out of bounds");
    }
    DecodeExtensions(extensions.Contents);
  }
}

void TX509CSR::DecodeExtensions(std::string_view Contents) {
  std::set<std::string> seen;
  TCertWalker e(Contents);
  while (!e.Empty()) {
    TDerElement extension = e.Need(der::kSequence, Message("unexpected Attributes sequence"));
    TCertWalker x(extension.Contents);
    const std::string oid = DecodeOid(x.Need(der::kOid, Message("invalid OID tag")).Contents);
    // The older layout carries the subjectAltName alone; RFC 5280 §4.2 allows one instance of
    // each extension in the certificate they are copied to.
    if ((FLegacyLayout && oid != oid::kSubjectAltName) || !seen.insert(oid).second) {
      Fail("unsupported OID in Attributes sequence");
    }
    // The critical flag is skipped without reading its value; the whole extension is kept, so the
    // flag travels with it.
    if (x.PeekIs(der::kBoolean)) {
      x.Any(Message("Attributes parsing out of bounds"));
    }
    TDerElement value = x.Need(der::kOctetString, Message("invalid string sequence tag"));
    if (!x.Empty()) {
      Fail("Attributes parsing out of bounds");
    }
    if (oid == oid::kSubjectAltName) {
      TCertWalker v(value.Contents);
      TCertWalker names(
          v.Need(der::kSequence, Message("unexpected Attributes subsequence")).Contents);
      if (!v.Empty()) {
        Fail("Attributes parsing out of bounds");
      }
      // GeneralName (RFC 5280 §4.2.1.6): otherName [0], rfc822Name [1], dNSName [2],
      // x400Address [3], directoryName [4], ediPartyName [5], URI [6], iPAddress [7],
      // registeredID [8]; the extension is copied as encoded, the e-mail addresses listed.
      while (!names.Empty()) {
        TDerElement n = names.Any(Message("Attributes parsing out of bounds"));
        // The tag must be context-specific with a number from 0 to 8; the constructed bit is not
        // tested, so both 0x81 and 0xA4 pass.
        if ((n.Tag & 0xC0) != 0x80 || (n.Tag & 0x1F) > 8) {
          Fail("unsupported type of Attributes");
        }
        // Only rfc822Name entries (0x81) are collected as e-mail addresses.
        if (n.Tag == der::Context(1, false)) {
          FExt.SubjectAltName.emplace_back(n.Contents);
        }
      }
    }
    // Each extension is kept as encoded, in the order it was read.
    FRequestedExtensions.emplace_back(extension.Whole);
  }
}

void TX509CSR::VerifyRequestSignature(const std::string& CriDer, std::string_view Signature) {
  // The older layout signed the CertificationRequestInfo's digest (hashed once more by the
  // signature); PKCS#10 signs the CertificationRequestInfo itself (RFC 2986 §4.2).
  const std::string data = FLegacyLayout ? TDigest::Hash(DigestOf(FhashFunction), CriDer) : CriDer;
  const TSignAlgo a = FsignatureAlgorithm;
  bool valid = false;
  if (FKeyIsEc) {
    // The algorithm must match the kind of key, so an RSA algorithm with an EC key fails.
    valid = (a == TSignAlgo::sa_sha256ec || a == TSignAlgo::sa_sha384ec ||
             a == TSignAlgo::sa_sha512ec) &&
            EcdsaSignatureValid(FECCType, FPublicKey, FhashFunction, data, Signature);
  } else if (FKeyIsRsa) {
    const bool pss = a == TSignAlgo::sa_rsapss;
    const bool pkcs1 = a == TSignAlgo::sa_sha256rsa || a == TSignAlgo::sa_sha384rsa ||
                       a == TSignAlgo::sa_sha512rsa;
    // RFC 4055 §3.1: the salt length defaults to 20.
    const int32_t salt = FPSSParam.SaltLen != 0 ? FPSSParam.SaltLen : 20;
    valid = (pss || pkcs1) && RsaSignatureValid(FPublicKeyModulus, FExponent,
                                                pss ? TSignFamily::rsaPss : TSignFamily::rsaPkcs1,
                                                FhashFunction, salt, data, std::string(Signature));
  }
  // Every mismatch, whether of algorithm or of signature, gives the same message.
  if (!valid) {
    Fail("invalid certificate signature");
  }
}

// --- Generate ---

int32_t TX509CSR::RequestPem(bool Ec, std::string& Pem) {
  const CERTINFSTRUCT info = CertificateInformation();
  std::string spki, algorithm;
  std::function<std::string(const std::string&)> sign;
  if (Ec) {
    const TECCType curve = FEcc->ECCType();
    // A curve with no OID, any type other than P-256, P-384 or P-521, gives kErrEcSize.
    if (CurveOid(curve).empty()) {
      return kErrEcSize;
    }
    FEcc->SetOutputFormat(TConvertType::raw);
    // When no point is loaded, it is derived from the private key.
    const std::string point =
        FEcc->PublicKey().empty() ? FEcc->GeneratePublicKey() : FEcc->PublicKey();
    // The hash follows the curve: P-256 uses SHA-256, P-384 uses SHA-384 and P-521 uses SHA-512.
    const TX509HashFunction hash = curve == TECCType::p256   ? TX509HashFunction::sha256
                                   : curve == TECCType::p384 ? TX509HashFunction::sha384
                                                             : TX509HashFunction::sha512;
    spki = EcPublicKeyInfo(curve, point);
    algorithm = SignatureAlgorithmIdentifier(TSignFamily::ecdsa, hash, 0);
    sign = [this](const std::string& Cri) { return EcdsaSignature(*FEcc, Cri); };
  } else {
    const std::string& n = FRsa->modulus();
    // The modulus and the private exponent must each hold at least 256 octets (2048 bits).
    if (n.size() < 256 || FRsa->publicExponent().empty() || FRsa->privateExponent().size() < 256) {
      return kErrKeyNumber;
    }
    if (FRsa->KeyLengthNum() < 2048) {
      return kErrKeySize;
    }
    const bool pss = FFamily == TSignFamily::rsaPss;
    const TX509HashFunction hash = FhashFunction;
    const bool sha2 = hash == TX509HashFunction::sha256 || hash == TX509HashFunction::sha384 ||
                      hash == TX509HashFunction::sha512;
    // A non-SHA-2 hash with PKCS#1 returns kErrKeyNumber. PSS passes this check, and
    // SignatureAlgorithmIdentifier throws for such a hash.
    if (!sha2 && !pss) {
      return kErrKeyNumber;
    }
    int32_t salt = 0;
    if (pss) {
      // The clamped salt is written back into FPSSParam: 0 becomes 20 and 64 becomes 32.
      FPSSParam.SaltLen = PssSaltLength(FPSSParam.SaltLen);
      salt = FPSSParam.SaltLen;
    }
    const TSignFamily family = pss ? TSignFamily::rsaPss : TSignFamily::rsaPkcs1;
    algorithm = SignatureAlgorithmIdentifier(family, hash, salt);
    // The component stores its numbers least significant octet first, and RsaPublicKeyInfo takes
    // them big-endian.
    spki = RsaPublicKeyInfo(Reversed(n), Reversed(FRsa->publicExponent()));
    sign = [this, family, hash, salt](const std::string& Cri) {
      return RsaSignature(*FRsa, family, hash, salt, Cri);
    };
  }
  TDerBuilder cri;
  cri.Sequence([&](TDerBuilder& c) {
    c.AddSmallInt(0).AddRaw(BuildName(info)).AddRaw(spki);
    // The [0] attributes element is always written, empty when there are no alternative names.
    c.Nest(der::Context(0, true), [&](TDerBuilder& attributes) {
      if (info.AlternativeNames == nullptr || info.AlternativeNames->empty()) {
        return;
      }
      attributes.Sequence([&](TDerBuilder& attribute) {
        attribute.AddOid(oid::kExtensionRequest);
        attribute.Nest(der::kSet, [&](TDerBuilder& values) {
          values.Sequence([&](TDerBuilder& extensions) {
            extensions.AddRaw(BuildSubjectAltName(*info.AlternativeNames));
          });
        });
      });
    });
  });
  // The signature covers exactly the bytes placed in the structure.
  Pem = ToPem("CERTIFICATE REQUEST", SignedStructure(cri.Bytes(), algorithm, sign(cri.Bytes())));
  return 0;
}

void TX509CSR::Generate() {
  // The same message is thrown when either path is empty.
  if (FKeyFilePath.empty() || FCsrFilePath.empty()) {
    throw EPalvex("The private key file path is empty!");
  }
  if (FBitSizeEncryptionAlgorithm == 0) {
    throw EPalvex("The bit size encryption algorithm cannot be zero!");
  }
  if (FSubjectCommonName.empty()) {
    throw EPalvex("The common name is a mandatory field!");
  }
  // The new key goes to KeyFilePath: a key already there is somebody's, and is kept.
  std::error_code ec;
  if (std::filesystem::exists(FKeyFilePath, ec)) {
    throw EPalvex("The private key file already exists");
  }
  // A file of the request's name that is not a request is refused, not replaced.
  SetCsrFilePath(FCsrFilePath);
  std::string keyPem;
  int32_t rc = 0;
  const bool ecdsa = FFamily == TSignFamily::ecdsa;
  if (ecdsa) {
    // For any size other than 256, 384 or 521, CurveOfSize gives notSupported, and EcPrivateKeyPem
    // checks Bits and returns its code.
    FEcc->SetECCType(CurveOfSize(FBitSizeEncryptionAlgorithm));
    FEcc->SetOutputFormat(TConvertType::raw);
    FEcc->GenerateKeys();
    rc = EcPrivateKeyPem(FBitSizeEncryptionAlgorithm, FEcc->PublicKey(), FEcc->PrivateKey(), true,
                         keyPem);
  } else {
    const int32_t bits = FBitSizeEncryptionAlgorithm;
    if (bits != 2048 && bits != 3072 && bits != 4096) {
      throw EPalvex("Unsupported RSA key size in CSR generation");
    }
    FRsa->SetKeyLength(bits);
    TRSAPrivateKey key;
    // GenerateX509Keys fills the CRT parts; the other numbers are read from FRsa afterwards.
    FRsa->GenerateX509Keys(key.exponent1, key.exponent2, key.coefficient, key.prime1, key.prime2);
    key.modulus = FRsa->modulus();
    key.publicExponent = FRsa->publicExponent();
    key.privateExponent = FRsa->privateExponent();
    rc = RsaPrivateKeyPem(bits, key, nullptr, keyPem);
    // The copies of the private numbers are wiped as soon as the PEM exists.
    key.Wipe();
  }
  std::string requestPem;
  // The request is built only after the key PEM succeeds, and it is signed by the key just
  // generated.
  if (rc == 0) {
    rc = RequestPem(ecdsa, requestPem);
  }
  if (rc != 0) {
    SecureWipe(keyPem);
    throw EPalvex("Failed to generate certificate signing request, error number " +
                  std::to_string(rc));
  }
  // keyPem is wiped on every path, including when the write throws.
  try {
    WritePrivateKeyFile(FKeyFilePath, keyPem);
  } catch (...) {
    SecureWipe(keyPem);
    throw;
  }
  SecureWipe(keyPem);
  // The request is written only after the key file has been written.
  AtomicWriteFile(FCsrFilePath, requestPem);
}

void TX509CSR::WriteRequest() {
  if (FCsrFilePath.empty()) {
    throw EPalvex("The private key file path is empty!");
  }
  if (FSubjectCommonName.empty()) {
    throw EPalvex("The common name is a mandatory field!");
  }
  // A loaded EC private key is used in preference to an RSA key.
  const bool ec = !FEcc->PrivateKey().empty();
  if (!ec && FRsa->privateExponent().empty()) {
    throw EPalvex("TX509CSR.WriteRequest: no private key loaded");
  }
  std::string pem;
  if (const int32_t rc = RequestPem(ec, pem); rc != 0) {
    throw EPalvex("Failed to generate certificate signing request, error number " +
                  std::to_string(rc));
  }
  // Whether an existing request file is replaced depends on ReplaceFiles().
  AtomicWriteFile(FCsrFilePath, pem, TFileAccess::Shared,
                  ReplaceFiles() ? TReplace::Allow : TReplace::Refuse);
}

}  // namespace kelm
