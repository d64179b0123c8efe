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

// AVX-512 IFMA (BaseCore_AVX512IFMA.cpp): r_x := a_x^e_x mod N_x for x = 0, 1, N_x odd of 16 limbs,
// a_x < N_x, e_x of 16 limbs, RR_x = 2^2080 mod N_x. Fixed pattern. Call only when the CPU has it.
void DualPowCT1024Ifma(uint64_t* r[2], const uint64_t* const a[2], const uint64_t* const e[2],
                       const uint64_t* const N[2], const uint64_t* const RR[2]);
// The same for N_x of 24 limbs (1536 bits), e_x of 24 limbs and RR_x = 2^3120 mod N_x.
void DualPowCT1536Ifma(uint64_t* r[2], const uint64_t* const a[2], const uint64_t* const e[2],
                       const uint64_t* const N[2], const uint64_t* const RR[2]);

// C0:C1:C2 += X Y: one MULQ into a three-word accumulator, the carry chain kept in the flags.
inline void MulAcc3(uint64_t X, uint64_t Y, uint64_t& C0, uint64_t& C1, uint64_t& C2) {
  uint64_t hi;
  __asm__("mulq %[y]\n\taddq %%rax, %[c0]\n\tadcq %%rdx, %[c1]\n\tadcq $0, %[c2]"
          : [c0] "+r"(C0), [c1] "+r"(C1), [c2] "+r"(C2), "+a"(X), "=d"(hi)
          : [y] "rm"(Y)
          : "cc");
}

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
