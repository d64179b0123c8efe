/*
 * Implements the TBase32 big-integer operations on IB32 records (a fixed array of 32-bit words,
 * least significant first, with a word count and a sign flag) and on IB8 byte records. It also
 * holds the mp engine on 64-bit limbs, which those operations use for division and modular
 * exponentiation. Additions, shifts, bit operations and schoolbook products run directly on the
 * 32-bit words. IntegerDivision and the ExpMod family convert through Limbs and FromIB32, run
 * mp::DivMod or a TMontgomery context, and come back through ToIB32, which trims the length. A
 * TMontgomery is built once per odd modulus, precomputing -N^-1 mod 2^64 and R^2 mod N; every
 * multiply and square then goes through the kernel pair that Kernels() returns, the portable
 * column-by-column kernels at the end of the file.
 */
#include "pubkey/BaseCore.h"

#include <algorithm>
#include <cstring>

#include "core/ConstantTime.h"
#include "core/CpuFeatures.h"
#include "core/errorlist.h"
#include "primitives/RandomCore.h"
#include "pubkey/BaseCore_Kernel.h"

namespace kelm {

namespace {

using u128 = unsigned __int128;

// Every capacity or range failure in this file ends here: it throws Exception with the given text
// instead of returning an error code.
[[noreturn]] void Overflow(const char* Text) {
  throw Exception(Text);
}

// Valid bit positions run from 0 to 32 * kIB32Capacity - 1; a position past the last word throws,
// so BitToOne and BitToZero never write outside tab.
void CheckBit(uint32_t pos) {
  if (pos >= 32 * kIB32Capacity) {
    Overflow("IB32 Overflow In Bit Position");
  }
}

// Magnitude of the record as limbs, at least one limb.
mp::TLimbs Limbs(const IB32& a) {
  // The sign is dropped and the length is clamped to capacity before words are paired into limbs:
  // a length of 3 words gives (3 + 1) / 2 = 2 limbs, and a length of 0 still gives one zero limb,
  // so the mp code always gets a non-empty vector.
  uint32_t words = std::min<uint32_t>(a.length, kIB32Capacity);
  return mp::FromIB32(a, std::max<size_t>(1, (words + 1) / 2));
}

// The result's length is trimmed to the highest non-zero word but kept at least 1, and words past
// capacity are dropped.
void SetFromLimbs(const mp::TLimbs& v, IB32& r) {
  mp::ToIB32(v.data(), v.size(), r);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Record management

void TBase32::Zeroize(IB32& a) const {
  // Wipes the whole tab through SecureWipe whatever the length, then resets the length to 0 and
  // clears the sign.
  SecureWipe(a.tab, sizeof(a.tab));
  a.length = 0;
  a.negative = false;
}

void TBase32::Zeroize(IB8& a) const {
  SecureWipe(a.tab, sizeof(a.tab));
  a.length = 0;
  a.negative = false;
}

// Copies only the real (trimmed) words and zero-fills the rest, so b ends with length =
// RealLength(a), which is 0 for a zero value. When a and b are the same record, the step only
// trims and clears the unused words, and the sign is left unchanged.
void TBase32::BaseCopy(const IB32& a, IB32& b) const {
  if (&a == &b) {
    uint32_t rl = RealLength(a);
    std::fill(b.tab + rl, b.tab + kIB32Capacity, 0u);
    b.length = rl;
    return;
  }
  uint32_t rl = RealLength(a);
  std::copy(a.tab, a.tab + rl, b.tab);
  std::fill(b.tab + rl, b.tab + kIB32Capacity, 0u);
  b.length = rl;
  b.negative = a.negative;
}

// Unlike the IB32 copy, this keeps a.length as given (clamped to kIB8Capacity), with no trimming
// of leading zero digits.
void TBase32::BaseCopy(const IB8& a, IB8& b) const {
  uint32_t n = std::min<uint32_t>(a.length, kIB8Capacity);
  if (&a != &b) {
    std::copy(a.tab, a.tab + n, b.tab);
  }
  b.length = n;
  b.negative = a.negative;
}

// Only ever grows the record: the new words from the old length up to ALength are set to zero, so
// the value is unchanged; a smaller ALength does nothing.
void TBase32::ExtendLength(IB32& a, uint32_t ALength) const {
  ALength = std::min(ALength, kIB32Capacity);
  if (ALength > a.length) {
    std::fill(a.tab + a.length, a.tab + ALength, 0u);
    a.length = ALength;
  }
}

// Keeps the low NewLength words, which is the value mod 2^(32 NewLength), and clears every word
// above them. The length becomes exactly NewLength even when the top words are zero; AddMod and
// BarrettReduction use this as their truncation.
void TBase32::Reduce(IB32& a, uint32_t NewLength) const {
  if (NewLength > kIB32Capacity) {
    Overflow("Overflow In Reduce");
  }
  std::fill(a.tab + NewLength, a.tab + kIB32Capacity, 0u);
  a.length = NewLength;
}

// Scans down from the stored length past zero words, since the stored length may overstate the
// value; every comparison and arithmetic step here goes by this trimmed count. A zero value gives
// 0.
uint32_t TBase32::RealLength(const IB32& a) const {
  uint32_t n = std::min(a.length, kIB32Capacity);
  while (n > 0 && a.tab[n - 1] == 0) {
    --n;
  }
  return n;
}

// Example: tab = {x, 0x5} with length 2 gives 32 * 1 + (32 - 29) = 35 bits. The zero check comes
// first because __builtin_clz of 0 is undefined.
uint32_t TBase32::RealNumberBits(const IB32& a) const {
  uint32_t n = RealLength(a);
  if (n == 0) {
    return 0;
  }
  return 32 * (n - 1) + (32 - __builtin_clz(a.tab[n - 1]));
}

void TBase32::Swap(IB32& a, IB32& b) const {
  std::swap(a, b);
}

// Zero means no non-zero word within the length; the sign flag is not looked at, so a record
// marked negative with value zero counts as zero.
bool TBase32::EqualZero(const IB32& a) const {
  return RealLength(a) == 0;
}

bool TBase32::EqualOne(const IB32& a) const {
  return RealLength(a) == 1 && a.tab[0] == 1;
}

bool TBase32::IsEqual(const IB32& a, const IB32& b) const {
  return Comparison(a, b) == 0;
}

// Compares magnitudes only and ignores both signs: -5 against 3 gives 1. The result is -1, 0 or 1,
// decided first by trimmed word count, then word by word from the top down.
int TBase32::Comparison(const IB32& a, const IB32& b) const {
  uint32_t la = RealLength(a), lb = RealLength(b);
  if (la != lb) {
    return la > lb ? 1 : -1;
  }
  for (uint32_t i = la; i-- > 0;) {
    if (a.tab[i] != b.tab[i]) {
      return a.tab[i] > b.tab[i] ? 1 : -1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Conversions

void TBase32::BytesToIB32(const std::vector<uint8_t>& b, IB32& a) const {
  // Bytes are read little-endian, byte i going to bits 8 (i mod 4) of word i / 4. The length is
  // always size / 4 + 1, one word more than needed when the size is a multiple of 4: 8 bytes give
  // length 3 with a zero top word. The capacity check tests that same count.
  if (b.size() / 4 + 1 > kIB32Capacity) {
    Overflow("IB32 Overflow In BytesToIB32");
  }
  std::vector<uint8_t> copy = b;  // b may be backed by a's own storage in no case, but stay safe
  Zeroize(a);
  for (size_t i = 0; i < copy.size(); ++i) {
    a.tab[i / 4] |= static_cast<uint32_t>(copy[i]) << (8 * (i % 4));
  }
  a.length = static_cast<uint32_t>(copy.size() / 4 + 1);
  SecureWipe(copy);
}

// Writes 4 bytes per trimmed word, least significant first. Bytes of b past 4 * RealLength(a) are
// left as they were, and a zero value writes nothing. The caller must size b beforehand.
void TBase32::IB32ToBytes(const IB32& a, std::vector<uint8_t>& b) const {
  uint32_t rl = RealLength(a);
  if (b.size() < 4 * static_cast<size_t>(rl)) {
    Overflow("b too small in IB32ToBytes");
  }
  for (uint32_t i = 0; i < rl; ++i) {
    for (int k = 0; k < 4; ++k) {
      b[4 * i + k] = static_cast<uint8_t>(a.tab[i] >> (8 * k));
    }
  }
}

// IB8 digits sit in 16-bit slots, and only the low 8 bits of each are taken. The length is digits
// / 4 + 1, clamped to capacity, so, as in BytesToIB32, 4 digits give 2 words.
void TBase32::IB8ToIB32(const IB8& a, IB32& b) const {
  IB8 src = a;
  uint32_t digits = std::min(src.length, kIB8Capacity);
  Zeroize(b);
  for (uint32_t i = 0; i < digits; ++i) {
    b.tab[i / 4] |= static_cast<uint32_t>(src.tab[i] & 0xFF) << (8 * (i % 4));
  }
  b.length = std::min(digits / 4 + 1, kIB32Capacity);
}

// Each of the first min(length, kIB8Capacity / 4) words becomes four digits, least significant
// byte first. The result length is four times the word count, leading zero bytes included, and the
// sign is not carried over.
void TBase32::IB32ToIB8(const IB32& a, IB8& b) const {
  IB32 src = a;
  uint32_t words = std::min(src.length, kIB8Capacity / 4);
  Zeroize(b);
  for (uint32_t i = 0; i < words; ++i) {
    for (int k = 0; k < 4; ++k) {
      b.tab[4 * i + k] = static_cast<uint16_t>((src.tab[i] >> (8 * k)) & 0xFF);
    }
  }
  b.length = 4 * words;
}

// The magnitude is formed as 0 - (uint64_t)a, so INT64_MIN gives 2^63 without signed overflow.
// Zero yields length 1 and a non-negative record; -1 yields tab[0] = 1 with negative set.
void TBase32::FormatInt64(int64_t a, IB32& b) const {
  Zeroize(b);
  uint64_t mag = a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
  b.tab[0] = static_cast<uint32_t>(mag);
  b.tab[1] = static_cast<uint32_t>(mag >> 32);
  b.length = b.tab[1] != 0 ? 2 : 1;
  b.negative = a < 0;
}

// Unlike FormatInt64, this takes an unsigned value, leaves the sign cleared and gives length 0 for
// zero; 2^32 gives {0, 1} with length 2.
void TBase32::Int64ToBase32(uint64_t a, IB32& r) const {
  Zeroize(r);
  r.tab[0] = static_cast<uint32_t>(a);
  r.tab[1] = static_cast<uint32_t>(a >> 32);
  r.length = r.tab[1] != 0 ? 2 : (r.tab[0] != 0 ? 1 : 0);
}

// Splits a into bytes, least significant first, with at least one digit: 0x1234 gives {0x34, 0x12}
// with length 2, and 0 gives {0} with length 1.
void TBase32::Formatint32(uint32_t a, IB8& r) const {
  Zeroize(r);
  uint32_t n = 0;
  do {
    r.tab[n++] = static_cast<uint16_t>(a & 0xFF);
    a >>= 8;
  } while (a != 0);
  r.length = n;
}

// ---------------------------------------------------------------------------------------------
// Arithmetic

void TBase32::Add(const IB32& a, const IB32& b, IB32& r) const {
  // Adds the magnitudes and always clears the sign; AddWithNeg puts the sign back. The result is
  // built in a local record and assigned at the end, so r may be a or b.
  uint32_t la = RealLength(a), lb = RealLength(b);
  uint32_t n = std::max(la, lb);
  IB32 out;
  uint64_t carry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // Each word sum is at most 2 (2^32 - 1) + 1, which fits in 64 bits, so the carry is 0 or 1.
    uint64_t s = static_cast<uint64_t>(i < la ? a.tab[i] : 0) + (i < lb ? b.tab[i] : 0) + carry;
    out.tab[i] = static_cast<uint32_t>(s);
    carry = s >> 32;
  }
  // A carry out of the top word needs one more word; at full capacity it throws instead of
  // wrapping.
  if (carry != 0) {
    if (n >= kIB32Capacity) {
      Overflow("IB32 Overflow In Add");
    }
    out.tab[n++] = 1;
  }
  out.length = n;
  out.negative = false;
  r = out;
}

// Subtracts magnitudes word by word over a's trimmed length and clears the sign. The difference is
// correct only when |a| >= |b|, which AddWithNeg and the reduction loops arrange before calling.
// The length is la, not trimmed.
void TBase32::Substract(const IB32& a, const IB32& b, IB32& r) const {
  uint32_t la = RealLength(a), lb = RealLength(b);
  IB32 out;
  int64_t borrow = 0;
  for (uint32_t i = 0; i < la; ++i) {
    int64_t d = static_cast<int64_t>(a.tab[i]) - (i < lb ? b.tab[i] : 0) - borrow;
    // A negative d wraps into the word through the cast, and one is borrowed from the next word.
    borrow = d < 0 ? 1 : 0;
    out.tab[i] = static_cast<uint32_t>(d);
  }
  out.length = la;
  out.negative = false;
  r = out;
}

// Signed addition on sign and magnitude. Equal signs add the magnitudes and keep the sign;
// otherwise the smaller magnitude is taken from the larger, and the result takes the larger one's
// sign. Example: -5 + 3 compares 5 >= 3, computes 5 - 3 = 2 and marks it negative, giving -2.
void TBase32::AddWithNeg(const IB32& a, const IB32& b, IB32& r) const {
  bool na = a.negative, nb = b.negative;
  IB32 out;
  if (na == nb) {
    Add(a, b, out);
    out.negative = na;
  } else if (Comparison(a, b) >= 0) {
    Substract(a, b, out);
    out.negative = na;
  } else {
    Substract(b, a, out);
    out.negative = nb;
  }
  // A zero result is forced non-negative, so 3 + (-3) does not give a negative zero.
  if (EqualZero(out)) {
    out.negative = false;
  }
  r = out;
}

// Computes a - b as a + (-b) on a copy of b, so b itself is untouched and r may alias either
// input.
void TBase32::SubstractWithNeg(const IB32& a, const IB32& b, IB32& r) const {
  IB32 nb = b;
  nb.negative = !b.negative;
  AddWithNeg(a, nb, r);
}

void TBase32::SumIB32WithInt64(const IB32& a, int64_t b, IB32& r) const {
  IB32 t;
  FormatInt64(b, t);
  AddWithNeg(a, t, r);
}

// Computes (a + b) mod 2^(32 NBlocks): the magnitudes are added and the sum is truncated to
// NBlocks words. An NBlocks above capacity throws in Reduce.
void TBase32::AddMod(const IB32& a, const IB32& b, uint32_t NBlocks, IB32& r) const {
  Add(a, b, r);
  Reduce(r, NBlocks);
}

// Adds one to the magnitude word by word until a word does not wrap to zero. A carry past the
// stored length first extends the record by a zero word, so a length-0 record becomes {1} with
// length 1. A carry past capacity throws.
void TBase32::Increment(IB32& a) const {
  for (uint32_t i = 0;; ++i) {
    if (i >= kIB32Capacity) {
      Overflow("IB32 Overflow In Increment");
    }
    if (i >= a.length) {
      a.tab[i] = 0;
      a.length = i + 1;
    }
    if (++a.tab[i] != 0) {
      return;
    }
  }
}

// Adds 2 to the low word and then carries 1 upward; a length-0 record becomes {2}. The same
// extension and capacity rules as Increment apply.
void TBase32::PlusTwo(IB32& a) const {
  uint32_t add = 2;
  for (uint32_t i = 0;; ++i) {
    if (i >= kIB32Capacity) {
      Overflow("IB32 Overflow In PlusTwo");
    }
    if (i >= a.length) {
      a.tab[i] = 0;
      a.length = i + 1;
    }
    uint64_t s = static_cast<uint64_t>(a.tab[i]) + add;
    a.tab[i] = static_cast<uint32_t>(s);
    if ((s >> 32) == 0) {
      return;
    }
    add = 1;
  }
}

// Subtracts one from the magnitude, returning -5 for zero and 0 otherwise. The sign is left alone,
// so -3 becomes -2. The borrow loop always stops at the lowest non-zero word, and the length is
// not trimmed afterwards.
int32_t TBase32::Decrement(IB32& a) const {
  if (EqualZero(a)) {
    return -5;
  }
  for (uint32_t i = 0;; ++i) {
    if (i >= a.length) {
      Overflow("Overflow In Minus1");
    }
    if (a.tab[i]-- != 0) {
      return 0;
    }
  }
}

// Works on a copy, so a is unchanged; for a zero a, aMinus1 receives a itself and the result is
// -5.
int32_t TBase32::Minus1(const IB32& a, IB32& aMinus1) const {
  IB32 t = a;
  int32_t code = Decrement(t);
  aMinus1 = t;
  return code;
}

// Schoolbook product of the magnitudes, with sign = a.sign XOR b.sign. A factor of magnitude 1
// short-cuts to a trimmed copy of the other factor, before the la + lb capacity check. Any other
// product must fit in la + lb words, or it throws.
void TBase32::Multiply(const IB32& a, const IB32& b, IB32& r) const {
  uint32_t la = RealLength(a), lb = RealLength(b);
  if (la > kIB32Capacity || lb > kIB32Capacity) {
    Overflow("IB32 Overflow In Multiply (1)");
  }
  bool neg = a.negative != b.negative;
  if (la == 1 && a.tab[0] == 1) {
    BaseCopy(b, r);
    r.negative = neg;
    return;
  }
  if (lb == 1 && b.tab[0] == 1) {
    BaseCopy(a, r);
    r.negative = neg;
    return;
  }
  if (la + lb > kIB32Capacity) {
    Overflow("IB32 Overflow In Multiply (2)");
  }
  IB32 out;
  // A zero factor returns the fresh record with length 1; neg is not applied on this path.
  if (la == 0 || lb == 0) {
    out.length = 1;
    r = out;
    return;
  }
  for (uint32_t i = 0; i < lb; ++i) {
    uint64_t carry = 0;
    for (uint32_t j = 0; j < la; ++j) {
      // t is at most (2^32 - 1)^2 + 2 (2^32 - 1) = 2^64 - 1, so the product, the running word and
      // the carry never overflow 64 bits.
      uint64_t t = static_cast<uint64_t>(a.tab[j]) * b.tab[i] + out.tab[i + j] + carry;
      out.tab[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    out.tab[i + la] = static_cast<uint32_t>(carry);
  }
  // The length is la + lb without trimming, so the top word may be zero; later operations trim
  // through RealLength.
  out.length = la + lb;
  out.negative = neg;
  r = out;
}

// Multiplies by one word over the stored (untrimmed) length and always grows the record by one
// word, which holds the final carry; the sign of a is kept. A record already at capacity throws
// even when its top words are zero.
void TBase32::LittleMultiply(const IB32& a, uint32_t b, IB32& r) const {
  if (a.length >= kIB32Capacity) {
    Overflow("IB32 Overflow In LittleMultiply");
  }
  IB32 out;
  uint64_t carry = 0;
  for (uint32_t i = 0; i < a.length; ++i) {
    uint64_t t = static_cast<uint64_t>(a.tab[i]) * b + carry;
    out.tab[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  out.tab[a.length] = static_cast<uint32_t>(carry);
  out.length = a.length + 1;
  out.negative = a.negative;
  r = out;
}

// Divides magnitudes, so both signs are ignored and q and r come back non-negative. A zero divisor
// returns -7 with q and r untouched. When |x| < |y|, the quotient is zero with length 1 and the
// remainder is |x|; otherwise both are computed by mp::DivMod on 64-bit limbs.
int32_t TBase32::IntegerDivision(const IB32& x, const IB32& y, IB32& q, IB32& r) const {
  if (EqualZero(y)) {
    return -7;
  }
  if (Comparison(x, y) < 0) {
    IB32 rx;
    BaseCopy(x, rx);
    rx.negative = false;
    Zeroize(q);
    q.length = 1;
    r = rx;
    return 0;
  }
  mp::TLimbs a = Limbs(x), b = Limbs(y);
  size_t nb = mp::LimbLength(b.data(), b.size());
  size_t na = mp::LimbLength(a.data(), a.size());
  // After trimming, na >= nb holds here because |x| >= |y|, so the quotient needs na - nb + 1
  // limbs and the remainder nb.
  mp::TLimbs ql(na - nb + 1), rl(nb);
  mp::DivMod(a.data(), na, b.data(), nb, ql.data(), rl.data());
  SetFromLimbs(ql, q);
  SetFromLimbs(rl, r);
  return 0;
}

// Gives the least non-negative residue of a modulo |b|; the sign of b is ignored. For a negative a
// with a non-zero remainder, the remainder of |a| is replaced by |b| - rem. Example: -7 mod 3 gets
// rem 1 from 7 / 3, then 3 - 1 = 2, since -7 = -3 * 3 + 2. Returns -7 for a zero b.
int32_t TBase32::ClassicalModulus(const IB32& a, const IB32& b, IB32& r) const {
  IB32 q, rem;
  int32_t code = IntegerDivision(a, b, q, rem);
  if (code != 0) {
    return code;
  }
  if (a.negative && !EqualZero(rem)) {
    IB32 bb = b;
    bb.negative = false;
    SubstractWithNeg(bb, rem, rem);
  }
  rem.negative = false;
  r = rem;
  return 0;
}

// Keeps the low exp2 bits of a, the value mod 2^exp2, with its sign; an exp2 above the limit
// throws. Example: exp2 = 40 keeps 2 words and masks the second with (1 << 8) - 1, and exp2 = 0
// leaves length 0. When a has fewer words than exp2 needs, its words are kept and the length
// stays.
void TBase32::ModulusPower2(const IB32& a, uint32_t exp2, IB32& b) const {
  if (exp2 > 17439) {
    Overflow("Invalid Exponent Size in ModuloPower2");
  }
  IB32 out = a;
  uint32_t words = (exp2 + 31) / 32;
  words = std::min(words, kIB32Capacity);
  if (words < out.length) {
    std::fill(out.tab + words, out.tab + kIB32Capacity, 0u);
    out.length = words;
  }
  if (exp2 % 32 != 0 && words > 0 && words <= out.length) {
    out.tab[words - 1] &= (1u << (exp2 % 32)) - 1;
  }
  b = out;
}

// Computes a mod b for a single word b by Horner's rule from the top word down. rem stays below b,
// so (rem << 32) | word fits in 64 bits. Records shorter than two words throw.
uint32_t TBase32::ModulusLittleMod(const IB32& a, uint32_t b) const {
  if (a.length < 2) {
    Overflow("a is too small in ModuloLittleMod");
  }
  uint64_t rem = 0;
  for (uint32_t i = std::min(a.length, kIB32Capacity); i-- > 0;) {
    rem = ((rem << 32) | a.tab[i]) % b;
  }
  return static_cast<uint32_t>(rem);
}

// Computes ceil(a / b) in 64 bits, so a + b - 1 cannot wrap: (10, 4) gives 13 / 4 = 3.
uint32_t TBase32::QuotientWithUpperBound(uint32_t a, uint32_t b) const {
  return static_cast<uint32_t>((static_cast<uint64_t>(a) + b - 1) / b);
}

// ---------------------------------------------------------------------------------------------
// Reduction and exponentiation

int32_t TBase32::ComputeBarrettMu(const IB32& modulus, IB32& mu) const {
  // Computes mu = floor(2^(64 k) / m) = floor(base^(2k) / m) with base 2^32 and k the trimmed word
  // count of m; BarrettReduction needs this constant for the same modulus. A zero modulus gives k
  // = 0, so p = 1, and IntegerDivision returns -7.
  uint32_t k = RealLength(modulus);
  IB32 p, rem;
  BitToOne(p, 64 * k);
  return IntegerDivision(p, modulus, mu, rem);
}

int32_t TBase32::BarrettReduction(const IB32& x, const IB32& m, const IB32& mu, IB32& r) const {
  uint32_t k = RealLength(m);
  // Barrett reduction of x mod m with base 2^32, using mu from ComputeBarrettMu for this m. It
  // returns -11 when m is zero or x has more than 2k + 1 trimmed words, and returns |x| directly
  // when x < m. Only magnitudes are used.
  if (k == 0 || k < RealLength(x) / 2) {
    return -11;
  }
  if (Comparison(m, x) > 0) {
    BaseCopy(x, r);
    r.negative = false;
    return 0;
  }
  IB32 q1, q2, q3, r1, r2, rr, mm;
  BaseCopy(m, mm);
  // LeftShiftBase moves words toward tab[0], so q1 = floor(x / base^(k-1)), and after the next two
  // lines q3 = floor(q1 mu / base^(k+1)) is the quotient estimate.
  LeftShiftBase(x, k - 1, q1);
  Multiply(q1, mu, q2);
  LeftShiftBase(q2, k + 1, q3);
  // r1 = x mod base^(k+1) and r2 = q3 m mod base^(k+1); their difference is congruent to x - q3 m,
  // which the estimate keeps small.
  BaseCopy(x, r1);
  if (r1.length > k + 1) {
    Reduce(r1, k + 1);
  }
  Multiply(q3, mm, r2);
  if (r2.length > k + 1) {
    Reduce(r2, k + 1);
  }
  r1.negative = r2.negative = false;
  SubstractWithNeg(r1, r2, rr);
  // When r1 < r2, the true difference has wrapped, so base^(k+1) is added back.
  if (rr.negative) {
    IB32 bk;
    BitToOne(bk, 32 * (k + 1));
    AddWithNeg(rr, bk, rr);
  }
  // With mu from ComputeBarrettMu, the quotient estimate is low by at most 2, so this loop runs at
  // most twice.
  while (Comparison(rr, mm) >= 0) {
    Substract(rr, mm, rr);
  }
  BaseCopy(rr, r);
  return 0;
}

void TBase32::Montgomery(const IB32& x, const IB32& y, const IB32& m, uint32_t mprime,
                         IB32& r) const {
  // Word-by-word Montgomery multiplication (HAC algorithm 14.36) on 32-bit words.
  uint32_t k = RealLength(m);
  // Computes x y R^-1 mod m with R = 2^(32k), k the trimmed word count of m, and mprime = -m^-1
  // mod 2^32. The inputs are copied first, so r may alias any of them. A holds k + 2 words because
  // each round's partial sum can exceed k words by a carry word and a bit.
  IB32 xx = x, yy = y, mm = m;
  uint32_t A[kIB32Capacity + 2] = {};
  auto word = [](const IB32& v, uint32_t j) -> uint64_t { return j < v.length ? v.tab[j] : 0; };
  for (uint32_t i = 0; i < k; ++i) {
    uint64_t xi = word(xx, i);
    uint64_t carry = 0;
    for (uint32_t j = 0; j < k; ++j) {
      uint64_t t = A[j] + xi * word(yy, j) + carry;
      A[j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    uint64_t t = A[k] + carry;
    A[k] = static_cast<uint32_t>(t);
    A[k + 1] += static_cast<uint32_t>(t >> 32);
    // A[0] is a 32-bit word, so the product is taken mod 2^32; this u makes A[0] + u m[0]
    // divisible by 2^32.
    uint64_t u = static_cast<uint32_t>(A[0] * mprime);
    // The low word of A[0] + u m[0] is zero by the choice of u, so only its carry is kept. The
    // loop then stores word j into j - 1, adding u m and dividing by 2^32 in one pass.
    carry = (A[0] + u * mm.tab[0]) >> 32;
    for (uint32_t j = 1; j < k; ++j) {
      t = A[j] + u * mm.tab[j] + carry;
      A[j - 1] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    t = A[k] + carry;
    A[k - 1] = static_cast<uint32_t>(t);
    A[k] = A[k + 1] + static_cast<uint32_t>(t >> 32);
    A[k + 1] = 0;
  }
  IB32 out;
  for (uint32_t j = 0; j <= k && j < kIB32Capacity; ++j) {
    out.tab[j] = A[j];
  }
  out.length = std::min(k + 1, kIB32Capacity);
  // With x and y below m, the value stays under 2m, so one conditional subtraction gives the
  // reduced result.
  if (Comparison(out, mm) >= 0) {
    Substract(out, mm, out);
  }
  BaseCopy(out, r);
}

namespace {

// Shared special cases of the four exponentiations; true when r is final.
bool ExpSpecial(const TBase32& B, const IB32& a, const IB32& e, const IB32& m, IB32& r,
                int32_t& code) {
  // The order of the tests fixes the edge cases. A zero modulus gives -8 before anything else.
  // Modulus 1 gives 0, even for a zero exponent. A zero exponent then gives 1, including 0^0. A
  // base of magnitude 0 or 1 returns itself with the sign cleared and a length of at least 1.
  code = 0;
  if (B.EqualZero(m)) {
    code = -8;
    return true;
  }
  if (B.EqualOne(m)) {
    B.Zeroize(r);
    r.length = 1;
    return true;
  }
  if (B.EqualZero(e)) {
    B.Zeroize(r);
    r.tab[0] = 1;
    r.length = 1;
    return true;
  }
  if (B.EqualZero(a) || B.EqualOne(a)) {
    IB32 t;
    B.BaseCopy(a, t);
    t.negative = false;
    r = t;
    if (r.length == 0) {
      r.length = 1;
    }
    return true;
  }
  return false;
}

}  // namespace

int32_t TBase32::ExpMod(const IB32& a, const IB32& exp, const IB32& modulus, IB32& r) const {
  // Chooses Montgomery exponentiation for an odd modulus and long division for an even one, by the
  // low bit of tab[0]. A zero modulus returns -8 before the parity test. Signs are dropped on the
  // way to limbs, so the result is |a|^exp mod |modulus|.
  if (EqualZero(modulus)) {
    return -8;
  }
  return (modulus.tab[0] & 1) ? ExpModOdd(a, exp, modulus, r) : ExpModEven(a, exp, modulus, r);
}

int32_t TBase32::ExpModAlw(const IB32& a, const IB32& exp, const IB32& modulus, IB32& r) const {
  // The same dispatch to the fixed-pattern variants; the odd path then uses PowCT over every
  // exponent limb.
  if (EqualZero(modulus)) {
    return -8;
  }
  return (modulus.tab[0] & 1) ? ExpModOddAlw(a, exp, modulus, r)
                              : ExpModEvenAlw(a, exp, modulus, r);
}

namespace {

int32_t ExpOddCommon(const TBase32& B, const IB32& a, const IB32& exp, const IB32& modulus, IB32& r,
                     bool Secret) {
  int32_t code;
  if (ExpSpecial(B, a, exp, modulus, r, code)) {
    return code;
  }
  // The modulus vector is trimmed to its non-zero limbs, so n matches the context's limb count.
  mp::TLimbs m = Limbs(modulus);
  m.resize(std::max<size_t>(1, mp::LimbLength(m.data(), m.size())));
  size_t n = m.size();
  mp::TLimbs base = Limbs(a), e = Limbs(exp), red(n), out(n);
  mp::TMontgomery ctx(m);
  size_t nbase = mp::LimbLength(base.data(), base.size());
  // The base is reduced below m by DivMod when it has more limbs or is not smaller, so the
  // Montgomery kernels get an operand below N; otherwise its low n limbs are copied.
  if (nbase > 2 * n || mp::Compare(base.data(), nbase, m.data(), n) >= 0) {
    mp::DivMod(base.data(), nbase, m.data(), n, nullptr, red.data());
  } else {
    std::copy(base.begin(), base.begin() + std::min(nbase, n), red.begin());
  }
  // Secret selects PowCT, whose sequence of operations depends only on n and e.size(), so high
  // zero limbs of the exponent still cost time. PowVar instead stops at the top set bit and
  // branches on each bit.
  if (Secret) {
    ctx.PowCT(out.data(), red.data(), e.data(), e.size());
  } else {
    ctx.PowVar(out.data(), red.data(), e.data(), e.size());
  }
  SetFromLimbs(out, r);
  // The reduced base, the exponent and the result limbs are wiped before returning.
  SecureWipe(red);
  SecureWipe(e);
  SecureWipe(out);
  return 0;
}

// Even moduli have no Montgomery form; these run on long division and are variable-time in the
// operands (only the multiplication pattern is fixed in the Alw form).
int32_t ExpEvenCommon(const TBase32& B, const IB32& a, const IB32& exp, const IB32& modulus,
                      IB32& r, bool Always) {
  int32_t code;
  if (ExpSpecial(B, a, exp, modulus, r, code)) {
    return code;
  }
  // Right-to-left square and multiply: b runs through base^(2^pos) mod m, and acc gathers the
  // factors for the set bits of the exponent. Every bit of all e.size() limbs is visited, so high
  // zero limbs still cost squarings.
  mp::TLimbs m = Limbs(modulus);
  size_t n = mp::LimbLength(m.data(), m.size());
  mp::TLimbs base = Limbs(a), e = Limbs(exp);
  mp::TLimbs b(n), acc(n, 0), prod(2 * n), tmp(n);
  size_t nbase = mp::LimbLength(base.data(), base.size());
  if (nbase == 0) {
    B.Zeroize(r);
    r.length = 1;
    return 0;
  }
  mp::DivMod(base.data(), nbase, m.data(), n, nullptr, b.data());
  acc[0] = 1;
  // mulmod forms the full 2n-limb product in prod and reduces it with DivMod, so out may be the
  // same array as x or y.
  auto mulmod = [&](uint64_t* out, const uint64_t* x, const uint64_t* y) {
    std::fill(prod.begin(), prod.end(), 0);
    for (size_t i = 0; i < n; ++i) {
      u128 carry = 0;
      for (size_t j = 0; j < n; ++j) {
        u128 t = (u128)x[j] * y[i] + prod[i + j] + (uint64_t)carry;
        prod[i + j] = (uint64_t)t;
        carry = t >> 64;
      }
      prod[i + n] = (uint64_t)carry;
    }
    mp::DivMod(prod.data(), 2 * n, m.data(), n, nullptr, out);
  };
  size_t bits = 64 * e.size();
  for (size_t pos = 0; pos < bits; ++pos) {
    uint64_t bit = (e[pos / 64] >> (pos % 64)) & 1;
    // In the Always form, the product is computed every round and kept only when the bit is set. 0
    // - bit is all ones for bit 1 and zero for bit 0, so CondCopy either copies tmp into acc or
    // leaves acc as it is.
    if (Always) {
      mulmod(tmp.data(), acc.data(), b.data());
      mp::CondCopy(0 - bit, acc.data(), tmp.data(), n);
    } else if (bit) {
      mulmod(acc.data(), acc.data(), b.data());
    }
    mulmod(b.data(), b.data(), b.data());
  }
  SetFromLimbs(acc, r);
  SecureWipe(e);
  return 0;
}

}  // namespace

int32_t TBase32::ExpModOdd(const IB32& a, const IB32& exp, const IB32& modulus, IB32& r) const {
  // The four public forms differ only in which shared helper they call and in the flag they pass
  // to it.
  return ExpOddCommon(*this, a, exp, modulus, r, false);
}
int32_t TBase32::ExpModOddAlw(const IB32& a, const IB32& exp, const IB32& modulus, IB32& r) const {
  return ExpOddCommon(*this, a, exp, modulus, r, true);
}
int32_t TBase32::ExpModEven(const IB32& a, const IB32& exp, const IB32& modulus, IB32& r) const {
  return ExpEvenCommon(*this, a, exp, modulus, r, false);
}
int32_t TBase32::ExpModEvenAlw(const IB32& a, const IB32& exp, const IB32& modulus, IB32& r) const {
  return ExpEvenCommon(*this, a, exp, modulus, r, true);
}

// ---------------------------------------------------------------------------------------------
// Number theory

int32_t TBase32::GCD(const IB32& x, const IB32& y, IB32& r) const {
  // Euclid's algorithm on magnitudes, larger operand first. Example: gcd(12, 18) swaps to (18,
  // 12), then goes to (12, 6) and (6, 0), giving 6. gcd(x, 0) is |x|, and gcd(0, 0) is 0.
  IB32 a, b;
  BaseCopy(x, a);
  BaseCopy(y, b);
  a.negative = b.negative = false;
  if (Comparison(a, b) < 0) {
    std::swap(a, b);
  }
  while (!EqualZero(b)) {
    IB32 rem;
    int32_t code = ClassicalModulus(a, b, rem);
    if (code != 0) {
      return code;
    }
    a = b;
    b = rem;
  }
  BaseCopy(a, r);
  return 0;
}

void TBase32::ExtendedEuclidian(uint64_t a, uint64_t b, uint64_t& gcd, int64_t& u,
                                int64_t& v) const {
  // Bezout coefficients are bounded by the operands, so they fit in 128-bit intermediates.
  __int128 oldR = a, r = b, oldS = 1, s = 0, oldT = 0, t = 1;
  // Iterative extended Euclid; the returned gcd satisfies a u + b v = gcd. Example: a = 3, b = 7
  // gives quotients 0, 2 and 3, and ends with gcd 1, u = -2, v = 1, since 3 (-2) + 7 = 1.
  while (r != 0) {
    __int128 q = oldR / r;
    __int128 tmp = oldR - q * r;
    oldR = r;
    r = tmp;
    tmp = oldS - q * s;
    oldS = s;
    s = tmp;
    tmp = oldT - q * t;
    oldT = t;
    t = tmp;
  }
  gcd = static_cast<uint64_t>(oldR);
  u = static_cast<int64_t>(oldS);
  v = static_cast<int64_t>(oldT);
}

int32_t TBase32::ExtendedEuclidian(const IB32& a, const IB32& b, IB32& gcd, IB32& u,
                                   IB32& v) const {
  // The same recurrence on records: the remainders stay on magnitudes, and the coefficients s and
  // t are signed. Multiply gives q s its sign, and SubstractWithNeg forms old - q s. A zero b
  // returns gcd = |a|, u = 1 and v = 0.
  IB32 oldR, r, oldS, s, oldT, t;
  BaseCopy(a, oldR);
  BaseCopy(b, r);
  oldR.negative = r.negative = false;
  FormatInt64(1, oldS);
  FormatInt64(0, s);
  FormatInt64(0, oldT);
  FormatInt64(1, t);
  while (!EqualZero(r)) {
    IB32 q, rem, prod, tmp;
    int32_t code = IntegerDivision(oldR, r, q, rem);
    if (code != 0) {
      return code;
    }
    oldR = r;
    BaseCopy(rem, r);
    Multiply(q, s, prod);
    SubstractWithNeg(oldS, prod, tmp);
    oldS = s;
    BaseCopy(tmp, s);
    Multiply(q, t, prod);
    SubstractWithNeg(oldT, prod, tmp);
    oldT = t;
    BaseCopy(tmp, t);
  }
  BaseCopy(oldR, gcd);
  BaseCopy(oldS, u);
  BaseCopy(oldT, v);
  return 0;
}

int64_t TBase32::InverseModulus(uint64_t a, uint64_t modulus) const {
  // Returns the Bezout coefficient u of a for the modulus, which may be negative. g is discarded
  // here, so the result is an inverse only when gcd(a, modulus) = 1: (3, 7) returns -2, which is 5
  // mod 7.
  uint64_t g;
  int64_t u, v;
  ExtendedEuclidian(a, modulus, g, u, v);
  return u;
}

int32_t TBase32::InverseModulus(const IB32& a, const IB32& modulus, IB32& r) const {
  // Returns -7 for a zero modulus and -10 when a and |modulus| are not coprime. a is first reduced
  // to its least non-negative residue, so a negative a works. A negative Bezout u is lifted by
  // adding m once: a = 3, m = 7 gives u = -2 and r = 5.
  if (EqualZero(modulus)) {
    return -7;
  }
  IB32 am, g, u, v, m;
  BaseCopy(modulus, m);
  m.negative = false;
  int32_t code = ClassicalModulus(a, m, am);
  if (code != 0) {
    return code;
  }
  code = ExtendedEuclidian(am, m, g, u, v);
  if (code != 0) {
    return code;
  }
  if (!EqualOne(g)) {
    return -10;
  }
  if (u.negative) {
    AddWithNeg(u, m, u);
  }
  BaseCopy(u, r);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Bits

int TBase32::TestBit(const IB32& a, uint32_t pos) const {
  // Bits in words at or past the stored length read as 0, so a short record is treated as
  // zero-extended.
  if (pos / 32 >= std::min(a.length, kIB32Capacity)) {
    return 0;
  }
  return (a.tab[pos / 32] >> (pos % 32)) & 1;
}

void TBase32::BitToOne(IB32& a, uint32_t pos) const {
  // Grows the record to cover the word of pos before setting the bit: pos = 40 sets bit 8 of
  // tab[1] and makes the length at least 2.
  CheckBit(pos);
  ExtendLength(a, pos / 32 + 1);
  a.tab[pos / 32] |= 1u << (pos % 32);
}

void TBase32::BitToZero(IB32& a, uint32_t pos) const {
  // Even clearing a bit extends the length, with zero words, up to the word of pos.
  CheckBit(pos);
  ExtendLength(a, pos / 32 + 1);
  a.tab[pos / 32] &= ~(1u << (pos % 32));
}

namespace {
template <typename Op>
void WordWise(const IB32& a, const IB32& b, IB32& r, Op op) {
  // Applies op word by word over the longer stored length, reading missing words of the shorter
  // record as zero. The result's length is that count, untrimmed, and the signs of a and b are not
  // used.
  uint32_t n = std::min(std::max(a.length, b.length), kIB32Capacity);
  IB32 out;
  for (uint32_t i = 0; i < n; ++i) {
    out.tab[i] = op(i < a.length ? a.tab[i] : 0u, i < b.length ? b.tab[i] : 0u);
  }
  out.length = n;
  r = out;
}
}  // namespace

void TBase32::_AND_(const IB32& a, const IB32& b, IB32& r) const {
  WordWise(a, b, r, [](uint32_t x, uint32_t y) { return x & y; });
}
void TBase32::_OR_(const IB32& a, const IB32& b, IB32& r) const {
  WordWise(a, b, r, [](uint32_t x, uint32_t y) { return x | y; });
}
void TBase32::_XOR_(const IB32& a, const IB32& b, IB32& r) const {
  WordWise(a, b, r, [](uint32_t x, uint32_t y) { return x ^ y; });
}

void TBase32::_XOR_(const IB8& a, const IB8& b, IB8& r) const {
  // Digit-wise XOR over the longer stored length, with missing digits read as zero.
  uint32_t n = std::min(std::max(a.length, b.length), kIB8Capacity);
  IB8 out;
  for (uint32_t i = 0; i < n; ++i) {
    out.tab[i] =
        static_cast<uint16_t>((i < a.length ? a.tab[i] : 0) ^ (i < b.length ? b.tab[i] : 0));
  }
  out.length = n;
  r = out;
}

void TBase32::_NOT_(const IB32& a, IB32& b) const {
  IB32 out;
  // Complements exactly the stored words, so the result depends on the length as well as the
  // value: 1 stored in 2 words gives {0xFFFFFFFE, 0xFFFFFFFF}.
  uint32_t n = std::min(a.length, kIB32Capacity);
  for (uint32_t i = 0; i < n; ++i) {
    out.tab[i] = ~a.tab[i];
  }
  out.length = n;
  b = out;
}

void TBase32::ReverseBits(IB32& a) const {
  // Reverses the order of all 32 * length bits, so bit i goes to bit 32 length - 1 - i: the value
  // 1 in one word becomes 0x80000000. The length and sign are kept.
  uint32_t bits = 32 * std::min(a.length, kIB32Capacity);
  IB32 out;
  out.length = a.length;
  for (uint32_t i = 0; i < bits; ++i) {
    if ((a.tab[i / 32] >> (i % 32)) & 1) {
      uint32_t j = bits - 1 - i;
      out.tab[j / 32] |= 1u << (j % 32);
    }
  }
  out.negative = a.negative;
  a = out;
}

namespace {
// b bit ((i + Shift) mod W) := a bit i, within the low W bits; higher bits of a are kept.
void RotateBits(const IB32& a, uint32_t Shift, uint32_t W, IB32& b) {
  IB32 out = a;
  if (W == 0) {
    b = out;
    return;
  }
  // The width is clamped to the record's capacity. The low W bits of the copy are cleared and then
  // refilled from a, so bits above W stay as they were in a.
  W = std::min(W, 32 * kIB32Capacity);
  for (uint32_t i = 0; i < W; ++i) {
    out.tab[i / 32] &= ~(1u << (i % 32));
  }
  for (uint32_t i = 0; i < W; ++i) {
    if ((a.tab[i / 32] >> (i % 32)) & 1) {
      uint32_t j = static_cast<uint32_t>((static_cast<uint64_t>(i) + Shift) % W);
      out.tab[j / 32] |= 1u << (j % 32);
    }
  }
  // The length grows to cover all W bits and never drops below a's.
  out.length = std::max(a.length, (W + 31) / 32);
  b = out;
}
}  // namespace

void TBase32::CircularLeftShift(const IB32& a, uint32_t N, IB32& b) const {
  // Rotates within 32 * length bits, moving bit i to (i - N) mod W, toward tab[0], by passing W -
  // N mod W to RotateBits. With W = 32 and N = 4, bit 4 goes to bit 0 and bit 0 to bit 28. An N
  // that is a multiple of W leaves a unchanged, and a length-0 record is returned as is.
  uint32_t W = 32 * std::min(a.length, kIB32Capacity);
  RotateBits(a, W == 0 ? 0 : W - (N % W), W, b);
}
void TBase32::CircularRightShift(const IB32& a, uint32_t N, IB32& b) const {
  // Moves bit i to (i + N) mod W, away from tab[0]: with W = 32 and N = 4, bit 28 goes to bit 0.
  uint32_t W = 32 * std::min(a.length, kIB32Capacity);
  RotateBits(a, W == 0 ? 0 : N % W, W, b);
}
void TBase32::CircularLeftShiftWordNBits(const IB32& a, uint32_t N, uint32_t WordSizeBits,
                                         IB32& b) const {
  // When the word width equals the record width, this is the plain rotation. Otherwise only the
  // low WordSizeBits bits rotate, and the bits above them are kept; a width of zero leaves a
  // unchanged.
  if (WordSizeBits % 32 == 0 && WordSizeBits / 32 == a.length) {
    CircularLeftShift(a, N, b);
    return;
  }
  uint32_t W = std::min(WordSizeBits, 32 * kIB32Capacity);
  RotateBits(a, W == 0 ? 0 : W - (N % W), W, b);
}
void TBase32::CircularRightShiftWordNBits(const IB32& a, uint32_t N, uint32_t WordSizeBits,
                                          IB32& b) const {
  // Same width rule as the left form, with bit i going to (i + N) mod W.
  if (WordSizeBits % 32 == 0 && WordSizeBits / 32 == a.length) {
    CircularRightShift(a, N, b);
    return;
  }
  uint32_t W = std::min(WordSizeBits, 32 * kIB32Capacity);
  RotateBits(a, W == 0 ? 0 : N % W, W, b);
}

void TBase32::RightShiftNBits(const IB32& a, uint32_t NBits, IB32& b) const {
  // Shifts the value toward higher words, multiplying it by 2^NBits and keeping the sign: word i
  // lands in words i + NBits / 32 and the one above. Example: {0x80000001} with NBits = 1 gives
  // {0x00000002, 0x00000001} and length 2. The new length is len + words, plus one when bits is
  // not zero, untrimmed.
  uint32_t len = std::min(a.length, kIB32Capacity);
  uint32_t words = NBits / 32, bits = NBits % 32;
  uint32_t newLen = len + words + (bits ? 1 : 0);
  IB32 out;
  // If that length passes capacity, a zero value returns length 0, and a value whose real bits
  // would not fit throws. Otherwise the length is capped at capacity, and only top words that
  // would be zero are dropped.
  if (newLen > kIB32Capacity) {
    uint32_t rl = RealLength(a);
    if (rl == 0) {
      out.length = 0;
      b = out;
      return;
    }
    if (RealNumberBits(a) + NBits > 32 * kIB32Capacity) {
      Overflow("IB32 Overflow In Shift");
    }
    newLen = kIB32Capacity;
  }
  for (uint32_t i = len; i-- > 0;) {
    uint64_t v = static_cast<uint64_t>(a.tab[i]) << bits;
    if (i + words < kIB32Capacity) {
      out.tab[i + words] |= static_cast<uint32_t>(v);
    }
    if (i + words + 1 < kIB32Capacity) {
      out.tab[i + words + 1] |= static_cast<uint32_t>(v >> 32);
    }
  }
  out.length = newLen;
  out.negative = a.negative;
  b = out;
}

void TBase32::RightShiftNBitsWithoutExtension(const IB32& a, uint32_t NBits, IB32& b) const {
  // Shifts as above and then truncates back to a's stored length, so bits moved past the top word
  // are lost: {0x80000001} with NBits = 1 gives {0x00000002}. A shift whose full result would
  // exceed capacity still throws first.
  uint32_t len = std::min(a.length, kIB32Capacity);
  IB32 t;
  RightShiftNBits(a, std::min(NBits, 32 * kIB32Capacity), t);
  Reduce(t, len);
  b = t;
}

void TBase32::RightShiftBase(const IB32& a, uint32_t NWords, IB32& b) const {
  // Whole-word form: shifts NWords words up, a multiplication by 2^(32 NWords).
  RightShiftNBits(a, 32 * std::min(NWords, kIB32Capacity), b);
}

void TBase32::LeftShiftNBits(const IB32& a, uint32_t NBits, IB32& b) const {
  // Shifts the value toward tab[0], dividing the magnitude by 2^NBits and dropping the low bits;
  // the sign is kept. Example: {0x00000002, 0x00000001} with NBits = 1 gives {0x80000001, 0} with
  // length 2, untrimmed. A shift of the whole stored length or more gives length 0.
  uint32_t len = std::min(a.length, kIB32Capacity);
  uint32_t words = NBits / 32, bits = NBits % 32;
  IB32 out;
  if (words >= len) {
    out.length = 0;
    out.negative = a.negative;
    b = out;
    return;
  }
  uint32_t newLen = len - words;
  for (uint32_t i = 0; i < newLen; ++i) {
    uint64_t lo = a.tab[i + words];
    uint64_t hi = i + words + 1 < len ? a.tab[i + words + 1] : 0;
    out.tab[i] = static_cast<uint32_t>(((hi << 32) | lo) >> bits);
  }
  out.length = newLen;
  out.negative = a.negative;
  b = out;
}

void TBase32::LeftShiftBase(const IB32& a, uint32_t NWords, IB32& b) const {
  // Whole-word form, floor(a / 2^(32 NWords)) on the magnitude; BarrettReduction uses it for its
  // quotient estimate.
  LeftShiftNBits(a, 32 * std::min(NWords, kIB32Capacity), b);
}

void TBase32::RandomBase(IB32& a, uint32_t ALength) const {
  // Fills ALength words (clamped to capacity) from TRandomCore, bytes little-endian within each
  // word, and throws when the source fails. The length is exactly ALength even when the top words
  // come out zero; ALength = 0 gives length 0 without calling the source.
  ALength = std::min(ALength, kIB32Capacity);
  Zeroize(a);
  std::vector<uint8_t> bytes(4 * static_cast<size_t>(ALength));
  if (!bytes.empty() && TRandomCore::GetRandomBytes(bytes) != 0) {
    throw Exception("Random source failed");
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    a.tab[i / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (i % 4));
  }
  a.length = ALength;
  SecureWipe(bytes);
}

uint32_t TBase32::IND_GAP_PQ(uint32_t M) {
  // Only the four key sizes listed have a value; any other M throws.
  switch (M) {
    case 1024:
      return 12;
    case 2048:
      return 28;
    case 3072:
      return 44;
    case 4096:
      return 60;
    default:
      throw Exception("Invalid Key Size In Gap Definition");
  }
}

// =============================================================================================
// Limb engine

namespace mp {

TLimbs FromBytesLE(const uint8_t* Data, size_t Len, size_t n) {
  // Reads little-endian bytes into exactly n limbs: bytes past 8n are ignored, and missing ones
  // are zero.
  TLimbs r(n, 0);
  for (size_t i = 0; i < Len && i / 8 < n; ++i) {
    r[i / 8] |= static_cast<uint64_t>(Data[i]) << (8 * (i % 8));
  }
  return r;
}

TLimbs FromBytesBE(std::string_view Data, size_t n) {
  // The last byte of Data is the least significant, so the bytes 01 02 give the limb 0x0102. Bytes
  // more than 8n from the end, the most significant ones, are ignored.
  TLimbs r(n, 0);
  size_t len = Data.size();
  for (size_t i = 0; i < len && i / 8 < n; ++i) {
    r[i / 8] |= static_cast<uint64_t>(static_cast<uint8_t>(Data[len - 1 - i])) << (8 * (i % 8));
  }
  return r;
}

void ToBytesLE(const uint64_t* a, size_t n, uint8_t* Out, size_t Len) {
  // Writes exactly Len bytes little-endian, with zeros past the n limbs; a Len below 8n drops the
  // high bytes.
  for (size_t i = 0; i < Len; ++i) {
    Out[i] = i / 8 < n ? static_cast<uint8_t>(a[i / 8] >> (8 * (i % 8))) : 0;
  }
}

std::string ToBytesBE(const uint64_t* a, size_t n, size_t Len) {
  // Returns a big-endian string of exactly Len bytes, left-padded with zero bytes; high bytes that
  // do not fit in Len are dropped.
  std::string out(Len, '\0');
  for (size_t i = 0; i < Len; ++i) {
    out[Len - 1 - i] = i / 8 < n ? static_cast<char>(a[i / 8] >> (8 * (i % 8))) : 0;
  }
  return out;
}

TLimbs FromIB32(const IB32& a, size_t n) {
  // Puts two words in each limb, with the even-indexed word in the low half: {1, 2} gives the limb
  // 0x0000000200000001. The sign is not carried, and words past n limbs are dropped.
  TLimbs r(n, 0);
  uint32_t words = std::min(a.length, kIB32Capacity);
  for (uint32_t i = 0; i < words && i / 2 < n; ++i) {
    r[i / 2] |= static_cast<uint64_t>(a.tab[i]) << (32 * (i % 2));
  }
  return r;
}

void ToIB32(const uint64_t* a, size_t n, IB32& r) {
  // Splits n limbs into 2n words, dropping any past capacity, and trims the length while keeping
  // it at least 1, so zero comes back as a length-1 record. The local copy is wiped after the
  // assignment.
  IB32 out;
  size_t words = std::min<size_t>(2 * n, kIB32Capacity);
  for (size_t i = 0; i < words; ++i) {
    out.tab[i] = static_cast<uint32_t>(a[i / 2] >> (32 * (i % 2)));
  }
  uint32_t len = static_cast<uint32_t>(words);
  while (len > 0 && out.tab[len - 1] == 0) {
    --len;
  }
  out.length = std::max<uint32_t>(len, 1);
  r = out;
  SecureWipe(out.tab, sizeof(out.tab));
}

size_t LimbLength(const uint64_t* a, size_t n) {
  while (n > 0 && a[n - 1] == 0) {
    --n;
  }
  return n;
}

size_t BitLength(const uint64_t* a, size_t n) {
  // Example: {0, 1} gives 64 + 1 = 65 bits. All-zero limbs give 0 before __builtin_clzll could see
  // a zero.
  n = LimbLength(a, n);
  return n == 0 ? 0 : 64 * (n - 1) + (64 - __builtin_clzll(a[n - 1]));
}

size_t SecretBitLength(const uint64_t* a, size_t n) {
  // Gives the same result as BitLength, but every limb is examined and the selections are masked,
  // so the time depends on n only; only the final count is declassified. Example for a limb 0x10:
  // the step s = 4 finds 0x10 >> 4 non-zero, so len = 4 and w becomes 1; later steps find nothing,
  // and len + w = 5.
  uint64_t bits = 0;
  for (size_t i = 0; i < n; ++i) {
    // The bit length of a[i] by a masked binary search; the highest non-zero limb wins.
    uint64_t w = a[i], len = 0;
    for (unsigned s = 32; s > 0; s >>= 1) {
      const uint64_t above = CtMaskNonZero(w >> s);
      len += s & above;
      w = CtSelect(above, w >> s, w);
    }
    // After the search, w is 0 or 1, the leftover top bit, so len + w is the bit length of the
    // limb. A zero limb keeps the earlier count, and a higher non-zero limb replaces it.
    bits = CtSelect(CtMaskNonZero(a[i]), 64 * i + len + w, bits);
  }
  return CtDeclassify(bits);
}

int Compare(const uint64_t* a, size_t na, const uint64_t* b, size_t nb) {
  // Leading zero limbs are ignored, so operands with different limb counts compare by value.
  na = LimbLength(a, na);
  nb = LimbLength(b, nb);
  if (na != nb) {
    return na > nb ? 1 : -1;
  }
  for (size_t i = na; i-- > 0;) {
    if (a[i] != b[i]) {
      return a[i] > b[i] ? 1 : -1;
    }
  }
  return 0;
}

uint64_t ModWord(const uint64_t* a, size_t n, uint64_t d) {
  // Horner's rule from the top limb: rem stays below d, so rem << 64 fits in 128 bits. d must be
  // non-zero.
  u128 rem = 0;
  for (size_t i = n; i-- > 0;) {
    rem = ((rem << 64) | a[i]) % d;
  }
  return static_cast<uint64_t>(rem);
}

void DivMod(const uint64_t* a, size_t na, const uint64_t* b, size_t nb, uint64_t* q, uint64_t* r) {
  // Knuth, TAOCP vol. 2, §4.3.1, algorithm D on 64-bit digits.
  size_t qn = na >= nb ? na - nb + 1 : 0;
  size_t nbOut = nb;
  na = LimbLength(a, na);
  nb = LimbLength(b, nb);
  if (q != nullptr) {
    std::fill(q, q + qn, 0);
  }
  // A dividend with fewer limbs than the divisor is its own remainder, and q stays zero.
  if (na < nb) {
    std::fill(r, r + nbOut, 0);
    std::copy(a, a + na, r);
    return;
  }
  // A one-limb divisor uses plain long division with a 128-bit running remainder.
  if (nb == 1) {
    u128 rem = 0;
    for (size_t i = na; i-- > 0;) {
      u128 cur = (rem << 64) | a[i];
      if (q != nullptr && i < qn) {
        q[i] = static_cast<uint64_t>(cur / b[0]);
      }
      rem = cur % b[0];
    }
    std::fill(r, r + nbOut, 0);
    r[0] = static_cast<uint64_t>(rem);
    return;
  }
  // Normalization shifts both operands left by s, so the divisor's top limb has its top bit set;
  // that keeps each quotient-digit estimate at most 2 above the true digit. un has one extra limb
  // for the bits shifted out of the top of a.
  int s = __builtin_clzll(b[nb - 1]);
  TLimbs vn(nb), un(na + 1);
  for (size_t i = nb; i-- > 1;) {
    vn[i] = s ? (b[i] << s) | (b[i - 1] >> (64 - s)) : b[i];
  }
  vn[0] = b[0] << s;
  un[na] = s ? a[na - 1] >> (64 - s) : 0;
  for (size_t i = na; i-- > 1;) {
    un[i] = s ? (a[i] << s) | (a[i - 1] >> (64 - s)) : a[i];
  }
  un[0] = a[0] << s;
  for (size_t j = na - nb + 1; j-- > 0;) {
    u128 num = ((u128)un[j + nb] << 64) | un[j + nb - 1];
    u128 qhat = num / vn[nb - 1];
    u128 rhat = num % vn[nb - 1];
    // Knuth's test lowers qhat while it exceeds one limb or qhat v[nb-2] > rhat 2^64 + u[j+nb-2].
    // Once rhat reaches 2^64 the test cannot hold, so the loop stops.
    while (qhat >> 64 || qhat * vn[nb - 2] > ((rhat << 64) | un[j + nb - 2])) {
      --qhat;
      rhat += vn[nb - 1];
      if (rhat >> 64) {
        break;
      }
    }
    uint64_t qd = static_cast<uint64_t>(qhat);
    uint64_t mulCarry = 0, borrow = 0;
    // Subtracts qd times the divisor from un[j .. j+nb]. Each limb can owe two borrows, one from
    // the product's low word and one from the previous limb, so borrow carries their sum.
    for (size_t i = 0; i < nb; ++i) {
      u128 p = (u128)qd * vn[i] + mulCarry;
      mulCarry = static_cast<uint64_t>(p >> 64);
      uint64_t pl = static_cast<uint64_t>(p);
      uint64_t t = un[i + j] - pl;
      uint64_t b1 = un[i + j] < pl;
      uint64_t t2 = t - borrow;
      uint64_t b2 = t < borrow;
      un[i + j] = t2;
      borrow = b1 + b2;
    }
    uint64_t t = un[j + nb] - mulCarry;
    uint64_t b1 = un[j + nb] < mulCarry;
    uint64_t t2 = t - borrow;
    uint64_t b2 = t < borrow;
    un[j + nb] = t2;
    // A borrow out of the top means qd was one too large: it is decreased, and the divisor is
    // added back once; the carry out of that addition cancels the borrow.
    if (b1 + b2 != 0) {
      --qd;
      uint64_t carry = 0;
      for (size_t i = 0; i < nb; ++i) {
        u128 sum = (u128)un[i + j] + vn[i] + carry;
        un[i + j] = static_cast<uint64_t>(sum);
        carry = static_cast<uint64_t>(sum >> 64);
      }
      un[j + nb] += carry;
    }
    if (q != nullptr && j < qn) {
      q[j] = qd;
    }
  }
  // The remainder is the low nb limbs of un shifted back right by s, zero-filled up to the
  // caller's untrimmed size.
  std::fill(r, r + nbOut, 0);
  for (size_t i = 0; i < nb; ++i) {
    r[i] = s ? (un[i] >> s) | (un[i + 1] << (64 - s)) : un[i];
  }
  // un held the shifted dividend and, at the end, the remainder, so it is wiped.
  SecureWipe(un);
}

uint64_t Add(uint64_t* r, const uint64_t* a, const uint64_t* b, size_t n) {
  // Computes r = a + b over n limbs and returns the carry out. Each limb is read before r[i] is
  // written, so r may be a or b.
  uint64_t carry = 0;
  for (size_t i = 0; i < n; ++i) {
    u128 s = (u128)a[i] + b[i] + carry;
    r[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return carry;
}

uint64_t Sub(uint64_t* r, const uint64_t* a, const uint64_t* b, size_t n) {
  // Computes r = a - b over n limbs and returns 1 when b > a; a negative 128-bit difference has
  // bit 64 set, which gives the borrow.
  uint64_t borrow = 0;
  for (size_t i = 0; i < n; ++i) {
    u128 d = (u128)a[i] - b[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

void CondCopy(uint64_t Mask, uint64_t* r, const uint64_t* a, size_t n) {
  // Mask must be all ones or zero: all ones copies a into r, and zero leaves r. Every word is read
  // and written either way.
  Mask = CtValueBarrier(Mask);
  for (size_t i = 0; i < n; ++i) {
    r[i] = (a[i] & Mask) | (r[i] & ~Mask);
  }
}

namespace {

// The Montgomery multiply and square entry points used for every TMontgomery call, plus the name
// that KernelName reports.
struct TKernels {
  kernel::TMontMul Mul;
  kernel::TMontSqr Sqr;
  const char* Name;
};

// The single dispatch point of the scalar Montgomery kernels. Only the portable kernel exists: a
// MULX build of the same product-scanning method measured no faster, since one 64x64-bit multiply
// per cycle, not the carry chain, bounds it. The AVX-512 IFMA kernel works on whole paired
// exponentiations and is chosen in PowCT2.
TKernels Kernels() {
  return {kernel::MontMulPortable, kernel::MontSqrPortable, "portable"};
}

// x := 2x mod N for x < N, without a branch on x (N may be a secret prime).
void DoubleMod(uint64_t* x, const uint64_t* N, size_t n) {
  // The doubled value is reduced when 2x overflowed n limbs (carry = 1) or when 2x - N did not
  // borrow (borrow = 0); (0 - carry) | (borrow - 1) is all ones in exactly those cases. Example
  // with N = 7: x = 5 gives 10 - 7 = 3 without a borrow, so x becomes 3; x = 2 gives 4, whose
  // subtraction borrows, so 4 is kept.
  uint64_t t[kernel::kMaxLimbs];
  uint64_t carry = Add(x, x, x, n);
  uint64_t borrow = Sub(t, x, N, n);
  CondCopy((0 - carry) | (borrow - 1), x, t, n);
}

}  // namespace

const char* KernelName() {
  // Reports which kernel pair Kernels() returns.
  return Kernels().Name;
}

TMontgomery::TMontgomery(const TLimbs& Modulus) {
  // Secret when N is a prime of a key: only its length and its parity are looked at.
  const size_t bits = SecretBitLength(Modulus.data(), Modulus.size());
  // Fn is the limb count of the modulus's bit length, so leading zero limbs in the vector are
  // dropped. A zero, even or too long modulus throws.
  Fn = (bits + 63) / 64;
  if (Fn == 0 || CtDeclassify(Modulus[0] & 1) == 0 || Fn > kernel::kMaxLimbs) {
    throw Exception("Montgomery modulus must be odd and non-zero");
  }
  FN.assign(Modulus.begin(), Modulus.begin() + Fn);
  // -N^-1 mod 2^64 by Newton's iteration (each step doubles the correct low bits).
  uint64_t inv = FN[0];
  // An odd N satisfies N N = 1 mod 8, so inv = N[0] starts with 3 correct bits. Each step doubles
  // that, and five steps give 6, 12, 24, 48 and 96 bits, more than 64.
  for (int i = 0; i < 5; ++i) {
    inv *= 2 - FN[0] * inv;
  }
  // Negated, this is the n0 that the kernels use to zero the low word of each column.
  FN0 = 0 - inv;
  // R^2 mod N: 2^(b-1) < N doubled up to R mod N, then to 2^t R, then k squarings give
  // 2^(t 2^k) R = R^2 with t 2^k = 64 n. The pattern depends on n and the bit length only.
  FRR.assign(Fn, 0);
  // Starts from 2^(bits-1), the top bit of N, which is below N and so already reduced.
  FRR[(bits - 1) / 64] = uint64_t(1) << ((bits - 1) % 64);
  size_t total = 64 * Fn;
  size_t k = __builtin_ctzll(total);
  size_t t = total >> k;
  // Each DoubleMod multiplies by 2 mod N, so total - bits + 1 + t doublings take 2^(bits-1) to
  // 2^(total + t) mod N. Example for a 1024-bit N with Fn = 16: total = 1024, k = 10, t = 1, so 2
  // doublings give 2R mod N, the Montgomery form of 2. Ten Montgomery squarings then give 2^1024 =
  // R in Montgomery form, which is R^2 mod N.
  for (size_t i = 0; i < total - bits + 1 + t; ++i) {
    DoubleMod(FRR.data(), FN.data(), Fn);
  }
  TKernels kern = Kernels();
  for (size_t i = 0; i < k; ++i) {
    kern.Sqr(FRR.data(), FRR.data(), FN.data(), FN0, Fn);
  }
}

TMontgomery::~TMontgomery() {
  // N and R^2 may come from a secret prime, so both are wiped.
  SecureWipe(FN);
  SecureWipe(FRR);
}

void TMontgomery::Mul(uint64_t* r, const uint64_t* a, const uint64_t* b) const {
  // Computes a b R^-1 mod N with R = 2^(64 Fn); a and b are Fn limbs each.
  Kernels().Mul(r, a, b, FN.data(), FN0, Fn);
}

void TMontgomery::Sqr(uint64_t* r, const uint64_t* a) const {
  // Computes a^2 R^-1 mod N with the squaring kernel, which is cheaper than Mul(a, a).
  Kernels().Sqr(r, a, FN.data(), FN0, Fn);
}

void TMontgomery::ToMont(uint64_t* r, const uint64_t* a) const {
  // Computes a R^2 R^-1 = a R mod N, the Montgomery form of a.
  Mul(r, a, FRR.data());
}

void TMontgomery::FromMont(uint64_t* r, const uint64_t* a) const {
  // Multiplying by the plain value 1 removes one factor of R, giving a R^-1 mod N. The array is
  // zero past its first limb, so any Fn up to kMaxLimbs reads a 1.
  uint64_t one[kernel::kMaxLimbs] = {1};
  Mul(r, a, one);
}

void TMontgomery::Reduce(uint64_t* r, const uint64_t* a, size_t na) const {
  // a = lo + hi R with hi < N (a < N R). Mul(lo, 1) = lo R^-1 mod N is exact for any lo < R (the
  // kernel's result stays below 2N), and Mul(., R^2) undoes the R^-1; Mul(hi, R^2) = hi R mod N.
  uint64_t lo[kernel::kMaxLimbs] = {}, hi[kernel::kMaxLimbs] = {};
  // Splits a into its low and high Fn limbs. Limbs past 2 Fn are ignored, so a must be below N R.
  for (size_t i = 0; i < na && i < 2 * Fn; ++i) {
    (i < Fn ? lo[i] : hi[i - Fn]) = a[i];
  }
  uint64_t one[kernel::kMaxLimbs] = {1}, t[kernel::kMaxLimbs], s[kernel::kMaxLimbs];
  Mul(t, lo, one);
  Mul(t, t, FRR.data());
  Mul(hi, hi, FRR.data());
  // lo and hi R are each brought back to Fn limbs mod N. Their sum is reduced by the same
  // carry-or-no-borrow mask as in DoubleMod, so r ends as a mod N in plain form.
  uint64_t carry = Add(r, t, hi, Fn);
  uint64_t borrow = Sub(s, r, FN.data(), Fn);
  CondCopy((0 - carry) | (borrow - 1), r, s, Fn);
  SecureWipe(lo, sizeof(lo));
  SecureWipe(hi, sizeof(hi));
  SecureWipe(t, sizeof(t));
  SecureWipe(s, sizeof(s));
}

void TMontgomery::PowCT(uint64_t* r, const uint64_t* a, const uint64_t* e, size_t eLimbs) const {
  // Secret: a, e. Public: n, eLimbs. Fixed windows over every bit of the eLimbs limbs; each
  // window costs w squarings and one multiplication by an entry read with a full masked scan.
  const size_t n = Fn;
  const size_t bits = 64 * eLimbs;
  // The window width grows with the exponent length: w = 6 above 1536 bits, 5 above 256 bits, else
  // 4. Example: eLimbs = 16 gives 1024 bits, w = 5, a 32-entry table and ceil(1024 / 5) = 205
  // windows.
  const size_t w = bits > 1536 ? 6 : (bits > 256 ? 5 : 4);
  const size_t entries = size_t(1) << w;
  TLimbs table(entries * n);
  TKernels kern = Kernels();
  uint64_t one[kernel::kMaxLimbs] = {1};
  // table[i] holds a^i in Montgomery form: table[0] is R mod N and table[1] is a R. Even entries
  // square the entry at half the index, and odd entries multiply the entry below by a.
  ToMont(&table[0], one);
  ToMont(&table[n], a);
  for (size_t i = 2; i < entries; ++i) {
    if (i % 2 == 0) {
      kern.Sqr(&table[i * n], &table[(i / 2) * n], FN.data(), FN0, n);
    } else {
      kern.Mul(&table[i * n], &table[(i - 1) * n], &table[n], FN.data(), FN0, n);
    }
  }
  auto window = [&](size_t pos) -> uint64_t {
    // Bits pos .. pos + w - 1 of e (positions are public, the value is not).
    uint64_t v = 0;
    for (size_t k = 0; k < w; ++k) {
      size_t p = pos + k;
      // Positions past the last bit read as zero, so the top window may be partial: with 1024 bits
      // and w = 5, it covers bits 1020 to 1023.
      if (p < bits) {
        v |= ((e[p / 64] >> (p % 64)) & 1) << k;
      }
    }
    return v;
  };
  uint64_t sel[kernel::kMaxLimbs];
  auto select = [&](uint64_t idx) {
    // Reads every table entry and keeps only the one whose index equals idx, through a mask, so
    // the memory access pattern does not depend on idx.
    std::fill(sel, sel + n, 0);
    for (size_t i = 0; i < entries; ++i) {
      uint64_t mask = CtMaskEqual(i, idx);
      const uint64_t* row = &table[i * n];
      for (size_t j = 0; j < n; ++j) {
        sel[j] |= row[j] & mask;
      }
    }
  };
  uint64_t acc[kernel::kMaxLimbs];
  size_t windows = (bits + w - 1) / w;
  // The top window starts acc directly. Each lower window then costs w squarings and one
  // multiplication, with table[0] = R standing for a zero window, so the sequence of kernel calls
  // is the same for every exponent of this length.
  select(window((windows - 1) * w));
  std::copy(sel, sel + n, acc);
  for (size_t k = windows - 1; k-- > 0;) {
    for (size_t s = 0; s < w; ++s) {
      kern.Sqr(acc, acc, FN.data(), FN0, n);
    }
    select(window(k * w));
    kern.Mul(acc, acc, sel, FN.data(), FN0, n);
  }
  FromMont(r, acc);
  SecureWipe(table);
  SecureWipe(sel, sizeof(sel));
  SecureWipe(acc, sizeof(acc));
}

void PowCT2(const TMontgomery& M0, uint64_t* r0, const uint64_t* a0, const uint64_t* e0,
            const TMontgomery& M1, uint64_t* r1, const uint64_t* a1, const uint64_t* e1) {
  // The dispatch point of the paired exponentiation: the IFMA kernel for the CRT halves of
  // RSA-2048 and RSA-3072.
  const size_t n = M0.Size();
  // The IFMA path needs both moduli to have the same size, 16 or 24 limbs, and the CPU feature.
  // Anything else runs two PowCT calls, each over as many exponent limbs as its modulus has, so e0
  // and e1 must be that long.
  if (n == M1.Size() && (n == 16 || n == 24) && CpuHas(TCpuFeature::AVX512IFMA)) {
    // RR = 2^(2 52 L) mod M for the kernel's R = 2^(52 L), L = 20 or 30 limbs of 52 bits: 2^32
    // (2^48) taken twice into Montgomery form (R = 2^1024, 2^1536) gives 2^2080 (2^3120).
    uint64_t rr0[24] = {uint64_t(1) << (n == 16 ? 32 : 48)};
    uint64_t rr1[24] = {uint64_t(1) << (n == 16 ? 32 : 48)};
    M0.ToMont(rr0, rr0);
    M0.ToMont(rr0, rr0);
    M1.ToMont(rr1, rr1);
    M1.ToMont(rr1, rr1);
    // The kernel takes the two exponentiations as parallel arrays indexed 0 and 1.
    uint64_t* r[2] = {r0, r1};
    const uint64_t* const a[2] = {a0, a1};
    const uint64_t* const e[2] = {e0, e1};
    const uint64_t* const N[2] = {M0.Modulus().data(), M1.Modulus().data()};
    const uint64_t* const RR[2] = {rr0, rr1};
    if (n == 16) {
      kernel::DualPowCT1024Ifma(r, a, e, N, RR);
    } else {
      kernel::DualPowCT1536Ifma(r, a, e, N, RR);
    }
    return;
  }
  M0.PowCT(r0, a0, e0, M0.Size());
  M1.PowCT(r1, a1, e1, M1.Size());
}

void TMontgomery::PowVar(uint64_t* r, const uint64_t* a, const uint64_t* e, size_t eLimbs) const {
  // Left-to-right square and multiply from the top set bit, branching on each exponent bit, so its
  // time follows the exponent. e = 5 (binary 101) starts with acc = a, squares to a^2 for bit 1,
  // then squares to a^4 and multiplies to a^5 for bit 0. A zero exponent gives 1 mod N through
  // ToMont and FromMont.
  const size_t n = Fn;
  size_t bits = BitLength(e, eLimbs);
  uint64_t one[kernel::kMaxLimbs] = {1};
  if (bits == 0) {
    uint64_t t[kernel::kMaxLimbs];
    ToMont(t, one);
    FromMont(r, t);
    return;
  }
  TKernels kern = Kernels();
  uint64_t base[kernel::kMaxLimbs], acc[kernel::kMaxLimbs];
  ToMont(base, a);
  std::copy(base, base + n, acc);
  for (size_t i = bits - 1; i-- > 0;) {
    kern.Sqr(acc, acc, FN.data(), FN0, n);
    if ((e[i / 64] >> (i % 64)) & 1) {
      kern.Mul(acc, acc, base, FN.data(), FN0, n);
    }
  }
  FromMont(r, acc);
}

}  // namespace mp

// =============================================================================================
// Portable Montgomery kernels: product scanning with the reduction interleaved (Koç, Acar and
// Kaliski's "FIPS" method), a three-word accumulator, and mulq, which every x86-64 has.

namespace mp::kernel {

namespace {

// Adds x y to c0:c1:c2 as a 192-bit accumulator: mulq leaves the 128-bit product in rdx:rax, and
// the add chain carries it into the three words. It names c0, c1 and c2 from the enclosing scope,
// so it works only inside the kernel bodies.
#define KELM_MULADD(x, y)                                                            \
  do {                                                                               \
    uint64_t lo_ = (x), hi_;                                                         \
    __asm__("mulq %[yy]\n\taddq %%rax, %[a0]\n\tadcq %%rdx, %[a1]\n\tadcq $0, %[a2]" \
            : [a0] "+r"(c0), [a1] "+r"(c1), [a2] "+r"(c2), "+a"(lo_), "=d"(hi_)      \
            : [yy] "rm"(y)                                                           \
            : "cc");                                                                 \
  } while (0)

// GCC drops an unroll hint, with a warning that no option silences, on the loops that the address
// sanitizer's instrumentation has reshaped; the hints only matter for speed, which that build does
// not measure.
#define KELM_PRAGMA(x) _Pragma(#x)
#if defined(__SANITIZE_ADDRESS__)
#define KELM_UNROLL(n)
#else
#define KELM_UNROLL(n) KELM_PRAGMA(GCC unroll n)
#endif

// A0:A1:A2 += x y, for a second accumulator that runs beside the first.
#define KELM_MULACC(x, y, A0, A1, A2)                                                \
  do {                                                                               \
    uint64_t lo_ = (x), hi_;                                                         \
    __asm__("mulq %[yy]\n\taddq %%rax, %[a0]\n\tadcq %%rdx, %[a1]\n\tadcq $0, %[a2]" \
            : [a0] "+r"(A0), [a1] "+r"(A1), [a2] "+r"(A2), "+a"(lo_), "=d"(hi_)      \
            : [yy] "rm"(y)                                                           \
            : "cc");                                                                 \
  } while (0)

// c0:c1:c2 += 2 (e0:e1:e2) + x x.
#define KELM_FOLD_SQUARE(x)                                               \
  do {                                                                    \
    __asm__("addq %[a0], %[a0]\n\tadcq %[a1], %[a1]\n\tadcq %[a2], %[a2]" \
            : [a0] "+r"(e0), [a1] "+r"(e1), [a2] "+r"(e2)                 \
            :                                                             \
            : "cc");                                                      \
    if (i % 2 == 0) {                                                     \
      KELM_MULACC(x, x, e0, e1, e2);                                      \
    }                                                                     \
    __asm__("addq %[b0], %[a0]\n\tadcq %[b1], %[a1]\n\tadcq %[b2], %[a2]" \
            : [a0] "+r"(c0), [a1] "+r"(c1), [a2] "+r"(c2)                 \
            : [b0] "r"(e0), [b1] "r"(e1), [b2] "r"(e2)                    \
            : "cc");                                                      \
  } while (0)

}  // namespace

namespace {

// N is the limb count, known at compile time for the sizes RSA uses so that the compiler can
// unroll the column loops (0 = run-time n).
template <size_t N>
inline void MontMulBody(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* M,
                        uint64_t n0, size_t nRun) {
  // Product scanning: column i of the double-length sum a b + m M is formed in c0:c1:c2. For the
  // lower n columns, the digit m[i] = c0 n0 is chosen after all other terms, so the column's low
  // word becomes zero. Shifting the accumulator down one word then divides by 2^64. After 2n
  // columns, t and the leftover carry word c0 go to FinalSubtract.
  const size_t n = N != 0 ? N : nRun;
  uint64_t m[kMaxLimbs], t[kMaxLimbs];
  uint64_t c0 = 0, c1 = 0, c2 = 0;
  for (size_t i = 0; i < n; ++i) {
    KELM_UNROLL(32)
    for (size_t j = 0; j < i; ++j) {
      KELM_MULADD(a[j], b[i - j]);
      KELM_MULADD(m[j], M[i - j]);
    }
    KELM_MULADD(a[i], b[0]);
    // n0 = -N^-1 mod 2^64, so c0 + m[i] M[0] = c0 (1 - 1) = 0 mod 2^64, and the word shifted out
    // next is zero.
    m[i] = c0 * n0;
    KELM_MULADD(m[i], M[0]);
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  // The upper columns i = n .. 2n-1 take only the pairs with both indices below n, j from i - n +
  // 1 to n - 1; each finished low word becomes a result limb.
  for (size_t i = n; i < 2 * n; ++i) {
    KELM_UNROLL(32)
    for (size_t j = i - n + 1; j < n; ++j) {
      KELM_MULADD(a[j], b[i - j]);
      KELM_MULADD(m[j], M[i - j]);
    }
    t[i - n] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  FinalSubtract(r, t, c0, M, n);
}

// The off-diagonal products of a column go to a second accumulator, doubled once per column;
// it runs independently of the reduction terms of the same column.
template <size_t N>
inline void MontSqrBody(uint64_t* r, const uint64_t* a, const uint64_t* M, uint64_t n0,
                        size_t nRun) {
  // Squaring computes each off-diagonal product a[j] a[i-j] with j < i - j once, in e0:e1:e2.
  // KELM_FOLD_SQUARE then doubles it and adds it to the column together with the diagonal square.
  // Example: column 4 collects a0 a4 and a1 a3 in e, then adds 2e + a2^2.
  const size_t n = N != 0 ? N : nRun;
  uint64_t m[kMaxLimbs], t[kMaxLimbs];
  uint64_t c0 = 0, c1 = 0, c2 = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t e0 = 0, e1 = 0, e2 = 0;
    KELM_UNROLL(16)
    for (size_t j = 0; j < (i + 1) / 2; ++j) {
      KELM_MULACC(a[j], a[i - j], e0, e1, e2);
    }
    KELM_UNROLL(32)
    for (size_t j = 0; j < i; ++j) {
      KELM_MULADD(m[j], M[i - j]);
    }
    // Odd columns have no diagonal term; the macro adds x x only when i is even.
    KELM_FOLD_SQUARE(a[i / 2]);
    m[i] = c0 * n0;
    KELM_MULADD(m[i], M[0]);
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  for (size_t i = n; i < 2 * n; ++i) {
    uint64_t e0 = 0, e1 = 0, e2 = 0;
    KELM_UNROLL(16)
    for (size_t j = i - n + 1; j < (i + 1) / 2; ++j) {
      KELM_MULACC(a[j], a[i - j], e0, e1, e2);
    }
    KELM_UNROLL(32)
    for (size_t j = i - n + 1; j < n; ++j) {
      KELM_MULADD(m[j], M[i - j]);
    }
    // For n = 4, column 6 has no off-diagonal pair in range and gets only a3^2, while column 7
    // gets no product, only the carries.
    KELM_FOLD_SQUARE(a[i / 2 < n ? i / 2 : 0]);
    t[i - n] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  FinalSubtract(r, t, c0, M, n);
}

}  // namespace

void MontMulPortable(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* N,
                     uint64_t n0, size_t n) {
  // Sizes of 8, 9, 16, 24 and 32 limbs get bodies with the limb count fixed at compile time; any
  // other size runs the general body with n known at run time. The result is the same either way.
  switch (n) {
    case 8:
      return MontMulBody<8>(r, a, b, N, n0, n);
    case 9:
      return MontMulBody<9>(r, a, b, N, n0, n);
    case 16:
      return MontMulBody<16>(r, a, b, N, n0, n);
    case 24:
      return MontMulBody<24>(r, a, b, N, n0, n);
    case 32:
      return MontMulBody<32>(r, a, b, N, n0, n);
    default:
      return MontMulBody<0>(r, a, b, N, n0, n);
  }
}

void MontSqrPortable(uint64_t* r, const uint64_t* a, const uint64_t* N, uint64_t n0, size_t n) {
  // Same size dispatch for squaring.
  switch (n) {
    case 8:
      return MontSqrBody<8>(r, a, N, n0, n);
    case 9:
      return MontSqrBody<9>(r, a, N, n0, n);
    case 16:
      return MontSqrBody<16>(r, a, N, n0, n);
    case 24:
      return MontSqrBody<24>(r, a, N, n0, n);
    case 32:
      return MontSqrBody<32>(r, a, N, n0, n);
    default:
      return MontSqrBody<0>(r, a, N, n0, n);
  }
}

}  // namespace mp::kernel

}  // namespace kelm
