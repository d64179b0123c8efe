// BaseCore_Kernel: the Montgomery kernels behind mp::TMontgomery, one set per instruction set.
// Internal to the pubkey library; nothing here throws. Every kernel runs a fixed instruction and
// memory pattern for a given n: the operands may be secret.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ConstantTime.h"

namespace kelm::mp::kernel {

// Largest operand the kernels accept, in limbs (the capacity of an IB32 record).
constexpr size_t kMaxLimbs = 272;

// r := a b R^-1 mod N (r may alias a or b), with n0 = -N^-1 mod 2^64 and a, b < N.
using TMontMul = void (*)(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* N,
                          uint64_t n0, size_t n);
using TMontSqr = void (*)(uint64_t* r, const uint64_t* a, const uint64_t* N, uint64_t n0, size_t n);

void MontMulPortable(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* N,
                     uint64_t n0, size_t n);
void MontSqrPortable(uint64_t* r, const uint64_t* a, const uint64_t* N, uint64_t n0, size_t n);

// Final step shared by the kernels: t (n limbs) + Extra 2^(64 n) < 2N; r := that value mod N,
// without a branch on the values.
inline void FinalSubtract(uint64_t* r, const uint64_t* t, uint64_t Extra, const uint64_t* N,
                          size_t n) {
  uint64_t s[kMaxLimbs];
  unsigned __int128 borrow = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned __int128 d = (unsigned __int128)t[i] - N[i] - (uint64_t)borrow;
    s[i] = (uint64_t)d;
    borrow = (d >> 64) & 1;
  }
  // Keep t - N when there was an extra word or the subtraction did not borrow.
  uint64_t keepDiff = CtValueBarrier((0 - Extra) | ((uint64_t)borrow - 1));
  for (size_t i = 0; i < n; ++i) {
    r[i] = (s[i] & keepDiff) | (t[i] & ~keepDiff);
  }
}

}  // namespace kelm::mp::kernel
