/*
 * Turns SubjectPublicKeyInfo and AlgorithmIdentifier DER into TPublicKey and TSignatureAlgorithm,
 * and verifies RSA PKCS#1 v1.5, RSASSA-PSS and ECDSA signatures with them. A caller reads the key
 * and the algorithm first, then passes a message to VerifySignature, which hashes it, or a digest
 * it has already computed to VerifySignatureOfDigest. Either one dispatches on the scheme and
 * returns false for a key of the other kind. PKCS#1 v1.5 is checked by rebuilding the whole padded
 * block and comparing it with the raw RSA result; PSS goes through the RSA engine, and ECDSA
 * through a per-curve engine with r and s padded to the curve's length. Unsupported keys and
 * algorithms throw EPalvex, and so does an RSA modulus size the engine does not take, even from
 * the verifiers.
 */
#include "x509/SignatureCheck.h"

#include <algorithm>
#include <memory>

#include "core/DerReader.h"
#include "core/errorlist.h"
#include "pubkey/ECDSAp256.h"
#include "pubkey/ECDSAp384.h"
#include "pubkey/ECDSAp521.h"
#include "pubkey/RSACore.h"

namespace kelm {
namespace {

// Leading zero octets carry no value in a big-endian magnitude, such as the octet DER puts before
// a modulus whose top bit is set.
std::string_view StripZeros(std::string_view S) {
  while (!S.empty() && S[0] == '\0') {
    S.remove_prefix(1);
  }
  return S;
}

// Example: a 257-octet modulus starting 00 C3 strips to 256 octets, giving 255 * 8 = 2040 bits
// plus the 8 significant bits of C3, so 2048. A value of all zeros gives 0.
int32_t BitLength(std::string_view Magnitude) {
  Magnitude = StripZeros(Magnitude);
  if (Magnitude.empty()) {
    return 0;
  }
  int32_t bits = static_cast<int32_t>(Magnitude.size() - 1) * 8;
  for (auto top = static_cast<uint8_t>(Magnitude[0]); top != 0; top >>= 1) {
    bits++;
  }
  return bits;
}

[[noreturn]] void Unsupported(const std::string& What) {
  throw EPalvex("Unsupported signature algorithm: " + What);
}

TDigestAlg HashOf(const std::string& Oid) {
  std::optional<TDigestAlg> d = DigestOfOid(Oid);
  if (!d) {
    Unsupported("digest " + Oid);
  }
  return *d;
}

// P-521 needs 66 octets because 521 bits round up to 66 * 8 = 528; every curve other than P-256
// and P-384 gets 66 here.
size_t CurveBytes(TECCType Curve) {
  return Curve == TECCType::p256 ? 32 : Curve == TECCType::p384 ? 48 : 66;
}

// Left-pads to exactly Len octets. A value with more significant octets than Len gives an empty
// string, which callers treat as a failed check; a zero value gives Len zero octets, not an empty
// string.
std::string FixedLength(std::string_view Magnitude, size_t Len) {
  Magnitude = StripZeros(Magnitude);
  if (Magnitude.size() > Len) {
    return {};
  }
  return std::string(Len - Magnitude.size(), '\0') + std::string(Magnitude);
}

// RSASSA-PSS-params (RFC 4055 §3.1) with the defaults SHA-1, MGF1-SHA-1, 20 and 1.
TSignatureAlgorithm ReadPssParameters(TDerReader& Alg) {
  TSignatureAlgorithm a;
  a.Scheme = TSignatureScheme::pss;
  a.Hash = TDigestAlg::SHA1;
  a.SaltLength = 20;
  TDigestAlg mgfHash = TDigestAlg::SHA1;
  // Absent parameters keep every default; the optional fields below override them one at a time.
  if (Alg.Empty()) {
    return a;
  }
  TDerReader params = Alg.Enter(der::kSequence, "RSASSA-PSS-params");
  TDerElement e;
  // The four fields are explicitly tagged [0] to [3] and optional. Each one is read only when its
  // tag comes next, so they are taken in order.
  if (params.Optional(der::Context(0, true), e)) {
    TDerReader h(e.Contents);
    TDerReader id = h.Enter(der::kSequence, "hashAlgorithm");
    a.Hash = HashOf(id.ReadOid("hashAlgorithm"));
  }
  if (params.Optional(der::Context(1, true), e)) {
    TDerReader m(e.Contents);
    TDerReader id = m.Enter(der::kSequence, "maskGenAlgorithm");
    if (id.ReadOid("maskGenAlgorithm") != oid::kMgf1) {
      Unsupported("RSASSA-PSS mask generation other than MGF1");
    }
    TDerReader hashId = id.Enter(der::kSequence, "MGF1 hash");
    mgfHash = HashOf(hashId.ReadOid("MGF1 hash"));
  }
  if (params.Optional(der::Context(2, true), e)) {
    TDerReader s(e.Contents);
    int64_t salt = s.ReadSmallInt("saltLength");
    // A salt outside 0 to 1024 octets is refused before the cast to int32_t.
    if (salt < 0 || salt > 1024) {
      Unsupported("RSASSA-PSS salt length " + std::to_string(salt));
    }
    a.SaltLength = static_cast<int32_t>(salt);
  }
  if (params.Optional(der::Context(3, true), e)) {
    TDerReader t(e.Contents);
    if (t.ReadSmallInt("trailerField") != 1) {
      Unsupported("RSASSA-PSS trailer field");
    }
  }
  params.ExpectEnd("RSASSA-PSS-params");
  // The engine's MGF1 runs on the message's hash, as every profile we meet does.
  if (mgfHash != a.Hash) {
    Unsupported("RSASSA-PSS with MGF1 over another hash");
  }
  return a;
}

// EMSA-PKCS1-v1_5 (RFC 8017 §9.2) rebuilt around a digest the caller computed and compared with
// s^e mod n: the engine takes only messages and has no SHA-224 DigestInfo, yet some CAs still sign
// certificates with sha224WithRSAEncryption and a CMS signer without signed attributes signs a
// content only its digest is known of. Everything involved is public.
bool VerifyRsaPkcs1Digest(const TPublicKey& Key, TDigestAlg Hash, std::string_view Digest,
                          const std::string& SigBE) {
  // The DigestInfo prefixes of RFC 8017 §9.2 note 1.
  const char* prefix = nullptr;
  // A digest without a prefix here returns false rather than throwing.
  switch (Hash) {
    case TDigestAlg::SHA1:
      prefix = "\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14";
      break;
    case TDigestAlg::SHA224:
      prefix = "\x30\x2d\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x04\x05\x00\x04\x1c";
      break;
    case TDigestAlg::SHA256:
      prefix = "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20";
      break;
    case TDigestAlg::SHA384:
      prefix = "\x30\x41\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x02\x05\x00\x04\x30";
      break;
    case TDigestAlg::SHA512:
      prefix = "\x30\x51\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03\x05\x00\x04\x40";
      break;
    default:
      return false;
  }
  // The prefixes contain zero octets, so their lengths are given explicitly and not taken from the
  // literal.
  const size_t prefixLen = Hash == TDigestAlg::SHA1 ? 15 : 19;
  // The prefix's last octet is the length of the digest OCTET STRING it opens, so a digest of the
  // wrong size for Hash is rejected.
  if (Digest.size() != static_cast<uint8_t>(prefix[prefixLen - 1])) {
    return false;
  }
  const size_t k = SigBE.size();
  const std::string t = std::string(prefix, prefixLen) + std::string(Digest);
  // The padding needs at least eight 0xFF octets besides 00 01 and 00, hence the 11. Example: k =
  // 256 with SHA-256 gives t of 19 + 32 = 51 octets and 256 - 51 - 3 = 202 octets of 0xFF.
  if (k < t.size() + 11) {
    return false;
  }
  // The explicit length of two is needed because the literal starts with a zero octet.
  std::string expected("\x00\x01", 2);
  expected.append(k - t.size() - 3, '\xff');
  expected += '\0';
  expected += t;
  // TRSAKey takes octets least significant first: the modulus is reversed and zero-padded at its
  // high end to k octets. No private part is given, since only the public operation is used.
  std::string n(Key.Modulus.rbegin(), Key.Modulus.rend());
  n.resize(k, '\0');
  const std::string e(Key.Exponent.rbegin(), Key.Exponent.rend());
  TRSAKey key(n, e, {});
  const size_t limbs = key.Limbs();
  mp::TLimbs s = mp::FromBytesBE(SigBE, limbs);
  // RSAVP1 requires s < n, so a representative at or above the modulus is rejected before
  // exponentiation.
  if (mp::Compare(s.data(), limbs, key.Modulus().data(), limbs) >= 0) {
    return false;
  }
  mp::TLimbs m(limbs);
  key.Public(s.data(), m.data());
  // The whole block is compared, not only the digest, so any difference in the padding or the
  // prefix fails.
  return mp::ToBytesBE(m.data(), limbs, k) == expected;
}

// The signature as an integer of the modulus' length (RFC 8017 §8.2.2), big-endian; empty when it
// is longer. Throws for a key the engine does not take.
std::string RsaSignature(const TPublicKey& Key, std::string_view Signature) {
  // k is the modulus length in octets: Bits 2047 gives k = 256, so bits is 2048, which is
  // accepted. Any size that does not round to one of these four throws.
  const size_t k = static_cast<size_t>(Key.Bits + 7) / 8;
  const int32_t bits = static_cast<int32_t>(k * 8);
  if (bits != 1024 && bits != 2048 && bits != 3072 && bits != 4096) {
    throw EPalvex("Unsupported public key: RSA key of " + std::to_string(Key.Bits) + " bits");
  }
  // A longer signature fails; a shorter one is left-padded to k octets.
  if (Signature.size() > k) {
    return {};
  }
  return FixedLength(Signature, k);
}

// SHA-224 has no engine value and would fall to SHA-256 here, which is why VerifyRsa refuses PSS
// with SHA-224 before calling this.
TRSAHash EngineHash(TDigestAlg Hash) {
  switch (Hash) {
    case TDigestAlg::SHA1:
      return TRSAHash::rsha1;
    case TDigestAlg::SHA384:
      return TRSAHash::rsha384;
    case TDigestAlg::SHA512:
      return TRSAHash::rsha512;
    default:
      return TRSAHash::rsha256;
  }
}

bool VerifyRsa(const TPublicKey& Key, const TSignatureAlgorithm& Alg, std::string_view Digest,
               std::string_view Signature) {
  const std::string sig = RsaSignature(Key, Signature);
  if (sig.empty()) {
    return false;
  }
  // PKCS#1 v1.5 uses the local rebuild for every digest, SHA-224 included.
  if (Alg.Scheme != TSignatureScheme::pss) {
    return VerifyRsaPkcs1Digest(Key, Alg.Hash, Digest, sig);
  }
  if (Alg.Hash == TDigestAlg::SHA224) {
    return false;
  }
  // The engine takes its numbers least significant octet first.
  const size_t k = sig.size();
  // n is padded to k octets, so the modulus and the signature have the same length for the engine,
  // whose key size is given as k * 8 bits.
  std::string n(Key.Modulus.rbegin(), Key.Modulus.rend());
  n.resize(k, '\0');
  const std::string e(Key.Exponent.rbegin(), Key.Exponent.rend());
  const std::string s(sig.rbegin(), sig.rend());
  TRSACore rsa;
  return rsa.PSSVerificationDigest(std::string(Digest), s, n, e, static_cast<int32_t>(k * 8),
                                   EngineHash(Alg.Hash), Alg.SaltLength) == 0;
}

// The der form reads an Ecdsa-Sig-Value, the INTEGERs r and s; the other form is r and s
// concatenated at the curve's length each, such as 2 * 32 = 64 octets for P-256.
bool VerifyEcdsa(const TPublicKey& Key, std::string_view Digest, std::string_view Signature,
                 TEcdsaEncoding Encoding) {
  const size_t len = CurveBytes(Key.Curve);
  std::string r, s;
  try {
    if (Encoding == TEcdsaEncoding::der) {
      TDerReader top(Signature);
      TDerReader seq = top.Enter(der::kSequence, "Ecdsa-Sig-Value");
      r = seq.ReadUnsigned("r");
      s = seq.ReadUnsigned("s");
      seq.ExpectEnd("Ecdsa-Sig-Value");
      top.ExpectEnd("Ecdsa-Sig-Value");
    } else {
      if (Signature.size() != 2 * len) {
        return false;
      }
      r = std::string(Signature.substr(0, len));
      s = std::string(Signature.substr(len));
    }
  } catch (const EPalvex&) {
    // Malformed DER counts as a failed verification, so callers see false rather than an
    // exception.
    return false;
  }
  // Both halves are brought to exactly the curve's length; an integer too long for the curve fails
  // the signature.
  r = FixedLength(r, len);
  s = FixedLength(s, len);
  if (r.empty() || s.empty()) {
    return false;
  }
  std::unique_ptr<TECDSAEngine> engine;
  // The engine is chosen by the key's curve; since ReadPublicKey produces only the three supported
  // curves, the default branch serves P-521.
  switch (Key.Curve) {
    case TECCType::p256:
      engine = std::make_unique<TECDSAp256>();
      break;
    case TECCType::p384:
      engine = std::make_unique<TECDSAp384>();
      break;
    default:
      engine = std::make_unique<TECDSAp521>();
      break;
  }
  return engine->VerifyDigest(std::string(Digest), Key.Point, "\x04" + r + s) == 0;
}

}  // namespace

// An unknown OID gives nullopt, which HashOf turns into an Unsupported exception.
std::optional<TDigestAlg> DigestOfOid(const std::string& Oid) {
  if (Oid == oid::kSha256) {
    return TDigestAlg::SHA256;
  }
  if (Oid == oid::kSha384) {
    return TDigestAlg::SHA384;
  }
  if (Oid == oid::kSha512) {
    return TDigestAlg::SHA512;
  }
  if (Oid == oid::kSha1) {
    return TDigestAlg::SHA1;
  }
  if (Oid == oid::kSha224) {
    return TDigestAlg::SHA224;
  }
  return std::nullopt;
}

// Every enumerator returns inside the switch; the empty string is reached only for a value outside
// them.
std::string DigestName(TDigestAlg Alg) {
  switch (Alg) {
    case TDigestAlg::SHA1:
      return "SHA-1";
    case TDigestAlg::SHA224:
      return "SHA-224";
    case TDigestAlg::SHA256:
      return "SHA-256";
    case TDigestAlg::SHA384:
      return "SHA-384";
    case TDigestAlg::SHA512:
      return "SHA-512";
  }
  return {};
}

// Accepts only rsaEncryption and ecPublicKey keys; any other algorithm OID, curve or point form
// throws EPalvex. An RSA key's size comes from BitLength of its modulus.
TPublicKey ReadPublicKey(std::string_view SpkiDer) {
  TDerReader top(SpkiDer);
  TDerReader spki = top.Enter(der::kSequence, "SubjectPublicKeyInfo");
  TDerReader alg = spki.Enter(der::kSequence, "algorithm");
  const std::string keyOid = alg.ReadOid("algorithm");
  TPublicKey key;
  if (keyOid == oid::kRsaEncryption) {
    std::string bits = spki.ReadBitStringOctets("subjectPublicKey");
    TDerReader keyTop(bits);
    TDerReader rsa = keyTop.Enter(der::kSequence, "RSAPublicKey");
    key.Kind = TKeyKind::rsa;
    key.Modulus = rsa.ReadUnsigned("modulus");
    key.Exponent = rsa.ReadUnsigned("publicExponent");
    key.Bits = BitLength(key.Modulus);
    if (key.Modulus.empty() || key.Exponent.empty()) {
      throw EPalvex("Unsupported public key: empty RSA modulus or exponent");
    }
    return key;
  }
  if (keyOid == oid::kEcPublicKey) {
    // EC parameters that are not a namedCurve OID leave curve empty, which maps to notSupported
    // and makes the message say "parameters".
    const std::string curve = alg.PeekIs(der::kOid) ? alg.ReadOid("namedCurve") : std::string();
    key.Kind = TKeyKind::ec;
    key.Curve = curve == oid::kP256   ? TECCType::p256
                : curve == oid::kP384 ? TECCType::p384
                : curve == oid::kP521 ? TECCType::p521
                                      : TECCType::notSupported;
    if (key.Curve == TECCType::notSupported) {
      throw EPalvex("Unsupported public key: EC curve " + (curve.empty() ? "parameters" : curve));
    }
    key.Point = spki.ReadBitStringOctets("subjectPublicKey");
    const size_t len = CurveBytes(key.Curve);
    // An uncompressed point is 0x04 followed by x and y at the curve's length, 1 + 2 * 32 = 65
    // octets for P-256; a point in any other form or length is refused.
    if (key.Point.size() != 2 * len + 1 || key.Point[0] != '\x04') {
      throw EPalvex("Unsupported public key: EC point not in uncompressed form");
    }
    key.Bits = key.Curve == TECCType::p256 ? 256 : key.Curve == TECCType::p384 ? 384 : 521;
    return key;
  }
  throw EPalvex("Unsupported public key: " + keyOid);
}

// Known OIDs are looked up in kTable, then RSASSA-PSS with its parameters. An AlgorithmIdentifier
// that names only the key type (rsaEncryption or ecPublicKey) takes its hash from DigestHint, and
// without a hint it is unsupported.
TSignatureAlgorithm ReadSignatureAlgorithm(std::string_view AlgorithmIdDer,
                                           std::optional<TDigestAlg> DigestHint) {
  TDerReader top(AlgorithmIdDer);
  TDerReader alg = top.Enter(der::kSequence, "AlgorithmIdentifier");
  const std::string o = alg.ReadOid("algorithm");
  TSignatureAlgorithm a;
  struct TEntry {
    const char* Oid;
    TSignatureScheme Scheme;
    TDigestAlg Hash;
  };
  static const TEntry kTable[] = {
      {oid::kSha256WithRsa, TSignatureScheme::pkcs1v15, TDigestAlg::SHA256},
      {oid::kSha384WithRsa, TSignatureScheme::pkcs1v15, TDigestAlg::SHA384},
      {oid::kSha512WithRsa, TSignatureScheme::pkcs1v15, TDigestAlg::SHA512},
      {oid::kSha224WithRsa, TSignatureScheme::pkcs1v15, TDigestAlg::SHA224},
      {oid::kSha1WithRsa, TSignatureScheme::pkcs1v15, TDigestAlg::SHA1},
      {oid::kEcdsaWithSha256, TSignatureScheme::ecdsa, TDigestAlg::SHA256},
      {oid::kEcdsaWithSha384, TSignatureScheme::ecdsa, TDigestAlg::SHA384},
      {oid::kEcdsaWithSha512, TSignatureScheme::ecdsa, TDigestAlg::SHA512},
      {oid::kEcdsaWithSha224, TSignatureScheme::ecdsa, TDigestAlg::SHA224},
      {oid::kEcdsaWithSha1, TSignatureScheme::ecdsa, TDigestAlg::SHA1},
  };
  for (const TEntry& e : kTable) {
    if (o == e.Oid) {
      a.Scheme = e.Scheme;
      a.Hash = e.Hash;
      // The parameters are NULL or absent (RFC 4055 §5, RFC 5758 §3.2).
      if (alg.PeekIs(der::kNull)) {
        alg.Next();
      }
      alg.ExpectEnd("AlgorithmIdentifier");
      return a;
    }
  }
  if (o == oid::kRsaPss) {
    a = ReadPssParameters(alg);
    alg.ExpectEnd("AlgorithmIdentifier");
    return a;
  }
  if ((o == oid::kRsaEncryption || o == oid::kEcPublicKey) && DigestHint) {
    a.Scheme = o == oid::kRsaEncryption ? TSignatureScheme::pkcs1v15 : TSignatureScheme::ecdsa;
    a.Hash = *DigestHint;
    return a;
  }
  Unsupported(o);
}

// Example: PSS with SHA-256, salt 32 and a 2048-bit key reads "RSASSA-PSS with SHA-256 (salt 32),
// 2048-bit key". ECDSA leaves the switch and is described by its curve.
std::string DescribeSignature(const TSignatureAlgorithm& Alg, const TPublicKey& Key) {
  const std::string hash = DigestName(Alg.Hash);
  switch (Alg.Scheme) {
    case TSignatureScheme::pkcs1v15:
      return "RSA PKCS#1 v1.5 with " + hash + ", " + std::to_string(Key.Bits) + "-bit key";
    case TSignatureScheme::pss:
      return "RSASSA-PSS with " + hash + " (salt " + std::to_string(Alg.SaltLength) + "), " +
             std::to_string(Key.Bits) + "-bit key";
    case TSignatureScheme::ecdsa:
      break;
  }
  const char* curve = Key.Curve == TECCType::p256   ? "P-256"
                      : Key.Curve == TECCType::p384 ? "P-384"
                      : Key.Curve == TECCType::p521 ? "P-521"
                                                    : "?";
  return std::string("ECDSA ") + curve + " with " + hash;
}

bool VerifySignature(const TPublicKey& Key, const TSignatureAlgorithm& Alg,
                     std::string_view Message, std::string_view Signature,
                     TEcdsaEncoding Encoding) {
  // The message is hashed with the algorithm's own digest, so a message and a precomputed digest
  // are verified by one path.
  return VerifySignatureOfDigest(Key, Alg, TDigest::Hash(Alg.Hash, Message), Signature, Encoding);
}

bool SignedWith(std::string_view Spki, std::string_view AlgorithmId, std::string_view Message,
                std::string_view Signature) {
  // Any exception from reading the key or the algorithm, or from an RSA size the engine does not
  // take, becomes false.
  try {
    return VerifySignature(ReadPublicKey(Spki), ReadSignatureAlgorithm(AlgorithmId), Message,
                           Signature);
  } catch (const Exception&) {
    return false;
  }
}

bool VerifySignatureOfDigest(const TPublicKey& Key, const TSignatureAlgorithm& Alg,
                             std::string_view Digest, std::string_view Signature,
                             TEcdsaEncoding Encoding) {
  // A key of the wrong kind for the scheme gives false without an attempt, as for an EC key with a
  // PKCS#1 algorithm.
  if (Alg.Scheme == TSignatureScheme::ecdsa) {
    return Key.Kind == TKeyKind::ec && VerifyEcdsa(Key, Digest, Signature, Encoding);
  }
  return Key.Kind == TKeyKind::rsa && VerifyRsa(Key, Alg, Digest, Signature);
}

}  // namespace kelm
