/*
 * Builds the DER pieces of a self-signed X.509 certificate, makes and checks RSA and ECDSA
 * signatures, and encodes keys as PEM. Names, validity, serial, SubjectPublicKeyInfo, extensions
 * and signature AlgorithmIdentifiers come back as separate DER strings. SignedStructure joins a
 * to-be-signed body, its AlgorithmIdentifier and a signature from RsaSignature or EcdsaSignature.
 * Private keys become PKCS#8, SEC 1 or PBES2-encrypted PKCS#8 PEM, with intermediate copies wiped
 * by SecureWipe. The PEM writers return 0 or an error code instead of throwing.
 */
#include "x509/X509Builder.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "asn1/PfxWriter.h"
#include "core/AtomicFile.h"
#include "core/ConstantTime.h"
#include "core/DerReader.h"
#include "core/Oids.h"
#include "core/errorlist.h"
#include "primitives/HashObj.h"
#include "primitives/RandomCore.h"
#include "pubkey/ECDSAp256.h"
#include "pubkey/ECDSAp384.h"
#include "pubkey/ECDSAp521.h"

namespace kelm {

namespace {

// PKCS#5 v2.1 parameters of the encrypted key files.
constexpr int32_t kKeyFileIterations = 100000;

// X.680 §41.4: A-Z, a-z, 0-9, space and ' ( ) + , - . / : = ?
bool IsPrintable(const std::string& S) {
  // Picks the string type BuildName uses: any other character, including every octet of a
  // non-ASCII UTF-8 sequence, makes the value a UTF8String. An empty string counts as printable.
  for (char c : S) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
    if (!ok) {
      return false;
    }
  }
  return true;
}

// For one hash, the digest OID and the two signature OIDs that SignatureAlgorithmIdentifier
// writes.
struct THashOids {
  const char* Hash;
  const char* RsaPkcs1;
  const char* Ecdsa;
};

// Only SHA-256, SHA-384 and SHA-512 have a row; any other hash, SHA-1 included, yields nullptr,
// which SignatureAlgorithmIdentifier turns into an exception.
const THashOids* HashOids(TX509HashFunction Hash) {
  static const THashOids k256 = {oid::kSha256, oid::kSha256WithRsa, oid::kEcdsaWithSha256};
  static const THashOids k384 = {oid::kSha384, oid::kSha384WithRsa, oid::kEcdsaWithSha384};
  static const THashOids k512 = {oid::kSha512, oid::kSha512WithRsa, oid::kEcdsaWithSha512};
  switch (Hash) {
    case TX509HashFunction::sha256:
      return &k256;
    case TX509HashFunction::sha384:
      return &k384;
    case TX509HashFunction::sha512:
      return &k512;
    default:
      return nullptr;
  }
}

// Octets of a scalar on each curve: 521 bits round up to 66. Any other curve throws, so
// EcPrivateKey cannot encode a key of an unsupported curve.
size_t CurveBytes(TECCType Curve) {
  switch (Curve) {
    case TECCType::p256:
      return 32;
    case TECCType::p384:
      return 48;
    case TECCType::p521:
      return 66;
    default:
      throw Exception("Unsupported key size in EC");
  }
}

std::string StripLeadingZeros(std::string_view S) {
  // Callers pad the result back to a fixed width or pass it to AddUnsigned; an all-zero input
  // comes back empty.
  while (!S.empty() && S[0] == 0) {
    S.remove_prefix(1);
  }
  return std::string(S);
}

std::string TimeText(const std::tm& T) {
  char buf[64];
  const int year = T.tm_year + 1900;
  if (year >= 1950 && year <= 2049) {
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02dZ", year % 100, T.tm_mon + 1, T.tm_mday,
                  T.tm_hour, T.tm_min, T.tm_sec);
  } else {
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02dZ", year, T.tm_mon + 1, T.tm_mday,
                  T.tm_hour, T.tm_min, T.tm_sec);
  }
  return buf;
}

void AddTime(TDerBuilder& B, const std::tm& T) {
  const int year = T.tm_year + 1900;
  // The tag uses the same year range as TimeText, so tag and text always agree.
  B.Add(year >= 1950 && year <= 2049 ? der::kUtcTime : der::kGeneralizedTime, TimeText(T));
}

bool AnyEmpty(std::initializer_list<const std::string*> Values) {
  // Every pointer must be non-null; the first empty string ends the scan with true.
  for (const std::string* v : Values) {
    if (v->empty()) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string BuildName(const CERTINFSTRUCT& Info) {
  // Attributes are written in this order, country first and common name last. Each non-empty one
  // becomes its own single-valued RDN, and empty ones are skipped; with every value empty, the
  // Name is an empty SEQUENCE.
  const struct {
    const char* Oid;
    const std::string& Value;
  } kAttributes[] = {{oid::kCountryName, Info.CountryName},
                     {oid::kStateOrProvinceName, Info.StateName},
                     {oid::kLocalityName, Info.LocalityName},
                     {oid::kOrganizationName, Info.OrganizationName},
                     {oid::kOrganizationalUnitName, Info.OrganizationUnitName},
                     {oid::kCommonName, Info.CommonName}};
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& name) {
    for (const auto& a : kAttributes) {
      if (a.Value.empty()) {
        continue;
      }
      name.Nest(der::kSet, [&](TDerBuilder& rdn) {
        rdn.Sequence([&](TDerBuilder& atv) {
          atv.AddOid(a.Oid).Add(IsPrintable(a.Value) ? der::kPrintableString : der::kUtf8String,
                                a.Value);
        });
      });
    }
  });
  return b.Take();
}

std::string BuildExtension(const std::string& Oid, bool Critical, const std::string& Value) {
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& e) {
    e.AddOid(Oid);
    // DER leaves out a component equal to its DEFAULT (X.690 §11.5): critical only when TRUE.
    if (Critical) {
      e.Add(der::kBoolean, std::string(1, '\xFF'));
    }
    // extnValue is an OCTET STRING wrapping the already encoded Value.
    e.AddOctetString(Value);
  });
  return b.Take();
}

std::string BuildSubjectAltName(const TStringList& Addresses) {
  TDerBuilder names;
  names.Sequence([&](TDerBuilder& s) {
    for (const std::string& a : Addresses) {
      // Context tag 1, primitive: each address is written as a GeneralName rfc822Name, that is,
      // taken as an e-mail address.
      s.Add(der::Context(1, false), a);
    }
  });
  return BuildExtension(oid::kSubjectAltName, false, names.Bytes());
}

std::string SelfSignedExtensions(const CERTINFSTRUCT& Info, std::string_view Spki) {
  const bool names = Info.AlternativeNames != nullptr && !Info.AlternativeNames->empty();
  // Without alternative names and without CA, nothing is returned, so the certificate gets no [3]
  // extensions field at all. Otherwise keyUsage and subjectKeyIdentifier are always added.
  if (!names && !Info.CA) {
    return std::string();
  }
  TDerBuilder b;
  // [3] EXPLICIT around the Extensions SEQUENCE, as TBSCertificate has it; order is
  // subjectAltName, basicConstraints, keyUsage, subjectKeyIdentifier.
  b.Nest(der::Context(3, true), [&](TDerBuilder& a3) {
    a3.Sequence([&](TDerBuilder& exts) {
      if (names) {
        exts.AddRaw(BuildSubjectAltName(*Info.AlternativeNames));
      }
      if (Info.CA) {
        TDerBuilder bc;
        // BasicConstraints with cA TRUE and no pathLenConstraint, marked critical.
        bc.Sequence([](TDerBuilder& s) { s.Add(der::kBoolean, std::string(1, '\xFF')); });
        exts.AddRaw(BuildExtension(oid::kBasicConstraints, true, bc.Bytes()));
      }
      // RFC 5280 §4.2.1.3: keyCertSign only with cA asserted. The first octet counts the unused
      // bits of the last.
      const std::string usage =
          Info.CA ? std::string("\x03\x02\x01\x86", 4) : std::string("\x03\x02\x06\xC0", 4);
      exts.AddRaw(BuildExtension(oid::kKeyUsage, true, usage));
      TDerBuilder ski;
      // The subjectKeyIdentifier extnValue itself holds an OCTET STRING with the SHA-1 key
      // identifier.
      ski.AddOctetString(KeyIdentifier(Spki));
      exts.AddRaw(BuildExtension(oid::kSubjectKeyIdentifier, false, ski.Bytes()));
    });
  });
  return b.Take();
}

std::string BuildValidity(std::time_t NotBefore, int32_t Days) {
  std::tm from{};
  gmtime_r(&NotBefore, &from);
  std::tm to{};
  // Days 0 means one calendar year later. 2024-02-29 becomes 2025-02-28, since the year after a
  // leap year has no 29 February.
  if (Days == 0) {
    to = from;
    to.tm_year += 1;
    if (to.tm_mon == 1 && to.tm_mday == 29) {
      to.tm_mday = 28;
    }
  } else {
    // Days counts 86400-second days from NotBefore: 30 days from 2030-01-15 10:00 UTC ends at
    // 2030-02-14 10:00 UTC.
    const std::time_t end = NotBefore + static_cast<std::time_t>(Days) * 86400;
    gmtime_r(&end, &to);
  }
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& v) {
    AddTime(v, from);
    AddTime(v, to);
  });
  return b.Take();
}

std::string NewSerialNumber() {
  std::string first;
  // The first octet is redrawn until it lies in 1..0x7F, so the INTEGER is positive and needs no
  // leading zero octet. The serial is then 7 more random octets plus 4 octets of the current time:
  // 12 octets in all.
  do {
    first = TRandomCore::GetRandomString(1);
  } while (first[0] == 0 || static_cast<uint8_t>(first[0]) >= 0x80);
  std::string serial = first + TRandomCore::GetRandomString(7);
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  // Shifts 24, 16, 8 and 0 append the time's low four octets, most significant first.
  for (int shift = 24; shift >= 0; shift -= 8) {
    serial.push_back(static_cast<char>((now >> shift) & 0xFF));
  }
  return serial;
}

std::string RsaPublicKeyInfo(const std::string& Modulus, const std::string& Exponent) {
  TDerBuilder key;
  key.Sequence([&](TDerBuilder& k) {
    // RSAPublicKey (RFC 8017 A.1.1): modulus, then exponent, each as a big-endian unsigned
    // INTEGER.
    k.AddUnsigned(StripLeadingZeros(Modulus)).AddUnsigned(StripLeadingZeros(Exponent));
  });
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& spki) {
    // rsaEncryption with NULL parameters; the BIT STRING wraps the whole RSAPublicKey DER.
    spki.Sequence([](TDerBuilder& alg) { alg.AddOid(oid::kRsaEncryption).AddNull(); });
    spki.AddBitString(key.Bytes());
  });
  return b.Take();
}

std::string CurveOid(TECCType Curve) {
  switch (Curve) {
    case TECCType::p256:
      return oid::kP256;
    case TECCType::p384:
      return oid::kP384;
    case TECCType::p521:
      return oid::kP521;
    default:
      // Empty for an unsupported curve; EcPublicKeyInfo and EcEncryptedPrivateKeyPem test for
      // exactly this.
      return std::string();
  }
}

std::string EcPublicKeyInfo(TECCType Curve, const std::string& Point) {
  const std::string curve = CurveOid(Curve);
  if (curve.empty()) {
    throw Exception("Unsupported key size in EC");
  }
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& spki) {
    spki.Sequence([&](TDerBuilder& alg) { alg.AddOid(oid::kEcPublicKey).AddOid(curve); });
    // The point goes into the BIT STRING as given, in whatever encoding the caller holds it.
    spki.AddBitString(Point);
  });
  return b.Take();
}

std::string KeyIdentifier(std::string_view Spki) {
  TDerReader r(Spki);
  TDerReader spki = r.Enter(der::kSequence, "SubjectPublicKeyInfo");
  spki.Expect(der::kSequence, "AlgorithmIdentifier");
  const std::string_view bits = spki.Expect(der::kBitString, "subjectPublicKey").Contents;
  return TDigest::Hash(TDigestAlg::SHA1, bits.empty() ? bits : bits.substr(1));
}

std::string SignatureAlgorithmIdentifier(TSignFamily Family, TX509HashFunction Hash,
                                         int32_t SaltLen) {
  const THashOids* oids = HashOids(Hash);
  if (oids == nullptr) {
    throw EPalvex("Hash function not supported");
  }
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& alg) {
    switch (Family) {
      case TSignFamily::rsaPkcs1:
        // PKCS#1 v1.5 keeps an explicit NULL parameter.
        alg.AddOid(oids->RsaPkcs1).AddNull();
        break;
      case TSignFamily::ecdsa:
        // ECDSA leaves the parameters absent (RFC 5758 §3.2).
        alg.AddOid(oids->Ecdsa);
        break;
      case TSignFamily::rsaPss:
        // RSASSA-PSS-params: [0] hash, [1] MGF1 over the same hash, [2] salt length. trailerField
        // stays at its DEFAULT and is therefore omitted.
        alg.AddOid(oid::kRsaPss).Sequence([&](TDerBuilder& p) {
          auto hashId = [&](TDerBuilder& h) {
            h.Sequence([&](TDerBuilder& s) { s.AddOid(oids->Hash).AddNull(); });
          };
          p.Nest(der::Context(0, true), hashId);
          p.Nest(der::Context(1, true), [&](TDerBuilder& m) {
            m.Sequence([&](TDerBuilder& mgf) {
              mgf.AddOid(oid::kMgf1);
              hashId(mgf);
            });
          });
          p.Nest(der::Context(2, true), [&](TDerBuilder& s) { s.AddSmallInt(SaltLen); });
        });
        break;
    }
  });
  return b.Take();
}

int32_t PssSaltLength(int32_t SaltLen) {
  // The salt is held between 20 and 32 octets: 64 becomes 32, 0 or a negative value becomes 20,
  // and 24 stays 24.
  return std::clamp<int32_t>(SaltLen, 20, 32);
}

std::string RsaSignature(TRSAEncSign& Rsa, TSignFamily Family, TX509HashFunction Hash,
                         int32_t SaltLen, const std::string& Data) {
  TRSAhashfunction h;
  // Anything but SHA-256, SHA-384 or SHA-512 throws before the engine is configured.
  switch (Hash) {
    case TX509HashFunction::sha256:
      h = TRSAhashfunction::sha256;
      break;
    case TX509HashFunction::sha384:
      h = TRSAhashfunction::sha384;
      break;
    case TX509HashFunction::sha512:
      h = TRSAhashfunction::sha512;
      break;
    default:
      throw EPalvex("Hash function not supported");
  }
  Rsa.SetinputFormat(TConvertType::raw);
  Rsa.SetoutputFormat(TConvertType::raw);
  Rsa.SetUnicode(TUnicode::noUni);
  Rsa.SethashFunction(h);
  // MGF1 uses the message hash, matching the parameters SignatureAlgorithmIdentifier writes for
  // PSS.
  Rsa.SetMGFhash(h);
  if (Family == TSignFamily::rsaPss) {
    Rsa.SetsignType(TRSASignType::pss);
    Rsa.SetpssSaltLen(SaltLen);
  } else {
    Rsa.SetsignType(TRSASignType::spkcs1_5);
  }
  std::string sig = Rsa.Sign(Data);
  // RFC 8017 §5.2.1 (I2OSP): the signature has the modulus' length.
  const size_t k = static_cast<size_t>(Rsa.KeyLengthNum()) / 8;
  // Sign can return fewer octets when the integer has leading zeros: with a 2048-bit key (k =
  // 256), a 255-octet result gets one zero octet in front.
  if (sig.size() < k) {
    sig.insert(0, k - sig.size(), '\0');
  }
  return sig;
}

std::string EcdsaSignature(TECCEncSign& Ecc, const std::string& Data) {
  Ecc.SetOutputFormat(TConvertType::raw);
  const std::string rs = Ecc.Sign(Data);
  // The raw output is one leading octet, then r and s of equal length. 65 octets on P-256 give
  // half = 32, r = octets 1..32 and s = 33..64; each becomes an INTEGER of the DER
  // Ecdsa-Sig-Value.
  const size_t half = (rs.size() - 1) / 2;
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& s) {
    s.AddUnsigned(StripLeadingZeros(std::string_view(rs).substr(1, half)));
    s.AddUnsigned(StripLeadingZeros(std::string_view(rs).substr(1 + half, half)));
  });
  return b.Take();
}

bool RsaSignatureValid(const std::string& Modulus, const std::string& Exponent, TSignFamily Family,
                       TX509HashFunction Hash, int32_t SaltLen, const std::string& Data,
                       const std::string& Signature) {
  const std::string n = StripLeadingZeros(Modulus);
  const size_t bits = n.size() * 8;
  // Only moduli of 2048, 3072 or 4096 bits are checked, counted in whole octets after stripping
  // zeros. Any other size returns false without reaching the engine.
  if (bits != 2048 && bits != 3072 && bits != 4096) {
    return false;
  }
  TRSAEncSign rsa;
  try {
    rsa.SetinputFormat(TConvertType::raw);
    rsa.SetKeyLength(static_cast<int32_t>(bits));
    // The engine takes modulus and exponent least significant octet first, hence the reversed
    // copies.
    std::string le(n.rbegin(), n.rend());
    rsa.Setmodulus(le);
    const std::string e = StripLeadingZeros(Exponent);
    rsa.SetpublicExponent(std::string(e.rbegin(), e.rend()));
    rsa.SetoutputFormat(TConvertType::raw);
    rsa.SetUnicode(TUnicode::noUni);
    // SHA-384, SHA-512 and SHA-1 map to themselves; every other value falls back to SHA-256.
    TRSAhashfunction h = Hash == TX509HashFunction::sha384   ? TRSAhashfunction::sha384
                         : Hash == TX509HashFunction::sha512 ? TRSAhashfunction::sha512
                                                             : TRSAhashfunction::sha256;
    if (Hash == TX509HashFunction::sha1) {
      h = TRSAhashfunction::sha1;
    }
    rsa.SethashFunction(h);
    rsa.SetMGFhash(h);
    rsa.SetsignType(Family == TSignFamily::rsaPss ? TRSASignType::pss : TRSASignType::spkcs1_5);
    rsa.SetpssSaltLen(SaltLen);
    std::string sig = Signature;
    // A signature shorter than the modulus is left-padded, as RsaSignature pads its own. Verify
    // returns 0 for a valid signature, and any engine exception counts as invalid.
    if (sig.size() < n.size()) {
      sig.insert(0, n.size() - sig.size(), '\0');
    }
    return rsa.Verify(Data, sig) == 0;
  } catch (const Exception&) {
    return false;
  }
}

bool EcdsaSignatureValid(TECCType Curve, const std::string& Point, TX509HashFunction Hash,
                         const std::string& Data, std::string_view Signature) {
  std::unique_ptr<TECDSAEngine> engine;
  switch (Curve) {
    case TECCType::p256:
      engine = std::make_unique<TECDSAp256>();
      break;
    case TECCType::p384:
      engine = std::make_unique<TECDSAp384>();
      break;
    case TECCType::p521:
      engine = std::make_unique<TECDSAp521>();
      break;
    default:
      // Unsupported curves are simply invalid, not an error.
      return false;
  }
  const TDigestAlg alg = Hash == TX509HashFunction::sha384   ? TDigestAlg::SHA384
                         : Hash == TX509HashFunction::sha512 ? TDigestAlg::SHA512
                         : Hash == TX509HashFunction::sha1   ? TDigestAlg::SHA1
                                                             : TDigestAlg::SHA256;
  const size_t len = engine->CoordinateBytes();
  // rs becomes the form VerifyDigest takes: an 0x04 octet, then r and s each left-padded to the
  // coordinate length, for example 1 + 32 + 32 octets on P-256.
  std::string rs = "\x04";
  try {
    TDerReader r(Signature);
    TDerReader seq = r.Enter(der::kSequence, "Ecdsa-Sig-Value");
    for (int i = 0; i < 2; i++) {
      const std::string v = seq.ReadUnsigned("r and s");
      // An integer longer than a coordinate cannot be r or s, so it fails before any padding.
      if (v.size() > len) {
        return false;
      }
      rs += std::string(len - v.size(), '\0') + v;
    }
    // Data left inside the SEQUENCE or after it makes ExpectEnd throw, and the catch turns that
    // into false.
    seq.ExpectEnd("Ecdsa-Sig-Value");
    r.ExpectEnd("Ecdsa-Sig-Value");
  } catch (const Exception&) {
    return false;
  }
  // SEC 1 §3.2.2.1: the key must be a point of the curve before anything is computed with it.
  if (!engine->IsOnCurve(Point)) {
    return false;
  }
  // The message is hashed here with the mapped digest; the engine returns 0 when the signature
  // matches.
  return engine->VerifyDigest(TDigest::Hash(alg, Data), Point, rs) == 0;
}

std::string SignedStructure(const std::string& ToBeSigned, const std::string& AlgorithmIdentifier,
                            const std::string& Signature) {
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& s) {
    // The to-be-signed body and AlgorithmIdentifier go in as given, and the signature is wrapped
    // in a BIT STRING.
    s.AddRaw(ToBeSigned).AddRaw(AlgorithmIdentifier).AddBitString(Signature);
  });
  return b.Take();
}

std::string ToPem(const std::string& Label, const std::string& Der) {
  const std::string b64 = TConvert::ToBase64String(Der);
  std::string out = "-----BEGIN " + Label + "-----\n";
  // RFC 7468 lines of 64 characters. append clamps the last chunk, so 100 Base64 characters give
  // lines of 64 and 36.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  return out + "-----END " + Label + "-----\n";
}

std::string RsaPrivateKeyInfo(const TRSAPrivateKey& Key) {
  // The PKCS#1 RSAPrivateKey is wrapped in a PKCS#8 PrivateKeyInfo under rsaEncryption; the
  // intermediate copy of the private values is wiped before returning.
  std::string inner = TASN1::BuildRSAPrivateKey(Key);
  TDerBuilder alg;
  alg.Sequence([](TDerBuilder& a) { a.AddOid(oid::kRsaEncryption).AddNull(); });
  std::string info = TASN1::BuildPrivateKeyInfo(alg.Bytes(), inner);
  SecureWipe(inner);
  return info;
}

std::string EcPrivateKey(TECCType Curve, const std::string& PrivateKey,
                         const std::string& PublicKey, bool WithCurve) {
  // RFC 5915 §3: the private key is an octet string of ceiling(log2(n)/8) octets.
  const size_t len = CurveBytes(Curve);
  // Leading zeros are stripped, then the scalar is padded to the curve's width: a P-256 key given
  // as 31 octets gets one zero in front.
  std::string scalar = StripLeadingZeros(PrivateKey);
  if (scalar.size() < len) {
    scalar.insert(0, len - scalar.size(), '\0');
  }
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& s) {
    s.AddSmallInt(1).AddOctetString(scalar);
    // The curve goes into [0] only for the standalone SEC 1 form; inside PKCS#8, the
    // AlgorithmIdentifier names it instead.
    if (WithCurve) {
      s.Nest(der::Context(0, true), [&](TDerBuilder& p) { p.AddOid(CurveOid(Curve)); });
    }
    // [1] publicKey is left out when no public point is given.
    if (!PublicKey.empty()) {
      s.Nest(der::Context(1, true), [&](TDerBuilder& p) { p.AddBitString(PublicKey); });
    }
  });
  SecureWipe(scalar);
  return b.Take();
}

std::string EcPrivateKeyInfo(TECCType Curve, const std::string& PrivateKey,
                             const std::string& PublicKey) {
  std::string inner = EcPrivateKey(Curve, PrivateKey, PublicKey, false);
  TDerBuilder alg;
  alg.Sequence([&](TDerBuilder& a) { a.AddOid(oid::kEcPublicKey).AddOid(CurveOid(Curve)); });
  std::string info = TASN1::BuildPrivateKeyInfo(alg.Bytes(), inner);
  SecureWipe(inner);
  return info;
}

std::string EncryptPrivateKeyInfo(const std::string& PrivateKeyInfo, const std::string& Password) {
  // PBES2 with the file iteration count; exceptions from here are turned into error codes by the
  // PEM writers.
  return Pbes2Encrypt(PrivateKeyInfo, Password, kKeyFileIterations);
}

void WritePrivateKeyFile(const std::string& Path, const std::string& Pem) {
  // Written atomically, readable by the owner only.
  AtomicWriteFile(Path, Pem, TFileAccess::OwnerOnly);
}

TECCType CurveOfSize(int32_t Bits) {
  switch (Bits) {
    case 256:
      return TECCType::p256;
    case 384:
      return TECCType::p384;
    case 521:
      return TECCType::p521;
    default:
      // EcPrivateKeyPem checks the size first, so it never receives notSupported from here.
      return TECCType::notSupported;
  }
}

// The PEM of an RSA private key (PKCS#8 under its own label, RFC 7468 §10); 0 or a code.
int32_t RsaPrivateKeyPem(int32_t Bits, const TRSAPrivateKey& Key, const std::string* Password,
                         std::string& Pem) {
  // Checks run in this order, so an empty password is reported before a key size below 2048 or a
  // missing component; a null Password means an unencrypted key.
  if (Password != nullptr && Password->empty()) {
    return kErrRsaPassword;
  }
  if (Bits < 2048) {
    return kErrKeySize;
  }
  if (AnyEmpty({&Key.modulus, &Key.publicExponent, &Key.privateExponent, &Key.prime1, &Key.prime2,
                &Key.exponent1, &Key.exponent2, &Key.coefficient})) {
    return kErrKeyNumber;
  }
  std::string info = RsaPrivateKeyInfo(Key);
  if (Password == nullptr) {
    Pem = ToPem("PRIVATE KEY", info);
  } else {
    try {
      Pem = ToPem("ENCRYPTED PRIVATE KEY", EncryptPrivateKeyInfo(info, *Password));
    } catch (const Exception&) {
      // info holds the private key in clear, so it is wiped on the failure path too.
      SecureWipe(info);
      return kErrRsaEncrypting;
    }
  }
  SecureWipe(info);
  return 0;
}

// The PEM of an EC private key: PKCS#8 (label "PRIVATE KEY") or, when Pkcs8 is false, SEC 1
// with its curve (label "EC PRIVATE KEY"); 0 or a code.
int32_t EcPrivateKeyPem(int32_t Bits, const std::string& PublicKey, const std::string& PrivateKey,
                        bool Pkcs8, std::string& Pem) {
  // Only these sizes pass, so CurveOfSize below always yields a supported curve.
  if (Bits != 256 && Bits != 384 && Bits != 521) {
    return kErrEcSize;
  }
  if (PublicKey.empty() || PrivateKey.empty()) {
    return kErrEcKey;
  }
  const TECCType curve = CurveOfSize(Bits);
  std::string der = Pkcs8 ? EcPrivateKeyInfo(curve, PrivateKey, PublicKey)
                          : EcPrivateKey(curve, PrivateKey, PublicKey, true);
  Pem = ToPem(Pkcs8 ? "PRIVATE KEY" : "EC PRIVATE KEY", der);
  SecureWipe(der);
  return 0;
}

int32_t EcEncryptedPrivateKeyPem(TECCType Type, const std::string& PublicKey,
                                 const std::string& PrivateKey, const std::string& Password,
                                 std::string& Pem) {
  // Type is checked through its curve OID; any curve without one is rejected.
  if (CurveOid(Type).empty()) {
    return kErrEcType;
  }
  if (Password.empty()) {
    return kErrEcPassword;
  }
  if (PublicKey.empty() || PrivateKey.empty()) {
    return kErrEcEncryptKey;
  }
  std::string info;
  try {
    info = EcPrivateKeyInfo(Type, PrivateKey, PublicKey);
    Pem = ToPem("ENCRYPTED PRIVATE KEY", EncryptPrivateKeyInfo(info, Password));
  } catch (const Exception&) {
    // info may be empty if EcPrivateKeyInfo threw, or may hold the clear key if encryption failed;
    // it is wiped in either case.
    SecureWipe(info);
    return kErrEcEncrypting;
  }
  SecureWipe(info);
  return 0;
}

int32_t RsaPublicKeyPem(int32_t Bits, const std::string& Modulus, const std::string& Exponent,
                        std::string& Pem) {
  if (Bits < 2048) {
    return kErrKeySize;
  }
  if (Modulus.empty() || Exponent.empty()) {
    return kErrKeyNumber;
  }
  // Modulus and Exponent arrive least significant octet first; reversing them gives the big-endian
  // order RsaPublicKeyInfo encodes.
  Pem = ToPem("PUBLIC KEY", RsaPublicKeyInfo(std::string(Modulus.rbegin(), Modulus.rend()),
                                             std::string(Exponent.rbegin(), Exponent.rend())));
  return 0;
}

}  // namespace kelm
