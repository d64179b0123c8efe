// BaseCore: TBase32, the multi-precision integer toolkit on fixed-capacity records (IB32, IB8), and
// the limb engine (namespace mp) that the RSA and elliptic-curve engines run their hot paths on.
//
// TBase32 holds no state. Its operations return 0 or a negative code of the error table; capacity
// faults throw Exception with fixed texts. Every operation copies its inputs first, so an output
// may be the same record as an input. The mp engine works on little-endian 64-bit limbs; its
// Montgomery operations (Mul, Sqr, PowCT, Reduce) run with a fixed pattern of instructions and
// memory accesses that depends only on the modulus length, so operands and exponents may be
// secret. PowVar, DivMod and the number-theory helpers are variable-time: public values only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/CryptBase.h"

namespace kelm {

constexpr uint32_t kIB32Capacity = 544;
constexpr uint32_t kIB8Capacity = 1088;

struct IB32 {
  uint32_t tab[kIB32Capacity] = {};
  uint32_t length = 0;
  bool negative = false;
};

struct IB8 {
  uint16_t tab[kIB8Capacity] = {};
  uint32_t length = 0;
  bool negative = false;
};

class TBase32 : public TKelmCryptBase {
 public:
  // Record management.
  void Zeroize(IB32& a) const;
  void Zeroize(IB8& a) const;
  void BaseCopy(const IB32& a, IB32& b) const;
  void BaseCopy(const IB8& a, IB8& b) const;
  void ExtendLength(IB32& a, uint32_t ALength) const;
  void Reduce(IB32& a, uint32_t NewLength) const;  // throws "Overflow In Reduce"
  uint32_t RealLength(const IB32& a) const;
  uint32_t RealNumberBits(const IB32& a) const;
  uint32_t NumberBits(const IB32& a) const { return 32 * a.length; }
  void Swap(IB32& a, IB32& b) const;
  bool EqualZero(const IB32& a) const;
  bool EqualOne(const IB32& a) const;
  bool IsEqual(const IB32& a, const IB32& b) const;
  int Comparison(const IB32& a, const IB32& b) const;

  // Conversions; byte arrays are little-endian.
  void BytesToIB32(const std::vector<uint8_t>& b, IB32& a) const;
  void IB32ToBytes(const IB32& a, std::vector<uint8_t>& b) const;  // throws when b is too small
  void IB8ToIB32(const IB8& a, IB32& b) const;
  void IB32ToIB8(const IB32& a, IB8& b) const;
  void FormatInt64(int64_t a, IB32& b) const;
  void Int64ToBase32(uint64_t a, IB32& r) const;
  void Formatint32(uint32_t a, IB8& r) const;

  // Arithmetic.
  void Add(const IB32& a, const IB32& b, IB32& r) const;
  void Substract(const IB32& a, const IB32& b, IB32& r) const;  // a >= b
  void AddWithNeg(const IB32& a, const IB32& b, IB32& r) const;
  void SubstractWithNeg(const IB32& a, const IB32& b, IB32& r) const;
  void SumIB32WithInt64(const IB32& a, int64_t b, IB32& r) const;
  void AddMod(const IB32& a, const IB32& b, uint32_t NBlocks, IB32& r) const;
  void Increment(IB32& a) const;
  void PlusTwo(IB32& a) const;
  int32_t Decrement(IB32& a) const;
  int32_t Minus1(const IB32& a, IB32& aMinus1) const;
  void Multiply(const IB32& a, const IB32& b, IB32& r) const;
  void LittleMultiply(const IB32& a, uint32_t b, IB32& r) const;
  int32_t IntegerDivision(const IB32& x, const IB32& y, IB32& q, IB32& r) const;
  int32_t ClassicalModulus(const IB32& a, const IB32& b, IB32& r) const;
  void ModulusPower2(const IB32& a, uint32_t exp2, IB32& b) const;
  uint32_t ModulusLittleMod(const IB32& a, uint32_t b) const;
  uint32_t QuotientWithUpperBound(uint32_t a, uint32_t b) const;

  // Reduction and exponentiation.
  int32_t ComputeBarrettMu(const IB32& modulus, IB32& mu) const;
  int32_t BarrettReduction(const IB32& x, const IB32& m, const IB32& mu, IB32& r) const;
  void Montgomery(const IB32& x, const IB32& y, const IB32& m, uint32_t mprime, IB32& r) const;
  int32_t ExpMod(const IB32& a, const IB32& exp, const IB32& modulus, IB32& r) const;
  int32_t ExpModAlw(const IB32& a, const IB32& exp, const IB32& modulus, IB32& r) const;
  int32_t ExpModOdd(const IB32& a, const IB32& exp, const IB32& modulus, IB32& r) const;
  int32_t ExpModEven(const IB32& a, const IB32& exp, const IB32& modulus, IB32& r) const;
  int32_t ExpModOddAlw(const IB32& a, const IB32& exp, const IB32& modulus, IB32& r) const;
  int32_t ExpModEvenAlw(const IB32& a, const IB32& exp, const IB32& modulus, IB32& r) const;

  // Number theory.
  int32_t GCD(const IB32& x, const IB32& y, IB32& r) const;
  void ExtendedEuclidian(uint64_t a, uint64_t b, uint64_t& gcd, int64_t& u, int64_t& v) const;
  int32_t ExtendedEuclidian(const IB32& a, const IB32& b, IB32& gcd, IB32& u, IB32& v) const;
  int64_t InverseModulus(uint64_t a, uint64_t modulus) const;
  int32_t InverseModulus(const IB32& a, const IB32& modulus, IB32& r) const;

  // Bits. "Right" moves toward the most significant end (multiplies), "Left" toward the least.
  int TestBit(const IB32& a, uint32_t pos) const;
  void BitToOne(IB32& a, uint32_t pos) const;
  void BitToZero(IB32& a, uint32_t pos) const;
  void _AND_(const IB32& a, const IB32& b, IB32& r) const;
  void _OR_(const IB32& a, const IB32& b, IB32& r) const;
  void _XOR_(const IB32& a, const IB32& b, IB32& r) const;
  void _XOR_(const IB8& a, const IB8& b, IB8& r) const;
  void _NOT_(const IB32& a, IB32& b) const;
  void ReverseBits(IB32& a) const;
  void CircularLeftShift(const IB32& a, uint32_t N, IB32& b) const;
  void CircularRightShift(const IB32& a, uint32_t N, IB32& b) const;
  void CircularLeftShiftWordNBits(const IB32& a, uint32_t N, uint32_t WordSizeBits, IB32& b) const;
  void CircularRightShiftWordNBits(const IB32& a, uint32_t N, uint32_t WordSizeBits, IB32& b) const;
  void RightShiftNBitsWithoutExtension(const IB32& a, uint32_t NBits, IB32& b) const;
  void RightShiftNBits(const IB32& a, uint32_t NBits, IB32& b) const;
  void RightShiftOneBit(const IB32& a, IB32& b) const { RightShiftNBits(a, 1, b); }
  void RightShiftBase(const IB32& a, uint32_t NWords, IB32& b) const;
  void LeftShiftNBits(const IB32& a, uint32_t NBits, IB32& b) const;
  void LeftShiftOneBit(const IB32& a, IB32& b) const { LeftShiftNBits(a, 1, b); }
  void LeftShiftBase(const IB32& a, uint32_t NWords, IB32& b) const;

  // Random words from TRandomCore; throws Exception when the source fails.
  void RandomBase(IB32& a, uint32_t ALength) const;

  // RSA key-size helpers, keyed by the modulus size in bits.
  static uint32_t MULT32(uint32_t M) { return 32 * M; }
  static uint32_t ITER_RM(uint32_t M) { return (M == 1024 || M == 2048) ? 5 : 4; }
  static uint32_t IND_GAP_PQ(uint32_t M);  // throws "Invalid Key Size In Gap Definition"
  static uint32_t VAL_GAP_PQ(uint32_t M) {
    return (M == 1024 || M == 2048) ? (1u << 28) : (1u << 16);
  }
};

namespace mp {

using TLimbs = std::vector<uint64_t>;

// Byte and record conversions. Len bytes in, exactly Limbs limbs out (high bytes that do not fit
// are dropped, so callers size Limbs to the value).
TLimbs FromBytesLE(const uint8_t* Data, size_t Len, size_t Limbs);
TLimbs FromBytesBE(std::string_view Data, size_t Limbs);
void ToBytesLE(const uint64_t* a, size_t n, uint8_t* Out, size_t Len);
std::string ToBytesBE(const uint64_t* a, size_t n, size_t Len);
TLimbs FromIB32(const IB32& a, size_t Limbs);
void ToIB32(const uint64_t* a, size_t n, IB32& r);

// Variable-time helpers (public values).
size_t LimbLength(const uint64_t* a, size_t n);  // without high zero limbs
size_t BitLength(const uint64_t* a, size_t n);
// The bit length of a secret value (a prime of a key), found with a fixed pattern. The length
// is the key's shape, public like the modulus size, and is returned declassified.
size_t SecretBitLength(const uint64_t* a, size_t n);
int Compare(const uint64_t* a, size_t na, const uint64_t* b, size_t nb);
// q (na - nb + 1 limbs, may be null) and r (nb limbs) of a / b; b must not be zero.
void DivMod(const uint64_t* a, size_t na, const uint64_t* b, size_t nb, uint64_t* q, uint64_t* r);
// Remainder of a by a single word.
uint64_t ModWord(const uint64_t* a, size_t n, uint64_t d);

// Constant-time limb arithmetic on n limbs; results may alias inputs. Return the carry or borrow.
uint64_t Add(uint64_t* r, const uint64_t* a, const uint64_t* b, size_t n);
uint64_t Sub(uint64_t* r, const uint64_t* a, const uint64_t* b, size_t n);
// r := Mask ? a : r (Mask all ones or all zeros).
void CondCopy(uint64_t Mask, uint64_t* r, const uint64_t* a, size_t n);

// A Montgomery context for an odd modulus N (R = 2^(64 n)). Building it computes R^2 mod N with a
// fixed pattern, so N may be a secret prime.
class TMontgomery {
 public:
  TMontgomery() = default;
  explicit TMontgomery(const TLimbs& Modulus);
  ~TMontgomery();
  TMontgomery(const TMontgomery&) = default;
  TMontgomery& operator=(const TMontgomery&) = default;

  size_t Size() const { return Fn; }
  const TLimbs& Modulus() const { return FN; }

  // r := a b R^-1 mod N for a, b < N.
  void Mul(uint64_t* r, const uint64_t* a, const uint64_t* b) const;
  void Sqr(uint64_t* r, const uint64_t* a) const;
  void ToMont(uint64_t* r, const uint64_t* a) const;
  void FromMont(uint64_t* r, const uint64_t* a) const;
  // r := a mod N for a value of na <= 2n limbs below N R.
  void Reduce(uint64_t* r, const uint64_t* a, size_t na) const;
  // r := a^e mod N, a < N in plain form. PowCT: fixed windows over all 64 eLimbs bits, the table
  // read by a full masked scan (e and a secret). PowVar: e public.
  void PowCT(uint64_t* r, const uint64_t* a, const uint64_t* e, size_t eLimbs) const;
  void PowVar(uint64_t* r, const uint64_t* a, const uint64_t* e, size_t eLimbs) const;

 private:
  TLimbs FN, FRR;
  uint64_t FN0 = 0;
  size_t Fn = 0;
};

// r0 := a0^e0 mod M0 and r1 := a1^e1 mod M1 (the two halves of an RSA-CRT private operation),
// each exponent of its modulus's limb count, a_x < M_x; fixed pattern like PowCT. Runs both at
// once on the AVX-512 IFMA kernel for 1024-bit moduli when the CPU has it.
void PowCT2(const TMontgomery& M0, uint64_t* r0, const uint64_t* a0, const uint64_t* e0,
            const TMontgomery& M1, uint64_t* r1, const uint64_t* a1, const uint64_t* e1);

// Which Montgomery kernel runs ("adx" or "portable"), for tests and benchmarks.
const char* KernelName();

}  // namespace mp

}  // namespace kelm
