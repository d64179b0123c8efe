#include "asn1/Asn1Core.h"

#include <algorithm>
#include <cstdio>

#include "asn1/TimeStamp.h"
#include "core/Bytes.h"
#include "core/ConstantTime.h"
#include "core/DerReader.h"
#include "core/Diagnostics.h"
#include "core/Oids.h"
#include "core/Secret.h"
#include "core/errorlist.h"
#include "primitives/AESModes.h"
#include "primitives/DESCore.h"
#include "primitives/MiscObj.h"
#include "primitives/PBKDF2.h"
#include "primitives/RC2Core.h"
#include "primitives/RandomCore.h"

namespace kelm {

const char kWrongKeyPassword[] = "The key file cannot be decrypted: the password is wrong";

namespace {

const char kTagMismatch[] = "AssertAsnTag: Unexpected ASN.1 tag value";

// Wipes a string holding key material when the scope ends, however it ends.
class TWipeOnExit {
 public:
  explicit TWipeOnExit(std::string& S) : FS(S) {}
  ~TWipeOnExit() { SecureWipe(FS); }
  TWipeOnExit(const TWipeOnExit&) = delete;
  TWipeOnExit& operator=(const TWipeOnExit&) = delete;

 private:
  std::string& FS;
};

// The DER behind key text in any of its forms; false when no form fits or the text does not
// decode.
bool DecodeKeyText(const std::string& KeyStr, std::string& Der) {
  try {
    switch (KeyTextForm(KeyStr)) {
      case TKeyTextForm::Base64:
        Der = TConvert::Base64ToChar(KeyStr);
        return true;
      case TKeyTextForm::Hex:
        Der = TConvert::ToCharString(KeyStr);
        return true;
      case TKeyTextForm::Der:
        Der = KeyStr;
        return true;
      case TKeyTextForm::Unknown:
        break;
    }
  } catch (const Exception&) {
    // Text that does not decode is no key text of any form.
  }
  return false;
}

[[noreturn]] void TagMismatch() {
  throw EPalvex(kTagMismatch);
}

// The next element, which must carry Tag; a different tag is the AssertAsnTag failure (without
// the diagnostic file: these structures hold key material).
TDerElement ExpectTag(TDerReader& R, uint8_t Tag) {
  if (R.Empty() || R.PeekTag() != Tag) {
    TagMismatch();
  }
  return R.Next();
}

// The outer SEQUENCE, whose length must cover the data exactly.
TDerReader EnterWhole(const std::string& Der, const char* SizeMessage) {
  TDerReader top(Der);
  if (top.Empty() || top.PeekTag() != der::kSequence) {
    TagMismatch();
  }
  TDerElement outer;
  try {
    outer = top.Next();
  } catch (const EPalvex&) {
    throw EPalvex(SizeMessage);
  }
  if (!top.Empty()) {
    throw EPalvex(SizeMessage);
  }
  return TDerReader(outer.Contents);
}

// Value of a small INTEGER's contents for messages and version checks; longer values are shown
// in hexadecimal and never equal a valid version.
std::string IntegerText(std::string_view Contents, int64_t& Value, bool& Small) {
  Small = !Contents.empty() && Contents.size() <= 4;
  Value = 0;
  if (!Small) {
    Value = -1;
    return "0x" + UpperHex(Contents);
  }
  uint64_t v = (static_cast<uint8_t>(Contents[0]) & 0x80) ? ~uint64_t{0} : 0;
  for (char c : Contents) {
    v = (v << 8) | static_cast<uint8_t>(c);
  }
  Value = static_cast<int64_t>(v);
  return std::to_string(Value);
}

// Reads a version INTEGER and throws Prefix + value + ")" unless it equals Expected.
int64_t ReadVersion(TDerReader& R, int64_t Expected, const std::string& Prefix) {
  TDerElement e = ExpectTag(R, der::kInteger);
  int64_t value = 0;
  bool small = false;
  std::string text = IntegerText(e.Contents, value, small);
  if (!small || value != Expected) {
    throw EPalvex(Prefix + text + ")");
  }
  return value;
}

// Runs Body and names the structure in the reader's generic failures.
template <typename F>
auto NameFailures(const char* Structure, F&& Body) -> decltype(Body()) {
  try {
    return Body();
  } catch (const EPalvex& e) {
    const std::string what = e.what();
    if (what.rfind("Malformed DER: ", 0) == 0) {
      throw EPalvex(std::string(Structure) + ": malformed " + what.substr(15));
    }
    throw;
  }
}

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
  explicit TPasswordAside(std::string& P) : FP(P), FSaved(std::move(P)) { FP.clear(); }
  ~TPasswordAside() {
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

void TRSAPrivateKey::Wipe() {
  for (std::string* s : {&modulus, &publicExponent, &privateExponent, &prime1, &prime2, &exponent1,
                         &exponent2, &coefficient, &otherPrimeInfos}) {
    SecureWipe(*s);
    s->clear();
  }
  version = saltLength = MGFType = 0;
}

void TECPrivateKey::Wipe() {
  SecureWipe(PrivateKey);
  PrivateKey.clear();
  PublicKey.clear();
  Version = 0;
  ECCType = TECCType::notSupported;
}

TASN1::~TASN1() {
  FRSAKeySet.Wipe();
  FECKeySet.Wipe();
  SecureWipe(FXDataSet.PrivateKey);
  SecureWipe(FPassword);
}

// ---------------------------------------------------------------------------------------------
// Cursor operations

std::string TASN1::LengthToTag(int64_t Len) {
  if (Len < 0) {
    throw EPalvex("LengthToTag: negative length");
  }
  return TDerBuilder::Header(0, static_cast<size_t>(Len)).substr(1);
}

uint32_t TASN1::UpdatePosition(const std::string& ByteString, int32_t& Position) {
  const int64_t size = static_cast<int64_t>(ByteString.size());
  if (Position < 1 || Position > size) {
    throw EPalvex("UpdatePosition: length octets outside the data");
  }
  const uint8_t first = static_cast<uint8_t>(ByteString[Position - 1]);
  if (first <= 0x80) {
    // 80 is the indefinite form (X.690 §8.1.3.6), read as an empty element.
    Position += 1;
    return first == 0x80 ? 0 : first;
  }
  const int32_t n = first - 0x80;
  if (n > 4) {
    throw EPalvex("UpdatePosition: length field too long");
  }
  if (static_cast<int64_t>(Position) + n > size) {
    throw EPalvex("UpdatePosition: length octets outside the data");
  }
  uint32_t len = 0;
  for (int32_t i = 1; i <= n; i++) {
    len = (len << 8) | static_cast<uint8_t>(ByteString[Position - 1 + i]);
  }
  Position += 1 + n;
  return len;
}

char TASN1::GetAsnTag(const std::string& AsnBlock, int32_t Position) {
  if (Position < 1 || static_cast<size_t>(Position) > AsnBlock.size()) {
    throw EPalvex("GetAsnTag: position outside the data");
  }
  return AsnBlock[Position - 1];
}

std::string TASN1::HexDump(const std::string& AsnBlock) {
  return UpperHex(AsnBlock);
}

int32_t TASN1::AssertAsnTag(const std::string& AsnBlock, char AsnTag, int32_t Position,
                            bool SecretBlock) {
  if (Position >= 1 && static_cast<size_t>(Position) <= AsnBlock.size() &&
      AsnBlock[Position - 1] == AsnTag) {
    return Position + 1;
  }
  if (!SecretBlock) {
    DebugLog("AssertAsnTag: " + HexDump(AsnBlock));
  }
  throw EPalvex(kTagMismatch);
}

int32_t TASN1::AssertAsnNull(const std::string& AsnBlock, int32_t Position) {
  if (Position < 1 || static_cast<size_t>(Position) + 1 > AsnBlock.size() ||
      AsnBlock[Position - 1] != der::kNull || AsnBlock[Position] != 0) {
    throw EPalvex("AssertAsnTag: Expected NULL termination not found [02]");
  }
  return Position + 2;
}

std::string TASN1::GetOid(const std::string& AsnBlock, int32_t& AsnBlockLength, int32_t& Position) {
  if (Position < 1 || static_cast<size_t>(Position) > AsnBlock.size() ||
      static_cast<uint8_t>(AsnBlock[Position - 1]) != der::kOid) {
    throw EPalvex("GetOid: This is not an OID tag [01]");
  }
  int32_t p = Position + 1;
  const uint32_t len = UpdatePosition(AsnBlock, p);
  if (len > AsnBlock.size() - static_cast<size_t>(p - 1)) {
    throw EPalvex("GetOid: OID length runs past the end of the data");
  }
  std::string oid = OIDDecode(AsnBlock.substr(static_cast<size_t>(p - 1), len));
  AsnBlockLength = static_cast<int32_t>(len);
  Position = p + static_cast<int32_t>(len);
  return oid;
}

std::string TASN1::OIDDecode(const std::string& RawString) {
  return DecodeOid(RawString);
}

void TASN1::OIDDecode(const std::string& RawString, std::string& OID) {
  if (!RawString.empty()) {
    OID = DecodeOid(RawString);
  }
}

std::string TASN1::OIDEncode(const std::string& OID) {
  return EncodeOid(OID);
}

void TASN1::OIDEncode(const std::string& OID, std::string& RawString) {
  if (!OID.empty()) {
    RawString = EncodeOid(OID);
  }
}

// ---------------------------------------------------------------------------------------------
// Builders

std::string TASN1::IntegerFromString(const std::string& str) {
  if (str.empty()) {
    return {};
  }
  // X.690 §8.3.2: a set high bit would read as a negative number.
  std::string contents = (static_cast<uint8_t>(str[0]) & 0x80) ? std::string(1, '\0') + str : str;
  return TDerBuilder().Add(der::kInteger, contents).Take();
}

std::string TASN1::BuildSequence(const std::vector<std::string>& Items) {
  std::string contents;
  for (const std::string& item : Items) {
    contents += item;
  }
  return TDerBuilder().Add(der::kSequence, contents).Take();
}

std::string TASN1::BuildOctetString(const std::string& str) {
  return TDerBuilder().Add(der::kOctetString, str).Take();
}

std::string TASN1::BuildOIDSequence(const std::string& str) {
  return TDerBuilder().AddOid(str).Take();
}

std::string TASN1::BuildBitSequence(const std::string& str) {
  return TDerBuilder().Add(der::kBitString, str).Take();
}

std::string TASN1::BuildSpecialSequence(char SequenceType, const std::string& str) {
  return TDerBuilder().Add(static_cast<uint8_t>(SequenceType), str).Take();
}

// ---------------------------------------------------------------------------------------------
// Private-key files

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
  size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (i < text.size()) {
    size_t end = text.find_first_of("\r\n", i);
    if (end == std::string::npos) {
      lines.push_back(std::string(text.substr(i)));
      break;
    }
    lines.push_back(std::string(text.substr(i, end - i)));
    i = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  TPemPrivateKey out;
  if (lines.empty()) {
    return out;
  }
  int kind = -1;
  for (int k = 0; k < 4; k++) {
    if (lines.front().Str() == std::string("-----BEGIN ") + kLabels[k] + "-----") {
      kind = k;
    }
  }
  if (kind < 0) {
    throw EPalvex("This is not a private key file");
  }
  if (lines.size() < 2 ||
      lines.back().Str() != std::string("-----END ") + kLabels[kind] + "-----") {
    throw EPalvex("This is not a private file");
  }
  out.Kind = kKinds[kind];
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
  std::string keyText = FPassword.empty() ? KeyStr : ExtractEncryptedPrivateKey(KeyStr);
  TWipeOnExit wipeKeyText(keyText);
  std::string der;
  TWipeOnExit wipeDer(der);
  if (!DecodeKeyText(keyText, der)) {
    throw EPalvex(
        "RSAExtractPrivateKey: Unrecognized ASN.1 sequence format [01] (the sequence shall be in "
        "Base64, Hex or Raw)");
  }
  FRSAKeySet.Wipe();
  return NameFailures("RSAExtractPrivateKey", [&]() -> std::string {
    TDerReader seq = EnterWhole(der, "RSAExtractPrivateKey: Incorrect ASN.1 sequence size [02]");
    int64_t version = 0;
    if (seq.PeekIs(der::kInteger)) {
      version = ReadVersion(
          seq, 0, "RSAExtractPrivateKey: Unsupported private key file version [03] (V = ");
    }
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
        TPasswordAside aside(FPassword);
        return ExtractECCPrivateKey(keyText);
      }
      if (oid == oid::kRsaEncryption) {
        TDerElement null;
        alg.Optional(der::kNull, null);
      } else if (oid == oid::kEd448) {
        throw Exception("RSAExtractPrivateKey: Unsupported curve [04]");
      } else if (EdwardsCurve(oid, algo, type)) {
        // RFC 8410 §7: privateKey holds a CurvePrivateKey, itself an OCTET STRING.
        TDerElement wrapped;
        if (!seq.Optional(der::kOctetString, wrapped)) {
          throw Exception("RSAExtractPrivateKey: Unexpected values [05]");
        }
        TDerReader curveKey(wrapped.Contents);
        TDerElement raw;
        if (!curveKey.Optional(der::kOctetString, raw)) {
          throw Exception("RSAExtractPrivateKey: Unexpected values [05]");
        }
        FSignatureAlgorithm = algo;
        FHashFunction = TX509HashFunction::hNone;
        FECKeySet.Wipe();
        FECKeySet.ECCType = type;
        FECKeySet.PrivateKey = std::string(raw.Contents);
        return keyText;
      } else {
        throw EPalvex("RSAExtractPrivateKey: Unexpected values [06]");
      }
      TDerReader inner(ExpectTag(seq, der::kOctetString).Contents);
      TDerReader rsaKey(ExpectTag(inner, der::kSequence).Contents);
      TDerElement innerVersion = ExpectTag(rsaKey, der::kInteger);
      int64_t value = 0;
      bool small = false;
      IntegerText(innerVersion.Contents, value, small);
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
    for (std::string* field : fields) {
      if (!numbers.PeekIs(der::kInteger)) {
        TagMismatch();
      }
      *field = Reversed(numbers.ReadUnsigned("RSAPrivateKey number"));
    }
    FRSAKeySet.version = static_cast<int32_t>(version);
    return keyText;
  });
}

void TASN1::ExtractAlgorithms(const std::string& AlgorithmIdentifier) {
  TDerReader r(AlgorithmIdentifier);
  if (!r.PeekIs(der::kOid)) {
    throw EPalvex("Error in Asn1: not a valid certificate [01]");
  }
  const std::string oid = r.ReadOid();
  // Nothing recognised leaves the first value, which no key reader accepts.
  TSignAlgo algo = TSignAlgo::sa_sha224dsa;
  TX509HashFunction hash = FHashFunction;
  TECCType type = FECKeySet.ECCType;
  if (oid == oid::kEcPublicKey) {
    // RFC 5480 §2.1.1: namedCurve; explicit parameters are not recognised.
    if (r.PeekIs(der::kOid)) {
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
  std::string keyText = FPassword.empty() ? KeyStr : ExtractEncryptedPrivateKey(KeyStr);
  TWipeOnExit wipeKeyText(keyText);
  std::string der;
  TWipeOnExit wipeDer(der);
  if (!DecodeKeyText(keyText, der)) {
    throw EPalvex(
        "ECCExtractPrivateKey: Unrecognized ASN.1 sequence format [01] (the sequence shall be in "
        "BAse64, Hex or Raw)");
  }
  FECKeySet.Wipe();
  return NameFailures("ECCExtractPrivateKey", [&]() -> std::string {
    TDerReader seq = EnterWhole(der, "ECCExtractPrivateKey: Incorrect ASN.1 sequence size [02]");
    if (seq.PeekIs(der::kInteger)) {
      ReadVersion(seq, 0, "ECCExtractPrivateKey: Unsupported private key file version [03] (V = ");
    }
    ExtractAlgorithms(std::string(ExpectTag(seq, der::kSequence).Contents));
    if (FSignatureAlgorithm == TSignAlgo::sa_sha224dsa) {
      throw EPalvex("ECCExtractPrivateKey: sha224 dsa is not supported");
    }
    std::string_view container;
    if (seq.PeekIs(der::kOctetString)) {
      container = seq.Next().Contents;
    } else if (seq.PeekIs(der::kBitString)) {
      container = seq.Next().Contents;
      container.remove_prefix(container.empty() ? 0 : 1);
    } else {
      throw EPalvex("ECCExtractPrivateKey: Expected bit or octet type [05]");
    }
    TDerReader in(container);
    const TECCType type = FECKeySet.ECCType;
    if (type == TECCType::p256 || type == TECCType::p384 || type == TECCType::p521) {
      // RFC 5915 §3 ECPrivateKey.
      TDerReader ec(ExpectTag(in, der::kSequence).Contents);
      ReadVersion(ec, 1, "ECCExtractPrivateKey: Unsupported private key file version [10] (V = ");
      TDerElement priv;
      if (!ec.Optional(der::kOctetString, priv)) {
        throw EPalvex("ECCExtractPrivateKey: not a valid key container [15]");
      }
      const size_t wantPriv = type == TECCType::p256 ? 32 : type == TECCType::p384 ? 48 : 66;
      if (priv.Contents.size() != wantPriv) {
        throw EPalvex(type == TECCType::p256
                          ? "ECCExtractPrivateKey: not a valid private key size (32) [16]"
                      : type == TECCType::p384
                          ? "ECCExtractPrivateKey: not a valid private key size (48) [17]"
                          : "ECCExtractPrivateKey: not a valid private key size (66) [18]");
      }
      TDerElement params;
      ec.Optional(der::Context(0, true), params);
      if (!ec.PeekIs(der::Context(1, true))) {
        throw EPalvex("ECCExtractPrivateKey: not a valid sequence [20]");
      }
      TDerReader pubWrap = ec.Enter(der::Context(1, true));
      TDerElement pub;
      if (!pubWrap.Optional(der::kBitString, pub)) {
        throw EPalvex("ECCExtractPrivateKey: not a valid bit string [21]");
      }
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
      FECKeySet.PublicKey = std::string(pub.Contents.substr(1));
      FECKeySet.ECCType = type;
      return keyText;
    }
    // RFC 8410 §7: CurvePrivateKey ::= OCTET STRING of 32 or 57 octets.
    const bool small = type == TECCType::ex25519 || type == TECCType::cc25519;
    TDerElement raw;
    if (!in.Optional(der::kOctetString, raw) || raw.Contents.size() != (small ? 32u : 57u)) {
      throw EPalvex(
          type == TECCType::ex25519 ? "ECCExtractPrivateKey: not a valid private key size (32) [06]"
          : type == TECCType::ex448 ? "ExtractPrivateKey: not a valid private key size (48) [07]"
          : type == TECCType::cc25519
              ? "ECCExtractPrivateKey: not a valid private key size (66) [08]"
              : "ECCExtractPrivateKey: not a valid private key size (48) [09]");
    }
    FECKeySet.PrivateKey = std::string(raw.Contents);
    FECKeySet.ECCType = type;
    return keyText;
  });
}

// CBC with 8-octet blocks (triple DES, RC2) and its padding removed; defined with the PKCS#12
// reader, its first user.
namespace {
template <typename TCipher>
std::string LegacyCbcDecrypt(const TCipher& Cipher, const std::string& IV, std::string_view Data);
}  // namespace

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
    for (char c : iter) {
      iterations = (iterations << 8) | static_cast<uint8_t>(c);
    }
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
    if (iv.size() != (tdes ? TDESCore::kBlockSize : 16u)) {
      throw EPalvex(tdes ? "IV length incorrect, must be 8" : "IV length incorrect, must be 16");
    }
    std::string key =
        GenerateKDFKey(FPassword, salt, static_cast<int32_t>(iterations), keyBytes * 8, hashBits);
    TWipeOnExit wipeKey(key);
    // A wrong password gives other octets: the padding check fails, or once in 256 tries passes
    // and leaves octets that are not one DER element. Either way the password is what is wrong.
    std::string plain;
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
      oneElement = whole.PeekIs(der::kSequence) && (whole.Next(), whole.Empty());
    } catch (const EPalvex&) {
      oneElement = false;
    }
    if (!oneElement) {
      SecureWipe(plain);
      throw EPalvex(kWrongKeyPassword);
    }
    return plain;
  });
}

// One reader for both layouts (RFC 5915 ECPrivateKey and PKCS#8 around it) because they share
// the version, curve and public-key readers and their error codes; each layout is one branch.
void TASN1::ExtractSEC1PrivateKey(const std::string& KeyStr) {
  // Errors of this reader are general exceptions.
  auto fail = [](const char* Code) -> void {
    throw Exception(std::string("ECCExtractPrivateKey: ") + Code);
  };
  std::string der;
  TWipeOnExit wipeDer(der);
  try {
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
    TDerReader seq(outer.Contents);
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
    const int version = readVersion(seq);
    FECKeySet.Wipe();
    if (version == 1) {
      // SEC 1 §C.4 / RFC 5915 §3 ECPrivateKey.
      if (!seq.PeekIs(der::kOctetString)) {
        fail("incorrect sequence tag [20]");
      }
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
      if (scalar.size() % 2 == 1) {
        scalar.remove_prefix(1);
      }
      FECKeySet.PrivateKey = std::string(scalar);
      TDerElement params;
      ec.Optional(der::Context(0, true), params);
      publicKey(ec, "incorrect sequence tag [08]");
      FECKeySet.Version = 1;
    }
  } catch (const EPalvex& e) {
    // The reader's own failures inside an element are reported as this reader's.
    throw Exception(std::string("ECCExtractPrivateKey: malformed key (") + e.what() + ")");
  }
}

// ---------------------------------------------------------------------------------------------
// Writers

void TASN1::InitKeyAndIV(std::string& Salt, std::string& IV) {
  Salt = TRandomCore::GetRandomString(16);
  IV = TRandomCore::GetRandomString(16);
}

std::string TASN1::BuildRSAPrivateKey(const TRSAPrivateKey& Key) {
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& s) {
    s.AddSmallInt(0);
    for (const std::string* n :
         {&Key.modulus, &Key.publicExponent, &Key.privateExponent, &Key.prime1, &Key.prime2,
          &Key.exponent1, &Key.exponent2, &Key.coefficient}) {
      std::string magnitude = Reversed(*n);
      s.AddUnsigned(magnitude);
      SecureWipe(magnitude);
    }
  });
  return b.Take();
}

std::string TASN1::BuildECPrivateKey(const std::string& PrivateKey, const std::string& PublicKey) {
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& s) {
    s.AddSmallInt(1).AddOctetString(PrivateKey);
    s.Nest(der::Context(1, true), [&](TDerBuilder& p) { p.Add(der::kBitString, PublicKey); });
  });
  return b.Take();
}

std::string TASN1::BuildPrivateKeyInfo(const std::string& AlgorithmIdentifier,
                                       const std::string& PrivateKey) {
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& s) {
    s.AddSmallInt(0).AddRaw(AlgorithmIdentifier).AddOctetString(PrivateKey);
  });
  return b.Take();
}

std::string TASN1::BuildEncryptedPrivateKeyInfo(const std::string& Salt, int32_t Iterations,
                                                const std::string& IV,
                                                const std::string& Ciphertext) {
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& epki) {
    epki.Sequence([&](TDerBuilder& alg) {
      alg.AddOid(oid::kPbes2).Sequence([&](TDerBuilder& params) {
        params.Sequence([&](TDerBuilder& kdf) {
          kdf.AddOid(oid::kPbkdf2).Sequence([&](TDerBuilder& p) {
            p.AddOctetString(Salt).AddSmallInt(Iterations);
            p.Sequence([](TDerBuilder& prf) { prf.AddOid(oid::kHmacSha256).AddNull(); });
          });
        });
        params.Sequence([&](TDerBuilder& enc) { enc.AddOid(oid::kAes256Cbc).AddOctetString(IV); });
      });
    });
    epki.AddOctetString(Ciphertext);
  });
  return b.Take();
}

std::string TASN1::GenerateKDFKey(const std::string& Password, const std::string& Salt,
                                  int32_t Iterations, int32_t OutputSizeBits,
                                  int32_t HashSizeBits) {
  if (OutputSizeBits <= 0 || OutputSizeBits % 8 != 0) {
    throw EPalvex("The PBKDF2 output length must be a multiple of 8!");
  }
  return PBKDF2(THashFunction::hsha2, HashSizeBits, Password, Salt, Iterations,
                static_cast<size_t>(OutputSizeBits / 8));
}

std::string TASN1::DecryptPrivateKeyInfo(const std::string& Key, const std::string& IV,
                                         const std::string& EncryptedKeyInfo) {
  // RFC 8018 §6.2.2 with B.2.2 (AES-CBC-Pad): the padding is PKCS#7.
  std::string plain;
  CheckCode(TAESModes(TAESType::atCBC)
                .DecryptBinaryBuffer(EncryptedKeyInfo, plain, Key, static_cast<int>(Key.size() * 8),
                                     false, IV, true, TAESType::atCBC));
  return plain;
}

std::string TASN1::EncryptPrivateKeyInfo(const std::string& Key, const std::string& IV,
                                         const std::string& PrivateKeyInfo) {
  std::string encrypted;
  CheckCode(TAESModes(TAESType::atCBC)
                .EncryptBinaryBuffer(PrivateKeyInfo, encrypted, Key,
                                     static_cast<int>(Key.size() * 8), false, IV, true,
                                     TAESType::atCBC));
  return encrypted;
}

}  // namespace kelm

namespace kelm {

namespace {

// The offending octet of a PFX message as two upper-case hexadecimal digits.
std::string OctetHex(std::string_view S, size_t At = 0) {
  return At < S.size() ? UpperHex(S.substr(At, 1)) : std::string();
}

// RFC 7292 B.1: the password as a BMPString, big-endian, with a two-octet terminator. Our text is
// UTF-8; characters beyond the BMP become surrogate pairs, and an octet that is not UTF-8 is taken
// as the character with that code.
std::string BmpPassword(const std::string& Password) {
  std::string out;
  auto put = [&out](uint32_t Unit) {
    out.push_back(static_cast<char>(Unit >> 8));
    out.push_back(static_cast<char>(Unit & 0xFF));
  };
  size_t i = 0;
  while (i < Password.size()) {
    const uint8_t b = static_cast<uint8_t>(Password[i]);
    size_t n = b < 0x80             ? 0
               : (b & 0xE0) == 0xC0 ? 1
               : (b & 0xF0) == 0xE0 ? 2
               : (b & 0xF8) == 0xF0 ? 3
                                    : 9;
    uint32_t cp = n == 0 ? b : n == 1 ? (b & 0x1F) : n == 2 ? (b & 0x0F) : (b & 0x07);
    bool valid = n <= 3 && i + n < Password.size();
    for (size_t k = 1; valid && k <= n; k++) {
      if (i + k >= Password.size() || (static_cast<uint8_t>(Password[i + k]) & 0xC0) != 0x80) {
        valid = false;
      } else {
        cp = (cp << 6) | (static_cast<uint8_t>(Password[i + k]) & 0x3F);
      }
    }
    if (!valid) {
      put(b);
      i += 1;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 | (cp >> 10));
      put(0xDC00 | (cp & 0x3FF));
    } else {
      put(cp);
    }
    i += n + 1;
  }
  put(0);
  return out;
}

}  // namespace

std::string TASN1::HMacGenKey(uint8_t IdByte, size_t Size, const std::string& Password,
                              const std::string& Salt, int32_t Iterations, TDigestAlg Alg) {
  // RFC 7292 B.2 with u = digest size and v = block size of the hash.
  const size_t u = TDigest(Alg).DigestSize();
  const size_t v = TDigest(Alg).BlockSize();
  auto repeatTo = [v](const std::string& In) {
    std::string out;
    if (!In.empty()) {
      const size_t len = v * ((In.size() + v - 1) / v);
      for (size_t k = 0; k < len; k++) {
        out.push_back(In[k % In.size()]);
      }
    }
    return out;
  };
  std::string bmp = BmpPassword(Password);
  TWipeOnExit wipeBmp(bmp);
  std::string I = repeatTo(Salt) + repeatTo(bmp);
  TWipeOnExit wipeI(I);
  const std::string D(v, static_cast<char>(IdByte));
  std::string key;
  while (key.size() < Size) {
    std::string A = TDigest::Hash(Alg, D + I);
    for (int32_t r = 1; r < Iterations; r++) {
      A = TDigest::Hash(Alg, A);
    }
    key += A.substr(0, std::min(u, Size - key.size()));
    if (key.size() >= Size) {
      SecureWipe(A);
      break;
    }
    // I_j := (I_j + B + 1) mod 2^(8v), B = A repeated to v octets.
    for (size_t j = 0; j < I.size(); j += v) {
      unsigned carry = 1;
      for (size_t k = v; k-- > 0;) {
        carry += static_cast<uint8_t>(I[j + k]) + static_cast<uint8_t>(A[k % u]);
        I[j + k] = static_cast<char>(carry & 0xFF);
        carry >>= 8;
      }
    }
    SecureWipe(A);
  }
  return key;
}

namespace {

struct TPfxParts {
  std::string_view AuthSafeContents;   // ContentInfo contents: id-data, [0] { OCTET STRING }
  std::string_view AuthenticatedSafe;  // the octets the MAC covers
  std::string_view MacData;            // MacData contents; empty when absent
  bool HasMac = false;
};

// RFC 7292 §4: PFX ::= SEQUENCE { version INTEGER {v3(3)}, authSafe ContentInfo, macData MacData
// OPTIONAL }. BER indefinite lengths are followed.
TPfxParts ParsePfxHeader(std::string_view PfxDer) {
  const std::string bad = "Error: not a valid certificate ";
  if (PfxDer.empty() || static_cast<uint8_t>(PfxDer[0]) != der::kSequence) {
    throw EPalvex(bad + "[01] " + OctetHex(PfxDer));
  }
  TDerReader top(PfxDer, true);
  TDerElement pfx;
  try {
    pfx = top.Next();
  } catch (const EPalvex&) {
    throw EPalvex("Error: certificate size does not match decoded length [02] " +
                  OctetHex(PfxDer, 1));
  }
  if (!top.Empty()) {
    throw EPalvex("Error: certificate size does not match decoded length [02] " +
                  OctetHex(PfxDer, 1));
  }
  return NameFailures("PFX", [&]() -> TPfxParts {
    TPfxParts parts;
    TDerReader seq(pfx.Contents, true);
    if (!seq.PeekIs(der::kInteger)) {
      throw EPalvex(bad + "[03] " + OctetHex(seq.Rest()));
    }
    const std::string_view version = seq.Next().Contents;
    if (version.size() != 1) {
      throw EPalvex(bad + "[04] " + UpperHex(std::string(1, static_cast<char>(version.size()))));
    }
    if (version[0] != 3) {
      throw EPalvex("Error:  version [05] " + OctetHex(version));
    }
    if (!seq.PeekIs(der::kSequence)) {
      throw EPalvex(bad + "[06] " + OctetHex(seq.Rest()));
    }
    const TDerElement authSafe = seq.Next();
    if (authSafe.Contents.empty()) {
      throw EPalvex("Error: unsupported PFX version (no AuthSafe size) [07]");
    }
    parts.AuthSafeContents = authSafe.Contents;
    TDerReader contentInfo(authSafe.Contents, true);
    if (!contentInfo.PeekIs(der::kOid)) {
      throw Exception("Error: AuthSafe format not supported in PFX certificate [08]");
    }
    if (contentInfo.ReadOid() != oid::kIdData) {
      throw EPalvex("Error: AuthSafe format not supported in PFX certificate [08-1]");
    }
    if (!contentInfo.PeekIs(der::Context(0, true))) {
      throw EPalvex("Error: AuthSafe format not supported in PFX certificate [08-2]");
    }
    TDerElement wrapped;
    try {
      wrapped = contentInfo.Next();
    } catch (const EPalvex&) {
      throw EPalvex("Error: AuthSafe length incorrect in PFX certificate [08-3]");
    }
    TDerReader octets(wrapped.Contents, true);
    if (!octets.PeekIs(der::kOctetString)) {
      throw EPalvex("Error: AuthSafe format not supported in PFX certificate [09]");
    }
    try {
      parts.AuthenticatedSafe = octets.Next().Contents;
    } catch (const EPalvex&) {
      throw EPalvex("Error: AuthSafe length incorrect in PFX certificate [09-1]");
    }
    if (!seq.Empty()) {
      if (!seq.PeekIs(der::kSequence)) {
        throw EPalvex(bad + "[10] " + OctetHex(seq.Rest()));
      }
      parts.MacData = seq.Next().Contents;
      parts.HasMac = true;
    }
    return parts;
  });
}

// MacData ::= SEQUENCE { mac DigestInfo, macSalt OCTET STRING, iterations INTEGER DEFAULT 1 }
// (RFC 7292 §4), verified over the AuthenticatedSafe octets.
void CheckPfxMac(const TPfxParts& Parts, const std::string& Password, TPFXData& Pfx) {
  NameFailures("PFX", [&] {
    TDerReader macData(Parts.MacData);
    TDerReader digestInfo = macData.Enter(der::kSequence, "DigestInfo");
    TDerReader alg = digestInfo.Enter(der::kSequence, "DigestAlgorithmIdentifier");
    const std::string oid = alg.ReadOid("MAC digest algorithm");
    if (oid != oid::kSha256 && oid != oid::kSha1) {
      throw EPalvex("Error: unknown OID (PFX2) [02] " + oid);
    }
    TDerElement null;
    if (!alg.Optional(der::kNull, null) || !null.Contents.empty()) {
      throw EPalvex("Error: unexpected termination (PFX) [01] " + oid);
    }
    Pfx.HmacAlgorithm = oid;
    Pfx.HmacValue = digestInfo.ReadOctetString("MAC value");
    Pfx.HmacSalt = macData.ReadOctetString("MAC salt");
    Pfx.HmacIterations = 1;
    if (macData.PeekIs(der::kInteger)) {
      const std::string_view c = macData.Next().Contents;
      uint32_t v = 0;
      for (char ch : c) {
        v = (v << 8) | static_cast<uint8_t>(ch);
      }
      if (c.empty() || c.size() > 4 || v == 0 || v > 0x7FFFFFFF) {
        throw EPalvex("PFX: MAC iteration count out of range");
      }
      Pfx.HmacIterations = static_cast<int32_t>(v);
    }
    if (Pfx.HmacValue.empty()) {
      // A MAC entry without a value would let a damaged or altered file through unchecked.
      throw EPalvex("Error: invalid integrity hash [11]: the file's MAC is empty");
    }
    const TDigestAlg digest = oid == oid::kSha1 ? TDigestAlg::SHA1 : TDigestAlg::SHA256;
    std::string key = TASN1::HMacGenKey(3, Pfx.HmacValue.size(), Password, Pfx.HmacSalt,
                                        Pfx.HmacIterations, digest);
    TWipeOnExit wipeKey(key);
    const std::string computed = HmacDigest(digest, key, Parts.AuthenticatedSafe);
    if (!CtEqual(computed, Pfx.HmacValue)) {
      // The value computed from the typed password stays out of the message: whoever reads a log
      // could test passwords against it offline.
      throw EPalvex("Error: invalid integrity hash [11]: " + UpperHex(Pfx.HmacValue) + " expected");
    }
  });
}

}  // namespace

bool TASN1::VerifyPfxMac(const std::string& PfxDer, const std::string& Password) {
  const TPfxParts parts = ParsePfxHeader(PfxDer);
  if (!parts.HasMac) {
    return false;
  }
  TPFXData pfx;
  CheckPfxMac(parts, Password, pfx);
  return true;
}

void TASN1::ProcessCRLBag(const std::string& BagData) {
  throw Exception("CRL Bag decoding in not implemented in " + Version());
}

void TASN1::ProcessSecretBag(const std::string& BagData) {
  throw Exception("Secret Bag decoding in not implemented in " + Version());
}

void TASN1::ProcessSafeContentBag(const std::string& BagData) {
  throw Exception("Safe Content Bag decoding in not implemented in " + Version());
}

void TASN1::ProcessBag(const std::string& BagBlock) {
  NameFailures("ProcessBag", [&] {
    // CertBag ::= SEQUENCE { certId OID, certValue [0] EXPLICIT OCTET STRING } (RFC 7292 §4.2.3)
    TDerReader top(BagBlock);
    if (!top.PeekIs(der::kSequence)) {
      throw EPalvex("Unexpected ASN.1 tag in ProcessBag [01]");
    }
    TDerReader bag = top.Enter(der::kSequence);
    if (!bag.PeekIs(der::kOid)) {
      return;
    }
    const std::string oid = bag.ReadOid();
    if (oid != oid::kX509Certificate) {
      throw EPalvex("Bag OID not supported in ProcessBag [03] " + oid);
    }
    if (!bag.PeekIs(der::Context(0, true)) && !bag.PeekIs(der::kSequence)) {
      throw EPalvex("Unexpected ASN.1 tag in ProcessBag [02]");
    }
    TDerReader value(bag.Next().Contents);
    const std::string cert(ExpectTag(value, der::kOctetString).Contents);
    TX509Data data;
    if (FCertificateDecoder) {
      FCertificateDecoder(cert, data);
    }
    data.CrtStr = UpperHex(cert);
    FXDataSet = std::move(data);
    FBagCertificates.push_back(cert);
  });
}

void TASN1::ParsePkiMessage(const std::string& PkiMessage) {
  std::string der;
  TWipeOnExit wipeDer(der);
  if (!DecodeKeyText(PkiMessage, der)) {
    throw EPalvex("ExtractPkiMessage: Incorrect ASN.1 sequence size [01]");
  }
  NameFailures("ExtractPkiMessage", [&] {
    // SafeContents ::= SEQUENCE OF SafeBag; SafeBag ::= SEQUENCE { bagId, [0] bagValue,
    // bagAttributes SET OF PKCS12Attribute OPTIONAL } (RFC 7292 §4.2).
    TDerReader safeContents =
        EnterWhole(der, "ExtractPkiMessage: Incorrect ASN.1 sequence size [01]");
    if (!safeContents.PeekIs(der::kSequence)) {
      throw EPalvex("ExtractPkiMessage: Unexpected ASN.1 tag [02]");
    }
    TDerReader bag = safeContents.Enter(der::kSequence);
    if (!bag.PeekIs(der::kOid)) {
      throw EPalvex("ExtractPkiMessage: Unexpected ASN.1 tag [02]");
    }
    const std::string bagId = bag.ReadOid();
    if (!bag.PeekIs(der::Context(0, true)) && !bag.PeekIs(der::kSequence)) {
      throw EPalvex("ExtractPkiMessage: Unexpected ASN.1 tag [02]");
    }
    const std::string bagValue(bag.Next().Contents);
    if (bagId == oid::kCertBag) {
      ProcessBag(bagValue);
    } else if (bagId == oid::kCrlBag) {
      ProcessCRLBag(bagValue);
    } else if (bagId == oid::kSecretBag) {
      ProcessSecretBag(bagValue);
    } else if (bagId == oid::kSafeContentsBag) {
      ProcessSafeContentBag(bagValue);
    } else {
      throw EPalvex("Bag OID not supported [03] " + bagId);
    }
    // bagAttributes are OPTIONAL (RFC 7292 §4.2): a certificate bag without them is read on.
    TDerElement attributeSet;
    bag.Optional(der::kSet, attributeSet);
    TDerReader attributes(attributeSet.Contents);
    auto unknown = [](const TDerReader& R) {
      throw EPalvex("ExtractPkiMessage: Unknown OID [05] - " +
                    (R.Empty() ? std::string() : std::to_string(R.PeekTag())));
    };
    // Attributes of the first bag: friendlyName and localKeyId are read and dropped.
    while (!attributes.Empty()) {
      TDerReader attribute = attributes.Enter(der::kSequence, "PKCS12Attribute");
      const std::string oid = attribute.ReadOid("attribute type");
      if (!attribute.PeekIs(der::kSet) && !attribute.PeekIs(der::Context(0, true))) {
        throw Exception("ExtractPkiMessage: Unexpected ASN1 tag [04]");
      }
      TDerReader values(attribute.Next().Contents);
      if (oid == oid::kFriendlyName) {
        values.Expect(der::kBmpString, "friendlyName");
      } else if (oid == oid::kLocalKeyId) {
        values.Expect(der::kOctetString, "localKeyId");
      } else {
        unknown(values);
      }
    }
    // Further certificate bags (the issuers a file carries with its signer's certificate) are
    // decoded and kept in BagCertificates.
    while (!safeContents.Empty()) {
      TDerReader next = safeContents.Enter(der::kSequence, "SafeBag");
      const std::string oid = next.ReadOid("bagId");
      if (!next.PeekIs(der::kSet) && !next.PeekIs(der::Context(0, true))) {
        throw Exception("ExtractPkiMessage: Unexpected ASN1 tag [04]");
      }
      TDerReader value(next.Next().Contents);
      if (oid != oid::kCertBag) {
        unknown(value);
      }
      TDerReader certBag = value.Enter(der::kSequence, "CertBag");
      const std::string certId = certBag.ReadOid("certId");
      if (certId != oid::kX509Certificate) {
        throw Exception("ExtractPkiMessage: Unsupported OID (" + certId +
                        (certId == oid::kSdsiCertificate ? " SDSI certificate" : "") + ")");
      }
      TDerReader certValue = certBag.Enter(der::Context(0, true), "certValue");
      const std::string cert = certValue.ReadOctetString("certificate");
      if (FCertificateDecoder) {
        TX509Data discarded;
        FCertificateDecoder(cert, discarded);
      }
      FBagCertificates.push_back(cert);
    }
  });
}

}  // namespace kelm

namespace kelm {

namespace {

// The password-based schemes of RFC 7292 appendix C that older tools still write (Windows exports,
// OpenSSL before 3.0 and its -legacy option): SHA-1 derives the key and the IV from the password
// (appendix B.2) for triple DES or RC2 in CBC mode. They are read, never written.
enum class TPfxCipher { aes, tdes, rc2 };
struct TLegacyPbe {
  const char* Oid;
  TPfxCipher Cipher;
  size_t KeyBytes;
  int EffectiveBits;  // RC2 only
};
constexpr TLegacyPbe kLegacyPbes[] = {
    {"1.2.840.113549.1.12.1.3", TPfxCipher::tdes, 24, 0},   // pbeWithSHAAnd3-KeyTripleDES-CBC
    {"1.2.840.113549.1.12.1.4", TPfxCipher::tdes, 16, 0},   // pbeWithSHAAnd2-KeyTripleDES-CBC
    {"1.2.840.113549.1.12.1.5", TPfxCipher::rc2, 16, 128},  // pbeWithSHAAnd128BitRC2-CBC
    {"1.2.840.113549.1.12.1.6", TPfxCipher::rc2, 5, 40},    // pbeWithSHAAnd40BitRC2-CBC
};
// RFC 7292 B.2: the identifier octets of the derived key and IV.
constexpr uint8_t kPfxKeyId = 1, kPfxIvId = 2;

// CBC decryption with 8-octet blocks and the padding of RFC 8018 §6.1.1 removed. Throws EPalvex
// -1830 when the padding is wrong (a wrong password when the file carries no MAC).
template <typename TCipher>
std::string LegacyCbcDecrypt(const TCipher& Cipher, const std::string& IV, std::string_view Data) {
  constexpr size_t kBlock = TCipher::kBlockSize;
  if (Data.empty() || Data.size() % kBlock != 0 || IV.size() != kBlock) {
    throw EPalvex(-1830);
  }
  std::string out(Data.size(), '\0');
  const auto* in = reinterpret_cast<const uint8_t*>(Data.data());
  auto* plain = reinterpret_cast<uint8_t*>(out.data());
  const auto* chain = reinterpret_cast<const uint8_t*>(IV.data());
  for (size_t i = 0; i < Data.size(); i += kBlock) {
    Cipher.DecryptBlock(in + i, plain + i);
    for (size_t k = 0; k < kBlock; k++) {
      plain[i + k] ^= chain[k];
    }
    chain = in + i;
  }
  // The padding check does not branch on each octet: a mismatch anywhere fails once.
  const uint8_t pad = plain[out.size() - 1];
  uint64_t bad = CtMaskZero(pad) | ~CtMaskLess(pad, kBlock + 1);
  for (size_t k = 1; k <= kBlock; k++) {
    const uint64_t inPad = CtMaskLess(k - 1, pad);
    bad |= inPad & CtMaskNonZero(plain[out.size() - k] ^ pad);
  }
  if (bad != 0) {
    SecureWipe(out);
    throw EPalvex(-1830);
  }
  out.resize(out.size() - pad);
  return out;
}

std::string UnsupportedPfxOid(const std::string& Oid) {
  static const char* const kLegacy[] = {
      "pbeWithSHAAnd128BitRC4",          "pbeWithSHAAnd40BitRC4",
      "pbeWithSHAAnd3-KeyTripleDES-CBC", "pbeWithSHAAnd2-KeyTripleDES-CBC",
      "pbeWithSHAAnd128BitRC2-CBC",      "pbeWithSHAAnd40BitRC2-CBC"};
  const std::string prefix = "1.2.840.113549.1.12.1.";
  std::string name = "Unknown";
  if (Oid.size() == prefix.size() + 1 && Oid.compare(0, prefix.size(), prefix) == 0 &&
      Oid.back() >= '1' && Oid.back() <= '6') {
    name = kLegacy[Oid.back() - '1'];
  }
  return "Error: unsupported OID (PFX) [10] = " + Oid + " (" + name + ")";
}

// The PKCS#12 walk (RFC 7292 §4.1, §4.2) over the AuthenticatedSafe, keeping what it meets in
// Pfx. Later elements overwrite earlier ones.
class TPfxWalker {
 public:
  TPfxWalker(TASN1& A, TPFXData& Pfx) : FA(A), FPfx(Pfx) {}

  // ContentInfo of the authSafe: id-data, [0] { OCTET STRING { AuthenticatedSafe } }.
  void AuthSafe(std::string_view Contents) {
    if (Contents.empty()) {
      throw EPalvex("Error: authenticated safe invalid in certificate [00]");
    }
    TDerReader r(Contents, true);
    ExpectOid(r, "01", "02", [](const std::string& Oid) { return Oid == oid::kIdData; });
    TDerReader wrapped = EnterOneOf(r, der::Context(0, true), der::kSequence, "03");
    TDerReader octets = EnterOneOf(wrapped, der::kOctetString, der::kOctetString, "04");
    TDerReader safes = EnterOneOf(octets, der::kSequence, der::Context(0, true), "05");
    // AuthenticatedSafe ::= SEQUENCE OF ContentInfo
    while (safes.PeekIs(der::kSequence)) {
      GeneralSequence(safes.Next().Contents);
    }
  }

 private:
  [[noreturn]] static void Bad(const char* Code, const TDerReader& R) {
    throw EPalvex(std::string("Error: not a valid certificate [") + Code + "] " +
                  OctetHex(R.Rest()));
  }
  template <typename F>
  static std::string ExpectOid(TDerReader& R, const char* TagCode, const char* ValueCode, F Ok) {
    if (!R.PeekIs(der::kOid)) {
      Bad(TagCode, R);
    }
    const TDerReader at = R;
    const std::string oid = R.ReadOid();
    if (!Ok(oid)) {
      Bad(ValueCode, at);
    }
    return oid;
  }
  static TDerReader EnterOneOf(TDerReader& R, uint8_t A, uint8_t B, const char* Code) {
    if (!R.PeekIs(A) && !R.PeekIs(B)) {
      Bad(Code, R);
    }
    return TDerReader(R.Next().Contents, true);
  }

  // One ContentInfo of the AuthenticatedSafe: encryptedData (RFC 5652 §8) or data.
  void GeneralSequence(std::string_view Contents) {
    TDerReader r(Contents, true);
    const std::string type = ExpectOid(r, "01", "02", [](const std::string& Oid) {
      return Oid == oid::kIdEncryptedData || Oid == oid::kIdData;
    });
    TDerReader content = EnterOneOf(r, der::Context(0, true), der::kSequence, "03");
    if (!content.PeekIs(der::kSequence) && !content.PeekIs(der::kOctetString)) {
      Bad("04", content);
    }
    TDerReader inner(content.Next().Contents, true);
    if (inner.PeekIs(der::kInteger)) {
      // EncryptedData ::= SEQUENCE { version, EncryptedContentInfo ::= SEQUENCE { contentType,
      // contentEncryptionAlgorithm, encryptedContent [0] IMPLICIT OCTET STRING } }
      const std::string_view version = inner.Next().Contents;
      if (version.size() != 1) {
        throw EPalvex("Error: unknown ASN tag [05] " +
                      UpperHex(std::string(1, static_cast<char>(version.size()))));
      }
      FPfx.Version = static_cast<uint8_t>(version[0]);
      TDerReader info = inner.Enter(der::kSequence, "EncryptedContentInfo");
      info.ReadOid("contentType");
      Pbe(info.Enter(der::kSequence, "contentEncryptionAlgorithm"));
      TDerElement data;
      if (info.Optional(der::Context(0, false), data) || info.Optional(der::kOctetString, data)) {
        Encrypted(data.Contents);
      }
      return;
    }
    (void)type;
    // SafeContents ::= SEQUENCE OF SafeBag, in the clear: OpenSSL writes the certificates this
    // way when no MAC is asked for (-nomac), and keys with -keypbe NONE.
    const TDerElement whole = inner.Expect(der::kSequence, "SafeContents");
    TDerReader safeContents(whole.Contents, true);
    if (FirstBagIs(safeContents, oid::kCertBag)) {
      if (FPfx.CertificateDer.empty()) {
        FA.ParsePkiMessage(std::string(whole.Whole));
        FPfx.CertificateDer = TConvert::ToCharString(FA.XDataSet().CrtStr);
      }
      return;
    }
    while (safeContents.PeekIs(der::kSequence)) {
      SafeBag(safeContents.Enter(der::kSequence, "SafeBag"));
    }
  }

  static bool FirstBagIs(TDerReader SafeContents, const char* BagId) {
    if (!SafeContents.PeekIs(der::kSequence)) {
      return false;
    }
    TDerReader bag = SafeContents.Enter(der::kSequence, "SafeBag");
    return bag.PeekIs(der::kOid) && bag.ReadOid("bagId") == BagId;
  }

  // SafeBag ::= SEQUENCE { bagId, bagValue [0] EXPLICIT, bagAttributes SET OPTIONAL }. Only the
  // shrouded key bag is read here; certificates come in SafeContents that were encrypted.
  void SafeBag(TDerReader Bag) {
    const std::string bagId = Bag.ReadOid("bagId");
    if (bagId != oid::kShroudedKeyBag && bagId != oid::kKeyBag) {
      throw EPalvex(UnsupportedPfxOid(bagId));
    }
    if (!Bag.PeekIs(der::Context(0, true)) && !Bag.PeekIs(der::kSequence)) {
      Bad("03", Bag);
    }
    TDerReader value(Bag.Next().Contents, true);
    if (bagId == oid::kKeyBag) {
      // KeyBag ::= PrivateKeyInfo in the clear (RFC 7292 §4.2.1).
      const std::string info(value.Expect(der::kSequence, "PrivateKeyInfo").Whole);
      const std::string saved = FA.Password();
      FA.SetPassword("");
      try {
        FPfx.KeyStr = FA.ExtractRSAPrivateKey(info);
      } catch (...) {
        FA.SetPassword(saved);
        throw;
      }
      FA.SetPassword(saved);
      return;
    }
    // EncryptedPrivateKeyInfo (RFC 5958 §3)
    TDerReader epki = value.Enter(der::kSequence, "EncryptedPrivateKeyInfo");
    Pbe(epki.Enter(der::kSequence, "encryptionAlgorithm"));
    Encrypted(epki.Expect(der::kOctetString, "encryptedData").Contents);
    if (Bag.PeekIs(der::kSet)) {
      Attributes(Bag.Enter(der::kSet));
    }
  }

  void Attributes(TDerReader Set) {
    while (!Set.Empty()) {
      TDerReader attribute = Set.Enter(der::kSequence, "PKCS12Attribute");
      const std::string oid = attribute.ReadOid("attribute type");
      TDerReader values = attribute.Enter(der::kSet, "attribute values");
      if (oid == oid::kFriendlyName) {
        // BMPString: one character per code unit, its low octet taken.
        const std::string_view bmp = values.Expect(der::kBmpString, "friendlyName").Contents;
        FPfx.FriendlyName.clear();
        for (size_t i = 1; i < bmp.size(); i += 2) {
          FPfx.FriendlyName.push_back(bmp[i]);
        }
      } else if (oid == oid::kLocalKeyId) {
        FPfx.LocalKeyId = values.ReadOctetString("localKeyId");
      } else {
        throw EPalvex(UnsupportedPfxOid(oid));
      }
    }
  }

  // AlgorithmIdentifier contents of a password-based scheme: PBES2 with PBKDF2 and AES-CBC
  // (RFC 8018 A.2, A.4, B.2.5). Derives EncryptionKey when the PRF is given.
  void Pbe(TDerReader Alg) {
    const std::string oid = Alg.ReadOid("encryption algorithm");
    for (const TLegacyPbe& legacy : kLegacyPbes) {
      if (oid == legacy.Oid) {
        LegacyPbe(legacy, Alg.Enter(der::kSequence, "pkcs-12PbeParams"));
        return;
      }
    }
    if (oid != oid::kPbes2) {
      throw EPalvex(UnsupportedPfxOid(oid));
    }
    FCipher = TPfxCipher::aes;
    TDerReader params = Alg.Enter(der::kSequence, "PBES2-params");
    TDerReader kdf = params.Enter(der::kSequence, "keyDerivationFunc");
    const std::string kdfOid = kdf.ReadOid("keyDerivationFunc");
    if (kdfOid != oid::kPbkdf2) {
      throw EPalvex(UnsupportedPfxOid(kdfOid));
    }
    TDerReader p = kdf.Enter(der::kSequence, "PBKDF2-params");
    FPfx.KdfSalt = p.ReadOctetString("salt");
    FPfx.KdfIterations = static_cast<int32_t>(Unsigned(p.Expect(der::kInteger).Contents, 4));
    bool keyLength = false;
    if (p.PeekIs(der::kInteger)) {
      FPfx.KdfOutputSize = static_cast<int32_t>(Unsigned(p.Next().Contents, 2));
      keyLength = true;
    }
    int32_t hashBits = 0;
    if (p.PeekIs(der::kSequence)) {
      TDerReader prf = p.Enter(der::kSequence);
      FPfx.Kdf = prf.ReadOid("prf");
      const char* code = FPfx.Kdf == oid::kHmacSha256   ? "[02] "
                         : FPfx.Kdf == oid::kHmacSha384 ? "[03] "
                         : FPfx.Kdf == oid::kHmacSha512 ? "[04] "
                                                        : nullptr;
      if (code == nullptr) {
        throw EPalvex("Error: the KDF is not supported (PFX) [01] " + FPfx.Kdf);
      }
      TDerElement null;
      if (!prf.Optional(der::kNull, null) || !null.Contents.empty()) {
        throw EPalvex(std::string("Error: unexpected termination (PFX) ") + code + FPfx.Kdf);
      }
      hashBits = FPfx.Kdf == oid::kHmacSha256 ? 256 : FPfx.Kdf == oid::kHmacSha384 ? 384 : 512;
    } else {
      // PBES2's default PRF, HMAC-SHA-1, is not supported: no key for this element.
      FPfx.KdfIterations = 10000;
      FPfx.KdfOutputSize = 32;
    }
    TDerReader scheme = params.Enter(der::kSequence, "encryptionScheme");
    FPfx.EncryptionAlgorithm = scheme.ReadOid("encryptionScheme");
    const int32_t aesBytes = FPfx.EncryptionAlgorithm == oid::kAes128Cbc   ? 16
                             : FPfx.EncryptionAlgorithm == oid::kAes192Cbc ? 24
                             : FPfx.EncryptionAlgorithm == oid::kAes256Cbc ? 32
                                                                           : 0;
    if (aesBytes == 0) {
      throw EPalvex(UnsupportedPfxOid(FPfx.EncryptionAlgorithm));
    }
    FPfx.EncryptionIV = scheme.ReadOctetString("IV");
    SecureWipe(FPfx.EncryptionKey);
    FPfx.EncryptionKey.clear();
    if (hashBits != 0) {
      const int32_t bytes = keyLength ? FPfx.KdfOutputSize : aesBytes;
      FPfx.EncryptionKey = TASN1::GenerateKDFKey(FPfx.Password, FPfx.KdfSalt, FPfx.KdfIterations,
                                                 bytes * 8, hashBits);
    }
  }

  // pkcs-12PbeParams ::= SEQUENCE { salt OCTET STRING, iterations INTEGER } (RFC 7292 C).
  void LegacyPbe(const TLegacyPbe& Scheme, TDerReader Params) {
    FPfx.EncryptionAlgorithm = Scheme.Oid;
    FPfx.Kdf = Scheme.Oid;
    FPfx.KdfSalt = Params.ReadOctetString("salt");
    FPfx.KdfIterations = static_cast<int32_t>(Unsigned(Params.Expect(der::kInteger).Contents, 4));
    FPfx.KdfOutputSize = static_cast<int32_t>(Scheme.KeyBytes);
    SecureWipe(FPfx.EncryptionKey);
    FPfx.EncryptionKey = TASN1::HMacGenKey(kPfxKeyId, Scheme.KeyBytes, FPfx.Password, FPfx.KdfSalt,
                                           FPfx.KdfIterations, TDigestAlg::SHA1);
    FPfx.EncryptionIV = TASN1::HMacGenKey(kPfxIvId, 8, FPfx.Password, FPfx.KdfSalt,
                                          FPfx.KdfIterations, TDigestAlg::SHA1);
    FCipher = Scheme.Cipher;
    FEffectiveBits = Scheme.EffectiveBits;
  }

  std::string Decrypt() const {
    if (FCipher == TPfxCipher::tdes) {
      TDESCore des;
      CheckCode(des.SetKey(FPfx.EncryptionKey));
      return LegacyCbcDecrypt(des, FPfx.EncryptionIV, FPfx.EncryptedKeyset);
    }
    if (FCipher == TPfxCipher::rc2) {
      TRC2Core rc2;
      CheckCode(rc2.SetKey(FPfx.EncryptionKey, FEffectiveBits));
      return LegacyCbcDecrypt(rc2, FPfx.EncryptionIV, FPfx.EncryptedKeyset);
    }
    return TASN1::DecryptPrivateKeyInfo(FPfx.EncryptionKey, FPfx.EncryptionIV,
                                        FPfx.EncryptedKeyset);
  }

  static uint32_t Unsigned(std::string_view C, size_t MaxOctets) {
    uint32_t v = 0;
    for (char ch : C) {
      v = (v << 8) | static_cast<uint8_t>(ch);
    }
    if (C.empty() || C.size() > MaxOctets || v == 0 || v > 0x7FFFFFFF) {
      throw EPalvex("PFX: PBKDF2 parameter out of range");
    }
    return v;
  }

  void Encrypted(std::string_view Data) {
    FPfx.EncryptedKeyset = std::string(Data);
    if (FPfx.EncryptionKey.empty() || FPfx.EncryptionIV.empty()) {
      return;
    }
    SecureWipe(FPfx.DecryptedBlock);
    FPfx.DecryptedBlock = Decrypt();
    const std::string& block = FPfx.DecryptedBlock;
    TDerReader r(block);
    if (!r.PeekIs(der::kSequence)) {
      throw EPalvex("Error: sequence tag expected (PFX) [11]");
    }
    TDerReader inside(r.Next().Contents);
    if (inside.PeekIs(der::kInteger)) {
      // PrivateKeyInfo: read in the clear, whatever password the component holds.
      const std::string saved = FA.Password();
      FA.SetPassword("");
      try {
        FPfx.KeyStr = FA.ExtractRSAPrivateKey(block);
      } catch (...) {
        FA.SetPassword(saved);
        throw;
      }
      FA.SetPassword(saved);
    } else if (inside.PeekIs(der::kSequence)) {
      FA.ParsePkiMessage(block);
      FPfx.CertificateDer = TConvert::ToCharString(FA.XDataSet().CrtStr);
    }
  }

  TASN1& FA;
  TPFXData& FPfx;
  // The scheme of the last AlgorithmIdentifier read, for the element that follows it.
  TPfxCipher FCipher = TPfxCipher::aes;
  int FEffectiveBits = 0;
};

}  // namespace

void TPFXData::Wipe() {
  for (std::string* s : {&EncryptionKey, &DecryptedBlock, &Password, &KeyStr}) {
    SecureWipe(*s);
    s->clear();
  }
}

void TASN1::DecodePFX(const std::string& FileBytes, const std::string& Password, TPFXData& Pfx) {
  std::string der;
  TWipeOnExit wipeDer(der);
  if (!DecodeKeyText(FileBytes, der)) {
    throw EPalvex("Unknown PFX/P12 certificate format [00]");
  }
  const TPfxParts parts = ParsePfxHeader(der);
  Pfx.Password = Password;
  // The MAC is checked before anything is decrypted, so that a wrong password or a damaged file
  // is reported by the integrity check (RFC 7292 §5.1 verifies before it decrypts).
  if (parts.HasMac) {
    CheckPfxMac(parts, Password, Pfx);
  }
  FBagCertificates.clear();
  TPfxWalker walker(*this, Pfx);
  NameFailures("PFX", [&] { walker.AuthSafe(parts.AuthSafeContents); });
  Pfx.Certificates = FBagCertificates;
}

}  // namespace kelm

namespace kelm {

std::string TASN1::BuildTimeStampRequest(const std::string& InputHash) {
  return kelm::BuildTimeStampRequest(InputHash, std::string());
}

std::string TASN1::TimeStampTokenFromResponse(const std::string& Response) {
  return NameFailures("Time-stamp response", [&]() -> std::string {
    const TTimeStampReply r = ReadTimeStampReply(Response);
    // RFC 3161 §2.4.2: granted (0) and grantedWithMods (1) carry a token; anything else is a
    // refusal that must not be mistaken for one.
    if ((r.Status != 0 && r.Status != 1) || r.Token.empty()) {
      throw EPalvex("Time-stamp request rejected [03]: status " + std::to_string(r.Status));
    }
    return r.Token;
  });
}

}  // namespace kelm

namespace kelm {

// What the key readers add to their unknown-curve messages: which curve it is, and which ones sign.
std::string UnsupportedCurve(const std::string& Oid) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"1.3.132.0.10", "secp256k1"},
      {"1.3.132.0.33", "secp224r1"},
      {"1.2.840.10045.3.1.1", "secp192r1"},
      {"1.3.36.3.3.2.8.1.1.7", "brainpoolP256r1"},
      {"1.3.36.3.3.2.8.1.1.11", "brainpoolP384r1"},
      {"1.3.36.3.3.2.8.1.1.13", "brainpoolP512r1"},
  };
  std::string name = Oid;
  for (const auto& [oid, text] : kNames) {
    if (Oid == oid) {
      name = std::string(text) + " (" + Oid + ")";
    }
  }
  return ": the elliptic curve " + name +
         " is not supported; keys on P-256, P-384 and P-521 can sign";
}

}  // namespace kelm
