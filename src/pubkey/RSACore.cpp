/*
 * Implements RSA over 64-bit limb arrays: key parsing with an optional CRT form, PKCS#1 v1.5 and
 * PSS signatures, OAEP and PKCS#1 v1.5 encryption, raw IB32 exponentiations and key generation.
 * Every keyed entry point first checks the size, then obtains a TRSAKey through KeyFor, which
 * reuses the cached FKey when it matches and otherwise builds a temporary key. PrivateOp and
 * PublicOp do the exponentiation, and the padding routines build or check the encoded block around
 * it. Keys and ciphertexts arrive as little-endian byte strings, while encodings are big-endian,
 * so Reversed converts between the two. Generate sets FIterations, which IsProbablePrime reads
 * together with FTrials.
 */
#include "pubkey/RSACore.h"

#include <algorithm>
#include <cstring>

#include "core/Bytes.h"
#include "core/ConstantTime.h"
#include "core/errorlist.h"
#include "primitives/HashObj.h"
#include "primitives/RandomCore.h"

namespace kelm {

namespace {

using mp::TLimbs;

// Only these four sizes are accepted; each public entry point derives its octet length k = Bits /
// 8 only after this check.
bool SupportedSize(int32_t Bits) {
  return Bits == 1024 || Bits == 2048 || Bits == 3072 || Bits == 4096;
}

// Any value without its own case, rsha512 included, maps to SHA-512.
TDigestAlg AlgOf(TRSAHash h) {
  switch (h) {
    case TRSAHash::rsha1:
      return TDigestAlg::SHA1;
    case TRSAHash::rsha224:
      return TDigestAlg::SHA224;
    case TRSAHash::rsha256:
      return TDigestAlg::SHA256;
    case TRSAHash::rsha384:
      return TDigestAlg::SHA384;
    default:
      return TDigestAlg::SHA512;
  }
}

std::string Hash(TRSAHash h, std::string_view Data) {
  return TDigest::Hash(AlgOf(h), Data);
}

// MGF1 (RFC 8017 §B.2.1).
std::string MGF1(TRSAHash h, std::string_view Seed, size_t Len) {
  // Output grows one digest per counter value until it reaches Len, then is cut back; for example
  // SHA-256 with Len 200 runs seven rounds (224 octets) and keeps 200.
  std::string out;
  std::string block(Seed);
  // Four octets reserved after the seed for the counter, rewritten in place each round so the seed
  // is copied only once.
  block.append(4, '\0');
  for (uint32_t counter = 0; out.size() < Len; ++counter) {
    for (int i = 0; i < 4; ++i) {
      // Counter written big-endian: i = 0 takes bits 31..24, so counter 1 becomes 00 00 00 01.
      block[Seed.size() + i] = static_cast<char>(counter >> (24 - 8 * i));
    }
    out += Hash(h, block);
  }
  out.resize(Len);
  return out;
}

// Requires b to be at least as long as a; every caller passes an MGF1 output of exactly a.size()
// octets.
void XorInto(std::string& a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<char>(a[i] ^ b[i]);
  }
}

// Length without high-order zero octets (trailing, in little-endian); empty or all-zero input
// gives 0, and "\x05\x00\x00" gives 1. It branches on the data, so it is applied only to public
// values.
size_t TrimmedLen(const std::string& le) {
  size_t n = le.size();
  while (n > 0 && le[n - 1] == 0) {
    --n;
  }
  return n;
}

// TrimmedLen of a secret number, by a full masked scan. The length is the key's shape, public
// like the modulus size, and is returned declassified.
size_t SecretTrimmedLen(const std::string& le) {
  // Each non-zero octet at index i moves len to i + 1, so the last non-zero octet wins, and every
  // octet is visited whatever its value.
  uint64_t len = 0;
  for (size_t i = 0; i < le.size(); ++i) {
    len = CtSelect(CtMaskNonZero(static_cast<uint8_t>(le[i])), i + 1, len);
  }
  return CtDeclassify(len);
}

TLimbs LimbsLE(const std::string& le, size_t n) {
  return mp::FromBytesLE(reinterpret_cast<const uint8_t*>(le.data()), le.size(), n);
}

// The buffer starts zeroed, so any octets beyond the number's width stay zero.
std::string LEFromLimbs(const TLimbs& a, size_t Len) {
  std::string out(Len, '\0');
  mp::ToBytesLE(a.data(), a.size(), reinterpret_cast<uint8_t*>(out.data()), Len);
  return out;
}

// r := a b for na + nb limbs, a fixed pattern (operands secret in the CRT recombination).
void MulPlain(uint64_t* r, const uint64_t* a, size_t na, const uint64_t* b, size_t nb) {
  // The inner loop accumulates into r, so r must start at zero.
  std::fill(r, r + na + nb, 0);
  for (size_t i = 0; i < nb; ++i) {
    unsigned __int128 carry = 0;
    for (size_t j = 0; j < na; ++j) {
      // a[j] b[i] + r + carry is at most (2^64 - 1)^2 + 2 (2^64 - 1) = 2^128 - 1, so the 128-bit
      // sum never overflows.
      unsigned __int128 t = (unsigned __int128)a[j] * b[i] + r[i + j] + (uint64_t)carry;
      r[i + j] = static_cast<uint64_t>(t);
      carry = t >> 64;
    }
    // Plain assignment is enough: no earlier row has written r[i + na], so it still holds zero
    // from the fill.
    r[i + na] = static_cast<uint64_t>(carry);
  }
}

// The first odd primes, 3, 5, 7, ... (enough for NTrials = 10000 and the one-word test).
const std::vector<uint32_t>& SmallPrimes() {
  // Sieve over odd numbers below 120000, built once on first use as a function-local static.
  static const std::vector<uint32_t> primes = [] {
    const uint32_t limit = 120000;
    std::vector<bool> composite(limit, false);
    std::vector<uint32_t> out;
    for (uint32_t i = 3; i < limit; i += 2) {
      if (!composite[i]) {
        out.push_back(i);
        // Starts at i squared because smaller multiples already have a smaller factor, and steps
        // by 2 i to skip even multiples; 64 bits because i squared exceeds 32 bits near the limit.
        for (uint64_t j = static_cast<uint64_t>(i) * i; j < limit; j += 2 * i) {
          composite[j] = true;
        }
      }
    }
    return out;
  }();
  return primes;
}

// Consecutive small primes grouped so that each group's product fits in 64 bits: one multi-word
// remainder per group instead of one per prime.
struct TPrimeGroup {
  // Product of primes[First] through primes[First + Count - 1].
  uint64_t Product;
  uint32_t First, Count;
};

const std::vector<TPrimeGroup>& PrimeGroups() {
  static const std::vector<TPrimeGroup> groups = [] {
    const auto& primes = SmallPrimes();
    std::vector<TPrimeGroup> out;
    for (uint32_t i = 0; i < primes.size();) {
      TPrimeGroup g{1, i, 0};
      // Product <= UINT64_MAX / p guarantees that multiplying by p cannot overflow. Each group
      // takes at least one prime, because every prime here is far below 2^64.
      while (i < primes.size() && g.Product <= UINT64_MAX / primes[i]) {
        g.Product *= primes[i++];
        ++g.Count;
      }
      out.push_back(g);
    }
    return out;
  }();
  return groups;
}

// Remainder of the n-limb number a by d, taking limbs from the most significant down; divq divides
// rdx:rax by d and leaves the remainder in rdx for the next step. Requires d != 0, and rem starts
// at 0 so it is below d from the first step.
uint64_t ModWordFast(const uint64_t* a, size_t n, uint64_t d) {
  uint64_t rem = 0;
  for (size_t i = n; i-- > 0;) {
    uint64_t lo = a[i];
    // rem < d, so the quotient of rem:lo by d fits in 64 bits.
    __asm__("divq %[d]" : "+d"(rem), "+a"(lo) : [d] "r"(d) : "cc");
  }
  return rem;
}

// Fills out with Bytes random octets as (Bytes + 7) / 8 little-endian limbs. A source failure
// throws, so any return gives true.
bool RandomLimbs(TLimbs& out, size_t Bytes) {
  std::string bytes(Bytes, '\0');
  if (TRandomCore::GetRandomBytes(bytes.size(), bytes.data()) != 0) {
    throw Exception("Random source failed");
  }
  out = LimbsLE(bytes, (Bytes + 7) / 8);
  // The temporary octet copy is wiped; only the limbs keep the random value.
  SecureWipe(bytes);
  return true;
}

}  // namespace

// =============================================================================================
// TRSAKey

TRSAKey::TRSAKey(const std::string& n, const std::string& e, const std::string& d,
                 const std::string& p, const std::string& q, const std::string& dP,
                 const std::string& dQ, const std::string& qInv)
    : FnBytes(n), FeBytes(e), FdBytes(d) {
  // Limb count from the modulus with high zero octets dropped; a 256-octet modulus gives 32 limbs.
  FLimbs = (TrimmedLen(n) + 7) / 8;
  FN = mp::TMontgomery(LimbsLE(n, FLimbs));  // throws for an even or zero modulus
  size_t el = (TrimmedLen(e) + 7) / 8;
  // At least one limb so Fe.data() is usable even for an empty or zero e; FHasE records whether e
  // was really present.
  Fe = LimbsLE(e, std::max<size_t>(el, 1));
  FHasE = el > 0;
  // Secret from here on: d and the CRT numbers. What decides the form of the key is their
  // lengths (public, see SecretTrimmedLen) and the verdicts of the checks below.
  const size_t ld = SecretTrimmedLen(d), lp = SecretTrimmedLen(p), lq = SecretTrimmedLen(q),
               ldP = SecretTrimmedLen(dP), ldQ = SecretTrimmedLen(dQ),
               lqInv = SecretTrimmedLen(qInv);
  // d >= n cannot be a private exponent of this modulus; it is treated as absent.
  FHasD = ld > 0 && ld <= 8 * FLimbs;
  // Fd always has FLimbs limbs and is zero when d is absent, so PowCT reads a fixed width.
  Fd = LimbsLE(FHasD ? d : std::string(), FLimbs);
  // Any missing part leaves FCrt false, and Private then uses plain d modulo n.
  if (!FHasE || !FHasD || lp == 0 || lq == 0 || ldP == 0 || ldQ == 0 || lqInv == 0) {
    return;
  }
  // Each prime and its CRT values are sized from its own octet length.
  size_t np = (lp + 7) / 8, nq = (lq + 7) / 8;
  TLimbs pl = LimbsLE(p, np), ql = LimbsLE(q, nq);
  // The recombination reduces n-limb values modulo each prime: n < p 2^(64 np) needs q below
  // 2^(64 np) (and symmetrically); unbalanced or malformed CRT values fall back to d.
  if (CtDeclassify(pl[0] & ql[0] & 1) == 0 || mp::SecretBitLength(ql.data(), nq) > 64 * np ||
      mp::SecretBitLength(pl.data(), np) > 64 * nq || ldP > 8 * np || ldQ > 8 * nq ||
      lqInv > 16 * np || FLimbs > 2 * np || FLimbs > 2 * nq) {
    return;
  }
  // p q must be n: numbers of another key would fail every check below. p q has at least as
  // many limbs as n when they are equal.
  TLimbs pq(np + nq), nWide = FN.Modulus();
  // pq has np + nq limbs, and nWide is the modulus zero-extended to that width so that CtEqual
  // compares buffers of equal length.
  MulPlain(pq.data(), pl.data(), np, ql.data(), nq);
  nWide.resize(pq.size(), 0);
  // A product with fewer limbs than n cannot equal n.
  if (pq.size() < FLimbs || !CtEqual(pq.data(), nWide.data(), pq.size() * sizeof(uint64_t))) {
    return;
  }
  FP = mp::TMontgomery(pl);
  FQ = mp::TMontgomery(ql);
  FdP = LimbsLE(dP, np);
  FdQ = LimbsLE(dQ, nq);
  // qInv is reduced modulo p and kept in Montgomery form, so multiplying it with the plain
  // difference in PrivateCRT gives (m1 - m2) qInv mod p with no conversion back.
  TLimbs qi = LimbsLE(qInv, 2 * np), red(np);
  FP.Reduce(red.data(), qi.data(), 2 * np);
  FqInvMont.assign(np, 0);
  FP.ToMont(FqInvMont.data(), red.data());
  SecureWipe(qi);
  SecureWipe(red);
  SecureWipe(pl);
  SecureWipe(ql);
  // Set only after every check has passed; from here Private takes the CRT path.
  FCrt = true;
}

// Wipes the private fields only; the modulus and public exponent octets are left as they are.
TRSAKey::~TRSAKey() {
  SecureWipe(FdBytes);
  SecureWipe(Fd);
  SecureWipe(FdP);
  SecureWipe(FdQ);
  SecureWipe(FqInvMont);
}

// n must match exactly, while an empty e or d matches any value; PrivateOp passes an empty e, so a
// cached key with the same n and d is reused. d is compared with CtEqual because it is secret.
bool TRSAKey::Matches(const std::string& n, const std::string& e, const std::string& d) const {
  if (n != FnBytes) {
    return false;
  }
  if (!e.empty() && e != FeBytes) {
    return false;
  }
  return d.empty() || CtEqual(d, FdBytes);
}

void TRSAKey::Public(const uint64_t* m, uint64_t* r) const {
  // Variable-time exponentiation is used because e is public.
  FN.PowVar(r, m, Fe.data(), Fe.size());
}

bool TRSAKey::Private(const uint64_t* m, uint64_t* r) const {
  if (FCrt) {
    return PrivateCRT(m, r);
  }
  // The plain path runs over FLimbs limbs of d with a fixed pattern and cannot fail, so it always
  // reports true.
  FN.PowCT(r, m, Fd.data(), FLimbs);
  return true;
}

bool TRSAKey::PrivateCRT(const uint64_t* m, uint64_t* r) const {
  // Secret: everything but m, n and e. RFC 8017 §5.1.2, step 2.b, with Garner's recombination.
  const size_t np = FP.Size(), nq = FQ.Size(), n = FLimbs;
  TLimbs cp(np), cq(nq), m1(np), m2(nq), m2p(np), diff(np), tmp(np), h(np), s(np + nq + 1),
      check(n);
  // m is reduced modulo each prime before the two half-size exponentiations.
  FP.Reduce(cp.data(), m, n);
  FQ.Reduce(cq.data(), m, n);
  // m1 = cp^dP mod p and m2 = cq^dQ mod q, computed in one call.
  mp::PowCT2(FP, m1.data(), cp.data(), FdP.data(), FQ, m2.data(), cq.data(), FdQ.data());
  // m2 < q, but q may exceed p, so m2 is reduced modulo p before the subtraction.
  FP.Reduce(m2p.data(), m2.data(), nq);
  // diff = m1 - m2p mod p without a branch: a borrow turns 0 - borrow into an all-ones mask that
  // copies diff + p. For example, p = 11, m1 = 3 and m2p = 7 give 3 - 7 + 11 = 7.
  uint64_t borrow = mp::Sub(diff.data(), m1.data(), m2p.data(), np);
  mp::Add(tmp.data(), diff.data(), FP.Modulus().data(), np);
  mp::CondCopy(0 - borrow, diff.data(), tmp.data(), np);
  FP.Mul(h.data(), diff.data(), FqInvMont.data());  // (m1 - m2) qInv mod p
  // s = h q fills np + nq limbs; the extra limb takes the carry of the addition that follows.
  MulPlain(s.data(), h.data(), np, FQ.Modulus().data(), nq);
  TLimbs m2wide(np + nq + 1, 0);
  std::copy(m2.begin(), m2.end(), m2wide.begin());
  // s = m2 + h q < q + (p - 1) q = p q = n, Garner's result.
  mp::Add(s.data(), s.data(), m2wide.data(), np + nq + 1);
  // s < n fits in n limbs. Check s^e = m before anything leaves (Boneh, DeMillo and Lipton).
  s.resize(std::max(n, s.size()));
  Public(s.data(), check.data());
  // On a mismatch r is filled with zeros and false is returned, so a faulty CRT result never
  // leaves the function.
  bool ok = CtEqual(check.data(), m, n * sizeof(uint64_t));
  for (size_t i = 0; i < n; ++i) {
    r[i] = ok ? s[i] : 0;
  }
  for (TLimbs* v : {&cp, &cq, &m1, &m2, &m2p, &diff, &tmp, &h, &s, &m2wide}) {
    SecureWipe(*v);
  }
  return ok;
}

// =============================================================================================
// TRSACore: key plumbing

const TRSAKey* TRSACore::KeyFor(const std::string& n, const std::string& e, const std::string& d,
                                std::unique_ptr<TRSAKey>& Tmp) const {
  // Caching is keyed on the octet strings. A miss builds a key owned by Tmp, so the caller must
  // keep Tmp alive as long as it uses the returned pointer; a construction exception becomes
  // nullptr.
  if (FKey != nullptr && FKey->Matches(n, e, d)) {
    return FKey;
  }
  try {
    Tmp = std::make_unique<TRSAKey>(n, e, d);
  } catch (const Exception&) {
    return nullptr;
  }
  return Tmp.get();
}

// EMbe is the big-endian input; out receives k little-endian octets, and FaultCode is returned
// both for an input that is not below n and for a failed CRT check.
int32_t TRSACore::PrivateOp(const std::string& EMbe, std::string& out, const std::string& modulus,
                            const std::string& privateExponent, size_t k, int32_t FaultCode) {
  std::unique_ptr<TRSAKey> tmp;
  const TRSAKey* key = KeyFor(modulus, {}, privateExponent, tmp);
  if (key == nullptr || !key->HasPrivate()) {
    return -301;
  }
  size_t n = key->Limbs();
  // Parsed to at least n limbs, and to more when the input is longer, so an oversized value is
  // caught by the comparison instead of being cut short.
  TLimbs m = mp::FromBytesBE(EMbe, std::max(n, (EMbe.size() + 7) / 8)), s(n);
  if (mp::Compare(m.data(), m.size(), key->Modulus().data(), n) >= 0) {
    return FaultCode;
  }
  // After m < n is established, the limbs above n are zero, so shrinking to n limbs loses nothing.
  m.resize(n);
  bool ok = key->Private(m.data(), s.data());
  // On failure out is emptied, so no partial result is returned.
  out = ok ? LEFromLimbs(s, k) : std::string();
  SecureWipe(m);
  SecureWipe(s);
  return ok ? 0 : FaultCode;
}

// =============================================================================================
// Signatures

int32_t TRSACore::PKCSSignaturePadding(const std::string& PKCSmessage, int32_t emLen, IB32& EM,
                                       TRSAHash hshfct) {
  // EMSA-PKCS1-v1_5 (RFC 8017 §9.2) with the DigestInfo prefixes of its note 1.
  static const char* const kPrefix[] = {
      "\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", nullptr,
      "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20",
      "\x30\x41\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x02\x05\x00\x04\x30",
      "\x30\x51\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03\x05\x00\x04\x40"};
  // Octet lengths of the prefixes; the enum value indexes both tables, and its null entry is
  // refused with -341.
  static const size_t kPrefixLen[] = {15, 0, 19, 19, 19};
  size_t idx = static_cast<size_t>(hshfct);
  if (idx >= 5 || kPrefix[idx] == nullptr) {
    return -341;
  }
  std::string T = std::string(kPrefix[idx], kPrefixLen[idx]) + Hash(hshfct, PKCSmessage);
  // T plus 11 octets is the minimum: 00, 01, at least eight FF octets and the 00 separator.
  if (emLen < 0 || static_cast<size_t>(emLen) < T.size() + 11) {
    return -318;
  }
  std::string em;
  em.reserve(emLen);
  em += '\x00';
  em += '\x01';
  // PS length is emLen - |T| - 3; with emLen 256 and a 19-octet prefix plus a SHA-256 digest (|T|
  // = 51), that is 202 octets of FF.
  em.append(emLen - T.size() - 3, '\xff');
  em += '\x00';
  em += T;
  TBase32 B;
  IB8 digits;
  digits.length = static_cast<uint32_t>(em.size());
  // IB8 takes the least significant octet first, so the big-endian encoding is copied in reverse.
  for (size_t i = 0; i < em.size(); ++i) {
    digits.tab[i] = static_cast<uint8_t>(em[em.size() - 1 - i]);
  }
  B.IB8ToIB32(digits, EM);
  return 0;
}

int32_t TRSACore::PKCSSignature(const std::string& inputBuffer, std::string& signature,
                                const std::string& modulus, const std::string& privateExponent,
                                int32_t modulusSizeBits, bool CT, TRSAHash hshfct) {
  if (modulus.empty() || privateExponent.empty()) {
    return -301;
  }
  if (!SupportedSize(modulusSizeBits)) {
    return -300;
  }
  size_t k = modulusSizeBits / 8;
  IB32 EM;
  int32_t code = PKCSSignaturePadding(inputBuffer, static_cast<int32_t>(k), EM, hshfct);
  if (code != 0) {
    return code;
  }
  // The padded block is converted through limbs into k big-endian octets, the form PrivateOp
  // expects.
  TLimbs em = mp::FromIB32(EM, (k + 7) / 8);
  // CT is always honoured: the private exponentiation has a fixed pattern either way.
  code = PrivateOp(mp::ToBytesBE(em.data(), em.size(), k), signature, modulus, privateExponent, k,
                   -316);
  CtDeclassify(signature.data(), signature.size());  // a signature is public
  return code;
}

namespace {

// s^e mod n as k big-endian octets; the checks of RSAVP1 (RFC 8017 §5.2.2).
int32_t PublicOp(const TRSAKey* key, const std::string& sigLE, size_t k, std::string& outBE,
                 int32_t RangeCode) {
  // Applies the checks of RSAVP1 to a little-endian value, then returns s^e mod n as k big-endian
  // octets.
  size_t n = key->Limbs();
  // A value with more significant octets than n has limbs is refused before being parsed into n
  // limbs.
  if (TrimmedLen(sigLE) > 8 * n) {
    return RangeCode;
  }
  TLimbs s = LimbsLE(sigLE, n), m(n);
  // Values not below n are refused with the caller's RangeCode.
  if (mp::Compare(s.data(), n, key->Modulus().data(), n) >= 0) {
    return RangeCode;
  }
  key->Public(s.data(), m.data());
  outBE = mp::ToBytesBE(m.data(), n, k);
  return 0;
}

}  // namespace

int32_t TRSACore::PKCSVerification(const std::string& inputBuffer, const std::string& signature,
                                   const std::string& modulus, const std::string& publicExponent,
                                   int32_t modulusSizeBits, bool CT, TRSAHash hshfct) {
  if (signature.empty() || modulus.empty()) {
    return -301;
  }
  if (!SupportedSize(modulusSizeBits)) {
    return -300;
  }
  // Lengths only have to agree in units of four octets: 256 against 255 gives 64 against 63 and is
  // refused, while 256 against 259 passes.
  if (signature.size() / 4 != modulus.size() / 4) {
    return -316;
  }
  size_t k = modulusSizeBits / 8;
  std::unique_ptr<TRSAKey> tmp;
  // An empty d lets a cached key match on n and e alone.
  const TRSAKey* key = KeyFor(modulus, publicExponent, {}, tmp);
  if (key == nullptr || !key->HasPublic()) {
    return -301;
  }
  std::string mBE;
  int32_t code = PublicOp(key, signature, k, mBE, -361);
  if (code != 0) {
    return code;
  }
  IB32 EM;
  // The v1.5 encoding is deterministic, so the expected block is rebuilt and compared whole with
  // the recovered one.
  code = PKCSSignaturePadding(inputBuffer, static_cast<int32_t>(k), EM, hshfct);
  if (code != 0) {
    return code;
  }
  TLimbs em = mp::FromIB32(EM, (k + 7) / 8);
  return mp::ToBytesBE(em.data(), em.size(), k) == mBE ? 0 : -361;
}

int32_t TRSACore::PSSPadding(const std::string& message, int32_t emBits, std::string& EM,
                             TRSAHash hshfct, int32_t sLen) {
  // EMSA-PSS-ENCODE (RFC 8017 §9.1.1).
  if (message.size() >= 1088) {
    return -328;
  }
  if (hshfct == TRSAHash::rsha224) {
    return -341;
  }
  if (emBits <= 0 || sLen < 0) {
    return -315;
  }
  std::string mHash = Hash(hshfct, message);
  // emLen is emBits rounded up to octets: 2047 bits give 256.
  size_t hLen = mHash.size(), emLen = (emBits + 7) / 8;
  // Room is needed for the hash, the salt, the 01 separator and the BC trailer. With emLen 256,
  // SHA-256 and sLen 32, DB is 223 octets: 190 zeros, 01 and the salt.
  if (emLen < hLen + sLen + 2) {
    return -315;
  }
  std::string salt(sLen, '\0');
  if (sLen > 0 && TRandomCore::GetRandomBytes(salt.size(), salt.data()) != 0) {
    return -315;
  }
  // M' is eight zero octets, then mHash, then the salt.
  std::string H = Hash(hshfct, std::string(8, '\0') + mHash + salt);
  std::string DB(emLen - sLen - hLen - 2, '\0');
  DB += '\x01';
  DB += salt;
  XorInto(DB, MGF1(hshfct, H, DB.size()));
  // Clears the 8 emLen - emBits unused top bits so the encoding stays below 2^emBits; for 2047
  // bits one bit is cleared (mask 7F).
  DB[0] = static_cast<char>(static_cast<uint8_t>(DB[0]) & (0xFF >> (8 * emLen - emBits)));
  // EM = maskedDB, then H, then BC.
  EM = DB + H + '\xbc';
  return 0;
}

int32_t TRSACore::PSSDepadding(const std::string& message, int32_t emBits, const std::string& EM,
                               TRSAHash hshfct, int32_t sLen) {
  // EMSA-PSS-VERIFY (RFC 8017 §9.1.2).
  if (message.size() >= 1088) {
    return -329;
  }
  if (hshfct == TRSAHash::rsha224) {
    return -341;
  }
  // Hashes the message and leaves the remaining checks to PSSDepaddingDigest.
  return PSSDepaddingDigest(Hash(hshfct, message), emBits, EM, hshfct, sLen);
}

int32_t TRSACore::PSSDepaddingDigest(const std::string& mHash, int32_t emBits,
                                     const std::string& EM, TRSAHash hshfct, int32_t sLen) {
  if (hshfct == TRSAHash::rsha224) {
    return -341;
  }
  size_t hLen = mHash.size(), emLen = (emBits + 7) / 8;
  // Also catches an EM length that differs from emBits before any indexing, and ensures that the
  // subtractions below cannot underflow.
  if (sLen < 0 || EM.size() != emLen || emLen < hLen + sLen + 2) {
    return -353;
  }
  if (static_cast<uint8_t>(EM.back()) != 0xbc) {
    return -354;
  }
  // DB is the first emLen - hLen - 1 octets and H the hLen octets before the trailer.
  std::string DB = EM.substr(0, emLen - hLen - 1), H = EM.substr(emLen - hLen - 1, hLen);
  // Mask of the unused top bits, which must be zero in the masked DB; with one unused bit it is
  // 80. With no unused bits the condition below is skipped.
  uint8_t topMask = static_cast<uint8_t>(0xFF << (8 - (8 * emLen - emBits)));
  if ((8 * emLen - emBits) != 0 && (static_cast<uint8_t>(DB[0]) & topMask) != 0) {
    return -355;
  }
  XorInto(DB, MGF1(hshfct, H, DB.size()));
  // The unused bits are cleared again after unmasking, as in encoding.
  DB[0] = static_cast<char>(static_cast<uint8_t>(DB[0]) & (0xFF >> (8 * emLen - emBits)));
  // With SHA-256, sLen 32 and emLen 256, the first 190 octets must be zero and the separator sits
  // at index 190.
  size_t psLen = emLen - hLen - sLen - 2;
  for (size_t i = 0; i < psLen; ++i) {
    if (DB[i] != 0) {
      return -356;
    }
  }
  if (DB[psLen] != 1) {
    return -357;
  }
  // The salt is the last sLen octets of DB.
  std::string salt = DB.substr(DB.size() - sLen);
  // Recomputes H from M' and accepts only an exact match.
  return Hash(hshfct, std::string(8, '\0') + mHash + salt) == H ? 0 : -316;
}

int32_t TRSACore::PSSSignature(const std::string& inputBuffer, std::string& signature,
                               const std::string& modulus, const std::string& privateExponent,
                               int32_t modulusSizeBits, bool CT, TRSAHash hshfct, int32_t sLen) {
  if (modulus.empty() || privateExponent.empty()) {
    return -301;
  }
  if (!SupportedSize(modulusSizeBits)) {
    return -300;
  }
  size_t k = modulusSizeBits / 8;
  std::string EM;
  // emBits is one less than the modulus size, so the encoded value stays below 2^(Bits - 1).
  int32_t code = PSSPadding(inputBuffer, modulusSizeBits - 1, EM, hshfct, sLen);
  if (code != 0) {
    return code;
  }
  // Left-pads EM to k octets; for the supported sizes emLen equals k, so nothing is added.
  code = PrivateOp(std::string(k - EM.size(), '\0') + EM, signature, modulus, privateExponent, k,
                   -316);
  CtDeclassify(signature.data(), signature.size());  // a signature is public
  return code;
}

int32_t TRSACore::PSSVerification(const std::string& inputBuffer, const std::string& signature,
                                  const std::string& modulus, const std::string& publicExponent,
                                  int32_t modulusSizeBits, bool CT, TRSAHash hshfct, int32_t sLen) {
  // The message hash is taken inside PSSDepadding, after the shared public operation.
  return PSSVerify(signature, modulus, publicExponent, modulusSizeBits,
                   [&](int32_t EmBits, const std::string& EM) {
                     return PSSDepadding(inputBuffer, EmBits, EM, hshfct, sLen);
                   });
}

int32_t TRSACore::PSSVerificationDigest(const std::string& mHash, const std::string& signature,
                                        const std::string& modulus,
                                        const std::string& publicExponent, int32_t modulusSizeBits,
                                        TRSAHash hshfct, int32_t sLen) {
  // Same path as PSSVerification, but with a hash the caller has already computed.
  return PSSVerify(signature, modulus, publicExponent, modulusSizeBits,
                   [&](int32_t EmBits, const std::string& EM) {
                     return PSSDepaddingDigest(mHash, EmBits, EM, hshfct, sLen);
                   });
}

// Performs the checks and the public operation shared by both PSS verifications, then hands the
// emBits-bit encoding to Depad.
int32_t TRSACore::PSSVerify(const std::string& signature, const std::string& modulus,
                            const std::string& publicExponent, int32_t modulusSizeBits,
                            const std::function<int32_t(int32_t, const std::string&)>& Depad) {
  if (signature.empty() || modulus.empty()) {
    return -301;
  }
  if (!SupportedSize(modulusSizeBits)) {
    return -300;
  }
  if (signature.size() / 4 != modulus.size() / 4) {
    return -316;
  }
  size_t k = modulusSizeBits / 8;
  std::unique_ptr<TRSAKey> tmp;
  const TRSAKey* key = KeyFor(modulus, publicExponent, {}, tmp);
  if (key == nullptr || !key->HasPublic()) {
    return -301;
  }
  std::string mBE;
  int32_t code = PublicOp(key, signature, k, mBE, -316);
  if (code != 0) {
    return code;
  }
  int32_t emBits = modulusSizeBits - 1;
  size_t emLen = (emBits + 7) / 8;
  // The leading k - emLen octets must be zero before they are dropped; for the supported sizes
  // there are none.
  for (size_t i = 0; i < k - emLen; ++i) {
    if (mBE[i] != 0) {
      return -316;
    }
  }
  return Depad(emBits, mBE.substr(k - emLen));
}

// =============================================================================================
// Encryption

int32_t TRSACore::OAEPpadding(const std::string& message, const std::string& label, size_t k,
                              std::string& EM, TRSAHash hshF, TRSAHash hshM) {
  // EME-OAEP encoding (RFC 8017 §7.1.1 step 2).
  if (hshF == TRSAHash::rsha224 || hshM == TRSAHash::rsha224) {
    // rsha224 is refused for both the label hash and MGF1.
    return -104;
  }
  std::string lHash = Hash(hshF, label);
  size_t hLen = lHash.size();
  // k is compared first so k - 2 hLen - 2 cannot underflow; with k = 256 and SHA-256 at most 190
  // message octets fit.
  if (k < 2 * hLen + 2 || message.size() > k - 2 * hLen - 2) {
    return -326;
  }
  // DB = lHash, zero octets, 01, then M, for k - hLen - 1 octets in all.
  std::string DB = lHash + std::string(k - message.size() - 2 * hLen - 2, '\0') + '\x01' + message;
  std::string seed(hLen, '\0');
  if (TRandomCore::GetRandomBytes(seed.size(), seed.data()) != 0) {
    return -326;
  }
  // DB is masked from the seed first, and the seed is then masked from the masked DB; decoding
  // undoes this in reverse.
  XorInto(DB, MGF1(hshM, seed, DB.size()));
  XorInto(seed, MGF1(hshM, DB, hLen));
  EM = std::string(1, '\0') + seed + DB;
  return 0;
}

int32_t TRSACore::OAEPdepadding(const std::string& EM, const std::string& label,
                                std::string& message, TRSAHash hshF, TRSAHash hshM) {
  // EME-OAEP decoding (RFC 8017 §7.1.2 step 3) without branches on the decrypted octets until
  // the single verdict, so that the failure reasons are indistinguishable (Manger's attack).
  if (hshF == TRSAHash::rsha224 || hshM == TRSAHash::rsha224) {
    return -104;
  }
  std::string lHash = Hash(hshF, label);
  size_t hLen = lHash.size(), k = EM.size();
  // Only the length is checked here, since it depends on public data alone.
  if (k < 2 * hLen + 2) {
    return -314;
  }
  // Seed and DB are cut at fixed positions whatever EM[0] holds, so the first octet does not alter
  // the work done.
  std::string seed = EM.substr(1, hLen), DB = EM.substr(1 + hLen);
  XorInto(seed, MGF1(hshM, DB, hLen));
  XorInto(DB, MGF1(hshM, seed, DB.size()));
  // All-ones while every condition holds; each later check ANDs into it.
  uint64_t good = CtMaskZero(static_cast<uint8_t>(EM[0]));
  uint64_t labelDiff = 0;
  // Differences from lHash are ORed together and judged once, after the whole loop.
  for (size_t i = 0; i < hLen; ++i) {
    labelDiff |= static_cast<uint8_t>(DB[i] ^ lHash[i]);
  }
  good &= CtMaskZero(labelDiff);
  uint64_t found = 0, index = 0;
  for (size_t i = hLen; i < DB.size(); ++i) {
    uint64_t b = static_cast<uint8_t>(DB[i]);
    // Only the first 01 after lHash is recorded; ~found masks out later ones.
    uint64_t isOne = CtMaskEqual(b, 1) & ~found;
    index = CtSelect(isOne, i, index);
    found |= isOne;
    // Before the separator every octet must be zero.
    good &= found | CtMaskZero(b);
  }
  // A missing separator fails the verdict.
  good &= found;
  // The verdict is public, and with it the message's length.
  if (CtDeclassify(good) == 0) {
    SecureWipe(DB);
    return -314;
  }
  // The message starts after the separator and is empty if the separator is the last octet.
  message = DB.substr(CtDeclassify(index) + 1);
  SecureWipe(DB);
  return 0;
}

int32_t TRSACore::PKCSpadding(const std::string& message, size_t k, std::string& EM) {
  // EME-PKCS1-v1_5 encoding (RFC 8017 §7.2.1 step 2): PS of non-zero random octets.
  if (k < 11 || message.size() > k - 11) {
    return -327;
  }
  std::string ps(k - message.size() - 3, '\0');
  for (char& c : ps) {
    // Each PS octet is redrawn until it is non-zero, so the first zero after the header is the
    // separator.
    do {
      uint8_t b;
      if (TRandomCore::GetRandomBytes(1, &b) != 0) {
        return -327;
      }
      c = static_cast<char>(b);
    } while (c == 0);
  }
  EM = std::string("\x00\x02", 2) + ps + '\x00' + message;
  return 0;
}

int32_t TRSACore::PKCSdepadding(const std::string& EM, std::string& message) {
  // RFC 8017 §7.2.2 step 3, with one verdict at the end (Bleichenbacher).
  if (EM.size() < 11) {
    return -360;
  }
  // The block must begin with 00 02.
  uint64_t good =
      CtMaskZero(static_cast<uint8_t>(EM[0])) & CtMaskEqual(static_cast<uint8_t>(EM[1]), 2);
  uint64_t found = 0, index = 0;
  for (size_t i = 2; i < EM.size(); ++i) {
    // Records the first zero at index 2 or later; later zeros are ignored.
    uint64_t isZero = CtMaskZero(static_cast<uint8_t>(EM[i])) & ~found;
    index = CtSelect(isZero, i, index);
    found |= isZero;
  }
  // A separator at index 10 or more leaves PS at indices 2 through index - 1, at least eight
  // octets; index 10 gives exactly eight.
  good &= found & ~CtMaskLess(index, 10);  // at least eight octets of PS
  // The verdict is public, and with it the message's length.
  if (CtDeclassify(good) == 0) {
    return -360;
  }
  message = EM.substr(CtDeclassify(index) + 1);
  return 0;
}

int32_t TRSACore::OAEPencryption(const std::string& message, const std::string& label,
                                 std::string& output, const std::string& modulus,
                                 const std::string& exponent, int32_t modulusSizeBits, bool CT,
                                 TRSAHash hshF, TRSAHash hshM) {
  if (modulus.empty() || exponent.empty()) {
    return -301;
  }
  if (!SupportedSize(modulusSizeBits)) {
    return -300;
  }
  size_t k = modulusSizeBits / 8;
  std::string EM;
  // Padding is built before the key is looked up, so a message that is too long fails with -326
  // even for an unusable key.
  int32_t code = OAEPpadding(message, label, k, EM, hshF, hshM);
  if (code != 0) {
    return code;
  }
  std::unique_ptr<TRSAKey> tmp;
  const TRSAKey* key = KeyFor(modulus, exponent, {}, tmp);
  if (key == nullptr || !key->HasPublic()) {
    return -301;
  }
  std::string cBE;
  // EM is big-endian, PublicOp takes little-endian, and the big-endian result is reversed again
  // for the little-endian output.
  code = PublicOp(key, Reversed(EM), k, cBE, -326);
  output = Reversed(cBE);
  return code;
}

int32_t TRSACore::OAEPdecryption(const std::string& message, const std::string& label,
                                 std::string& output, const std::string& modulus,
                                 const std::string& exponent, int32_t modulusSizeBits, bool CT,
                                 TRSAHash hshF, TRSAHash hshM) {
  if (message.empty() || modulus.empty() || exponent.empty()) {
    return -301;
  }
  if (!SupportedSize(modulusSizeBits)) {
    return -300;
  }
  size_t k = modulusSizeBits / 8;
  // Ciphertexts longer than k significant octets are refused before the private operation.
  if (TrimmedLen(message) > k) {
    return -314;
  }
  std::string EM;
  // A failed range or CRT check reports -314, the same code as a padding failure.
  int32_t code = PrivateOp(Reversed(message), EM, modulus, exponent, k, -314);
  if (code != 0) {
    return code;
  }
  // The little-endian private result is turned big-endian for OAEP decoding and wiped after it.
  EM = Reversed(EM);
  code = OAEPdepadding(EM, label, output, hshF, hshM);
  SecureWipe(EM);
  return code;
}

int32_t TRSACore::PKCSencryption(const std::string& message, std::string& output,
                                 const std::string& modulus, const std::string& exponent,
                                 int32_t modulusSizeBits, bool CT) {
  if (modulus.empty() || exponent.empty()) {
    return -301;
  }
  if (!SupportedSize(modulusSizeBits)) {
    return -300;
  }
  size_t k = modulusSizeBits / 8;
  std::string EM;
  // Padding draws its random PS before the key is looked up.
  int32_t code = PKCSpadding(message, k, EM);
  if (code != 0) {
    return code;
  }
  std::unique_ptr<TRSAKey> tmp;
  const TRSAKey* key = KeyFor(modulus, exponent, {}, tmp);
  if (key == nullptr || !key->HasPublic()) {
    return -301;
  }
  std::string cBE;
  // Same octet-order conversions as OAEPencryption.
  code = PublicOp(key, Reversed(EM), k, cBE, -327);
  output = Reversed(cBE);
  return code;
}

int32_t TRSACore::PKCSdecryption(const std::string& message, std::string& output,
                                 const std::string& modulus, const std::string& exponent,
                                 int32_t modulusSizeBits, bool CT) {
  if (message.empty() || modulus.empty() || exponent.empty()) {
    return -301;
  }
  if (!SupportedSize(modulusSizeBits)) {
    return -300;
  }
  size_t k = modulusSizeBits / 8;
  // Every failure in this decryption reports -360, including the range and padding checks.
  if (TrimmedLen(message) > k) {
    return -360;
  }
  std::string EM;
  int32_t code = PrivateOp(Reversed(message), EM, modulus, exponent, k, -360);
  if (code != 0) {
    return code;
  }
  EM = Reversed(EM);
  // The recovered block is wiped whether or not depadding succeeds.
  code = PKCSdepadding(EM, output);
  SecureWipe(EM);
  return code;
}

// =============================================================================================
// Raw exponentiations

int32_t TRSACore::GenerateSignature(const IB32& n, const IB32& d, const IB32& m, IB32& s) {
  // The signature and verification pairs compute the same modular power; only the role of the
  // exponent differs.
  return TBase32().ExpMod(m, d, n, s);
}
int32_t TRSACore::GenerateSignatureCT(const IB32& n, const IB32& d, const IB32& m, IB32& s) {
  // The CT variants differ only in calling ExpModAlw instead of ExpMod.
  return TBase32().ExpModAlw(m, d, n, s);
}
int32_t TRSACore::VerifySignature(const IB32& n, const IB32& e, const IB32& s, IB32& m) {
  return TBase32().ExpMod(s, e, n, m);
}
int32_t TRSACore::VerifySignatureCT(const IB32& n, const IB32& e, const IB32& s, IB32& m) {
  return TBase32().ExpModAlw(s, e, n, m);
}

// =============================================================================================
// Key generation

bool TRSACore::IsProbablePrime(const TLimbs& nIn) {
  // len counts significant limbs; a zero or even value is prime only when it is 2.
  size_t len = mp::LimbLength(nIn.data(), nIn.size());
  if (len == 0 || (nIn[0] & 1) == 0) {
    return len == 1 && nIn[0] == 2;
  }
  TLimbs n(nIn.begin(), nIn.begin() + len);
  const auto& primes = SmallPrimes();
  // Below 2^32 the square root is under 65536 and the table runs past it, so the loop always
  // returns before the table ends; v = 3 returns true at once because 9 > 3.
  if (len == 1 && n[0] < (uint64_t(1) << 32)) {
    // One word: trial division settles it once a prime passes the square root.
    uint64_t v = n[0];
    if (v == 1) {
      return false;
    }
    for (uint32_t p : primes) {
      if (static_cast<uint64_t>(p) * p > v) {
        return true;
      }
      if (v % p == 0) {
        return v == p;
      }
    }
  } else {
    // Trial division uses at most FTrials primes. Here n is at least 2^32, above every table
    // prime, so any divisor found proves n composite.
    uint32_t limit = std::min<uint32_t>(FTrials, static_cast<uint32_t>(primes.size()));
    for (const TPrimeGroup& g : PrimeGroups()) {
      if (g.First >= limit) {
        break;
      }
      // One multi-limb division per group; because each prime divides the product, r mod p equals
      // n mod p.
      uint64_t r = ModWordFast(n.data(), len, g.Product);
      for (uint32_t i = g.First; i < g.First + g.Count && i < limit; ++i) {
        if (r % primes[i] == 0) {
          return false;
        }
      }
    }
  }
  // Miller-Rabin (FIPS 186-4 §C.3.1) with random bases 1 < a < n - 1.
  TLimbs nm1 = n;
  nm1[0] -= 1;  // n is odd: no borrow
  // s counts the trailing zero bits of n - 1, which is non-zero for odd n > 1, so the loop ends.
  size_t s = 0;
  while (((nm1[s / 64] >> (s % 64)) & 1) == 0) {
    ++s;
  }
  TLimbs d(len, 0);
  // d = (n - 1) >> s, built limb by limb from the two source limbs that straddle each shifted
  // position.
  for (size_t i = 0; i < len; ++i) {
    size_t bit = s + 64 * i;
    uint64_t lo = bit / 64 < len ? nm1[bit / 64] >> (bit % 64) : 0;
    uint64_t hi = (bit % 64 != 0 && bit / 64 + 1 < len) ? nm1[bit / 64 + 1] << (64 - bit % 64) : 0;
    d[i] = lo | hi;
  }
  mp::TMontgomery ctx(n);
  size_t bits = mp::BitLength(n.data(), len);
  TLimbs one(len, 0), oneM(len), nm1M(len), x(len), xm(len), a;
  one[0] = 1;
  // 1 and n - 1 are held in Montgomery form so that they can be compared directly with the squared
  // values.
  ctx.ToMont(oneM.data(), one.data());
  ctx.ToMont(nm1M.data(), nm1.data());
  bool result = true;
  for (uint32_t it = 0; it < FIterations && result; ++it) {
    // Bases have at most bits - 1 bits and are redrawn until 1 < a < n - 1.
    size_t abits = bits - 1;
    do {
      RandomLimbs(a, (abits + 7) / 8);
      a.resize(len, 0);
      if (abits % 64 != 0) {
        a[abits / 64] &= (uint64_t(1) << (abits % 64)) - 1;
      }
      for (size_t i = abits / 64 + 1; i < len; ++i) {
        a[i] = 0;
      }
    } while (mp::Compare(a.data(), len, one.data(), len) <= 0 ||
             mp::Compare(a.data(), len, nm1.data(), len) >= 0);
    // x = a^d mod n, moved into Montgomery form for the squarings.
    ctx.PowCT(x.data(), a.data(), d.data(), len);
    ctx.ToMont(xm.data(), x.data());
    // x equal to 1 or n - 1 means this base gives no evidence against primality.
    if (xm == oneM || xm == nm1M) {
      continue;
    }
    bool witness = true;
    // Up to s - 1 squarings: reaching n - 1 clears the base, while reaching 1 first or never
    // reaching n - 1 makes it a witness.
    for (size_t j = 1; j < s; ++j) {
      ctx.Sqr(xm.data(), xm.data());
      if (xm == nm1M) {
        witness = false;
        break;
      }
      if (xm == oneM) {
        break;
      }
    }
    // A single witness ends the loop and marks n composite.
    result = !witness;
  }
  SecureWipe(a);
  SecureWipe(d);
  SecureWipe(x);
  SecureWipe(xm);
  SecureWipe(n);
  return result;
}

int32_t TRSACore::RandomPrime(size_t Bits, const TLimbs& e, TLimbs& p) {
  // Candidates with the two top bits set (so p q has exactly 2 Bits bits) and p = 3 mod 4.
  TBase32 B;
  IB32 ie;
  mp::ToIB32(e.data(), e.size(), ie);
  // Bits is a multiple of 64 for every supported size (512 to 2048 per prime), so the candidate
  // has whole limbs.
  const size_t limbs = Bits / 64;
  for (size_t attempt = 0; attempt < 5 * Bits; ++attempt) {
    TLimbs c;
    RandomLimbs(c, Bits / 8);
    // Setting the top two bits makes the product of two such primes have exactly twice Bits bits.
    c[limbs - 1] |= uint64_t(3) << 62;
    // Low bits 11 make the candidate odd and 3 mod 4.
    c[0] |= 3;
    // Above 2^(b-1) + 2^(b-2): only the value with every other bit clear fails.
    bool above = false;
    for (size_t i = 0; i < limbs; ++i) {
      above |= (i == limbs - 1 ? (c[i] << 2) : c[i]) != 0;
    }
    if (!above || !IsProbablePrime(c)) {
      continue;
    }
    TLimbs cm1 = c;
    cm1[0] -= 1;
    IB32 icm1, g;
    mp::ToIB32(cm1.data(), cm1.size(), icm1);
    // gcd(p - 1, e) = 1 ensures that e is invertible modulo p - 1; otherwise the candidate is
    // dropped.
    B.GCD(icm1, ie, g);
    bool coprime = B.EqualOne(g);
    B.Zeroize(icm1);
    if (coprime) {
      p = c;
      return 0;
    }
  }
  // After 5 Bits candidates without success, -351 is returned.
  return -351;
}

int32_t TRSACore::Generate(int32_t Bits, bool X509, std::string* Out[8]) {
  if (Bits > 4096) {
    throw Exception("Key size > 4096 bits not supported in this version [02]");
  }
  if (!SupportedSize(Bits)) {
    return -300;
  }
  // The Miller-Rabin round count for this size is stored for IsProbablePrime.
  FIterations = TBase32::ITER_RM(Bits);
  TBase32 B;
  // Public exponent.
  TLimbs e(4, 0);
  if (X509) {
    e[0] = 65537;
  } else {
    for (;;) {
      std::fill(e.begin(), e.end(), 0);
      // Each round ORs six random bits, each at a position from 0 to 255, into e until e reaches
      // at least 65536.
      while (e[0] < 65536 && e[1] == 0 && e[2] == 0 && e[3] == 0) {
        uint8_t six[6];
        if (TRandomCore::GetRandomBytes(6, six) != 0) {
          throw Exception("Random source failed");
        }
        for (uint8_t b : six) {
          e[b / 64] |= uint64_t(1) << (b % 64);
        }
      }
      // e is made odd and then advanced by 2 until it is a probable prime; a carry out of 256 bits
      // restarts the draw.
      e[0] |= 1;
      bool overflow = false;
      while (!IsProbablePrime(e)) {
        uint64_t two[4] = {2, 0, 0, 0};
        if (mp::Add(e.data(), e.data(), two, 4) != 0) {
          overflow = true;
          break;
        }
      }
      if (!overflow) {
        break;
      }
    }
  }
  // Each prime has Bits / 2 bits in hl limbs, and n has nl limbs.
  const size_t half = Bits / 2, hl = half / 64, nl = Bits / 64;
  TLimbs p, q;
  int32_t code = RandomPrime(half, e, p);
  if (code != 0) {
    return code;
  }
  // |p - q| > 2^(b/2 - 100) (FIPS 186-4 §B.3.1), as VAL_GAP_PQ 2^(32 IND_GAP_PQ).
  const size_t gapBits = 32 * TBase32::IND_GAP_PQ(Bits) + __builtin_ctz(TBase32::VAL_GAP_PQ(Bits));
  for (;;) {
    code = RandomPrime(half, e, q);
    if (code != 0) {
      return code;
    }
    TLimbs diff(hl);
    // Absolute difference: if p - q borrows, q - p is taken instead.
    if (mp::Sub(diff.data(), p.data(), q.data(), hl) != 0) {
      mp::Sub(diff.data(), q.data(), p.data(), hl);
    }
    // q is redrawn until |p - q| has more than gapBits bits.
    if (mp::BitLength(diff.data(), hl) > gapBits) {
      break;
    }
  }
  TLimbs n(nl), pm1 = p, qm1 = q, phi(nl);
  // n = p q and phi = (p - 1)(q - 1), both exactly nl limbs.
  MulPlain(n.data(), p.data(), hl, q.data(), hl);
  pm1[0] -= 1;
  qm1[0] -= 1;
  MulPlain(phi.data(), pm1.data(), hl, qm1.data(), hl);
  IB32 ie, iphi, id;
  mp::ToIB32(e.data(), e.size(), ie);
  mp::ToIB32(phi.data(), phi.size(), iphi);
  // d = e^-1 mod phi; a failure code is returned as it stands.
  code = B.InverseModulus(ie, iphi, id);
  if (code != 0) {
    return code;
  }
  TLimbs d = mp::FromIB32(id, nl), dP(hl), dQ(hl), qInv(hl), pm2 = p;
  // dP = d mod (p - 1) and dQ = d mod (q - 1); the quotients are not needed.
  mp::DivMod(d.data(), nl, pm1.data(), hl, nullptr, dP.data());
  mp::DivMod(d.data(), nl, qm1.data(), hl, nullptr, dQ.data());
  // qInv = q^(p-2) mod p (Fermat), with the fixed-pattern exponentiation.
  pm2[0] -= 2;
  mp::TMontgomery pctx(p);
  TLimbs qRed(hl);
  pctx.Reduce(qRed.data(), q.data(), hl);
  // Since p is prime, q^(p - 2) = q^-1 mod p.
  pctx.PowCT(qInv.data(), qRed.data(), pm2.data(), hl);

  // Outputs are little-endian: n and d take Bits / 8 octets, e takes 32, and each CRT value takes
  // Bits / 16.
  const size_t nb = Bits / 8, hb = Bits / 16;
  *Out[0] = LEFromLimbs(n, nb);
  *Out[1] = LEFromLimbs(e, 32);
  *Out[2] = LEFromLimbs(d, nb);
  // The CRT values are written only when the caller supplied slots for them.
  if (Out[3] != nullptr) {
    *Out[3] = LEFromLimbs(p, hb);
    *Out[4] = LEFromLimbs(q, hb);
    *Out[5] = LEFromLimbs(dP, hb);
    *Out[6] = LEFromLimbs(dQ, hb);
    *Out[7] = LEFromLimbs(qInv, hb);
  }
  // Every secret intermediate is wiped before returning; n and e are public.
  for (TLimbs* v : {&p, &q, &pm1, &qm1, &pm2, &phi, &d, &dP, &dQ, &qInv, &qRed}) {
    SecureWipe(*v);
  }
  B.Zeroize(iphi);
  B.Zeroize(id);
  return 0;
}

int32_t TRSACore::GenerateKeys(int32_t modulusSizeBits, std::string& modulus,
                               std::string& publicExponent, std::string& privateExponent) {
  // Random public exponent, with no CRT outputs.
  std::string* out[8] = {&modulus, &publicExponent, &privateExponent, nullptr,
                         nullptr,  nullptr,         nullptr,          nullptr};
  return Generate(modulusSizeBits, false, out);
}

int32_t TRSACore::GenerateKeysX509(int32_t modulusSizeBits, std::string& modulus,
                                   std::string& publicExponent, std::string& privateExponent,
                                   std::string& prime1, std::string& prime2, std::string& dp,
                                   std::string& dq, std::string& qinv) {
  // Public exponent 65537, with all five CRT values returned.
  std::string* out[8] = {&modulus, &publicExponent, &privateExponent, &prime1, &prime2, &dp, &dq,
                         &qinv};
  return Generate(modulusSizeBits, true, out);
}

}  // namespace kelm
