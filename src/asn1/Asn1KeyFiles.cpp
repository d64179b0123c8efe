// TASN1's private-key readers: PEM, PKCS#1, PKCS#8 and its encrypted form, SEC 1.
#include "asn1/Asn1Core.h"

#include "asn1/Asn1Detail.h"
#include "core/Bytes.h"
#include "core/ConstantTime.h"
#include "core/DerReader.h"
#include "core/Oids.h"
#include "core/Secret.h"
#include "core/errorlist.h"
#include "primitives/DESCore.h"
#include "primitives/MiscObj.h"
#include "primitives/PBKDF2.h"

namespace kelm {

// Message for both ways a wrong password shows, a failed decryption and a plaintext that is not
// one DER SEQUENCE, so the two cases cannot be told apart by their text.
const char kWrongKeyPassword[] = "The key file cannot be decrypted: the password is wrong";

using asn1_detail::DecodeKeyText;
using asn1_detail::EnterWhole;
using asn1_detail::ExpectTag;
using asn1_detail::LegacyCbcDecrypt;
using asn1_detail::NameFailures;
using asn1_detail::TagMismatch;
using asn1_detail::TWipeOnExit;

namespace {

// Value of a small INTEGER's contents for messages and version checks; longer values are shown
// in hexadecimal and never equal a valid version.
std::string IntegerText(std::string_view Contents, int64_t& Value, bool& Small) {
  // Only one to four content octets count as small; empty or longer contents give Value -1 and the
  // hexadecimal text, so a version check against 0 or 1 cannot pass.
  Small = !Contents.empty() && Contents.size() <= 4;
  Value = 0;
  if (!Small) {
    Value = -1;
    return "0x" + UpperHex(Contents);
  }
  // The seed is all ones when the top bit is set, so a negative INTEGER is sign-extended: contents
  // FF give -1, contents 01 00 give 256.
  uint64_t v = (static_cast<uint8_t>(Contents[0]) & 0x80) ? ~uint64_t{0} : 0;
  for (char c : Contents) {
    v = (v << 8) | static_cast<uint8_t>(c);
  }
  Value = static_cast<int64_t>(v);
  return std::to_string(Value);
}

// Reads a version INTEGER and throws Prefix + value + ")" unless it equals Expected.
int64_t ReadVersion(TDerReader& R, int64_t Expected, const std::string& Prefix) {
  // A tag other than INTEGER fails here through ExpectTag, before any value is read.
  TDerElement e = ExpectTag(R, der::kInteger);
  int64_t value = 0;
  bool small = false;
  std::string text = IntegerText(e.Contents, value, small);
  // Example: contents 02 against Expected 0 throw Prefix followed by "2)".
  if (!small || value != Expected) {
    throw EPalvex(Prefix + text + ")");
  }
  return value;
}

// Maps a named-curve OID to its signature algorithm, hash and component type; any other curve
// throws with UnsupportedCurve's explanation added to the message.
void SetCurve(const std::string& Curve, TSignAlgo& Algo, TX509HashFunction& Hash, TECCType& Type) {
  if (Curve == oid::kP256) {
    Algo = TSignAlgo::sa_sha256ec, Hash = TX509HashFunction::sha256, Type = TECCType::p256;
  } else if (Curve == oid::kP384) {
    Algo = TSignAlgo::sa_sha384ec, Hash = TX509HashFunction::sha384, Type = TECCType::p384;
  } else if (Curve == oid::kP521) {
    Algo = TSignAlgo::sa_sha512ec, Hash = TX509HashFunction::sha512, Type = TECCType::p521;
  } else {
    throw EPalvex("Error in Asn1: not a valid certificate [02]" + UnsupportedCurve(Curve));
  }
}

// RFC 8410 curves: the signature algorithm and the EC component type they select.
bool EdwardsCurve(const std::string& Oid, TSignAlgo& Algo, TECCType& Type) {
  // On false the outputs are left untouched, so callers can keep their prior values.
  if (Oid == oid::kX25519) {
    Algo = TSignAlgo::sa_x25519, Type = TECCType::ex25519;
  } else if (Oid == oid::kX448) {
    Algo = TSignAlgo::sa_x448, Type = TECCType::ex448;
  } else if (Oid == oid::kEd25519) {
    Algo = TSignAlgo::sa_ed25519, Type = TECCType::cc25519;
  } else if (Oid == oid::kEd448) {
    Algo = TSignAlgo::sa_ed448, Type = TECCType::cc448;
  } else {
    return false;
  }
  return true;
}

// Restores the password that ExtractRSAPrivateKey sets aside while the EC reader runs.
class TPasswordAside {
 public:
  // The password moves into FSaved and FP is cleared, so while this object lives FPassword is
  // empty and the EC reader takes its text as already decrypted.
  explicit TPasswordAside(std::string& P) : FP(P), FSaved(std::move(P)) { FP.clear(); }
  ~TPasswordAside() {
    // The password is moved back before the saved copy is wiped, on every way out of the scope,
    // exceptions included.
    FP = std::move(FSaved);
    SecureWipe(FSaved);
  }
  TPasswordAside(const TPasswordAside&) = delete;
  TPasswordAside& operator=(const TPasswordAside&) = delete;

 private:
  std::string& FP;
  std::string FSaved;
};

}  // namespace

// Wipes and empties every component string and zeroes the numeric fields, so no part of an earlier
// key survives into the next read.
void TRSAPrivateKey::Wipe() {
  for (std::string* s : {&modulus, &publicExponent, &privateExponent, &prime1, &prime2, &exponent1,
                         &exponent2, &coefficient, &otherPrimeInfos}) {
    SecureWipe(*s);
    s->clear();
  }
  // The single chained assignment sets all three fields to 0.
  version = saltLength = MGFType = 0;
}

// Resets the EC key set; ECCType notSupported is the state ExtractAlgorithms starts from when no
// curve is recognised.
void TECPrivateKey::Wipe() {
  SecureWipe(PrivateKey);
  PrivateKey.clear();
  PublicKey.clear();
  Version = 0;
  ECCType = TECCType::notSupported;
}

// Splits the armoured block into lines, matches the BEGIN and END labels and joins the body lines
// into KeyStr with no separators between them.
TPemPrivateKey TASN1::ReadPemPrivateKey(const std::string& FileText) {
  static const char* const kLabels[] = {"PRIVATE KEY", "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY",
                                        "EC PRIVATE KEY"};
  static const TPemKeyKind kKinds[] = {TPemKeyKind::PrivateKey, TPemKeyKind::RSAPrivateKey,
                                       TPemKeyKind::EncryptedPrivateKey, TPemKeyKind::ECPrivateKey};
  // The key's block wherever it stands in the file. Lines end at CR, LF or CR LF; a byte-order
  // mark is skipped.
  const std::string_view text =
      PemArmour(FileText, {kLabels[0], kLabels[1], kLabels[2], kLabels[3]});
  std::vector<TSecret> lines;
  // A three-octet UTF-8 byte-order mark at the start is skipped before splitting.
  size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (i < text.size()) {
    size_t end = text.find_first_of("\r\n", i);
    if (end == std::string::npos) {
      lines.push_back(std::string(text.substr(i)));
      break;
    }
    lines.push_back(std::string(text.substr(i, end - i)));
    // CR LF counts as one break: in "A\r\nB" the first line ends at 1 and the next starts at 3; a
    // lone CR or LF advances by one.
    i = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  TPemPrivateKey out;
  // Empty text gives a default result rather than an error.
  if (lines.empty()) {
    return out;
  }
  int kind = -1;
  // The comparison is exact, so "RSA PRIVATE KEY" never matches the plain "PRIVATE KEY" label; at
  // most one label can match.
  for (int k = 0; k < 4; k++) {
    if (lines.front().Str() == std::string("-----BEGIN ") + kLabels[k] + "-----") {
      kind = k;
    }
  }
  if (kind < 0) {
    throw EPalvex("This is not a private key file");
  }
  // The last line must be the END line with the same label as BEGIN, character for character.
  if (lines.size() < 2 ||
      lines.back().Str() != std::string("-----END ") + kLabels[kind] + "-----") {
    throw EPalvex("This is not a private file");
  }
  out.Kind = kKinds[kind];
  // Only the lines between BEGIN and END are read; each one is checked for the legacy header
  // before it is appended.
  for (size_t l = 1; l + 1 < lines.size(); l++) {
    if (lines[l].Str().rfind("Proc-Type:", 0) == 0) {
      throw EPalvex(
          "This private key file is encrypted in OpenSSL's legacy PEM form (Proc-Type), which is "
          "not supported: convert it with openssl pkcs8 -topk8 -v2 aes-256-cbc");
    }
    out.KeyStr += lines[l].Str();
  }
  return out;
}

std::string TASN1::ExtractRSAPrivateKey(const std::string& KeyStr) {
  // With a password set, the text is first decrypted into plaintext DER, which the steps below
  // read as the key text.
  std::string keyText = FPassword.empty() ? KeyStr : ExtractEncryptedPrivateKey(KeyStr);
  TWipeOnExit wipeKeyText(keyText);
  std::string der;
  TWipeOnExit wipeDer(der);
  if (!DecodeKeyText(keyText, der)) {
    throw EPalvex(
        "RSAExtractPrivateKey: Unrecognized ASN.1 sequence format [01] (the sequence shall be in "
        "Base64, Hex or Raw)");
  }
  // The key set is wiped before parsing starts, so numbers from an earlier key never mix with this
  // one's.
  FRSAKeySet.Wipe();
  // NameFailures rewrites the reader's "Malformed DER: " failures so that they start with
  // "RSAExtractPrivateKey: malformed ".
  return NameFailures("RSAExtractPrivateKey", [&]() -> std::string {
    TDerReader seq = EnterWhole(der, "RSAExtractPrivateKey: Incorrect ASN.1 sequence size [02]");
    int64_t version = 0;
    // The version is optional; when absent it stays 0.
    if (seq.PeekIs(der::kInteger)) {
      version = ReadVersion(
          seq, 0, "RSAExtractPrivateKey: Unsupported private key file version [03] (V = ");
    }
    // PKCS#1 layout: the copy already points at the first number after the version, and the PKCS#8
    // branch replaces it with the inner RSAPrivateKey.
    TDerReader numbers = seq;
    if (seq.PeekIs(der::kSequence)) {
      // PKCS#8 PrivateKeyInfo (RFC 5208 §5): the algorithm decides which reader goes on.
      TDerReader alg = seq.Enter(der::kSequence, "PrivateKeyAlgorithmIdentifier");
      if (!alg.PeekIs(der::kOid)) {
        TagMismatch();
      }
      const std::string oid = alg.ReadOid();
      TSignAlgo algo;
      TECCType type;
      if (oid == oid::kEcPublicKey) {
        // The EC reader gets the already decrypted keyText, and setting the password aside stops
        // it from decrypting that text a second time.
        TPasswordAside aside(FPassword);
        return ExtractECCPrivateKey(keyText);
      }
      if (oid == oid::kRsaEncryption) {
        TDerElement null;
        // The NULL parameters of rsaEncryption are optional and skipped when present.
        alg.Optional(der::kNull, null);
      } else if (oid == oid::kEd448) {
        throw Exception("RSAExtractPrivateKey: Unsupported curve [04]");
      } else if (EdwardsCurve(oid, algo, type)) {
        // RFC 8410 §7: privateKey holds a CurvePrivateKey, itself an OCTET STRING.
        TDerElement wrapped;
        // Only X25519, X448 and Ed25519 reach this branch, because Ed448 is rejected just above.
        if (!seq.Optional(der::kOctetString, wrapped)) {
          throw Exception("RSAExtractPrivateKey: Unexpected values [05]");
        }
        TDerReader curveKey(wrapped.Contents);
        TDerElement raw;
        if (!curveKey.Optional(der::kOctetString, raw)) {
          throw Exception("RSAExtractPrivateKey: Unexpected values [05]");
        }
        // No hash is set for these curves: hNone marks algorithms that take no separate digest.
        FSignatureAlgorithm = algo;
        FHashFunction = TX509HashFunction::hNone;
        FECKeySet.Wipe();
        FECKeySet.ECCType = type;
        FECKeySet.PrivateKey = std::string(raw.Contents);
        return keyText;
      } else {
        throw EPalvex("RSAExtractPrivateKey: Unexpected values [06]");
      }
      // PKCS#8 privateKey: an OCTET STRING whose contents are a complete RSAPrivateKey SEQUENCE.
      TDerReader inner(ExpectTag(seq, der::kOctetString).Contents);
      TDerReader rsaKey(ExpectTag(inner, der::kSequence).Contents);
      TDerElement innerVersion = ExpectTag(rsaKey, der::kInteger);
      int64_t value = 0;
      bool small = false;
      IntegerText(innerVersion.Contents, value, small);
      // The inner version must equal the outer one, which is 0, or 0 when the outer version was
      // absent.
      if (!small || value != version) {
        throw EPalvex("RSAExtractPrivateKey: Inconsistent version [07]");
      }
      numbers = rsaKey;
    }
    // RFC 8017 A.1.2: modulus, publicExponent, privateExponent, prime1, prime2, exponent1,
    // exponent2, coefficient.
    std::string* fields[] = {&FRSAKeySet.modulus,         &FRSAKeySet.publicExponent,
                             &FRSAKeySet.privateExponent, &FRSAKeySet.prime1,
                             &FRSAKeySet.prime2,          &FRSAKeySet.exponent1,
                             &FRSAKeySet.exponent2,       &FRSAKeySet.coefficient};
    // The eight numbers must appear in this order, each an INTEGER; any other tag fails through
    // TagMismatch.
    for (std::string* field : fields) {
      if (!numbers.PeekIs(der::kInteger)) {
        TagMismatch();
      }
      *field = Reversed(numbers.ReadUnsigned("RSAPrivateKey number"));
    }
    // The version is stored only after all eight numbers were read.
    FRSAKeySet.version = static_cast<int32_t>(version);
    return keyText;
  });
}

// Sets the signature algorithm, hash and curve type from an AlgorithmIdentifier's contents;
// ExtractECCPrivateKey checks the sa_sha224dsa sentinel afterwards to tell whether a curve was
// recognised.
void TASN1::ExtractAlgorithms(const std::string& AlgorithmIdentifier) {
  TDerReader r(AlgorithmIdentifier);
  if (!r.PeekIs(der::kOid)) {
    throw EPalvex("Error in Asn1: not a valid certificate [01]");
  }
  const std::string oid = r.ReadOid();
  // Nothing recognised leaves the first value, which no key reader accepts.
  TSignAlgo algo = TSignAlgo::sa_sha224dsa;
  // Hash and type start from the current state, so an ecPublicKey with no curve OID keeps them and
  // only the algorithm shows the failure.
  TX509HashFunction hash = FHashFunction;
  TECCType type = FECKeySet.ECCType;
  if (oid == oid::kEcPublicKey) {
    // RFC 5480 §2.1.1: namedCurve; explicit parameters are not recognised.
    if (r.PeekIs(der::kOid)) {
      // An unknown named curve throws here, with its name when UnsupportedCurve knows it.
      SetCurve(r.ReadOid(), algo, hash, type);
    }
  } else if (EdwardsCurve(oid, algo, type)) {
    hash = TX509HashFunction::hNone;
  } else {
    throw EPalvex("Error: unsupported OID in certificate: " + oid);
  }
  FSignatureAlgorithm = algo;
  FHashFunction = hash;
  FECKeySet.ECCType = type;
}

std::string TASN1::ExtractECCPrivateKey(const std::string& KeyStr) {
  // When called from ExtractRSAPrivateKey the password is set aside, so this takes the already
  // decrypted text directly.
  std::string keyText = FPassword.empty() ? KeyStr : ExtractEncryptedPrivateKey(KeyStr);
  TWipeOnExit wipeKeyText(keyText);
  std::string der;
  TWipeOnExit wipeDer(der);
  if (!DecodeKeyText(keyText, der)) {
    throw EPalvex(
        "ECCExtractPrivateKey: Unrecognized ASN.1 sequence format [01] (the sequence shall be in "
        "BAse64, Hex or Raw)");
  }
  // The EC key set is wiped before parsing, so ECCType starts at notSupported for
  // ExtractAlgorithms.
  FECKeySet.Wipe();
  return NameFailures("ECCExtractPrivateKey", [&]() -> std::string {
    TDerReader seq = EnterWhole(der, "ECCExtractPrivateKey: Incorrect ASN.1 sequence size [02]");
    if (seq.PeekIs(der::kInteger)) {
      ReadVersion(seq, 0, "ECCExtractPrivateKey: Unsupported private key file version [03] (V = ");
    }
    // The AlgorithmIdentifier SEQUENCE is required here, whereas the version before it is
    // optional.
    ExtractAlgorithms(std::string(ExpectTag(seq, der::kSequence).Contents));
    // The sentinel still standing means ecPublicKey came without a recognised curve OID.
    if (FSignatureAlgorithm == TSignAlgo::sa_sha224dsa) {
      throw EPalvex("ECCExtractPrivateKey: sha224 dsa is not supported");
    }
    std::string_view container;
    if (seq.PeekIs(der::kOctetString)) {
      container = seq.Next().Contents;
    } else if (seq.PeekIs(der::kBitString)) {
      container = seq.Next().Contents;
      // A BIT STRING's first content octet is its unused-bits count and is dropped before the key
      // is read.
      container.remove_prefix(container.empty() ? 0 : 1);
    } else {
      throw EPalvex("ECCExtractPrivateKey: Expected bit or octet type [05]");
    }
    TDerReader in(container);
    const TECCType type = FECKeySet.ECCType;
    // The NIST curves carry an RFC 5915 ECPrivateKey inside the container; the Edwards and
    // Montgomery curves carry a bare OCTET STRING.
    if (type == TECCType::p256 || type == TECCType::p384 || type == TECCType::p521) {
      // RFC 5915 §3 ECPrivateKey.
      TDerReader ec(ExpectTag(in, der::kSequence).Contents);
      ReadVersion(ec, 1, "ECCExtractPrivateKey: Unsupported private key file version [10] (V = ");
      TDerElement priv;
      if (!ec.Optional(der::kOctetString, priv)) {
        throw EPalvex("ECCExtractPrivateKey: not a valid key container [15]");
      }
      // The scalar length is the curve's field size in octets: 32 for P-256, 48 for P-384 and 66
      // for P-521.
      const size_t wantPriv = type == TECCType::p256 ? 32 : type == TECCType::p384 ? 48 : 66;
      if (priv.Contents.size() != wantPriv) {
        throw EPalvex(type == TECCType::p256
                          ? "ECCExtractPrivateKey: not a valid private key size (32) [16]"
                      : type == TECCType::p384
                          ? "ECCExtractPrivateKey: not a valid private key size (48) [17]"
                          : "ECCExtractPrivateKey: not a valid private key size (66) [18]");
      }
      TDerElement params;
      // The [0] curve parameters are optional and skipped; the curve comes from the
      // AlgorithmIdentifier read earlier.
      ec.Optional(der::Context(0, true), params);
      if (!ec.PeekIs(der::Context(1, true))) {
        throw EPalvex("ECCExtractPrivateKey: not a valid sequence [20]");
      }
      TDerReader pubWrap = ec.Enter(der::Context(1, true));
      TDerElement pub;
      if (!pubWrap.Optional(der::kBitString, pub)) {
        throw EPalvex("ECCExtractPrivateKey: not a valid bit string [21]");
      }
      // The BIT STRING contents hold the unused-bits octet, the 04 uncompressed marker and both
      // coordinates: for P-256 that is 1 + 1 + 2 × 32 = 66.
      const size_t wantPub = type == TECCType::p256 ? 66 : type == TECCType::p384 ? 98 : 134;
      if (pub.Contents.size() != wantPub) {
        throw EPalvex(type == TECCType::p256
                          ? "ECCExtractPrivateKey: not a valid private key size (66) [22]"
                      : type == TECCType::p384
                          ? "ECCExtractPrivateKey: not a valid private key size (98) [23]"
                          : "ECCExtractPrivateKey: not a valid private key size (133) [24]");
      }
      FECKeySet.Version = 1;
      FECKeySet.PrivateKey = std::string(priv.Contents);
      // Dropping the unused-bits octet keeps the 04 marker and the coordinates, which is 65 octets
      // for P-256.
      FECKeySet.PublicKey = std::string(pub.Contents.substr(1));
      FECKeySet.ECCType = type;
      return keyText;
    }
    // RFC 8410 §7: CurvePrivateKey ::= OCTET STRING of 32 or 57 octets.
    const bool small = type == TECCType::ex25519 || type == TECCType::cc25519;
    TDerElement raw;
    // A 32-octet key is required for X25519 and Ed25519, and a 57-octet key for the others.
    if (!in.Optional(der::kOctetString, raw) || raw.Contents.size() != (small ? 32u : 57u)) {
      throw EPalvex(
          type == TECCType::ex25519 ? "ECCExtractPrivateKey: not a valid private key size (32) [06]"
          : type == TECCType::ex448 ? "ExtractPrivateKey: not a valid private key size (48) [07]"
          : type == TECCType::cc25519
              ? "ECCExtractPrivateKey: not a valid private key size (66) [08]"
              : "ECCExtractPrivateKey: not a valid private key size (48) [09]");
    }
    // Version stays 0 here, as Wipe set it, unlike the NIST branch, which sets 1.
    FECKeySet.PrivateKey = std::string(raw.Contents);
    FECKeySet.ECCType = type;
    return keyText;
  });
}

// Decrypts an RFC 5958 EncryptedPrivateKeyInfo with FPassword and returns the plaintext DER; text
// that decodes to no DER yields an empty string rather than an error.
std::string TASN1::ExtractEncryptedPrivateKey(const std::string& KeyStr) {
  std::string der;
  if (!DecodeKeyText(KeyStr, der)) {
    return {};
  }
  return NameFailures("ExtractEncryptedPrivateKey", [&]() -> std::string {
    // RFC 5958 §3 EncryptedPrivateKeyInfo, RFC 8018 A.4 PBES2-params, A.2 PBKDF2-params.
    TDerReader seq =
        EnterWhole(der, "ExtractEncryptedPrivateKey: Incorrect ASN.1 sequence size [01]");
    TDerReader alg(ExpectTag(seq, der::kSequence).Contents);
    if (!alg.PeekIs(der::kOid) || alg.ReadOid() != oid::kPbes2) {
      throw EPalvex("ExtractEncryptedPrivateKey: The key derivation process is not supported [02]");
    }
    TDerReader pbes2(ExpectTag(alg, der::kSequence).Contents);
    TDerReader kdf(ExpectTag(pbes2, der::kSequence).Contents);
    if (!kdf.PeekIs(der::kOid) || kdf.ReadOid() != oid::kPbkdf2) {
      throw EPalvex("ExtractEncryptedPrivateKey: The key derivation process is not supported [03]");
    }
    TDerReader kdfParams(ExpectTag(kdf, der::kSequence).Contents);
    const std::string salt(ExpectTag(kdfParams, der::kOctetString).Contents);
    const std::string_view iter = ExpectTag(kdfParams, der::kInteger).Contents;
    TDerElement keyLength;
    // An explicit keyLength is rejected below, so the key size always comes from the cipher.
    const bool hasKeyLength = kdfParams.Optional(der::kInteger, keyLength);
    std::string prf;
    TDerElement prfElement;
    const bool hasPrf = kdfParams.Optional(der::kSequence, prfElement);
    if (hasPrf) {
      TDerReader prfAlg(prfElement.Contents);
      if (!prfAlg.PeekIs(der::kOid)) {
        TagMismatch();
      }
      prf = prfAlg.ReadOid();
    }
    // The PRF OID selects the HMAC digest width given to PBKDF2; any other OID leaves 0 and is
    // rejected.
    int32_t hashBits = 0;
    if (prf == oid::kHmacSha256) {
      hashBits = 256;
    } else if (prf == oid::kHmacSha384) {
      hashBits = 384;
    } else if (prf == oid::kHmacSha512) {
      hashBits = 512;
    }
    if (hasKeyLength || (hasPrf && hashBits == 0)) {
      throw EPalvex("ExtractEncryptedPrivateKey: the KDF is not supported [04] " + prf);
    }
    if (!hasPrf) {
      // PBES2's default PRF is HMAC-SHA-1 (RFC 8018 A.2), which our PBKDF2 does not offer.
      throw EPalvex(
          "The key file is encrypted with PBKDF2 over HMAC-SHA-1, which is not supported: "
          "convert it with openssl pkcs8 -topk8 -v2 aes-256-cbc -v2prf hmacWithSHA256");
    }
    // Iteration count: INTEGER of one to four octets, big-endian, at least 1.
    uint32_t iterations = 0;
    // Big-endian: octets 08 00 give 2048. Octet strings longer than four are rejected below, so
    // the shifts that run past 32 bits never reach use.
    for (char c : iter) {
      iterations = (iterations << 8) | static_cast<uint8_t>(c);
    }
    // The upper bound keeps the count within the int32_t that GenerateKDFKey takes.
    if (iter.empty() || iter.size() > 4 || iterations == 0 || iterations > 0x7FFFFFFF) {
      throw EPalvex("ExtractEncryptedPrivateKey: invalid iteration count");
    }
    TDerReader scheme(ExpectTag(pbes2, der::kSequence).Contents);
    if (!scheme.PeekIs(der::kOid)) {
      TagMismatch();
    }
    const std::string cipher = scheme.ReadOid();
    const std::string iv(ExpectTag(scheme, der::kOctetString).Contents);
    const std::string encrypted(ExpectTag(seq, der::kOctetString).Contents);
    // Triple DES (RFC 8018 B.2.2, des-ede3-cbc) is what `openssl pkcs8 -v2 des3` and older
    // tools write; AES-CBC-Pad (B.2.5) the rest.
    const bool tdes = cipher == oid::kDesEde3Cbc;
    // Key sizes in octets: AES-128, AES-192 and AES-256 give 16, 24 and 32, and three-key Triple
    // DES gives 24. Any other cipher yields 0.
    const int32_t keyBytes = cipher == oid::kAes128Cbc   ? 16
                             : cipher == oid::kAes192Cbc ? 24
                             : cipher == oid::kAes256Cbc ? 32
                             : tdes                      ? 24
                                                         : 0;
    if (keyBytes == 0) {
      throw EPalvex(
          "The key file is encrypted with a cipher that is not supported (" + oid::Name(cipher) +
          "): convert it with openssl pkcs8 -topk8 -v2 aes-256-cbc -v2prf hmacWithSHA256");
    }
    // The IV must be one cipher block: 8 octets for Triple DES, 16 for AES.
    if (iv.size() != (tdes ? TDESCore::kBlockSize : 16u)) {
      throw EPalvex(tdes ? "IV length incorrect, must be 8" : "IV length incorrect, must be 16");
    }
    // The key length is passed in bits, so AES-256 asks for 256.
    std::string key =
        GenerateKDFKey(FPassword, salt, static_cast<int32_t>(iterations), keyBytes * 8, hashBits);
    TWipeOnExit wipeKey(key);
    // A wrong password gives other octets: the padding check fails, or once in 256 tries passes
    // and leaves octets that are not one DER element. Either way the password is what is wrong.
    std::string plain;
    // Any EPalvex from setting the key or from decrypting is reported as the wrong-password
    // message.
    try {
      if (tdes) {
        TDESCore des;
        CheckCode(des.SetKey(key));
        plain = LegacyCbcDecrypt(des, iv, encrypted);
      } else {
        plain = DecryptPrivateKeyInfo(key, iv, encrypted);
      }
    } catch (const EPalvex&) {
      throw EPalvex(kWrongKeyPassword);
    }
    TDerReader whole(plain);
    bool oneElement = false;
    try {
      // The plaintext must be exactly one SEQUENCE with nothing after it; a bad length inside Next
      // throws and counts as not one element.
      oneElement = whole.PeekIs(der::kSequence) && (whole.Next(), whole.Empty());
    } catch (const EPalvex&) {
      oneElement = false;
    }
    if (!oneElement) {
      SecureWipe(plain);
      throw EPalvex(kWrongKeyPassword);
    }
    // The returned value is binary DER, which the callers pass to DecodeKeyText as raw text.
    return plain;
  });
}

// One reader for both layouts (RFC 5915 ECPrivateKey and PKCS#8 around it) because they share
// the version, curve and public-key readers and their error codes; each layout is one branch.
void TASN1::ExtractSEC1PrivateKey(const std::string& KeyStr) {
  // Errors of this reader are general exceptions.
  auto fail = [](const char* Code) -> void {
    // The lambda returns nothing because it always throws.
    throw Exception(std::string("ECCExtractPrivateKey: ") + Code);
  };
  std::string der;
  TWipeOnExit wipeDer(der);
  try {
    // Only Base64 is accepted; a decoding failure leaves der empty, and the tag check below then
    // fails.
    der = TConvert::Base64ToChar(KeyStr);
  } catch (const Exception&) {
    der.clear();
  }
  try {
    TDerReader top(der);
    if (!top.PeekIs(der::kSequence)) {
      fail("incorrect sequence tag [01]");
    }
    TDerElement outer;
    try {
      outer = top.Next();
    } catch (const EPalvex&) {
      fail("incorrect sequence size [02]");
    }
    // Only the outer element's contents are read, so any octets after the first element are
    // ignored.
    TDerReader seq(outer.Contents);
    // The version must be one content octet, read as unsigned, so 00 gives 0 and 01 gives 1.
    auto readVersion = [&](TDerReader& R) -> int {
      if (!R.PeekIs(der::kInteger)) {
        fail("incorrect type tag [03]");
      }
      std::string_view v = R.Next().Contents;
      if (v.size() != 1) {
        fail("incorrect version [04]");
      }
      return static_cast<uint8_t>(v[0]);
    };
    // A curve that SetCurve rejects marks the key set notSupported and is reported as this
    // reader's [12] failure.
    auto curveFrom = [&](const std::string& Curve) {
      TSignAlgo algo;
      TX509HashFunction hash;
      TECCType type;
      try {
        SetCurve(Curve, algo, hash, type);
      } catch (const EPalvex&) {
        FECKeySet.ECCType = TECCType::notSupported;
        throw Exception("ECCExtractPrivateKey: unknown curve size [12]" + UnsupportedCurve(Curve));
      }
      FSignatureAlgorithm = algo;
      FHashFunction = hash;
      FECKeySet.ECCType = type;
    };
    // The public key is the BIT STRING under [1]; its first octet is dropped only when it is zero,
    // the unused-bits count of a whole-octet key.
    auto publicKey = [&](TDerReader& R, const char* WrapCode) {
      if (!R.PeekIs(der::Context(1, true))) {
        fail(WrapCode);
      }
      TDerReader wrap = R.Enter(der::Context(1, true));
      if (!wrap.PeekIs(der::kBitString)) {
        fail("incorrect sequence tag [13]");
      }
      std::string_view bits = wrap.Next().Contents;
      if (!bits.empty() && bits[0] == 0) {
        bits.remove_prefix(1);
      }
      FECKeySet.PublicKey = std::string(bits);
    };
    // The version is read before the wipe, so a version failure leaves the earlier key set as it
    // was.
    const int version = readVersion(seq);
    FECKeySet.Wipe();
    // Versions other than 0 and 1 fall through both branches and return with the key set wiped and
    // no error.
    if (version == 1) {
      // SEC 1 §C.4 / RFC 5915 §3 ECPrivateKey.
      if (!seq.PeekIs(der::kOctetString)) {
        fail("incorrect sequence tag [20]");
      }
      // SEC 1 layout: the scalar is stored as it is, then [0] with the curve OID is required, then
      // [1] with the public key.
      FECKeySet.PrivateKey = std::string(seq.Next().Contents);
      if (!seq.PeekIs(der::Context(0, true))) {
        fail("incorrect sequence tag [21]");
      }
      TDerReader params = seq.Enter(der::Context(0, true));
      if (!params.PeekIs(der::kOid)) {
        fail("incorrect OID tag [07]");
      }
      curveFrom(params.ReadOid());
      publicKey(seq, "incorrect sequence tag [21]");
      FECKeySet.Version = 1;
    } else if (version == 0) {
      // PKCS#8 PrivateKeyInfo under the EC armour.
      if (!seq.PeekIs(der::kSequence)) {
        fail("incorrect type tag [06]");
      }
      // PKCS#8 layout: the AlgorithmIdentifier must be ecPublicKey followed by a named-curve OID.
      TDerReader alg = seq.Enter(der::kSequence);
      if (!alg.PeekIs(der::kOid) || alg.ReadOid() != oid::kEcPublicKey) {
        fail("incorrect OID tag [07]");
      }
      if (!alg.PeekIs(der::kOid)) {
        fail("incorrect OID tag [10]");
      }
      curveFrom(alg.ReadOid());
      if (!seq.PeekIs(der::kOctetString)) {
        fail("incorrect type tag [15]");
      }
      // The privateKey OCTET STRING wraps an ECPrivateKey, whose own version must be 1.
      TDerReader wrapped(seq.Next().Contents);
      if (!wrapped.PeekIs(der::kSequence)) {
        fail("incorrect type tag [16]");
      }
      TDerReader ec = wrapped.Enter(der::kSequence);
      if (readVersion(ec) != 1) {
        fail("incorrect type tag [05]");
      }
      if (!ec.PeekIs(der::kOctetString)) {
        fail("incorrect type tag [15]");
      }
      std::string_view scalar = ec.Next().Contents;
      // An odd length drops the first octet: a 33-octet scalar with a leading zero becomes 32; 66
      // octets for P-521 are even and kept.
      if (scalar.size() % 2 == 1) {
        scalar.remove_prefix(1);
      }
      FECKeySet.PrivateKey = std::string(scalar);
      TDerElement params;
      // In this layout [0] is optional, unlike the SEC 1 branch, where it is required.
      ec.Optional(der::Context(0, true), params);
      publicKey(ec, "incorrect sequence tag [08]");
      FECKeySet.Version = 1;
    }
  } catch (const EPalvex& e) {
    // The reader's own failures inside an element are reported as this reader's.
    throw Exception(std::string("ECCExtractPrivateKey: malformed key (") + e.what() + ")");
  }
}

// What the key readers add to their unknown-curve messages: which curve it is, and which ones sign.
std::string UnsupportedCurve(const std::string& Oid) {
  // Curves that the key readers do not sign with, listed so that the message can name them.
  static const std::pair<const char*, const char*> kNames[] = {
      {"1.3.132.0.10", "secp256k1"},
      {"1.3.132.0.33", "secp224r1"},
      {"1.2.840.10045.3.1.1", "secp192r1"},
      {"1.3.36.3.3.2.8.1.1.7", "brainpoolP256r1"},
      {"1.3.36.3.3.2.8.1.1.11", "brainpoolP384r1"},
      {"1.3.36.3.3.2.8.1.1.13", "brainpoolP512r1"},
  };
  // Unknown OIDs are shown as they stand; known ones become the name with the OID in parentheses.
  std::string name = Oid;
  for (const auto& [oid, text] : kNames) {
    if (Oid == oid) {
      name = std::string(text) + " (" + Oid + ")";
    }
  }
  // Example: "1.3.132.0.10" gives ": the elliptic curve secp256k1 (1.3.132.0.10) is not supported;
  // keys on P-256, P-384 and P-521 can sign".
  return ": the elliptic curve " + name +
         " is not supported; keys on P-256, P-384 and P-521 can sign";
}

}  // namespace kelm
