/*
 * Wraps a curve engine, picked by curve type, behind a key-holding object that signs, verifies,
 * derives shared secrets and moves keys and signatures to and from PEM, DER, certificate and JWK
 * forms. Keys are stored as text in the current output format; each operation decodes them to raw
 * octets just before the engine call and wipes those octets afterwards. SetECCType both fixes the
 * expected key lengths and replaces the engine, so it must run before keys are set, and it
 * discards any context set earlier. Only the P-256, P-384 and P-521 types get an engine; the other
 * types fail on any engine call.
 */
#include "pubkey/ECCObj.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "asn1/Asn1Core.h"
#include "core/Bytes.h"
#include "core/ConstantTime.h"
#include "core/DerReader.h"
#include "core/Oids.h"
#include "core/errorlist.h"
#include "primitives/HashObj.h"
#include "pubkey/BaseEcc.h"
#include "pubkey/ECDSAp256.h"
#include "pubkey/ECDSAp384.h"
#include "pubkey/ECDSAp521.h"

namespace kelm {
namespace {

// Error code thrown through EPalvex::Described when the current type has no engine, or has no
// engine that can sign digests directly.
constexpr int32_t kErrUnsupportedCurve = -928;

// RFC 5480 §2.1.1 and §2.1.1.1.

std::string ReadKeyFile(const std::string& Path) {
  // Throws on any read failure, so callers never see a partly read or missing file as empty data.
  std::string data;
  if (!ReadWholeFile(Path, data)) {
    throw Exception("File open error: " + Path);
  }
  return data;
}

void WriteWholeFile(const std::string& Path, const std::string& Data) {
  // Truncates an existing file, so a failed write can leave it empty or partial.
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw Exception("File open error: " + Path);
  }
  out.write(Data.data(), std::streamsize(Data.size()));
  out.close();
  // Checked after close() so that errors raised while flushing buffered data are also reported.
  if (!out) {
    throw Exception("Error writing to " + Path);
  }
}

// Strips the '=' padding that JWK and the ieeeP1363 signature output leave out.
std::string Base64urlNoPad(const std::string& Bytes) {
  std::string s = TConvert::ToBase64urlString(Bytes);
  while (!s.empty() && s.back() == '=') {
    s.pop_back();
  }
  return s;
}

// Gives the minimal magnitude for a DER INTEGER; an all-zero input yields an empty string.
std::string StripLeadingZeros(const std::string& Magnitude) {
  size_t i = 0;
  while (i < Magnitude.size() && Magnitude[i] == '\0') {
    i++;
  }
  return Magnitude.substr(i);
}

// Only pads on the left and never truncates, so an input longer than Len is returned unchanged.
std::string LeftPad(const std::string& Magnitude, size_t Len) {
  return Magnitude.size() >= Len ? Magnitude
                                 : std::string(Len - Magnitude.size(), '\0') + Magnitude;
}

// The PEM body between the BEGIN and END lines of Label (RFC 7468 §2), or false.
bool PemBody(const std::string& Text, const std::string& Label, std::string& Body) {
  // Takes the first BEGIN line and the first matching END after it; the body keeps its line breaks
  // for the Base64 decoder.
  const std::string begin = "-----BEGIN " + Label + "-----";
  const std::string end = "-----END " + Label + "-----";
  const size_t b = Text.find(begin);
  if (b == std::string::npos) {
    return false;
  }
  const size_t e = Text.find(end, b + begin.size());
  if (e == std::string::npos) {
    return false;
  }
  Body = Text.substr(b + begin.size(), e - b - begin.size());
  return true;
}

std::string PemWrap(const std::string& Der, const std::string& Label) {
  // Base64 text broken into 64-character lines with CRLF endings, and the same line ending after
  // the BEGIN and END lines.
  const std::string b64 = TConvert::ToBase64String(Der);
  std::string out = "-----BEGIN " + Label + "-----\r\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64) + "\r\n";
  }
  out += "-----END " + Label + "-----\r\n";
  return out;
}

}  // namespace

// cc25519 has no engine here, so a default-built object can hold keys but fails on engine
// operations.
TECCEncSign::TECCEncSign() {
  SetECCType(TECCType::cc25519);
}

TECCEncSign::TECCEncSign(TECCType AType) {
  SetECCType(AType);
}

// The output format is set in the initializer list before SetECCType and SetPublicKey run, because
// SetPublicKey checks the key's length in that format.
TECCEncSign::TECCEncSign(TECCType AType, const std::string& PublicKey, TNaCl NaCl,
                         TConvertType outputFormat, TUnicode uni)
    : FNaCl(NaCl), FUni(uni), FOutputFormat(outputFormat) {
  SetECCType(AType);
  SetPublicKey(PublicKey);
}

TECCEncSign::TECCEncSign(TECCType AType, const std::string& PublicKey,
                         const std::string& PrivateKey, TNaCl NaCl, TConvertType outputFormat,
                         TUnicode uni)
    : FNaCl(NaCl), FUni(uni), FOutputFormat(outputFormat) {
  // Type first, then keys: both key setters derive the expected length from the curve type.
  SetECCType(AType);
  SetPublicKey(PublicKey);
  SetPrivateKey(PrivateKey);
}

// Keys and password may hold secret material, so they are wiped before the strings release their
// memory.
TECCEncSign::~TECCEncSign() {
  SecureWipe(FPrivateKey);
  SecureWipe(FPublicKey);
  SecureWipe(FPassword);
}

void TECCEncSign::SetECCType(TECCType Value) {
  // Dropping the old engine first leaves FCurve null for every non-NIST type; a new engine starts
  // with an empty context and Flag 0.
  FCurve.reset();
  FECCType = Value;
  switch (Value) {
    case TECCType::ex448:
      FECCTypeNum = 448;
      break;
    case TECCType::cc448:
      // This number only feeds the length helpers: 456/8 gives a 57-byte public key, and
      // PrivateKeyBytes also returns 57 for this type.
      FECCTypeNum = 456;
      break;
    case TECCType::cc511187:
      FECCTypeNum = 512;
      break;
    case TECCType::p384:
      FECCTypeNum = 384;
      break;
    case TECCType::p521:
      FECCTypeNum = 521;
      break;
    // cc25519, ex25519 and notSupported fall here, giving 32-byte keys.
    default:
      FECCTypeNum = 256;
      break;
  }
  if (Value == TECCType::p256) {
    FCurve = std::make_unique<TCP256>();
  } else if (Value == TECCType::p384) {
    FCurve = std::make_unique<TCP384>();
  } else if (Value == TECCType::p521) {
    FCurve = std::make_unique<TCP521>();
  }
  if (FCurve) {
    FCurve->SetOpenSSL(false);
  }
}

bool TECCEncSign::IsNist() const {
  return FECCType == TECCType::p256 || FECCType == TECCType::p384 || FECCType == TECCType::p521;
}

size_t TECCEncSign::NistBytes() const {
  // P-521 needs 66 bytes because 521 bits do not divide into whole octets (521/8 would give 65).
  return FECCType == TECCType::p521 ? 66 : size_t(FECCTypeNum / 8);
}

size_t TECCEncSign::PrivateKeyBytes() const {
  if (FECCType == TECCType::p521) {
    return 66;
  }
  if (FECCType == TECCType::cc448) {
    return 57;
  }
  return size_t(FECCTypeNum / 8);
}

size_t TECCEncSign::PublicKeyBytes() const {
  // NIST keys are uncompressed points 04 || X || Y: 65, 97 or 133 bytes for P-256, P-384 and
  // P-521. Other types give FECCTypeNum/8, for example 56 for ex448 and 64 for cc511187.
  return IsNist() ? 2 * NistBytes() + 1 : size_t(FECCTypeNum / 8);
}

// Restores '=' padding a caller may have stripped, so a 43-character base64url key becomes 44
// characters before the length check. Other formats are returned unchanged.
std::string TECCEncSign::PadForFormat(std::string Value) const {
  if (Value.empty()) {
    return Value;
  }
  size_t unit = 0;
  if (FOutputFormat == TConvertType::base64 || FOutputFormat == TConvertType::base64url) {
    unit = 4;
  } else if (FOutputFormat == TConvertType::base32) {
    unit = 8;
  }
  while (unit != 0 && Value.size() % unit != 0) {
    Value += '=';
  }
  return Value;
}

std::string TECCEncSign::Decode(const std::string& Text) const {
  if (FOutputFormat == TConvertType::raw) {
    return Text;
  }
  return TConvert(FOutputFormat).FormatToChar(Text);
}

std::string TECCEncSign::Encode(const std::string& Bytes) const {
  if (FOutputFormat == TConvertType::raw) {
    return Bytes;
  }
  return TConvert(FOutputFormat).CharToFormat(Bytes);
}

void TECCEncSign::SetPrivateKey(const std::string& Value) {
  std::string v = PadForFormat(Value);
  // An empty value is ignored and the current key stays in place.
  if (v.empty()) {
    return;
  }
  const size_t want = TConvert(FOutputFormat).OutputFormatLength(PrivateKeyBytes());
  if (v.size() != want) {
    // The rejected candidate may still be a private key, so it is wiped before the exception.
    SecureWipe(v);
    throw EPalvex("Private key length incorrect, must be " + std::to_string(want));
  }
  SecureWipe(FPrivateKey);
  FPrivateKey = std::move(v);
}

void TECCEncSign::SetPublicKey(const std::string& Value) {
  std::string v = PadForFormat(Value);
  if (v.empty()) {
    return;
  }
  const size_t want = TConvert(FOutputFormat).OutputFormatLength(PublicKeyBytes());
  if (v.size() != want) {
    throw EPalvex("Public key length incorrect, must be " + std::to_string(want));
  }
  // The key is stored in encoded form; Decode turns it back into raw octets at each use.
  FPublicKey = std::move(v);
}

void TECCEncSign::SetContext(const std::string& Value) {
  // Forwards only to an existing engine, so on non-NIST types the context is silently dropped; it
  // must also be set again after every SetECCType.
  if (FCurve) {
    FCurve->SetContext(Value);
  }
}

TCurve& TECCEncSign::Engine() const {
  if (!FCurve) {
    throw EPalvex::Described(kErrUnsupportedCurve);
  }
  return *FCurve;
}

void TECCEncSign::GenerateKeys() {
  TCurve& engine = Engine();
  // Freshly generated keys are marked as non-NaCl keys, whatever the flag was before.
  FNaCl = TNaCl::naclno;
  std::string pub, priv;
  if (int32_t rc = engine.GenerateKeys(pub, priv); rc != 0) {
    throw EPalvex::Described(rc);
  }
  SecureWipe(FPrivateKey);
  // The old private key is wiped above before being replaced, and the raw copy from the engine is
  // wiped after encoding.
  FPrivateKey = Encode(priv);
  FPublicKey = Encode(pub);
  SecureWipe(priv);
}

std::string TECCEncSign::GeneratePublicKey() {
  if (FPrivateKey.empty()) {
    throw EPalvex("The EC private key is empty!");
  }
  std::string priv = Decode(FPrivateKey);
  std::string pub;
  // The decoded private key is wiped before rc is checked, so it is cleared on failure as well.
  const int32_t rc = Engine().GeneratePublicKey(pub, priv);
  SecureWipe(priv);
  if (rc != 0) {
    throw EPalvex::Described(rc);
  }
  // Overwrites any stored public key with the one derived from the private key.
  FPublicKey = Encode(pub);
  return FPublicKey;
}

std::string TECCEncSign::MessageBytes(const std::string& m) const {
  // The message is decoded from the output format unless the format is raw or legacy mode is on,
  // in which case its bytes are used exactly as given.
  std::string bytes = (!FLegacy && FOutputFormat != TConvertType::raw) ? Decode(m) : m;
  // The engines take the message last byte first and restore its order before hashing.
  std::reverse(bytes.begin(), bytes.end());
  return bytes;
}

std::string TECCEncSign::Sign(const std::string& m) {
  if (FPrivateKey.empty()) {
    throw EPalvex("The EC private key is empty!");
  }
  // Every non-NIST type throws here; which message is given depends only on whether a public key
  // is stored and whether the type is notSupported.
  if (!IsNist()) {
    if (FPublicKey.empty()) {
      throw EPalvex("The EC public key is empty!");
    }
    throw EPalvex(FECCType == TECCType::notSupported ? "Sign: not a valid EC key size [2]"
                                                     : "Sign: not a supported EC key size [1]");
  }
  const std::string message = MessageBytes(m);
  std::string priv = Decode(FPrivateKey);
  std::string sig;
  // The three-argument Sign overload needs only the private key; its output is encoded in the
  // current format.
  const int32_t rc = Engine().Sign(message, priv, sig);
  SecureWipe(priv);
  if (rc != 0) {
    throw EPalvex::Described(rc);
  }
  return Encode(sig);
}

int32_t TECCEncSign::Verify(const std::string& m, const std::string& s) {
  if (FPublicKey.empty()) {
    throw EPalvex("The EC public key is empty!");
  }
  TCurve& engine = Engine();
  const std::string message = MessageBytes(m);
  const std::string sig = Decode(s);
  // A stored key that already has the raw length is used as it is; any other length is treated as
  // encoded text. For P-256 that means 65 octets pass straight through, while 130 hex characters
  // are decoded.
  const std::string pub = FPublicKey.size() == PublicKeyBytes() ? FPublicKey : Decode(FPublicKey);
  const int32_t rc = engine.Verify(message, pub, sig);
  // Only a failed verification comes back as a value (0 or ecc::kErrVerifyFailed); every other
  // engine code becomes an exception.
  if (rc != 0 && rc != ecc::kErrVerifyFailed) {
    throw EPalvex::Described(rc);
  }
  return rc;
}

std::string TECCEncSign::SignDigest(const std::string& Digest) {
  if (FPrivateKey.empty()) {
    throw EPalvex("The EC private key is empty!");
  }
  // Engine() throws first if no engine exists; the cast then requires an ECDSA engine. Unlike
  // Sign, the digest is passed through without decoding or reversal.
  const auto* engine = IsNist() ? dynamic_cast<const TECDSAEngine*>(&Engine()) : nullptr;
  if (engine == nullptr) {
    throw EPalvex::Described(kErrUnsupportedCurve);
  }
  std::string priv = Decode(FPrivateKey);
  std::string sig;
  const int32_t rc = engine->SignDigest(Digest, priv, sig);
  SecureWipe(priv);
  if (rc != 0) {
    throw EPalvex::Described(rc);
  }
  return Encode(sig);
}

int32_t TECCEncSign::VerifyDigest(const std::string& Digest, const std::string& s) {
  if (FPublicKey.empty()) {
    throw EPalvex("The EC public key is empty!");
  }
  const auto* engine = IsNist() ? dynamic_cast<const TECDSAEngine*>(&Engine()) : nullptr;
  if (engine == nullptr) {
    throw EPalvex::Described(kErrUnsupportedCurve);
  }
  const std::string sig = Decode(s);
  const std::string pub = FPublicKey.size() == PublicKeyBytes() ? FPublicKey : Decode(FPublicKey);
  int32_t rc = ecc::kErrVerifyFailed;
  // The signature must be 04 || r || s and so has the same length as the public key (65 for
  // P-256). A size mismatch reports a failed verification without calling the engine.
  if (pub.size() == PublicKeyBytes() && sig.size() == PublicKeyBytes()) {
    rc = engine->VerifyDigest(Digest, pub, sig);
  }
  if (rc != 0 && rc != ecc::kErrVerifyFailed) {
    throw EPalvex::Described(rc);
  }
  return rc;
}

std::string TECCEncSign::SignWithKsefFormat(const std::string& AnyBase64urlString,
                                            TSignFormat SignatureType) {
  // These settings persist after the call: the object stays on P-256 with raw format, a new engine
  // and no context. With raw format, the stored private key must already be 32 raw octets.
  SetECCType(TECCType::p256);
  FNaCl = TNaCl::naclyes;
  FUni = TUnicode::noUni;
  FOutputFormat = TConvertType::raw;
  // Dropping the first byte of the 04 || r || s signature leaves r in bytes 0 to 31 and s in bytes
  // 32 to 63. Because the format is raw, the input text itself is what gets signed.
  const std::string rs = Sign(AnyBase64urlString).substr(1);
  if (SignatureType == TSignFormat::ieeeP1363) {
    return Base64urlNoPad(rs);
  }
  // RFC 3279 §2.2.3 Ecdsa-Sig-Value with minimal INTEGERs (X.690 §8.3.2).
  TDerBuilder der;
  der.Sequence([&](TDerBuilder& b) {
    b.AddUnsigned(StripLeadingZeros(rs.substr(0, 32)));
    b.AddUnsigned(StripLeadingZeros(rs.substr(32)));
  });
  return Base64urlNoPad(der.Bytes());
}

std::string TECCEncSign::SignWithKsefFormat(const std::string& AnyBase64urlString) {
  return SignWithKsefFormat(AnyBase64urlString, TSignFormat::ieeeP1363);
}

std::string TECCEncSign::SignFile(const std::string& filepath) {
  // The file's SHA-256 digest, as hex text, goes through the same message path as Sign, so
  // decoding and byte reversal still depend on the output format and legacy mode.
  const std::string digest = TDigest::Hash(TDigestAlg::SHA256, ReadKeyFile(filepath));
  return Sign(TConvert::ToHexString(digest));
}

int32_t TECCEncSign::VerifySignatureFile(const std::string& filepath, const std::string& s) {
  const std::string digest = TDigest::Hash(TDigestAlg::SHA256, ReadKeyFile(filepath));
  return Verify(TConvert::ToHexString(digest), s);
}

std::string TECCEncSign::Encrypt(const std::string& m) {
  throw EPalvex("Encryption algorithm not implemented");
}

std::string TECCEncSign::Decrypt(const std::string& m) {
  throw EPalvex("Encryption algorithm not implemented");
}

std::string TECCEncSign::GenerateSharedSecret(const std::string& PeerPublicKey) {
  if (PeerPublicKey.empty()) {
    throw EPalvex("The public key is empty!");
  }
  // These two types are rejected by name; other non-NIST types fail in Engine() because they have
  // no engine.
  if (FECCType == TECCType::cc25519 || FECCType == TECCType::cc511187) {
    throw EPalvex("EdDH is not yet implemented");
  }
  TCurve& engine = Engine();
  // Same length rule as Verify: a raw-length peer key is taken as is, anything else is decoded
  // from the output format.
  const std::string peer =
      PeerPublicKey.size() == PublicKeyBytes() ? PeerPublicKey : Decode(PeerPublicKey);
  std::string priv = Decode(FPrivateKey);
  std::string secret;
  // The engine reports failures by throwing, so the raw private key is wiped on that path before
  // rethrowing.
  try {
    engine.GenerateSharedSecret(peer, priv, secret);
  } catch (...) {
    SecureWipe(priv);
    throw;
  }
  SecureWipe(priv);
  std::string out = Encode(secret);
  // Returned in the output format; the raw secret is wiped before returning.
  SecureWipe(secret);
  return out;
}

std::string TECCEncSign::FromPublicKey(const std::string& KeyStr) {
  static const char* const kFormat =
      "FromPublicKey: Unrecognized ASN.1 sequence format [01] (the sequence shall be in Base64, "
      "Hex or Raw)";
  std::string der;
  // Input starting with a SEQUENCE tag is taken as raw DER. Otherwise whitespace is removed and
  // the text is read as hex if it contains only hex digits, or else as Base64.
  if (!KeyStr.empty() && uint8_t(KeyStr[0]) == der::kSequence) {
    der = KeyStr;
  } else {
    std::string compact;
    for (char c : KeyStr) {
      if (c != ' ' && c != '\r' && c != '\n' && c != '\t') {
        compact += c;
      }
    }
    const bool hex = !compact.empty() &&
                     compact.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    try {
      der = hex ? TConvert::ToCharString(compact) : TConvert::Base64ToChar(compact);
    } catch (const Exception&) {
      throw EPalvex(kFormat);
    }
    if (der.empty() || uint8_t(der[0]) != der::kSequence) {
      throw EPalvex(kFormat);
    }
  }
  // SubjectPublicKeyInfo (RFC 5280 §4.1.2.7) with id-ecPublicKey and a named curve (RFC 5480).
  std::string curveOid, point;
  {
    // Each DER step maps its own failure to a numbered message, so the message shows where parsing
    // stopped.
    TDerReader outer(der);
    TDerReader spki, alg;
    try {
      spki = outer.Enter(der::kSequence, "SubjectPublicKeyInfo");
    } catch (const EPalvex&) {
      throw EPalvex("FromPublicKey: incorrect sequence [03]");
    }
    try {
      alg = spki.Enter(der::kSequence, "AlgorithmIdentifier");
    } catch (const EPalvex&) {
      throw EPalvex("FromPublicKey: incorrect sequence [04]");
    }
    std::string algOid;
    try {
      algOid = alg.ReadOid();
    } catch (const EPalvex&) {
      throw EPalvex("FromPublicKey: incorrect sequence [05]");
    }
    if (algOid != oid::kEcPublicKey) {
      throw EPalvex("This is not an EC public key");
    }
    try {
      curveOid = alg.ReadOid();
    } catch (const EPalvex&) {
      throw EPalvex("FromPublicKey: incorrect sequence [06]");
    }
    try {
      point = spki.ReadBitStringOctets();
    } catch (const EPalvex&) {
      throw EPalvex("FromPublicKey: incorrect bit sequence [07]");
    }
  }
  TECCType type;
  if (curveOid == oid::kP256) {
    type = TECCType::p256;
    // Sizes are 1 + 2 × coordinate length: 65, 97 and 133 bytes for P-256, P-384 and P-521,
    // matching PublicKeyBytes for each type.
    if (point.size() != 65) {
      throw EPalvex("FromPublicKey: incorrect p256 public key size [08]");
    }
  } else if (curveOid == oid::kP384) {
    type = TECCType::p384;
    if (point.size() != 97) {
      throw EPalvex("FromPublicKey: incorrect p384 public key size [09]");
    }
  } else if (curveOid == oid::kP521) {
    type = TECCType::p521;
    if (point.size() != 133) {
      throw EPalvex("FromPublicKey: incorrect p521 public key size [10]");
    }
  } else {
    throw EPalvex("This is not an EC public key");
  }
  // The object's type is not changed here; a key for a different curve is rejected.
  // FromCertificate switches the type first.
  if (type != FECCType) {
    throw EPalvex("EC curve does not correspond to curve in component");
  }
  // Encode puts the point into the output format; SetPublicKey then checks that form's length
  // again before storing it.
  SetPublicKey(Encode(point));
  return FPublicKey;
}

void TECCEncSign::FromCertificate(const std::string& CertStr) {
  if (!IsNist()) {
    throw Exception("Curve not supported in certificates");
  }
  std::string der;
  std::string body;
  // Input forms are tried in order: PEM armour, raw DER, text made only of hex digits and line
  // breaks, and finally bare Base64.
  if (PemBody(CertStr, "CERTIFICATE", body)) {
    der = TConvert::Base64ToChar(body);
  } else if (!CertStr.empty() && uint8_t(CertStr[0]) == der::kSequence) {
    der = CertStr;
  } else if (CertStr.find_first_not_of("0123456789abcdefABCDEF \r\n") == std::string::npos) {
    der = TConvert::ToCharString(CertStr);
  } else {
    der = TConvert::Base64ToChar(CertStr);
  }
  // RFC 5280 §4.1: Certificate { tbsCertificate, signatureAlgorithm, signature }.
  TDerReader outer(der);
  TDerReader cert = outer.Enter(der::kSequence, "Certificate");
  TDerReader tbs = cert.Enter(der::kSequence, "TBSCertificate");
  TDerReader sigAlg = cert.Enter(der::kSequence, "AlgorithmIdentifier");
  const std::string sigOid = sigAlg.ReadOid();
  TDerElement skip;
  // The version field is an optional explicit [0] element; when present it is skipped.
  tbs.Optional(der::Context(0, true), skip);  // version
  // Expect consumes the tbsCertificate fields in RFC 5280 order; only the subjectPublicKeyInfo
  // element is kept.
  tbs.Expect(der::kInteger, "serialNumber");
  tbs.Expect(der::kSequence, "signature");
  tbs.Expect(der::kSequence, "issuer");
  tbs.Expect(der::kSequence, "validity");
  tbs.Expect(der::kSequence, "subject");
  const TDerElement spki = tbs.Expect(der::kSequence, "subjectPublicKeyInfo");
  // The key's own curve decides the type: the certificate's signature algorithm belongs to the
  // issuer's key and may pair any hash with any curve.
  TDerReader spkiReader(spki.Contents);
  TDerReader alg = spkiReader.Enter(der::kSequence, "AlgorithmIdentifier");
  const std::string keyOid = alg.ReadOid();
  // The curve OID is optional, so keys with other parameter forms fall through to notSupported.
  const std::string curveOid = alg.PeekIs(der::kOid) ? alg.ReadOid() : std::string();
  TECCType type = TECCType::notSupported;
  if (keyOid == oid::kEcPublicKey) {
    type = curveOid == oid::kP256   ? TECCType::p256
           : curveOid == oid::kP384 ? TECCType::p384
           : curveOid == oid::kP521 ? TECCType::p521
                                    : TECCType::notSupported;
  }
  if (type == TECCType::notSupported) {
    // Only used to name the signature algorithm in the error when the certificate's key is not a
    // NIST EC key.
    const TSignAlgo algo = sigOid == oid::kEcdsaWithSha256   ? TSignAlgo::sa_sha256ec
                           : sigOid == oid::kEcdsaWithSha384 ? TSignAlgo::sa_sha384ec
                           : sigOid == oid::kEcdsaWithSha512 ? TSignAlgo::sa_sha512ec
                           : sigOid == oid::kSha256WithRsa   ? TSignAlgo::sa_sha256rsa
                           : sigOid == oid::kSha384WithRsa   ? TSignAlgo::sa_sha384rsa
                           : sigOid == oid::kSha512WithRsa   ? TSignAlgo::sa_sha512rsa
                           : sigOid == oid::kSha1WithRsa     ? TSignAlgo::sa_sha1rsa
                                                             : TSignAlgo::sNone;
    throw EPalvex("Signature algorithm not supported (" + SignAlgoName(algo) + ")");
  }
  if (type != FECCType) {
    // Switching type replaces the engine and discards any context, but it lets FromPublicKey's
    // curve check pass.
    SetECCType(type);
  }
  // Whole includes the SEQUENCE tag, so FromPublicKey takes it as raw DER.
  FromPublicKey(std::string(spki.Whole));
}

void TECCEncSign::FromCertificateFile(const std::string& CertFile) {
  FromCertificate(ReadKeyFile(CertFile));
}

void TECCEncSign::FromPrivateKey(const std::string& KeyStr) {
  // Other types, including NIST and notSupported, are handed to the ASN.1 parser, which decides
  // the curve.
  if (FECCType == TECCType::ex25519 || FECCType == TECCType::ex448 ||
      FECCType == TECCType::cc511187) {
    throw Exception("Curve not supported in private key files");
  }
  TASN1 asn;
  asn.ExtractECCPrivateKey(KeyStr);
  const TECPrivateKey& keys = asn.ECKeySet();
  // The parsed key sets the type and engine. Both keys are stored as the parser returns them,
  // without the length checks of SetPrivateKey and SetPublicKey.
  SetECCType(keys.ECCType);
  SecureWipe(FPrivateKey);
  FPrivateKey = keys.PrivateKey;
  FPublicKey = keys.PublicKey;
}

void TECCEncSign::FromPrivateKeyFile(const std::string& KeyFile) {
  // A file that cannot be opened is skipped without an error, and the stored keys stay unchanged.
  std::ifstream probe(KeyFile, std::ios::binary);
  if (!probe) {
    return;
  }
  probe.close();
  std::string text = ReadKeyFile(KeyFile);
  {
    // The key's block wherever it stands: openssl ecparam -genkey writes EC PARAMETERS first.
    std::string armour(PemArmour(
        text, {"PRIVATE KEY", "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "EC PRIVATE KEY"}));
    SecureWipe(text);
    text = std::move(armour);
  }
  std::vector<std::string> lines;
  {
    std::string line;
    // Runs one step past the end with a synthetic '\n' so the last line is flushed. CRLF counts as
    // one break, and a lone CR or LF also ends a line.
    for (size_t i = 0; i <= text.size(); i++) {
      const char c = i < text.size() ? text[i] : '\n';
      if (c == '\r' || c == '\n') {
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
          i++;
        }
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
  }
  SecureWipe(text);
  // Trailing blank lines are dropped so that the END line is the last one.
  while (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }
  // RFC 7468 armour: the first line names the key form, the last one must close it.
  static const char* const kLabels[] = {"PRIVATE KEY", "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY",
                                        "EC PRIVATE KEY"};
  static const char* const kFooterErrors[] = {"This is not a valid private key file [01]",
                                              "This is not a valid RSA private key file [02]",
                                              "This is not a valid encrypted private key file [03]",
                                              "This is not a valid EC private key file [04]"};
  int kind = -1;
  // The labels are distinct, so at most one can match the first line.
  for (int i = 0; i < 4 && !lines.empty(); i++) {
    if (lines.front() == std::string("-----BEGIN ") + kLabels[i] + "-----") {
      kind = i;
    }
  }
  if (kind < 0) {
    throw EPalvex("This is not a private key file");
  }
  if (lines.size() < 2 || lines.back() != std::string("-----END ") + kLabels[kind] + "-----") {
    throw EPalvex(kFooterErrors[kind]);
  }
  std::string body;
  // Joins the Base64 lines between the armour lines; each line is wiped once copied.
  for (size_t i = 1; i + 1 < lines.size(); i++) {
    body += lines[i];
    SecureWipe(lines[i]);
  }
  TASN1 asn;
  try {
    // Index 3 (EC PRIVATE KEY) is SEC1 form. Index 2 needs the password set beforehand. Indexes 0
    // and 1 go through the same PKCS#8 path.
    if (kind == 3) {
      asn.ExtractSEC1PrivateKey(body);
    } else {
      if (kind == 2) {
        asn.SetPassword(FPassword);
      }
      asn.ExtractECCPrivateKey(body);
    }
  } catch (...) {
    SecureWipe(body);
    throw;
  }
  SecureWipe(body);
  const TECPrivateKey& keys = asn.ECKeySet();
  // As in FromPrivateKey, the parsed type replaces the engine and the keys are stored unchecked.
  SetECCType(keys.ECCType);
  SecureWipe(FPrivateKey);
  FPrivateKey = keys.PrivateKey;
  FPublicKey = keys.PublicKey;
}

std::string TECCEncSign::FromPublicKeyFile(const std::string& KeyFile) {
  std::string body;
  if (!PemBody(ReadKeyFile(KeyFile), "PUBLIC KEY", body)) {
    throw Exception("This is not a public key file");
  }
  std::string der;
  try {
    // A Base64 failure is reported as a non-key file. The DER then starts with a SEQUENCE tag, so
    // FromPublicKey reads it directly.
    der = TConvert::Base64ToChar(body);
  } catch (const Exception&) {
    throw Exception("This is not a public key file");
  }
  return FromPublicKey(der);
}

void TECCEncSign::ToPrivateKeyFile(const std::string& KeyFile) {
  if (FECCType == TECCType::ex25519 || FECCType == TECCType::ex448 ||
      FECCType == TECCType::cc511187 || FECCType == TECCType::notSupported) {
    throw Exception("Curve not supported in private key files");
  }
  std::string priv = Decode(FPrivateKey);
  TDerBuilder der;
  if (IsNist()) {
    std::string pub;
    // The public key is recomputed from the private key so that the file's optional publicKey
    // field matches it.
    if (int32_t rc = Engine().GeneratePublicKey(pub, priv); rc != 0) {
      SecureWipe(priv);
      throw EPalvex::Described(rc);
    }
    const char* curve = FECCType == TECCType::p256   ? oid::kP256
                        : FECCType == TECCType::p384 ? oid::kP384
                                                     : oid::kP521;
    // RFC 5208 PrivateKeyInfo holding an RFC 5915 ECPrivateKey.
    TDerBuilder inner;
    inner.Sequence([&](TDerBuilder& b) {
      // ECPrivateKey version 1, the private key octets, and the public point in the explicit [1]
      // BIT STRING.
      b.AddSmallInt(1);
      b.AddOctetString(priv);
      b.Nest(der::Context(1, true), [&](TDerBuilder& c) { c.AddBitString(pub); });
    });
    der.Sequence([&](TDerBuilder& b) {
      // PrivateKeyInfo version 0; the curve OID sits in the algorithm parameters rather than in
      // the inner structure.
      b.AddSmallInt(0);
      b.Sequence([&](TDerBuilder& a) {
        a.AddOid(oid::kEcPublicKey);
        a.AddOid(curve);
      });
      b.AddOctetString(inner.Bytes());
    });
    // Take moves the inner DER, which contains the private key, out of the builder so it can be
    // wiped.
    std::string tmp = inner.Take();
    SecureWipe(tmp);
  } else {
    // RFC 8410 §7: the CurvePrivateKey OCTET STRING inside the PrivateKeyInfo OCTET STRING.
    TDerBuilder inner;
    inner.AddOctetString(priv);
    der.Sequence([&](TDerBuilder& b) {
      b.AddSmallInt(0);
      b.Sequence([&](TDerBuilder& a) {
        // Any type other than cc25519 that reaches this branch is labelled with the Ed448 OID.
        a.AddOid(FECCType == TECCType::cc25519 ? oid::kEd25519 : oid::kEd448);
      });
      b.AddOctetString(inner.Bytes());
    });
    std::string tmp = inner.Take();
    SecureWipe(tmp);
  }
  SecureWipe(priv);
  std::string bytes = der.Take();
  std::string pem = PemWrap(bytes, "PRIVATE KEY");
  SecureWipe(bytes);
  try {
    WriteWholeFile(KeyFile, pem);
  } catch (...) {
    SecureWipe(pem);
    throw;
  }
  SecureWipe(pem);
}

// Reads a DER Ecdsa-Sig-Value, a SEQUENCE holding r and s, and returns raw 04 || r || s.
std::string TECCEncSign::FromSignatureFile(const std::string& FilePath) {
  const std::string data = ReadKeyFile(FilePath);
  TDerReader file(data);
  if (file.Empty() || file.PeekTag() != der::kSequence) {
    throw Exception("FromSignature: Illegal sequence tag [01]");
  }
  TDerReader seq;
  try {
    seq = file.Enter(der::kSequence);
  } catch (const EPalvex&) {
    throw Exception("FromSignature: Illegal sequence size [02]");
  }
  std::string r, s;
  try {
    r = seq.ReadUnsigned();
    s = seq.ReadUnsigned();
  } catch (const EPalvex&) {
    throw Exception("FromSignature: Illegal sequence tag [03]");
  }
  // Each half padded back to the curve's length so that the result is a valid 04 || r || s.
  const size_t len = IsNist() ? NistBytes() : std::max(r.size(), s.size());
  std::string out(1, '\x04');
  out += LeftPad(r, len);
  out += LeftPad(s, len);
  return out;
}

void TECCEncSign::ToSignatureFile(const std::string& FilePath, const std::string& s) {
  // s is hex text of 04 || r || s. At least 130 characters are needed: "04" plus 128 hex digits,
  // which is 64 bytes, the P-256 size.
  if (s.size() < 2 || s.compare(0, 2, "04") != 0) {
    throw Exception("ToSignature: Illegal signature tag [01]");
  }
  if (s.size() < 130) {
    throw Exception("ToSignature: Illegal signature length [02]");
  }
  const std::string bytes = TConvert::ToCharString(s.substr(2));
  // The decoded octets are split evenly, for example 96 bytes for P-384 give 48 for r and 48 for
  // s.
  const size_t half = bytes.size() / 2;
  TDerBuilder der;
  der.Sequence([&](TDerBuilder& b) {
    b.AddUnsigned(StripLeadingZeros(bytes.substr(0, half)));
    b.AddUnsigned(StripLeadingZeros(bytes.substr(half)));
  });
  WriteWholeFile(FilePath, der.Bytes());
}

TECJWK TECCEncSign::FromJWKFile(const std::string& FilePath) {
  return FromJWKString(ReadKeyFile(FilePath));
}

TECJWK TECCEncSign::FromJWKString(const std::string& JWKString) {
  std::string text;
  for (char c : JWKString) {
    // Whitespace and quotes are removed everywhere, so values are stored unquoted and any of those
    // characters inside a value are lost.
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '"') {
      text += c;
    }
  }
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
    throw Exception("FromJWK: Illegal JWK format [01]");
  }
  TECJWK jwk;
  std::stringstream members(text.substr(1, text.size() - 2));
  std::string member;
  // Members are split at commas and each name at its first colon. Members without a colon and
  // unknown names are skipped; a repeated name keeps its last value.
  while (std::getline(members, member, ',')) {
    const size_t colon = member.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    const std::string name = member.substr(0, colon);
    const std::string value = member.substr(colon + 1);
    std::string* field = name == "kty"        ? &jwk.kty
                         : name == "crv"      ? &jwk.crv
                         : name == "x"        ? &jwk.x
                         : name == "y"        ? &jwk.y
                         : name == "d"        ? &jwk.d
                         : name == "kid"      ? &jwk.kid
                         : name == "use"      ? &jwk.use
                         : name == "key_ops"  ? &jwk.key_ops
                         : name == "x5u"      ? &jwk.x5u
                         : name == "x5c"      ? &jwk.x5c
                         : name == "x5t"      ? &jwk.x5t
                         : name == "x5t#S256" ? &jwk.x5tS256
                                              : nullptr;
    if (field != nullptr) {
      *field = value;
    }
  }
  return jwk;
}

void TECCEncSign::ToJWKFile(const std::string& FilePath, const std::string& s1,
                            const std::string& s2) {
  // s1 is a raw 04 || X || Y point and s2 the raw private key, or empty to write a public-only
  // JWK.
  if (s1.size() <= 64) {
    throw Exception("ToJWK: Illegal public key size [01]");
  }
  // (65-1)/2 = 32 selects P-256, (97-1)/2 = 48 P-384 and (133-1)/2 = 66 P-521; any other length is
  // rejected.
  const size_t l = (s1.size() - 1) / 2;
  const char* crv = l == 32 ? "P-256" : l == 48 ? "P-384" : l == 66 ? "P-521" : nullptr;
  if (crv == nullptr) {
    throw Exception("ToJWK: Illegal public key size [01]");
  }
  // RFC 7518 §6.2.1: coordinates and d as unpadded base64url of their full-length octets.
  std::string json = std::string("{\"kty\":\"EC\",\"crv\":\"") + crv + "\",\"x\":\"" +
                     Base64urlNoPad(s1.substr(1, l)) + "\",\"y\":\"" +
                     Base64urlNoPad(s1.substr(1 + l, l)) + "\"";
  if (!s2.empty()) {
    json += ",\"d\":\"" + Base64urlNoPad(s2) + "\"";
  }
  json += "}";
  WriteWholeFile(FilePath, json);
  SecureWipe(json);
}

void TECCEncSign::ToJWKFile(const std::string& FilePath, const TECJWK& inJWK) {
  const std::pair<const char*, const std::string*> members[] = {
      {"kty", &inJWK.kty},
      {"use", &inJWK.use},
      {"key_ops", &inJWK.key_ops},
      {"crv", &inJWK.crv},
      {"x", &inJWK.x},
      {"y", &inJWK.y},
      {"n", &inJWK.n},
      {"e", &inJWK.e},
      {"d", &inJWK.d},
      {"p", &inJWK.p},
      {"q", &inJWK.q},
      {"dp", &inJWK.dp},
      {"dq", &inJWK.dq},
      {"qi", &inJWK.qi},
      {"alg", &inJWK.alg},
      {"kid", &inJWK.kid},
      {"x5u", &inJWK.x5u},
      {"x5c", &inJWK.x5c},
      {"x5t", &inJWK.x5t},
      {"x5t#S256", &inJWK.x5tS256},
  };
  std::string json = "{";
  // Empty members are left out, and the rest are written in this fixed order with commas only
  // between them. Values are copied into the quotes unescaped.
  for (const auto& [name, value] : members) {
    if (value->empty()) {
      continue;
    }
    if (json.size() > 1) {
      json += ",";
    }
    json += std::string("\"") + name + "\":\"" + *value + "\"";
  }
  json += "}";
  WriteWholeFile(FilePath, json);
  // The JSON may contain d, so the buffer is wiped after writing.
  SecureWipe(json);
}

}  // namespace kelm
