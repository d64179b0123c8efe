// TX509Certificate::Decode: the DER of a certificate (RFC 5280 §4.1) read into the fields.
#include "x509/X509Obj.h"

#include <vector>

#include "core/Bytes.h"
#include "core/Diagnostics.h"
#include "core/Oids.h"
#include "core/errorlist.h"
#include "x509/X509Detail.h"

namespace kelm {

namespace {

// Decodes a DER X.509 certificate into the object's fields and then checks its signature. Decode
// gets the DER from the input, ParseCertificate walks the outer SEQUENCE and the TBSCertificate in
// field order with TCertWalker, and each step consumes elements or throws EPalvex with a coded
// message. The outer signatureAlgorithm is read before any TBSCertificate field, so FhashFunction
// already tells later steps whether the algorithm is known, and that decides how strictly the
// version and the inner algorithm are read. The curve type set on FEcc, first from the signature
// algorithm and then from the key, later fixes the length of ECDSA r and s.
const std::string kNotValid = "Error: not a valid certificate [";
const std::string kParsing = "Error: incorrect value in parsing [";

// Builds messages such as "Error: not a valid certificate [06]" from a short code; Parsing does
// the same with its own prefix.
std::string NotValid(const std::string& Code) {
  return kNotValid + Code + "]";
}
std::string Parsing(const std::string& Code) {
  return kParsing + Code + "]";
}

// Characters From..To (1-based, inclusive) of S, as far as S reaches, quoted for a message.
std::string Chars(const std::string& S, size_t From, size_t To) {
  // A start past the end gives an empty string; otherwise substr clamps the end, so a 10-octet S
  // with From 2 and To 21 quotes octets 2 to 10.
  if (S.size() < From) {
    return std::string();
  }
  return QuotedOctets(std::string_view(S).substr(From - 1, To - From + 1));
}

std::string SerialText(std::string_view C) {
  // A positive DER INTEGER whose top bit is set carries one 0x00 sign octet, so only one is
  // dropped: 00 8F 12 gives "8F12".
  if (!C.empty() && C[0] == 0) {
    C.remove_prefix(1);
  }
  return UpperHex(C);
}

std::string DropLeadingZero(std::string_view C) {
  // Same single sign-octet rule as SerialText, but the magnitude stays as raw octets; it is used
  // for the RSA modulus and exponent.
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
  // Linear search; an unlisted n, including -1 from LastArc, gives an empty name and the caller
  // then keeps the dotted OID.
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
  // Index 0 is a placeholder so that n indexes the table directly: n = 7 gives "secp256r1", and
  // any n outside 1..7 gives an empty name.
  return N >= 1 && N <= 7 ? kCurves[N] : std::string();
}

int LastArc(const std::string& Oid) {
  // Takes the text after the last dot, or the whole string when there is none. Empty or over six
  // digits returns -1, so stoi never sees a number too large for int.
  size_t dot = Oid.rfind('.');
  std::string last = dot == std::string::npos ? Oid : Oid.substr(dot + 1);
  if (last.empty() || last.size() > 6) {
    return -1;
  }
  return std::stoi(last);
}

TECCType CurveNameToECCType(const std::string& Name) {
  // Only these three prime curves map to a type; every other name, including a dotted OID, gives
  // notSupported, and ReadSignatureValue then falls back on EcdsaScalarLength.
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

// Octet length of an ECDSA r or s for the curve the signature algorithm implies (RFC 5480 §4:
// SHA-256 with P-256, SHA-384 with P-384, SHA-512 with P-521).
size_t EcdsaScalarLength(TSignAlgo A) {
  // Every algorithm other than SHA-384 and SHA-512 ECDSA, sha224ec included, gets the P-256 length
  // of 32.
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
  // Strips every leading zero, then pads on the left to Len: for P-256 a 33-octet r with a sign
  // octet becomes 32 octets, a 31-octet r gets one zero in front, and anything longer than Len is
  // returned unchanged.
  while (!C.empty() && C[0] == 0) {
    C.remove_prefix(1);
  }
  if (C.size() >= Len) {
    return std::string(C);
  }
  return std::string(Len - C.size(), '\0') + std::string(C);
}

std::string FromFormat(TConvertType Format, const std::string& Text) {
  return TConvert(Format).FormatToChar(Text);
}

}  // namespace

using x509_detail::IsEcdsaAlgo;
using x509_detail::IsRsaAlgo;

std::string TX509Certificate::DerFromInput() {
  // Raw input returns FCrtRaw as it is and throws only when both FCrtRaw and FCrtStr are empty;
  // any other format converts FCrtStr and caches the result in FCrtRaw.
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
  // Contents is the body of an AlgorithmIdentifier: an OID, then optional parameters.
  TCertWalker a(Contents);
  const std::string oid = DecodeOid(a.Need(der::kOid, NotValid("06")).Contents);
  // Searched after the PSS branch; the first matching OID wins. An OID not listed leaves sNone and
  // hNone, which marks the algorithm unknown for ReadVersionAndSerial and ParseCertificate.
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
  // Here [0] hashAlgorithm and [1] maskGenAlgorithm are required, and a missing one throws; [2]
  // salt and [3] trailer are optional.
  if (oid == oid::kRsaPss) {
    // RSASSA-PSS-params (RFC 4055 §3.1).
    SetsignatureAlgorithm(A::sa_rsapss);
    TCertWalker p(a.Need(der::kSequence, NotValid("PSS-1")).Contents);
    TCertWalker h0(p.Need(0xA0, NotValid("PSS-2")).Contents);
    TCertWalker h(h0.Need(der::kSequence, NotValid("PSS-3")).Contents);
    const std::string hashOid = DecodeOid(h.Need(der::kOid, NotValid("PSS-4")).Contents);
    // The hash named in the parameters sets both FhashFunction and the MGFType code for FPSSParam.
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
    // The hash AlgorithmIdentifier must carry NULL parameters.
    h.Need(der::kNull, Parsing("PSS-13"));
    TCertWalker m0(p.Need(0xA1, NotValid("PSS-5")).Contents);
    TCertWalker m(m0.Need(der::kSequence, NotValid("PSS-6")).Contents);
    if (DecodeOid(m.Need(der::kOid, NotValid("PSS-7")).Contents) != oid::kMgf1) {
      throw EPalvex("Error: not a valid certificate, unexpected OID in PSS [PSS-15]");
    }
    // The MGF1 parameter is itself a hash AlgorithmIdentifier; its OID is consumed without
    // comparison, and only its NULL parameters are required.
    TCertWalker mh(m.Need(der::kSequence, NotValid("PSS-9")).Contents);
    mh.Need(der::kOid, NotValid("PSS-10"));
    mh.Need(der::kNull, Parsing("PSS-11"));
    // When [2] is absent, SaltLen keeps whatever value FPSSParam already holds.
    if (p.PeekIs(0xA2)) {
      TCertWalker s(p.Any(NotValid("PSS-12")).Contents);
      TDerElement n = s.Need(der::kInteger, "Error: unexpected salt length in PSS [PSS-12]");
      // A salt of 128 octets or more takes two octets (OpenSSL's default for certificates is the
      // longest salt the key allows, 222 octets for RSA-2048 with SHA-256).
      const std::string_view v = n.Contents;
      // One or two octets with the sign bit clear allow 0..32767; 00 DE shifts to 222, the default
      // salt length noted above.
      if (v.empty() || v.size() > 2 || (v[0] & 0x80) != 0) {
        throw EPalvex("Error: unexpected salt length in PSS [PSS-12]");
      }
      int32_t salt = 0;
      for (char c : v) {
        salt = (salt << 8) | static_cast<uint8_t>(c);
      }
      FPSSParam.SaltLen = salt;
    }
    // The trailer is optional, but when present it must be a one-octet INTEGER.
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
    // PSS returns before the table lookup, the preset of the ECC curve and the skip of NULL
    // parameters.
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
  // ECDSA with SHA-256, SHA-384 or SHA-512 presets the curve on FEcc; sha224ec leaves FEcc as it
  // was.
  if (algo == A::sa_sha256ec) {
    FEcc->SetECCType(TECCType::p256);
  } else if (algo == A::sa_sha384ec) {
    FEcc->SetECCType(TECCType::p384);
  } else if (algo == A::sa_sha512ec) {
    FEcc->SetECCType(TECCType::p521);
  }
  // Optional NULL parameters are consumed; any other parameters stay unread in a.
  if (a.PeekIs(der::kNull)) {
    a.Any(NotValid("06"));
  }
}

namespace {

// One attribute type of a Name and the field that receives its value.
struct TNameField {
  // Dotted attribute type, compared as text with the decoded OID.
  const char* Oid;
  // Destination string; it must outlive the ReadName call.
  std::string* Field;
};

// ReadName: the RDNSequence of a Name (RFC 5280 §4.1.2.4) into Fields. An emailAddress goes to
// Email and is added to AltNames as well; any other type is only logged, after UnknownLog. Each
// error message is Msg followed by the failing element's number and "]".
template <size_t N>
void ReadName(std::string_view Contents, const std::string& Msg, const TNameField (&Fields)[N],
              std::string& Email, std::vector<std::string>& AltNames,
              const std::string& UnknownLog) {
  // Only the first AttributeTypeAndValue of each SET is read, and the rest of that SET is not
  // examined.
  TCertWalker rdns(Contents);
  while (!rdns.Empty()) {
    TCertWalker set(rdns.Need(der::kSet, Msg + "01]").Contents);
    TCertWalker atv(set.Need(der::kSequence, Msg + "02]").Contents);
    const std::string type = DecodeOid(atv.Need(der::kOid, Msg + "03]").Contents);
    TDerElement v = atv.Any(Msg + "04]");
    // The value must carry one of the string tags IsNameStringTag accepts; otherwise error "04" is
    // thrown.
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
    // A repeated type overwrites the earlier value, so the last of two organizational units is
    // kept, while every emailAddress is appended to AltNames.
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
  // Maps attribute OIDs onto issuer fields; the OIDs are distinct, so order does not matter.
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
  // The issuer's emailAddress also goes into FExt.IssuerAltName.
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
  // The AlgorithmIdentifier of the SubjectPublicKeyInfo; its OID selects one of the key branches
  // below.
  TCertWalker alg(k.Need(der::kSequence, NotValid("51")).Contents);
  const std::string t = DecodeOid(alg.Need(der::kOid, NotValid("52")).Contents);
  const std::string rsaBase = "1.2.840.113549.1.1.";
  bool rsa = t == oid::kRsaEncryption;
  // rsaEncryption and the arcs 1.2.840.113549.1.1.11 to .16 all count as an RSA key.
  for (int n = 11; n <= 16 && !rsa; n++) {
    rsa = t == rsaBase + std::to_string(n);
  }
  FKeyIsEc = false;
  FKeyIsRsa = false;
  if (rsa) {
    FEncryptionAlgorithm = "RSA Encryption (PKCS#1)";
    std::string_view bits = k.Need(der::kBitString, Parsing("53")).Contents;
    // The first BIT STRING octet counts unused bits and must be zero; the remaining octets are the
    // DER of RSAPublicKey.
    if (bits.empty() || bits[0] != 0) {
      throw EPalvex(Parsing("54"));
    }
    TCertWalker bw(bits.substr(1));
    TCertWalker key(bw.Need(der::kSequence, Parsing("55")).Contents);
    // The modulus without its sign octet gives the key size: a 257-octet INTEGER for a 2048-bit
    // key becomes 256 octets, hence 2048 bits and SetKeyLength(2048). The 32- and 33-octet entries
    // set bits only.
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
    // Any modulus size not in kSizes throws Exception rather than EPalvex.
    if (!known) {
      throw Exception("Unknown Bit Size Encryption Algorithm [57]: " + std::to_string(count));
    }
    FExponent = DropLeadingZero(key.Need(der::kInteger, Parsing("60")).Contents);
    FKeyIsRsa = true;
    return;
  }
  if (t == oid::kDsa) {
    // DSA domain parameters p, q and g come from the AlgorithmIdentifier parameters and are stored
    // as uppercase hex text.
    TCertWalker params(alg.Need(der::kSequence, Parsing("60-3")).Contents);
    FRSA_P = UpperHex(params.Need(der::kInteger, Parsing("60-4")).Contents);
    FRSA_Q = UpperHex(params.Need(der::kInteger, Parsing("60-5")).Contents);
    FRSA_G = UpperHex(params.Need(der::kInteger, Parsing("60-6")).Contents);
    std::string_view bits = k.Need(der::kBitString, Parsing("60-7")).Contents;
    if (bits.empty()) {
      throw EPalvex(Parsing("60-7"));
    }
    // Skips the unused-bit octet; the DSA public value is an INTEGER inside the BIT STRING.
    TCertWalker y(bits.substr(1));
    FPublicKey = UpperHex(y.Need(der::kInteger, Parsing("60-8")).Contents);
    return;
  }
  // Any key OID containing 840.10045 expects a namedCurve OID as its parameter; other parameters
  // fail Need with "60-1".
  if (t.find("840.10045") != std::string::npos) {
    const std::string c = DecodeOid(alg.Need(der::kOid, Parsing("60-1")).Contents);
    std::string name;
    // The curve name is looked up by OID prefix; an arc with no name keeps the dotted OID in
    // FecCurve, which then maps to notSupported.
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
    // The public point is kept as the raw octets after the unused-bit octet.
    FPublicKey = std::string(bits.substr(1));
    // An unsupported curve leaves FBitSizeEncryptionAlgorithm unchanged.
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
  // X25519, X448, Ed25519 and Ed448 keys store the dotted OID as FecCurve and leave FKeyIsEc
  // false.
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
    // The output format is set to raw before the key is handed over, so FEcc takes the octets as
    // they are.
    FEcc->SetOutputFormat(TConvertType::raw);
    FEcc->SetECCType(type);
    // A rejected key is ignored; decoding goes on with FPublicKey set.
    try {
      FEcc->SetPublicKey(FPublicKey);
    } catch (const EPalvex&) {
      // A key of another length than the type holds is kept in PublicKey only.
    }
  }
}

void TX509Certificate::ReadSignatureValue(TCertWalker& Outer) {
  // After signatureAlgorithm, the outer walker must hold the signature BIT STRING.
  if (!Outer.PeekIs(der::kBitString)) {
    throw EPalvex(NotValid("200"));
  }
  std::string_view v =
      Outer.Any("Error: not a valid certificate (parsing beyond certSize) [208]").Contents;
  // For RSA and PSS the signature is kept as raw octets after the unused-bit octet.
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
  // c holds the DER together with walker state shared by the steps: Outer is left just after
  // signatureAlgorithm for ReadSignatureValue. C.Tbs is a view into c.Der.
  TCertParts c;
  c.Der = DerFromInput();
  // FCrtStr is rewritten as the uppercase hex of the DER, whatever the input format.
  FCrtStr = UpperHex(c.Der);
  // Cleared first so that a repeated Decode does not add to the earlier extended key usages.
  FExt.ExtendedKeyUsage.clear();
  // A false result means the outer content began with an OID, and nothing more is read.
  if (!ParseCertificate(c)) {
    return;
  }
  if (NeedsIssuerFetch()) {
    FetchIssuer();
  }
  ReadSignatureValue(c.Outer);
  // The signature is checked over the whole TBSCertificate element, tag and length included.
  VerifySignature(c.SignedData);
}

bool TX509Certificate::ParseCertificate(TCertParts& C) {
  if (!ReadOuterSequence(C)) {
    return false;
  }
  TCertWalker t(C.Tbs);
  ReadVersionAndSerial(t, C.Der);
  // A known algorithm requires the inner signature field to be a SEQUENCE; an unknown one accepts
  // any element. Either way the inner value overwrites what the outer one set.
  if (FhashFunction != TX509HashFunction::hNone) {
    ProcessSignatureAlgorithm(t.Need(der::kSequence, NotValid("11")).Contents);
  } else {
    ProcessSignatureAlgorithm(t.Any(NotValid("11")).Contents);
  }
  TDerElement issuer = t.Need(der::kSequence, NotValid("14"));
  // Whole keeps the tag and length along with the contents.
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
  // Runs after ProcessPublicKeyInfo, once the key fields are filled.
  LoadOwnKey();
  // Der is passed on so that extension processing has the start of the certificate.
  ReadExtensions(t, C.Der);
  return true;
}

bool TX509Certificate::ReadOuterSequence(TCertParts& C) {
  // Octets 2 to 21, the ones after the first tag, are quoted in each error message.
  const std::string first20 = Chars(C.Der, 2, 21);
  // One outer SEQUENCE that spans the whole input.
  TCertWalker top(C.Der);
  if (!top.PeekIs(der::kSequence)) {
    throw EPalvex("Error: not a valid certificate [01] " + first20);
  }
  const std::string sizeMsg = "Error: certificate size is incorrect [02] " + first20;
  // Any reads one element; octets left after it raise the size error.
  TDerElement cert = top.Any(sizeMsg);
  if (!top.Empty()) {
    throw EPalvex(sizeMsg);
  }
  C.Outer = TCertWalker(cert.Contents);
  // An OID first marks a wrapper such as ContentInfo, which is left unread.
  if (C.Outer.PeekIs(der::kOid)) {
    return false;
  }
  if (!C.Outer.PeekIs(der::kSequence)) {
    throw EPalvex("Error: not a valid certificate [03] " + first20);
  }
  const std::string certSizeMsg = "Error: not a valid certificate (certSize) [04] " + first20;
  TDerElement tbs = C.Outer.Any(certSizeMsg);
  // After the TBSCertificate, the outer sequence must still hold signatureAlgorithm and the
  // signature.
  if (C.Outer.Empty()) {
    throw EPalvex(certSizeMsg);
  }
  TDerElement sigAlg =
      C.Outer.Need(der::kSequence, "Error: not a valid certificate [05] " + QuotedOctets(C.Der));
  // The outer algorithm is processed before the TBSCertificate is read, so FhashFunction is set
  // when ReadVersionAndSerial runs.
  ProcessSignatureAlgorithm(sigAlg.Contents);
  C.Tbs = tbs.Contents;
  // Copied so that SignedData and FTbsDer own their octets, while C.Tbs stays a view into C.Der.
  C.SignedData = std::string(tbs.Whole);
  FTbsDer = C.SignedData;
  return true;
}

void TX509Certificate::ReadVersionAndSerial(TCertWalker& T, const std::string& Der) {
  // A known algorithm requires an explicit [0] version holding a one-octet INTEGER equal to 2,
  // which means v3; anything else throws.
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
  // With [0] present, the version INTEGER is read inside it, otherwise straight from T.
  bool hasVersion = T.PeekIs(0xA0);
  if (hasVersion) {
    explicitVersion = TCertWalker(T.Any(NotValid("08")).Contents);
  }
  TCertWalker& from = hasVersion ? explicitVersion : T;
  TDerElement v = from.Need(der::kInteger, NotValid("08"));
  // FX509version is set only for the value 2, and the serial number only when a one-octet version
  // is followed by an INTEGER.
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
    // Peek checks the tag without consuming it. Exactly two times are read, notBefore then
    // notAfter, and their contents are stored unparsed.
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
  // A certificate that ends after the SubjectPublicKeyInfo simply has no extensions.
  if (T.Empty()) {
    return;
  }
  // Only [3] extensions may follow: [1] and [2] unique identifiers are not accepted.
  if (!T.PeekIs(0xA3)) {
    throw EPalvex(Parsing("61"));
  }
  TCertWalker a3(T.Any(Parsing("61")).Contents);
  TDerElement exts = a3.Need(der::kSequence, NotValid("63"));
  // The context copies the issuer and subject names so that extension processing can compare
  // against them, and CertStart points into Der, which must outlive the call.
  TExtensionContext ctx;
  ctx.IssuerCommonName = FIssuerCommonName;
  ctx.IssuerCountryName = FIssuerCountryName;
  ctx.IssuerLocalityName = FIssuerLocalityName;
  ctx.IssuerStateName = FIssuerStateName;
  ctx.IssuerOrganizationName = FIssuerOrganizationName;
  ctx.IssuerOrganizationUnitName = FIssuerOrganizationUnitName;
  ctx.IssuerOrganizationIdentifier = FIssuerOrganizationIdentifier;
  ctx.SubjectCommonName = FSubjectCommonName;
  // Tells extension processing whether the signature algorithm was recognised.
  ctx.HashKnown = FhashFunction != TX509HashFunction::hNone;
  ctx.CertStart = Der.data();
  ProcessExtensionData(exts.Contents, FExt, ctx);
}

}  // namespace kelm
