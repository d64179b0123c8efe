// BaseEcc: the arithmetic shared by the NIST prime-curve engines, and TECDSAEngine, the engine
// class that TECDSAp256, TECDSAp384 and TECDSAp521 specialise.
//
// Field and scalar elements are little-endian 64-bit limbs in Montgomery form. Points use
// homogeneous projective coordinates with the complete formulas of Renes, Costello and Batina
// ("Complete addition formulas for prime order elliptic curves", 2016, Algorithms 4 to 6 for
// a = -3), so the secret-scalar paths need no special case for the point at infinity or for
// doubling. Secret values here: private keys, nonces, their Montgomery forms and inverses, the
// digits of a secret scalar and the points selected by them. Paths that handle them run a fixed
// sequence of operations and touch memory only at public addresses (table lookups scan every
// entry). Verification works on public data only and may take variable time.
//
// Nothing in this header throws except TECDSAEngine's unsupported slots and GenerateSharedSecret
// (EPalvex / Exception, as documented there) and allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/ConstantTime.h"
#include "primitives/RandomCore.h"
#include "pubkey/BaseCore_Kernel.h"
#include "pubkey/Curves.h"

namespace kelm {

namespace ecc {

// Codes of the curve engines (texts in the error table).
constexpr int32_t kErrAddNotReduced = -914;
constexpr int32_t kErrSubNotReduced = -915;
constexpr int32_t kErrInvertZero = -916;
constexpr int32_t kErrAffinifyInfinity = -917;
constexpr int32_t kErrScalarTooLarge = -918;
constexpr int32_t kErrKeyAtInfinity = -920;
constexpr int32_t kErrKeyNotOnCurve = -921;
constexpr int32_t kErrRNotInRange = -923;
constexpr int32_t kErrSNotInRange = -924;
constexpr int32_t kErrVerifyFailed = -925;
constexpr int32_t kErrPointFormat = -927;

using u128 = unsigned __int128;
template <size_t N>
using TLimbs = std::array<uint64_t, N>;

constexpr uint64_t HexDigitValue(char C) {
  return (C >= '0' && C <= '9')   ? uint64_t(C - '0')
         : (C >= 'A' && C <= 'F') ? uint64_t(C - 'A' + 10)
                                  : uint64_t(C - 'a' + 10);
}

// Big-endian hexadecimal constant to limbs.
template <size_t N>
constexpr TLimbs<N> HexToLimbs(const char* Hex) {
  TLimbs<N> r{};
  size_t len = 0;
  while (Hex[len] != 0) {
    len++;
  }
  size_t bit = 0;
  for (size_t i = len; i-- > 0; bit += 4) {
    r[bit / 64] |= HexDigitValue(Hex[i]) << (bit % 64);
  }
  return r;
}

// 2x mod M for x < M (compile-time helper; not constant-time).
template <size_t N>
constexpr TLimbs<N> DoubleModConst(const TLimbs<N>& X, const TLimbs<N>& M) {
  TLimbs<N> d{};
  uint64_t carry = 0;
  for (size_t i = 0; i < N; i++) {
    d[i] = (X[i] << 1) | carry;
    carry = X[i] >> 63;
  }
  TLimbs<N> s{};
  uint64_t borrow = 0;
  for (size_t i = 0; i < N; i++) {
    u128 t = u128(d[i]) - M[i] - borrow;
    s[i] = uint64_t(t);
    borrow = uint64_t(t >> 64) & 1;
  }
  return (carry != 0 || borrow == 0) ? s : d;
}

// X * 2^(64N) mod M: the Montgomery form of a constant, computed at compile time.
template <size_t N>
constexpr TLimbs<N> ToMontConst(TLimbs<N> X, const TLimbs<N>& M) {
  for (size_t i = 0; i < 64 * N; i++) {
    X = DoubleModConst(X, M);
  }
  return X;
}

// An odd modulus with its Montgomery constants (R = 2^(64N)).
template <size_t N>
struct TModulus {
  TLimbs<N> M{};
  TLimbs<N> One{};      // R mod M
  TLimbs<N> RR{};       // R^2 mod M
  TLimbs<N> MMinus2{};  // the Fermat inversion exponent
  uint64_t N0 = 0;      // -M^(-1) mod 2^64
};

template <size_t N>
constexpr TModulus<N> MakeModulus(const char* Hex) {
  TModulus<N> r{};
  r.M = HexToLimbs<N>(Hex);
  TLimbs<N> one{};
  one[0] = 1;
  r.One = ToMontConst(one, r.M);
  r.RR = ToMontConst(r.One, r.M);
  uint64_t inv = 1;
  for (int i = 0; i < 7; i++) {
    inv *= 2 - r.M[0] * inv;
  }
  r.N0 = 0 - inv;
  r.MMinus2 = r.M;
  r.MMinus2[0] -= 2;  // every modulus here has a low limb above 1
  return r;
}

// Arithmetic modulo Mod on fully reduced Montgomery-form elements. Every operation is
// constant-time in its operands.
template <size_t N, const TModulus<N>& Mod>
struct TMontField {
  using FE = TLimbs<N>;

  static FE One() { return Mod.One; }
  static FE Zero() { return FE{}; }

  __attribute__((always_inline)) static inline void Mul(FE& R, const FE& A, const FE& B) {
    if constexpr (N >= 9) {
      // The RSA kernel's product scanning (three-word accumulator on MULQ) outruns the loop
      // below from nine limbs on; its bound is the same (A B < M R).
      mp::kernel::MontMulPortable(R.data(), A.data(), B.data(), Mod.M.data(), Mod.N0, N);
      return;
    }
    // Coarsely integrated operand scanning (Koc, Acar, Kaliski 1996); the result is below 2M
    // whenever A * B < M * R, which also covers ToMont of any N-limb value.
    uint64_t t[N + 2] = {};
    for (size_t i = 0; i < N; i++) {
      uint64_t c = 0;
      for (size_t j = 0; j < N; j++) {
        u128 s = u128(A[j]) * B[i] + t[j] + c;
        t[j] = uint64_t(s);
        c = uint64_t(s >> 64);
      }
      u128 s = u128(t[N]) + c;
      t[N] = uint64_t(s);
      t[N + 1] = uint64_t(s >> 64);
      uint64_t m = t[0] * Mod.N0;
      s = u128(m) * Mod.M[0] + t[0];
      c = uint64_t(s >> 64);
      for (size_t j = 1; j < N; j++) {
        s = u128(m) * Mod.M[j] + t[j] + c;
        t[j - 1] = uint64_t(s);
        c = uint64_t(s >> 64);
      }
      s = u128(t[N]) + c;
      t[N - 1] = uint64_t(s);
      t[N] = t[N + 1] + uint64_t(s >> 64);
    }
    FE d;
    uint64_t borrow = 0;
    for (size_t j = 0; j < N; j++) {
      u128 s = u128(t[j]) - Mod.M[j] - borrow;
      d[j] = uint64_t(s);
      borrow = uint64_t(s >> 64) & 1;
    }
    const uint64_t keep = CtMaskLess(t[N], borrow);  // t < M
    for (size_t j = 0; j < N; j++) {
      R[j] = CtSelect(keep, t[j], d[j]);
    }
  }
  // Squaring: each cross product once, doubled, plus the squares, then one reduction.
  __attribute__((always_inline)) static inline void Sqr(FE& R, const FE& A) {
    if constexpr (N >= 9) {
      mp::kernel::MontSqrPortable(R.data(), A.data(), Mod.M.data(), Mod.N0, N);
      return;
    }
    uint64_t t[2 * N] = {};
    for (size_t i = 0; i < N; i++) {
      uint64_t c = 0;
      for (size_t j = i + 1; j < N; j++) {
        u128 s = u128(A[i]) * A[j] + t[i + j] + c;
        t[i + j] = uint64_t(s);
        c = uint64_t(s >> 64);
      }
      t[i + N] = c;
    }
    // The cross sum is below 2^(128N - 1), so doubling stays within 2N limbs.
    for (size_t k = 2 * N - 1; k > 0; k--) {
      t[k] = (t[k] << 1) | (t[k - 1] >> 63);
    }
    t[0] <<= 1;
    uint64_t c = 0;
    for (size_t i = 0; i < N; i++) {
      u128 s = u128(A[i]) * A[i] + t[2 * i] + c;
      t[2 * i] = uint64_t(s);
      s = u128(t[2 * i + 1]) + uint64_t(s >> 64);
      t[2 * i + 1] = uint64_t(s);
      c = uint64_t(s >> 64);
    }
    Reduce(R, t);
  }

  // Montgomery reduction of a 2N-limb T below M * R: T / R mod M, fully reduced.
  __attribute__((always_inline)) static inline void Reduce(FE& R, uint64_t* T) {
    uint64_t top = 0;
    for (size_t i = 0; i < N; i++) {
      const uint64_t m = T[i] * Mod.N0;
      uint64_t c = 0;
      for (size_t j = 0; j < N; j++) {
        u128 s = u128(m) * Mod.M[j] + T[i + j] + c;
        T[i + j] = uint64_t(s);
        c = uint64_t(s >> 64);
      }
      u128 s = u128(T[i + N]) + c + top;
      T[i + N] = uint64_t(s);
      top = uint64_t(s >> 64);
    }
    FE d;
    uint64_t borrow = 0;
    for (size_t j = 0; j < N; j++) {
      u128 s = u128(T[N + j]) - Mod.M[j] - borrow;
      d[j] = uint64_t(s);
      borrow = uint64_t(s >> 64) & 1;
    }
    const uint64_t keep = CtMaskLess(top, borrow);
    for (size_t j = 0; j < N; j++) {
      R[j] = CtSelect(keep, T[N + j], d[j]);
    }
  }

  __attribute__((always_inline)) static inline void Add(FE& R, const FE& A, const FE& B) {
    FE s;
    uint64_t c = 0;
    for (size_t j = 0; j < N; j++) {
      u128 x = u128(A[j]) + B[j] + c;
      s[j] = uint64_t(x);
      c = uint64_t(x >> 64);
    }
    FE d;
    uint64_t bw = 0;
    for (size_t j = 0; j < N; j++) {
      u128 x = u128(s[j]) - Mod.M[j] - bw;
      d[j] = uint64_t(x);
      bw = uint64_t(x >> 64) & 1;
    }
    const uint64_t keep = CtMaskLess(c, bw);  // no carry out and s < M
    for (size_t j = 0; j < N; j++) {
      R[j] = CtSelect(keep, s[j], d[j]);
    }
  }

  __attribute__((always_inline)) static inline void Sub(FE& R, const FE& A, const FE& B) {
    FE d;
    uint64_t bw = 0;
    for (size_t j = 0; j < N; j++) {
      u128 x = u128(A[j]) - B[j] - bw;
      d[j] = uint64_t(x);
      bw = uint64_t(x >> 64) & 1;
    }
    const uint64_t mask = 0 - bw;
    uint64_t c = 0;
    for (size_t j = 0; j < N; j++) {
      u128 x = u128(d[j]) + (Mod.M[j] & mask) + c;
      R[j] = uint64_t(x);
      c = uint64_t(x >> 64);
    }
  }

  static void Neg(FE& R, const FE& A) { Sub(R, FE{}, A); }

  // Any N-limb value (not only those below M) to its reduced Montgomery form.
  static void ToMont(FE& R, const FE& A) { Mul(R, A, Mod.RR); }
  static void FromMont(FE& R, const FE& A) {
    FE one{};
    one[0] = 1;
    Mul(R, A, one);
  }

  // A^E for a public exponent E: fixed 4-bit windows, so the pattern depends on E only.
  static void Pow(FE& R, const FE& A, const FE& E) {
    FE tbl[16];
    tbl[0] = Mod.One;
    tbl[1] = A;
    for (int i = 2; i < 16; i++) {
      Mul(tbl[i], tbl[i - 1], A);
    }
    FE acc = Mod.One;
    bool started = false;
    for (size_t i = N * 16; i-- > 0;) {
      const unsigned digit = unsigned(E[i / 16] >> (4 * (i % 16))) & 15;  // public
      if (started) {
        for (int k = 0; k < 4; k++) {
          Sqr(acc, acc);
        }
        Mul(acc, acc, tbl[digit]);
      } else if (digit != 0) {
        acc = tbl[digit];
        started = true;
      }
    }
    R = acc;
    SecureWipe(tbl, sizeof(tbl));
  }

  // Fermat inversion (M is prime): A^(M-2); 0 maps to 0.
  static void Inv(FE& R, const FE& A) { Pow(R, A, Mod.MMinus2); }

  static uint64_t IsZeroMask(const FE& A) {
    uint64_t acc = 0;
    for (size_t j = 0; j < N; j++) {
      acc |= A[j];
    }
    return CtMaskZero(acc);
  }
  static uint64_t EqualMask(const FE& A, const FE& B) {
    uint64_t acc = 0;
    for (size_t j = 0; j < N; j++) {
      acc |= A[j] ^ B[j];
    }
    return CtMaskZero(acc);
  }
  static void Select(FE& R, uint64_t Mask, const FE& IfSet, const FE& IfClear) {
    for (size_t j = 0; j < N; j++) {
      R[j] = CtSelect(Mask, IfSet[j], IfClear[j]);
    }
  }
};

// Arithmetic modulo the Mersenne prime p = 2^521 - 1 (P-521) on plain 9-limb values: a product
// folds as low 521 bits + the bits above them, since 2^521 = 1 (mod p) (FIPS 186-4 §D.2.5). The
// interface is TMontField's, with the "Montgomery form" being the value itself.
template <const TModulus<9>& Mod>
struct TMersenne521Field : TMontField<9, Mod> {
  using Base = TMontField<9, Mod>;
  using FE = TLimbs<9>;

  static FE One() {
    FE r{};
    r[0] = 1;
    return r;
  }

  // Product scanning: each column summed in a three-word accumulator.
  static void Mul(FE& R, const FE& A, const FE& B) {
    uint64_t t[18];
    uint64_t c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 17
    for (size_t k = 0; k < 17; k++) {
#pragma GCC unroll 9
      for (size_t i = (k > 8 ? k - 8 : 0); i <= (k < 8 ? k : 8); i++) {
        mp::kernel::MulAcc3(A[i], B[k - i], c0, c1, c2);
      }
      t[k] = c0;
      c0 = c1;
      c1 = c2;
      c2 = 0;
    }
    t[17] = c0;
    Fold(R, t);
  }

  // The same with each cross product once, doubled per column, plus the square.
  static void Sqr(FE& R, const FE& A) {
    uint64_t t[18];
    uint64_t c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 17
    for (size_t k = 0; k < 17; k++) {
      uint64_t e0 = 0, e1 = 0, e2 = 0;
#pragma GCC unroll 9
      for (size_t i = (k > 8 ? k - 8 : 0); 2 * i < k; i++) {
        mp::kernel::MulAcc3(A[i], A[k - i], e0, e1, e2);
      }
      e2 = (e2 << 1) | (e1 >> 63);
      e1 = (e1 << 1) | (e0 >> 63);
      e0 <<= 1;
      if (k % 2 == 0) {
        mp::kernel::MulAcc3(A[k / 2], A[k / 2], e0, e1, e2);
      }
      u128 s = u128(c0) + e0;
      c0 = uint64_t(s);
      s = u128(c1) + e1 + uint64_t(s >> 64);
      c1 = uint64_t(s);
      c2 += e2 + uint64_t(s >> 64);
      t[k] = c0;
      c0 = c1;
      c1 = c2;
      c2 = 0;
    }
    t[17] = c0;
    Fold(R, t);
  }

  // T below 2^1042 (a product of two reduced values, or any 9-limb value padded with zeros).
  static void Fold(FE& R, const uint64_t* T) {
    FE lo, hi;
    for (size_t k = 0; k < 9; k++) {
      lo[k] = T[k];
      hi[k] = (T[8 + k] >> 9) | (T[9 + k] << 55);
    }
    lo[8] &= 0x1FF;
    uint64_t c = 0;
    for (size_t k = 0; k < 9; k++) {
      u128 s = u128(lo[k]) + hi[k] + c;
      lo[k] = uint64_t(s);
      c = uint64_t(s >> 64);
    }
    // lo < 2^522: fold bit 521 once more, then one conditional subtraction of p.
    const uint64_t top = lo[8] >> 9;
    lo[8] &= 0x1FF;
    c = top;
    for (size_t k = 0; k < 9; k++) {
      u128 s = u128(lo[k]) + c;
      lo[k] = uint64_t(s);
      c = uint64_t(s >> 64);
    }
    FE d;
    uint64_t bw = 0;
    for (size_t k = 0; k < 9; k++) {
      u128 s = u128(lo[k]) - Mod.M[k] - bw;
      d[k] = uint64_t(s);
      bw = uint64_t(s >> 64) & 1;
    }
    const uint64_t keep = 0 - bw;  // lo < p
    for (size_t k = 0; k < 9; k++) {
      R[k] = CtSelect(keep, lo[k], d[k]);
    }
  }

  static void ToMont(FE& R, const FE& A) {
    uint64_t t[18] = {};
    for (size_t k = 0; k < 9; k++) {
      t[k] = A[k];
    }
    Fold(R, t);
  }
  static void FromMont(FE& R, const FE& A) {
    R = A;
  }

  static void Pow(FE& R, const FE& A, const FE& E) {
    FE tbl[16];
    tbl[0] = One();
    tbl[1] = A;
    for (int i = 2; i < 16; i++) {
      Mul(tbl[i], tbl[i - 1], A);
    }
    FE acc = One();
    bool started = false;
    for (size_t i = 9 * 16; i-- > 0;) {
      const unsigned digit = unsigned(E[i / 16] >> (4 * (i % 16))) & 15;  // public
      if (started) {
        for (int k = 0; k < 4; k++) {
          Sqr(acc, acc);
        }
        Mul(acc, acc, tbl[digit]);
      } else if (digit != 0) {
        acc = tbl[digit];
        started = true;
      }
    }
    R = acc;
    SecureWipe(tbl, sizeof(tbl));
  }
  // A^(p-2) with p - 2 = 2^521 - 3 (519 ones, 0, 1) by a fixed addition chain: A^(2^k - 1) for
  // k = 2, 4, ..., 512, then 519 = 512 + 7; 524 squarings and 13 multiplications.
  static void Inv(FE& R, const FE& A) {
    auto sqrN = [](FE& X, int Count) {
      for (int i = 0; i < Count; i++) {
        Sqr(X, X);
      }
    };
    FE x2, x3, x4, x7, acc;
    Sqr(x2, A);
    Mul(x2, x2, A);
    Sqr(x3, x2);
    Mul(x3, x3, A);
    x4 = x2;
    sqrN(x4, 2);
    Mul(x4, x4, x2);
    x7 = x4;
    sqrN(x7, 3);
    Mul(x7, x7, x3);
    acc = x4;  // A^(2^k - 1), k = 4
    for (int k = 4; k < 512; k *= 2) {
      FE t = acc;
      sqrN(t, k);
      Mul(acc, t, acc);
      SecureWipe(t.data(), sizeof(FE));
    }
    sqrN(acc, 7);
    Mul(acc, acc, x7);
    sqrN(acc, 2);
    Mul(R, acc, A);
    for (FE* v : {&x2, &x3, &x4, &x7, &acc}) {
      SecureWipe(v->data(), sizeof(FE));
    }
  }
};

// Limb helpers on plain (non-Montgomery) integers.
template <size_t N>
TLimbs<N> LimbsFromBytesBE(const uint8_t* Data, size_t Len) {
  TLimbs<N> r{};
  for (size_t i = 0; i < Len; i++) {
    const size_t bytePos = Len - 1 - i;  // position from the least significant end
    r[bytePos / 8] |= uint64_t(Data[i]) << (8 * (bytePos % 8));
  }
  return r;
}
template <size_t N>
void LimbsToBytesBE(const TLimbs<N>& A, uint8_t* Out, size_t Len) {
  for (size_t i = 0; i < Len; i++) {
    const size_t bytePos = Len - 1 - i;
    Out[i] = uint8_t(A[bytePos / 8] >> (8 * (bytePos % 8)));
  }
}
// All ones when A < B; constant-time.
template <size_t N>
uint64_t LimbsLessMask(const TLimbs<N>& A, const TLimbs<N>& B) {
  uint64_t bw = 0;
  for (size_t j = 0; j < N; j++) {
    u128 x = u128(A[j]) - B[j] - bw;
    bw = uint64_t(x >> 64) & 1;
  }
  return 0 - bw;
}
template <size_t N>
uint64_t LimbsZeroMask(const TLimbs<N>& A) {
  uint64_t acc = 0;
  for (size_t j = 0; j < N; j++) {
    acc |= A[j];
  }
  return CtMaskZero(acc);
}

// The operations of one curve, on byte strings. Scalars and coordinates are big-endian of the
// curve's byte length; points are 04 || x || y.
class TCurveOps {
 public:
  virtual ~TCurveOps() = default;
  virtual size_t Bytes() const = 0;
  virtual size_t Bits() const = 0;
  // Uniform d in [1, n-1] and Q = dG.
  virtual int32_t GenerateKeyPair(std::string& PrivateKey, std::string& PublicKey) const = 0;
  // Q = dG for d in [1, n-1] (-918 otherwise).
  virtual int32_t PublicFromPrivate(const std::string& PrivateKey,
                                    std::string& PublicKey) const = 0;
  // R = d * S, constant-time in d; S = G uses the fixed-base table.
  virtual int32_t MultPoint(const std::string& Scalar, const std::string& Point,
                            std::string& Result) const = 0;
  virtual int32_t MultBasePoint(const std::string& Scalar, std::string& Result) const = 0;
  // d0 * S + d1 * T in variable time (public scalars only, as in verification).
  virtual int32_t TwinMultPoint(const std::string& D0, const std::string& S, const std::string& D1,
                                const std::string& T, std::string& Result) const = 0;
  // The affine point of Jacobian coordinates (x = X/Z^2, y = Y/Z^3), each below p.
  virtual int32_t AffinifyPoint(const std::string& X, const std::string& Y, const std::string& Z,
                                std::string& Result) const = 0;
  // 0 when the encoded point is on the curve, else -927, -920 or -921.
  virtual int32_t CheckPublicKey(const std::string& PublicKey) const = 0;
  // 0 when 04 || r || s has r and s in [1, n-1], else -927, -923 or -924.
  virtual int32_t CheckSignature(const std::string& Signature) const = 0;
  // Signature = 04 || r || s over a digest, with a fresh uniform nonce.
  virtual int32_t SignDigest(const std::string& Digest, const std::string& PrivateKey,
                             std::string& Signature) const = 0;
  virtual int32_t VerifyDigest(const std::string& Digest, const std::string& PublicKey,
                               const std::string& Signature) const = 0;
  // x of d * Q (big-endian), with Q checked as in verification.
  virtual int32_t SharedSecretX(const std::string& PublicKey, const std::string& PrivateKey,
                                std::string& X) const = 0;
};

// TCurveImpl: the operations of one short-Weierstrass curve with a = -3. C supplies N, Bytes,
// Bits, the moduli P and Order with their fields Fp and Fn, and B, Gx, Gy in Montgomery form.
template <class C>
class TCurveImpl final : public TCurveOps {
 public:
  static constexpr size_t N = C::N;
  static constexpr size_t L = C::Bytes;
  static constexpr size_t kWindows = (C::Bits + 3) / 4;
  // Fixed-base comb: signed (Booth) 6-bit digits in [-32, 32]; the windows cover Bits + 1 bits
  // so that the top digit needs no carry out.
  static constexpr size_t kCombBits = 6;
  static constexpr size_t kCombEntries = 32;
  static constexpr size_t kCombWindows = (C::Bits + 1 + kCombBits - 1) / kCombBits;
  using Fp = typename C::Fp;
  using Fn = typename C::Fn;
  using FE = TLimbs<N>;
  struct Proj {
    FE X, Y, Z;
  };
  struct Aff {
    FE X, Y;
  };

  size_t Bytes() const override { return L; }
  size_t Bits() const override { return C::Bits; }

  int32_t GenerateKeyPair(std::string& PrivateKey, std::string& PublicKey) const override {
    FE d;
    if (int32_t rc = RandomScalar(d); rc != 0) {
      return rc;
    }
    Aff q;
    ToAffine(q, BaseMul(d));
    PrivateKey = ScalarBytes(d);
    PublicKey = EncodePoint(q);
    CtDeclassify(PublicKey.data(), PublicKey.size());  // the public key
    SecureWipe(d.data(), sizeof(d));
    return 0;
  }

  int32_t PublicFromPrivate(const std::string& PrivateKey, std::string& PublicKey) const override {
    FE d;
    if (int32_t rc = DecodePrivate(PrivateKey, d); rc != 0) {
      return rc;
    }
    Aff q;
    ToAffine(q, BaseMul(d));
    PublicKey = EncodePoint(q);
    CtDeclassify(PublicKey.data(), PublicKey.size());  // the public key
    SecureWipe(d.data(), sizeof(d));
    return 0;
  }

  int32_t MultPoint(const std::string& Scalar, const std::string& Point,
                    std::string& Result) const override {
    Aff s;
    if (int32_t rc = DecodePoint(Point, s); rc != 0) {
      return rc;
    }
    FE d;
    if (int32_t rc = DecodeScalarBelowP(Scalar, d); rc != 0) {
      return rc;
    }
    const Proj r = VarMul(Proj{s.X, s.Y, Fp::One()}, d);
    SecureWipe(d.data(), sizeof(d));
    return EncodeResult(r, Result);
  }

  int32_t MultBasePoint(const std::string& Scalar, std::string& Result) const override {
    FE d;
    if (int32_t rc = DecodeScalarBelowP(Scalar, d); rc != 0) {
      return rc;
    }
    const Proj r = BaseMul(d);
    SecureWipe(d.data(), sizeof(d));
    return EncodeResult(r, Result);
  }

  int32_t TwinMultPoint(const std::string& D0, const std::string& S, const std::string& D1,
                        const std::string& T, std::string& Result) const override {
    Aff s, t;
    if (int32_t rc = DecodePoint(S, s); rc != 0) {
      return rc;
    }
    if (int32_t rc = DecodePoint(T, t); rc != 0) {
      return rc;
    }
    FE d0, d1;
    if (int32_t rc = DecodeScalarBelowP(D0, d0); rc != 0) {
      return rc;
    }
    if (int32_t rc = DecodeScalarBelowP(D1, d1); rc != 0) {
      return rc;
    }
    Jac r;
    JAdd(r, WnafMul(s, d0), WnafMul(t, d1));
    return EncodeJacobian(r, Result);
  }

  int32_t AffinifyPoint(const std::string& X, const std::string& Y, const std::string& Z,
                        std::string& Result) const override {
    Jac j;
    const std::string* in[3] = {&X, &Y, &Z};
    FE* out[3] = {&j.X, &j.Y, &j.Z};
    for (int i = 0; i < 3; i++) {
      FE v;
      if (int32_t rc = DecodeScalarBelowP(*in[i], v); rc != 0) {
        return rc;
      }
      Fp::ToMont(*out[i], v);
    }
    return EncodeJacobian(j, Result);
  }

  int32_t CheckPublicKey(const std::string& PublicKey) const override {
    Aff q;
    return DecodePoint(PublicKey, q);
  }

  int32_t CheckSignature(const std::string& Signature) const override {
    FE r, s;
    return DecodeSignature(Signature, r, s);
  }

  int32_t SignDigest(const std::string& Digest, const std::string& PrivateKey,
                     std::string& Signature) const override {
    FE d;
    if (int32_t rc = DecodePrivate(PrivateKey, d); rc != 0) {
      return rc;
    }
    FE em, dm;
    Fn::ToMont(em, DigestToInteger(Digest));
    Fn::ToMont(dm, d);
    SecureWipe(d.data(), sizeof(d));
    int32_t rc = 0;
    for (;;) {
      FE k;
      rc = RandomScalar(k);
      if (rc != 0) {
        break;
      }
      Aff a;
      ToAffine(a, BaseMul(k));
      FE x, rm, r;
      Fp::FromMont(x, a.X);
      Fn::ToMont(rm, x);  // x mod n
      Fn::FromMont(r, rm);
      CtDeclassify(r.data(), sizeof(r));  // r is half of the signature
      FE km, kinv, t, sm, s;
      Fn::ToMont(km, k);
      Fn::Inv(kinv, km);
      Fn::Mul(t, rm, dm);
      Fn::Add(t, t, em);
      Fn::Mul(sm, kinv, t);
      Fn::FromMont(s, sm);
      CtDeclassify(s.data(), sizeof(s));  // and s the other half
      SecureWipe(k.data(), sizeof(k));
      SecureWipe(km.data(), sizeof(km));
      SecureWipe(kinv.data(), sizeof(kinv));
      SecureWipe(t.data(), sizeof(t));
      // r = 0 or s = 0 happen with probability about 2/n; drawing again is FIPS 186-4 §6.4.
      if (LimbsZeroMask(r) != 0 || LimbsZeroMask(s) != 0) {
        continue;
      }
      Signature.assign(1 + 2 * L, '\0');
      Signature[0] = 0x04;
      LimbsToBytesBE(r, reinterpret_cast<uint8_t*>(&Signature[1]), L);
      LimbsToBytesBE(s, reinterpret_cast<uint8_t*>(&Signature[1 + L]), L);
      break;
    }
    SecureWipe(dm.data(), sizeof(dm));
    return rc;
  }

  int32_t VerifyDigest(const std::string& Digest, const std::string& PublicKey,
                       const std::string& Signature) const override {
    // Public data only from here on: variable time is fine.
    Aff q;
    if (int32_t rc = DecodePoint(PublicKey, q); rc != 0) {
      return rc;
    }
    // The cofactor of these curves is 1, so every point on the curve has order n and the
    // n * Q = O test of SEC 1 §3.2.2.1 always passes; it is not recomputed.
    FE r, s;
    if (int32_t rc = DecodeSignature(Signature, r, s); rc != 0) {
      return rc;
    }
    FE em, w, rm, u1m, u2m, u1, u2;
    Fn::ToMont(em, DigestToInteger(Digest));
    Fn::ToMont(w, InvModPublic(s, C::Order.M));
    Fn::ToMont(rm, r);
    Fn::Mul(u1m, em, w);
    Fn::Mul(u2m, rm, w);
    Fn::FromMont(u1, u1m);
    Fn::FromMont(u2, u2m);
    Jac x;
    JAdd(x, BaseMulPublic(u1), WnafMul(q, u2));
    if (Fp::IsZeroMask(x.Z) != 0) {
      return kErrVerifyFailed;
    }
    // x(R) mod n = r  <=>  X = r * Z^2 or (r + n < p and X = (r + n) * Z^2); no inversion.
    FE z2, rp, t;
    Fp::Sqr(z2, x.Z);
    Fp::ToMont(rp, r);
    Fp::Mul(t, rp, z2);
    if (Fp::EqualMask(t, x.X) != 0) {
      return 0;
    }
    FE rn{};
    uint64_t c = 0;
    for (size_t j = 0; j < N; j++) {
      u128 v = u128(r[j]) + C::Order.M[j] + c;
      rn[j] = uint64_t(v);
      c = uint64_t(v >> 64);
    }
    if (c == 0 && LimbsLessMask(rn, C::P.M) != 0) {
      Fp::ToMont(rp, rn);
      Fp::Mul(t, rp, z2);
      if (Fp::EqualMask(t, x.X) != 0) {
        return 0;
      }
    }
    return kErrVerifyFailed;
  }

  int32_t SharedSecretX(const std::string& PublicKey, const std::string& PrivateKey,
                        std::string& X) const override {
    Aff q;
    if (int32_t rc = DecodePoint(PublicKey, q); rc != 0) {
      return rc;
    }
    FE d;
    if (int32_t rc = DecodePrivate(PrivateKey, d); rc != 0) {
      return rc;
    }
    const Proj r = VarMul(Proj{q.X, q.Y, Fp::One()}, d);
    SecureWipe(d.data(), sizeof(d));
    Aff a;
    if (ToAffine(a, r) == 0) {
      return kErrAffinifyInfinity;
    }
    FE x;
    Fp::FromMont(x, a.X);
    X.assign(L, '\0');
    LimbsToBytesBE(x, reinterpret_cast<uint8_t*>(&X[0]), L);
    return 0;
  }

  // A^-1 mod M for a public A in [1, M-1] and a prime M, on plain integers: the binary extended
  // Euclidean algorithm (Handbook of Applied Cryptography, Algorithm 14.61, with the cofactors
  // kept modulo M). Variable time: for verification only.
  static FE InvModPublic(const FE& A, const FE& M) {
    auto isOne = [](const FE& z) {
      uint64_t high = 0;
      for (size_t j = 1; j < N; j++) {
        high |= z[j];
      }
      return z[0] == 1 && high == 0;
    };
    auto add = [](FE& a, const FE& b) {
      uint64_t c = 0;
      for (size_t j = 0; j < N; j++) {
        const u128 t = u128(a[j]) + b[j] + c;
        a[j] = uint64_t(t);
        c = uint64_t(t >> 64);
      }
      return c;
    };
    auto sub = [](FE& a, const FE& b) {
      uint64_t bw = 0;
      for (size_t j = 0; j < N; j++) {
        const u128 t = u128(a[j]) - b[j] - bw;
        a[j] = uint64_t(t);
        bw = uint64_t(t >> 64) & 1;
      }
      return bw;
    };
    auto shiftRight = [](FE& z, uint64_t top) {
      for (size_t j = 0; j + 1 < N; j++) {
        z[j] = (z[j] >> 1) | (z[j + 1] << 63);
      }
      z[N - 1] = (z[N - 1] >> 1) | (top << 63);
    };
    // x1 A = u and x2 A = v (mod M) throughout; u and v stay odd and coprime after each round.
    FE u = A, v = M, x1{}, x2{};
    x1[0] = 1;
    auto halve = [&](FE& z, FE& x) {
      shiftRight(z, 0);
      const uint64_t carry = (x[0] & 1) != 0 ? add(x, M) : 0;
      shiftRight(x, carry);
    };
    while (!isOne(u) && !isOne(v)) {
      while ((u[0] & 1) == 0) {
        halve(u, x1);
      }
      while ((v[0] & 1) == 0) {
        halve(v, x2);
      }
      if (LimbsLessMask(u, v) == 0) {
        sub(u, v);
        if (sub(x1, x2) != 0) {
          add(x1, M);
        }
      } else {
        sub(v, u);
        if (sub(x2, x1) != 0) {
          add(x2, M);
        }
      }
    }
    return isOne(u) ? x1 : x2;
  }

  // ---- point arithmetic (public for the tests of the formulas) ----

  static Proj Infinity() { return Proj{Fp::Zero(), Fp::One(), Fp::Zero()}; }

  // Renes-Costello-Batina Algorithm 4: complete addition for a = -3.
  __attribute__((noinline)) static void Add(Proj& R, const Proj& P, const Proj& Q) {
    FE t0, t1, t2, t3, t4, x3, y3, z3;
    Fp::Mul(t0, P.X, Q.X);
    Fp::Mul(t1, P.Y, Q.Y);
    Fp::Mul(t2, P.Z, Q.Z);
    Fp::Add(t3, P.X, P.Y);
    Fp::Add(t4, Q.X, Q.Y);
    Fp::Mul(t3, t3, t4);
    Fp::Add(t4, t0, t1);
    Fp::Sub(t3, t3, t4);
    Fp::Add(t4, P.Y, P.Z);
    Fp::Add(x3, Q.Y, Q.Z);
    Fp::Mul(t4, t4, x3);
    Fp::Add(x3, t1, t2);
    Fp::Sub(t4, t4, x3);
    Fp::Add(x3, P.X, P.Z);
    Fp::Add(y3, Q.X, Q.Z);
    Fp::Mul(x3, x3, y3);
    Fp::Add(y3, t0, t2);
    Fp::Sub(y3, x3, y3);
    Fp::Mul(z3, C::B, t2);
    Fp::Sub(x3, y3, z3);
    Fp::Add(z3, x3, x3);
    Fp::Add(x3, x3, z3);
    Fp::Sub(z3, t1, x3);
    Fp::Add(x3, t1, x3);
    Fp::Mul(y3, C::B, y3);
    Fp::Add(t1, t2, t2);
    Fp::Add(t2, t1, t2);
    Fp::Sub(y3, y3, t2);
    Fp::Sub(y3, y3, t0);
    Fp::Add(t1, y3, y3);
    Fp::Add(y3, t1, y3);
    Fp::Add(t1, t0, t0);
    Fp::Add(t0, t1, t0);
    Fp::Sub(t0, t0, t2);
    Fp::Mul(t1, t4, y3);
    Fp::Mul(t2, t0, y3);
    Fp::Mul(y3, x3, z3);
    Fp::Add(y3, y3, t2);
    Fp::Mul(x3, t3, x3);
    Fp::Sub(x3, x3, t1);
    Fp::Mul(z3, t4, z3);
    Fp::Mul(t1, t3, t0);
    Fp::Add(z3, z3, t1);
    R.X = x3;
    R.Y = y3;
    R.Z = z3;
  }

  // Algorithm 5: mixed addition, complete whenever Q is a (finite) affine point.
  __attribute__((noinline)) static void AddMixed(Proj& R, const Proj& P, const Aff& Q) {
    FE t0, t1, t2, t3, t4, x3, y3, z3;
    Fp::Mul(t0, P.X, Q.X);
    Fp::Mul(t1, P.Y, Q.Y);
    Fp::Add(t3, Q.X, Q.Y);
    Fp::Add(t4, P.X, P.Y);
    Fp::Mul(t3, t3, t4);
    Fp::Add(t4, t0, t1);
    Fp::Sub(t3, t3, t4);
    Fp::Mul(t4, Q.Y, P.Z);
    Fp::Add(t4, t4, P.Y);
    Fp::Mul(y3, Q.X, P.Z);
    Fp::Add(y3, y3, P.X);
    Fp::Mul(z3, C::B, P.Z);
    Fp::Sub(x3, y3, z3);
    Fp::Add(z3, x3, x3);
    Fp::Add(x3, x3, z3);
    Fp::Sub(z3, t1, x3);
    Fp::Add(x3, t1, x3);
    Fp::Mul(y3, C::B, y3);
    Fp::Add(t1, P.Z, P.Z);
    Fp::Add(t2, t1, P.Z);
    Fp::Sub(y3, y3, t2);
    Fp::Sub(y3, y3, t0);
    Fp::Add(t1, y3, y3);
    Fp::Add(y3, t1, y3);
    Fp::Add(t1, t0, t0);
    Fp::Add(t0, t1, t0);
    Fp::Sub(t0, t0, t2);
    Fp::Mul(t1, t4, y3);
    Fp::Mul(t2, t0, y3);
    Fp::Mul(y3, x3, z3);
    Fp::Add(y3, y3, t2);
    Fp::Mul(x3, t3, x3);
    Fp::Sub(x3, x3, t1);
    Fp::Mul(z3, t4, z3);
    Fp::Mul(t1, t3, t0);
    Fp::Add(z3, z3, t1);
    R.X = x3;
    R.Y = y3;
    R.Z = z3;
  }

  // Algorithm 6: doubling for a = -3.
  __attribute__((noinline)) static void Dbl(Proj& R, const Proj& P) {
    FE t0, t1, t2, t3, x3, y3, z3;
    Fp::Sqr(t0, P.X);
    Fp::Sqr(t1, P.Y);
    Fp::Sqr(t2, P.Z);
    Fp::Mul(t3, P.X, P.Y);
    Fp::Add(t3, t3, t3);
    Fp::Mul(z3, P.X, P.Z);
    Fp::Add(z3, z3, z3);
    Fp::Mul(y3, C::B, t2);
    Fp::Sub(y3, y3, z3);
    Fp::Add(x3, y3, y3);
    Fp::Add(y3, x3, y3);
    Fp::Sub(x3, t1, y3);
    Fp::Add(y3, t1, y3);
    Fp::Mul(y3, x3, y3);
    Fp::Mul(x3, x3, t3);
    Fp::Add(t3, t2, t2);
    Fp::Add(t2, t2, t3);
    Fp::Mul(z3, C::B, z3);
    Fp::Sub(z3, z3, t2);
    Fp::Sub(z3, z3, t0);
    Fp::Add(t3, z3, z3);
    Fp::Add(z3, z3, t3);
    Fp::Add(t3, t0, t0);
    Fp::Add(t0, t3, t0);
    Fp::Sub(t0, t0, t2);
    Fp::Mul(t0, t0, z3);
    Fp::Add(y3, y3, t0);
    Fp::Mul(t0, P.Y, P.Z);
    Fp::Add(t0, t0, t0);
    Fp::Mul(z3, t0, z3);
    Fp::Sub(x3, x3, z3);
    Fp::Mul(z3, t0, t1);
    Fp::Add(z3, z3, z3);
    Fp::Add(z3, z3, z3);
    R.X = x3;
    R.Y = y3;
    R.Z = z3;
  }

  static Proj Add(const Proj& P, const Proj& Q) {
    Proj r;
    Add(r, P, Q);
    return r;
  }

  static void SelectProj(Proj& R, uint64_t Mask, const Proj& IfSet, const Proj& IfClear) {
    Fp::Select(R.X, Mask, IfSet.X, IfClear.X);
    Fp::Select(R.Y, Mask, IfSet.Y, IfClear.Y);
    Fp::Select(R.Z, Mask, IfSet.Z, IfClear.Z);
  }

  // Affine form; the mask result is all ones unless P is the point at infinity (then A = 0).
  static uint64_t ToAffine(Aff& A, const Proj& P) {
    FE zinv;
    Fp::Inv(zinv, P.Z);
    Fp::Mul(A.X, P.X, zinv);
    Fp::Mul(A.Y, P.Y, zinv);
    return ~Fp::IsZeroMask(P.Z);
  }

  static bool IsOnCurve(const Aff& A) {
    FE y2, x3, t;
    Fp::Sqr(y2, A.Y);
    Fp::Sqr(x3, A.X);
    Fp::Mul(x3, x3, A.X);
    Fp::Add(t, A.X, A.X);
    Fp::Add(t, t, A.X);
    Fp::Sub(x3, x3, t);
    Fp::Add(x3, x3, C::B);
    return Fp::EqualMask(y2, x3) != 0;
  }

  // Out := Table[Index] when Live is all ones, else all zero, reading every entry: one mask per
  // entry, then plain AND/OR over the words, which the compiler vectorises.
  template <class T>
  static void CtLookup(T& Out, const T* Table, size_t Count, uint64_t Index, uint64_t Live) {
    static_assert(sizeof(T) % sizeof(uint64_t) == 0);
    constexpr size_t kWords = sizeof(T) / sizeof(uint64_t);
    uint64_t acc[kWords] = {};
    const uint64_t* src = reinterpret_cast<const uint64_t*>(Table);
    for (size_t j = 0; j < Count; j++) {
      const uint64_t mask = CtMaskEqual(Index, j) & Live;
      for (size_t t = 0; t < kWords; t++) {
        acc[t] |= src[j * kWords + t] & mask;
      }
    }
    std::memcpy(&Out, acc, sizeof(T));
    SecureWipe(acc, sizeof(acc));
  }

  // Booth recoding (as in Gueron and Krasnov, "Fast prime field elliptic-curve cryptography with
  // 256-bit primes", 2014): the 7 bits of K from 6W - 1 up give a sign and a magnitude in
  // [0, 32] with K = sum of (+/-)magnitude * 2^(6W). Branch-free in K.
  static void CombDigit(const FE& K, size_t W, uint64_t& Sign, uint64_t& Magnitude) {
    const int pos = int(kCombBits * W) - 1;  // public
    uint64_t in;
    if (pos < 0) {
      in = (K[0] << 1) & 0x7F;
    } else {
      const size_t limb = size_t(pos) / 64, shift = size_t(pos) % 64;
      in = K[limb] >> shift;
      if (shift > 57 && limb + 1 < N) {
        in |= K[limb + 1] << (64 - shift);
      }
      in &= 0x7F;
    }
    const uint64_t s = 0 - (in >> 6);  // all ones when the top bit is set
    uint64_t d = (uint64_t(1) << 7) - in - 1;
    d = (d & s) | (in & ~s);
    Magnitude = (d >> 1) + (d & 1);
    Sign = s & 1;
  }

  // Windows whose addition can be neither a doubling nor a cancellation: before window w the
  // comb holds S G with |S| < 2^(6w), and the entry is +/-d 2^(6w) G with 1 <= d <= 32, so
  // S = +/-d 2^(6w) mod n would need 33 2^(6w) >= n > 2^(Bits-1). Those windows take the cheaper
  // Jacobian mixed addition; the few top windows keep the complete formula.
  static constexpr size_t kCombFastWindows = (C::Bits - 7) / kCombBits + 1;
  static_assert(kCombBits * (kCombFastWindows - 1) + kCombBits <= C::Bits - 1);

  // k * G for a secret k < 2^Bits: one table row per window, every entry of the row read, the
  // sign applied by a masked negation, zero digits and the empty sum handled by masks.
  static Proj BaseMul(const FE& K) {
    const std::vector<Aff>& table = BaseTable();
    Jac jacc{Fp::One(), Fp::One(), Fp::Zero()};
    uint64_t empty = ~uint64_t(0);  // secret: no non-zero digit yet
    Jac jsum;
    Aff sel;
    FE negY;
    for (size_t w = 0; w < kCombFastWindows; w++) {
      uint64_t sign, digit;  // secret
      CombDigit(K, w, sign, digit);
      const uint64_t live = CtMaskNonZero(digit);
      CtLookup(sel, &table[w * kCombEntries], kCombEntries, digit - 1, live);
      Fp::Neg(negY, sel.Y);
      Fp::Select(sel.Y, 0 - sign, negY, sel.Y);
      JAddAffineDistinct(jsum, jacc, sel);
      Fp::Select(jsum.X, empty, sel.X, jsum.X);
      Fp::Select(jsum.Y, empty, sel.Y, jsum.Y);
      Fp::Select(jsum.Z, empty, Fp::One(), jsum.Z);
      Fp::Select(jacc.X, live, jsum.X, jacc.X);
      Fp::Select(jacc.Y, live, jsum.Y, jacc.Y);
      Fp::Select(jacc.Z, live, jsum.Z, jacc.Z);
      empty &= ~live;
    }
    // Jacobian (X, Y, Z) is projective (X Z, Y, Z^3); the point at infinity stays one (Z = 0).
    Proj acc;
    FE z2;
    Fp::Sqr(z2, jacc.Z);
    Fp::Mul(acc.X, jacc.X, jacc.Z);
    acc.Y = jacc.Y;
    Fp::Mul(acc.Z, z2, jacc.Z);
    Fp::Select(acc.Y, empty, Fp::One(), acc.Y);
    Proj sum;
    for (size_t w = kCombFastWindows; w < kCombWindows; w++) {
      uint64_t sign, digit;  // secret
      CombDigit(K, w, sign, digit);
      CtLookup(sel, &table[w * kCombEntries], kCombEntries, digit - 1, CtMaskNonZero(digit));
      Fp::Neg(negY, sel.Y);
      Fp::Select(sel.Y, 0 - sign, negY, sel.Y);
      AddMixed(sum, acc, sel);
      SelectProj(acc, CtMaskNonZero(digit), sum, acc);
    }
    SecureWipe(&sel, sizeof(sel));
    SecureWipe(&sum, sizeof(sum));
    SecureWipe(&jsum, sizeof(jsum));
    SecureWipe(&jacc, sizeof(jacc));
    SecureWipe(&negY, sizeof(negY));
    return acc;
  }

  // k * P for a secret k < 2^Bits: fixed 4-bit windows over a table of 0P..15P, every entry
  // read at each step; the complete formulas absorb the zero digit.
  static Proj VarMul(const Proj& P, const FE& K) {
    Proj tbl[16];
    tbl[0] = Infinity();
    tbl[1] = P;
    for (int i = 2; i < 16; i++) {
      Add(tbl[i], tbl[i - 1], P);
    }
    Proj acc = Infinity();
    Proj sel;
    for (size_t w = kWindows; w-- > 0;) {
      if (w + 1 != kWindows) {
        for (int i = 0; i < 4; i++) {
          Dbl(acc, acc);
        }
      }
      const uint64_t digit = (K[(4 * w) / 64] >> ((4 * w) % 64)) & 15;  // secret
      CtLookup(sel, tbl, 16, digit, ~uint64_t(0));
      Add(acc, acc, sel);
    }
    SecureWipe(tbl, sizeof(tbl));
    SecureWipe(&sel, sizeof(sel));
    return acc;
  }

  // ---- variable-time Jacobian arithmetic (x = X/Z^2, y = Y/Z^3), public data only ----

  struct Jac {
    FE X, Y, Z;  // Z = 0: the point at infinity
  };

  // dbl-2001-b (Bernstein, Lange: Explicit-Formulas Database) for a = -3: 3M + 5S.
  __attribute__((noinline)) static void JDbl(Jac& R, const Jac& P) {
    if (Fp::IsZeroMask(P.Z) != 0) {
      R = P;
      return;
    }
    FE delta, gamma, beta, alpha, t, u, x3, y3, z3;
    Fp::Sqr(delta, P.Z);
    Fp::Sqr(gamma, P.Y);
    Fp::Mul(beta, P.X, gamma);
    Fp::Sub(t, P.X, delta);
    Fp::Add(u, P.X, delta);
    Fp::Mul(alpha, t, u);
    Fp::Add(t, alpha, alpha);
    Fp::Add(alpha, alpha, t);
    Fp::Sqr(x3, alpha);
    Fp::Add(t, beta, beta);
    Fp::Add(t, t, t);  // 4 beta
    Fp::Add(u, t, t);  // 8 beta
    Fp::Sub(x3, x3, u);
    Fp::Add(z3, P.Y, P.Z);
    Fp::Sqr(z3, z3);
    Fp::Sub(z3, z3, gamma);
    Fp::Sub(z3, z3, delta);
    Fp::Sub(t, t, x3);
    Fp::Mul(y3, alpha, t);
    Fp::Sqr(gamma, gamma);
    Fp::Add(gamma, gamma, gamma);
    Fp::Add(gamma, gamma, gamma);
    Fp::Add(gamma, gamma, gamma);
    Fp::Sub(y3, y3, gamma);
    R.X = x3;
    R.Y = y3;
    R.Z = z3;
  }

  // add-2007-bl: 11M + 5S, with the doubling and inverse cases handled.
  __attribute__((noinline)) static void JAdd(Jac& R, const Jac& P, const Jac& Q) {
    if (Fp::IsZeroMask(P.Z) != 0) {
      R = Q;
      return;
    }
    if (Fp::IsZeroMask(Q.Z) != 0) {
      R = P;
      return;
    }
    FE z1z1, z2z2, u1, u2, s1, s2, h, r, i, j, v, t, x3, y3, z3;
    Fp::Sqr(z1z1, P.Z);
    Fp::Sqr(z2z2, Q.Z);
    Fp::Mul(u1, P.X, z2z2);
    Fp::Mul(u2, Q.X, z1z1);
    Fp::Mul(s1, P.Y, Q.Z);
    Fp::Mul(s1, s1, z2z2);
    Fp::Mul(s2, Q.Y, P.Z);
    Fp::Mul(s2, s2, z1z1);
    Fp::Sub(h, u2, u1);
    Fp::Sub(r, s2, s1);
    if (Fp::IsZeroMask(h) != 0) {
      if (Fp::IsZeroMask(r) != 0) {
        JDbl(R, P);
      } else {
        R = Jac{Fp::One(), Fp::One(), Fp::Zero()};
      }
      return;
    }
    Fp::Add(i, h, h);
    Fp::Sqr(i, i);
    Fp::Mul(j, h, i);
    Fp::Add(r, r, r);
    Fp::Mul(v, u1, i);
    Fp::Sqr(x3, r);
    Fp::Sub(x3, x3, j);
    Fp::Sub(x3, x3, v);
    Fp::Sub(x3, x3, v);
    Fp::Sub(t, v, x3);
    Fp::Mul(y3, r, t);
    Fp::Mul(t, s1, j);
    Fp::Add(t, t, t);
    Fp::Sub(y3, y3, t);
    Fp::Add(z3, P.Z, Q.Z);
    Fp::Sqr(z3, z3);
    Fp::Sub(z3, z3, z1z1);
    Fp::Sub(z3, z3, z2z2);
    Fp::Mul(z3, z3, h);
    R.X = x3;
    R.Y = y3;
    R.Z = z3;
  }

  // madd-2007-bl: 7M + 4S for an affine Q.
  __attribute__((noinline)) static void JAddAffine(Jac& R, const Jac& P, const Aff& Q) {
    if (Fp::IsZeroMask(P.Z) != 0) {
      R = Jac{Q.X, Q.Y, Fp::One()};
      return;
    }
    FE z1z1, u2, s2, h, rr, hh, i, j, v, t, x3, y3, z3;
    Fp::Sqr(z1z1, P.Z);
    Fp::Mul(u2, Q.X, z1z1);
    Fp::Mul(s2, Q.Y, P.Z);
    Fp::Mul(s2, s2, z1z1);
    Fp::Sub(h, u2, P.X);
    Fp::Sub(rr, s2, P.Y);
    if (Fp::IsZeroMask(h) != 0) {
      if (Fp::IsZeroMask(rr) != 0) {
        JDbl(R, P);
      } else {
        R = Jac{Fp::One(), Fp::One(), Fp::Zero()};
      }
      return;
    }
    Fp::Sqr(hh, h);
    Fp::Add(i, hh, hh);
    Fp::Add(i, i, i);
    Fp::Mul(j, h, i);
    Fp::Add(rr, rr, rr);
    Fp::Mul(v, P.X, i);
    Fp::Sqr(x3, rr);
    Fp::Sub(x3, x3, j);
    Fp::Sub(x3, x3, v);
    Fp::Sub(x3, x3, v);
    Fp::Sub(t, v, x3);
    Fp::Mul(y3, rr, t);
    Fp::Mul(t, P.Y, j);
    Fp::Add(t, t, t);
    Fp::Sub(y3, y3, t);
    Fp::Add(z3, P.Z, h);
    Fp::Sqr(z3, z3);
    Fp::Sub(z3, z3, z1z1);
    Fp::Sub(z3, z3, hh);
    R.X = x3;
    R.Y = y3;
    R.Z = z3;
  }

  // madd-2007-bl without its special cases, a fixed sequence for secret points: right when P is
  // finite and P != +/-Q (P = -Q gives Z = 0, the point at infinity, as well). R must not be P.
  static void JAddAffineDistinct(Jac& R, const Jac& P, const Aff& Q) {
    FE z1z1, u2, s2, h, rr, hh, i, j, v, t;
    Fp::Sqr(z1z1, P.Z);
    Fp::Mul(u2, Q.X, z1z1);
    Fp::Mul(s2, Q.Y, P.Z);
    Fp::Mul(s2, s2, z1z1);
    Fp::Sub(h, u2, P.X);
    Fp::Sub(rr, s2, P.Y);
    Fp::Sqr(hh, h);
    Fp::Add(i, hh, hh);
    Fp::Add(i, i, i);
    Fp::Mul(j, h, i);
    Fp::Add(rr, rr, rr);
    Fp::Mul(v, P.X, i);
    Fp::Sqr(R.X, rr);
    Fp::Sub(R.X, R.X, j);
    Fp::Sub(R.X, R.X, v);
    Fp::Sub(R.X, R.X, v);
    Fp::Sub(t, v, R.X);
    Fp::Mul(R.Y, rr, t);
    Fp::Mul(t, P.Y, j);
    Fp::Add(t, t, t);
    Fp::Sub(R.Y, R.Y, t);
    Fp::Add(R.Z, P.Z, h);
    Fp::Sqr(R.Z, R.Z);
    Fp::Sub(R.Z, R.Z, z1z1);
    Fp::Sub(R.Z, R.Z, hh);
  }

  // k * G for a public k.
  static Jac BaseMulPublic(const FE& K) {
    const std::vector<Aff>& table = BaseTable();
    Jac acc{Fp::One(), Fp::One(), Fp::Zero()};
    for (size_t w = 0; w < kCombWindows; w++) {
      uint64_t sign, digit;
      CombDigit(K, w, sign, digit);
      if (digit != 0) {
        Aff e = table[w * kCombEntries + digit - 1];
        if (sign != 0) {
          Fp::Neg(e.Y, e.Y);
        }
        JAddAffine(acc, acc, e);
      }
    }
    return acc;
  }

  // k * Q for a public k: width-5 NAF over the odd multiples Q, 3Q, ..., 15Q.
  static Jac WnafMul(const Aff& Q, const FE& K) {
    int8_t naf[C::Bits + 2] = {};
    TLimbs<N + 1> k{};
    for (size_t j = 0; j < N; j++) {
      k[j] = K[j];
    }
    size_t len = 0;
    while (LimbsZeroMask(k) == 0) {
      int d = 0;
      if (k[0] & 1) {
        d = int(k[0] & 31);
        if (d >= 16) {
          d -= 32;
        }
        // k -= d clears the low five bits: for d > 0 without a borrow, for d < 0 by adding
        // -d with a carry.
        if (d > 0) {
          k[0] -= uint64_t(d);
        } else {
          u128 v = u128(k[0]) + uint64_t(-d);
          k[0] = uint64_t(v);
          uint64_t carry = uint64_t(v >> 64);
          for (size_t j = 1; j <= N && carry != 0; j++) {
            k[j] += carry;
            carry = k[j] == 0 ? 1 : 0;
          }
        }
      }
      naf[len++] = int8_t(d);
      for (size_t j = 0; j < N; j++) {
        k[j] = (k[j] >> 1) | (k[j + 1] << 63);
      }
      k[N] >>= 1;
    }
    // Odd multiples with the complete formulas, then moved to Jacobian: (XZ, YZ^2, Z).
    Proj ptbl[8];
    ptbl[0] = Proj{Q.X, Q.Y, Fp::One()};
    Proj twice;
    Dbl(twice, ptbl[0]);
    for (int i = 1; i < 8; i++) {
      Add(ptbl[i], ptbl[i - 1], twice);
    }
    Jac tbl[8];
    for (int i = 0; i < 8; i++) {
      FE z2;
      Fp::Sqr(z2, ptbl[i].Z);
      Fp::Mul(tbl[i].X, ptbl[i].X, ptbl[i].Z);
      Fp::Mul(tbl[i].Y, ptbl[i].Y, z2);
      tbl[i].Z = ptbl[i].Z;
    }
    Jac acc{Fp::One(), Fp::One(), Fp::Zero()};
    for (size_t i = len; i-- > 0;) {
      JDbl(acc, acc);
      const int d = naf[i];
      if (d > 0) {
        JAdd(acc, acc, tbl[d / 2]);
      } else if (d < 0) {
        Jac neg = tbl[(-d) / 2];
        Fp::Neg(neg.Y, neg.Y);
        JAdd(acc, acc, neg);
      }
    }
    return acc;
  }

 private:
  // Row w holds (j+1) * 2^(6w) * G for j = 0..31, affine, built once at first use.
  static const std::vector<Aff>& BaseTable() {
    static const std::vector<Aff> table = BuildBaseTable();
    return table;
  }
  static std::vector<Aff> BuildBaseTable() {
    std::vector<Proj> pts(kCombWindows * kCombEntries);
    Proj base{C::Gx, C::Gy, Fp::One()};
    for (size_t w = 0; w < kCombWindows; w++) {
      Proj* row = &pts[w * kCombEntries];
      row[0] = base;
      for (size_t j = 1; j < kCombEntries; j++) {
        Add(row[j], row[j - 1], base);
      }
      Dbl(base, row[kCombEntries - 1]);  // 64 * base
    }
    // Montgomery's trick: one inversion for all Z (none is zero: no entry is a multiple of n).
    std::vector<FE> prefix(pts.size());
    FE acc = Fp::One();
    for (size_t i = 0; i < pts.size(); i++) {
      prefix[i] = acc;
      Fp::Mul(acc, acc, pts[i].Z);
    }
    FE inv;
    Fp::Inv(inv, acc);
    std::vector<Aff> out(pts.size());
    for (size_t i = pts.size(); i-- > 0;) {
      FE zinv;
      Fp::Mul(zinv, inv, prefix[i]);
      Fp::Mul(inv, inv, pts[i].Z);
      Fp::Mul(out[i].X, pts[i].X, zinv);
      Fp::Mul(out[i].Y, pts[i].Y, zinv);
    }
    return out;
  }

  // Uniform in [1, n-1] by rejection (FIPS 186-4 B.4.2 / B.5.2): the bits above the order's
  // length are cleared, so at least half of the draws are accepted.
  static int32_t RandomScalar(FE& K) {
    uint8_t buf[L];
    for (;;) {
      if (int32_t rc = TRandomCore::GetRandomBytes(L, buf); rc != 0) {
        SecureWipe(buf, L);
        return rc;
      }
      CtSecret(buf, L);  // a private key or a nonce from here on
      if constexpr (C::Bits % 8 != 0) {
        buf[0] &= uint8_t((1u << (C::Bits % 8)) - 1);
      }
      K = LimbsFromBytesBE<N>(buf, L);
      const uint64_t ok = ~LimbsZeroMask(K) & LimbsLessMask(K, C::Order.M);
      if (CtDeclassify(ok) != 0) {  // reveals only that a discarded draw was out of range
        break;
      }
    }
    SecureWipe(buf, L);
    return 0;
  }

  static FE DigestToInteger(const std::string& Digest) {
    // FIPS 186-4 §6.4: the leftmost min(bitlen(n), bitlen(digest)) bits.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(Digest.data());
    if (Digest.size() <= L) {
      FE e = LimbsFromBytesBE<N>(p, Digest.size());
      if (Digest.size() * 8 <= C::Bits) {
        return e;
      }
    }
    FE e = LimbsFromBytesBE<N>(p, L);
    const unsigned shift = unsigned(8 * L - C::Bits);
    if (shift != 0) {
      for (size_t j = 0; j < N; j++) {
        e[j] = (e[j] >> shift) | (j + 1 < N ? e[j + 1] << (64 - shift) : 0);
      }
    }
    return e;
  }

  static std::string ScalarBytes(const FE& D) {
    std::string out(L, '\0');
    LimbsToBytesBE(D, reinterpret_cast<uint8_t*>(&out[0]), L);
    return out;
  }

  static std::string EncodePoint(const Aff& A) {
    FE x, y;
    Fp::FromMont(x, A.X);
    Fp::FromMont(y, A.Y);
    std::string out(1 + 2 * L, '\0');
    out[0] = 0x04;
    LimbsToBytesBE(x, reinterpret_cast<uint8_t*>(&out[1]), L);
    LimbsToBytesBE(y, reinterpret_cast<uint8_t*>(&out[1 + L]), L);
    return out;
  }

  static int32_t EncodeResult(const Proj& P, std::string& Result) {
    Aff a;
    if (ToAffine(a, P) == 0) {
      return kErrAffinifyInfinity;
    }
    Result = EncodePoint(a);
    return 0;
  }

  static int32_t EncodeJacobian(const Jac& J, std::string& Result) {
    if (Fp::IsZeroMask(J.Z) != 0) {
      return kErrAffinifyInfinity;
    }
    FE zinv, zinv2, a;
    Aff p;
    Fp::Inv(zinv, J.Z);
    Fp::Sqr(zinv2, zinv);
    Fp::Mul(p.X, J.X, zinv2);
    Fp::Mul(a, zinv2, zinv);
    Fp::Mul(p.Y, J.Y, a);
    Result = EncodePoint(p);
    return 0;
  }

  // 04 || x || y with both coordinates below p and the point on the curve. The all-zero
  // coordinates are the usual stand-in for the point at infinity.
  static int32_t DecodePoint(const std::string& Enc, Aff& A) {
    if (Enc.size() != 1 + 2 * L || uint8_t(Enc[0]) != 0x04) {
      return kErrPointFormat;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(Enc.data());
    const FE x = LimbsFromBytesBE<N>(p + 1, L);
    const FE y = LimbsFromBytesBE<N>(p + 1 + L, L);
    if ((LimbsZeroMask(x) & LimbsZeroMask(y)) != 0) {
      return kErrKeyAtInfinity;
    }
    if (LimbsLessMask(x, C::P.M) == 0 || LimbsLessMask(y, C::P.M) == 0) {
      return kErrKeyNotOnCurve;
    }
    Fp::ToMont(A.X, x);
    Fp::ToMont(A.Y, y);
    return IsOnCurve(A) ? 0 : kErrKeyNotOnCurve;
  }

  static int32_t DecodeSignature(const std::string& Sig, FE& R, FE& S) {
    if (Sig.size() != 1 + 2 * L || uint8_t(Sig[0]) != 0x04) {
      return kErrPointFormat;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(Sig.data());
    R = LimbsFromBytesBE<N>(p + 1, L);
    S = LimbsFromBytesBE<N>(p + 1 + L, L);
    if (LimbsZeroMask(R) != 0 || LimbsLessMask(R, C::Order.M) == 0) {
      return kErrRNotInRange;
    }
    if (LimbsZeroMask(S) != 0 || LimbsLessMask(S, C::Order.M) == 0) {
      return kErrSNotInRange;
    }
    return 0;
  }

  // A private key: exactly L big-endian bytes with 1 <= d < n, else -918.
  static int32_t DecodePrivate(const std::string& Key, FE& D) {
    if (Key.size() != L) {
      return kErrScalarTooLarge;
    }
    D = LimbsFromBytesBE<N>(reinterpret_cast<const uint8_t*>(Key.data()), L);
    const uint64_t ok = ~LimbsZeroMask(D) & LimbsLessMask(D, C::Order.M);
    return CtDeclassify(ok) != 0 ? 0 : kErrScalarTooLarge;  // a key out of range is refused
  }

  // Any scalar below p, given in at most L bytes.
  static int32_t DecodeScalarBelowP(const std::string& Scalar, FE& D) {
    if (Scalar.size() > L) {
      return kErrScalarTooLarge;
    }
    D = LimbsFromBytesBE<N>(reinterpret_cast<const uint8_t*>(Scalar.data()), Scalar.size());
    return LimbsLessMask(D, C::P.M) != 0 ? 0 : kErrScalarTooLarge;
  }
};

}  // namespace ecc

// TECDSAEngine: the TCurve slots common to the three NIST engines. Messages arrive with their
// bytes reversed (last byte first) and are restored before hashing with the curve's hash.
class TECDSAEngine : public TCurve {
 public:
  // Not for these engines: throw Exception "Not a valid function for <class>".
  int32_t GenerateNaClKeys(std::string& PublicKey, std::string& PrivateKey) override;
  int32_t SignNaCl(const std::string& InputBuffer, const std::string& PrivateKeySender,
                   const std::string& PublicKeySender, std::string& Value) override;
  int32_t VerifyNaCl(const std::string& InputBuffer, const std::string& PublicKeySender,
                     const std::string& Value) override;
  int32_t EncryptBinaryBuffer(const std::string& InputBuffer, const std::string& Key,
                              std::string& OutputBuffer) override;
  int32_t DecryptBinaryBuffer(const std::string& InputBuffer, const std::string& Key,
                              std::string& OutputBuffer) override;

  // PublicKey = 04 || x || y, PrivateKey = d big-endian.
  int32_t GenerateKeys(std::string& PublicKey, std::string& PrivateKey) override;
  int32_t GeneratePublicKey(std::string& PublicKey, const std::string& PrivateKey) override;
  // The public key is not needed for ECDSA and is ignored.
  int32_t Sign(const std::string& MPB, const std::string& PrivateKeySender,
               const std::string& PublicKeySender, std::string& Signature) override;
  int32_t Sign(const std::string& MPB, const std::string& PrivateKeySender,
               std::string& Signature) override;
  int32_t Verify(const std::string& InputBuffer, const std::string& PublicKeySender,
                 const std::string& Value) override;
  // SharedSecret = x of d * Q as little-endian bytes. Throws EPalvex
  // "GenerateSharedSecret: OctetStringToPoint failed [1]" for a malformed or invalid key and
  // "... [2]" when the computation fails.
  void GenerateSharedSecret(const std::string& PublicKey, const std::string& PrivateKey,
                            std::string& SharedSecret) override;
  void SetOpenSSL(bool Value) override { FOpenSSL = Value; }
  bool OpenSSL() const { return FOpenSSL; }

  // Digest-level ECDSA, for callers that hash themselves (04 || r || s as in Sign).
  int32_t SignDigest(const std::string& Digest, const std::string& PrivateKey,
                     std::string& Signature) const;
  int32_t VerifyDigest(const std::string& Digest, const std::string& PublicKey,
                       const std::string& Signature) const;
  // R = d * S (S and R as 04 || x || y, d big-endian): -918 when d >= p, -927 for a malformed
  // S, -921 when S is off the curve, -917 when the result is the point at infinity.
  int32_t MultPoint(const std::string& D, const std::string& S, std::string& R) const;
  int32_t MultBasePoint(const std::string& D, std::string& R) const;
  // R = d0 * S + d1 * T for public scalars (variable time); codes as MultPoint.
  int32_t TwinMultPoint(const std::string& D0, const std::string& S, const std::string& D1,
                        const std::string& T, std::string& R) const {
    return FOps.TwinMultPoint(D0, S, D1, T, R);
  }
  // The affine point 04 || x || y of Jacobian coordinates X, Y, Z (big-endian, below p, else
  // -918); -917 for Z = 0.
  int32_t AffinifyPoint(const std::string& X, const std::string& Y, const std::string& Z,
                        std::string& R) const {
    return FOps.AffinifyPoint(X, Y, Z, R);
  }
  // y^2 = x^3 - 3x + b for 04 || x || y with coordinates below p.
  bool IsOnCurve(const std::string& P) const { return FOps.CheckPublicKey(P) == 0; }
  // The curve's byte length (32, 48, 66).
  size_t CoordinateBytes() const { return FOps.Bytes(); }

 protected:
  // HashBits selects SHA-256, SHA-384 or SHA-512 (RFC 5480 §4 pairs them with the curves).
  TECDSAEngine(const ecc::TCurveOps& Ops, int HashBits, const char* ClassName)
      : FOps(Ops), FHashBits(HashBits), FClassName(ClassName) {}

 private:
  std::string HashReversed(const std::string& MPB) const;

  const ecc::TCurveOps& FOps;
  int FHashBits;
  const char* FClassName;
  bool FOpenSSL = false;
};

}  // namespace kelm
