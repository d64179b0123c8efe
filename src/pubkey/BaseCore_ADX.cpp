// Montgomery kernels for CPUs with BMI2 and ADX (compiled with -mbmi2 -madx; called only after
// the dispatcher in BaseCore.cpp has seen both features). Same product-scanning method as the
// portable kernels; MULX leaves the flags alone and takes any registers, so the three-word
// accumulator chain is not interrupted by moves through RAX and RDX.
#include "pubkey/BaseCore_Kernel.h"

namespace kelm::mp::kernel {

namespace {

// Adds x times y into the caller's three-word accumulator c0:c1:c2. MULX takes x implicitly in
// RDX. The early-clobber outputs keep lo and hi from sharing a register with an input before both
// are added.
#define KELM_MULADDX(x, y)                                                              \
  do {                                                                                  \
    uint64_t lo_, hi_;                                                                  \
    __asm__(                                                                            \
        "mulx %[yy], %[lo], %[hi]\n\taddq %[lo], %[a0]\n\tadcq %[hi], %[a1]\n\t"        \
        "adcq $0, %[a2]"                                                                \
        : [a0] "+r"(c0), [a1] "+r"(c1), [a2] "+r"(c2), [lo] "=&r"(lo_), [hi] "=&r"(hi_) \
        : "d"(x), [yy] "rm"(y)                                                          \
        : "cc");                                                                        \
  } while (0)

// Adds x times y twice, for a cross product that appears twice in a square. Adding the two halves
// twice lets every carry land in c2; doubling the 128-bit product first could lose its top bit.
#define KELM_MULADDX2(x, y)                                                             \
  do {                                                                                  \
    uint64_t lo_, hi_;                                                                  \
    __asm__(                                                                            \
        "mulx %[yy], %[lo], %[hi]\n\taddq %[lo], %[a0]\n\tadcq %[hi], %[a1]\n\t"        \
        "adcq $0, %[a2]\n\taddq %[lo], %[a0]\n\tadcq %[hi], %[a1]\n\tadcq $0, %[a2]"    \
        : [a0] "+r"(c0), [a1] "+r"(c1), [a2] "+r"(c2), [lo] "=&r"(lo_), [hi] "=&r"(hi_) \
        : "d"(x), [yy] "rm"(y)                                                          \
        : "cc");                                                                        \
  } while (0)

}  // namespace

// Column i sums a[j] b[i-j] and m[j] N[i-j]. In the low columns the low word of each sum is zero
// and is shifted out; the high columns give t. r is written only by FinalSubtract, after every
// read of a and b.
void MontMulAdx(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* N, uint64_t n0,
                size_t n) {
  uint64_t m[kMaxLimbs], t[kMaxLimbs];
  uint64_t c0 = 0, c1 = 0, c2 = 0;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < i; ++j) {
      KELM_MULADDX(a[j], b[i - j]);
      KELM_MULADDX(m[j], N[i - j]);
    }
    KELM_MULADDX(a[i], b[0]);
    // With n0 = -N^-1 mod 2^64, c0 + m[i] N[0] is 0 mod 2^64, so the word dropped by the shift
    // below is zero.
    m[i] = c0 * n0;
    KELM_MULADDX(m[i], N[0]);
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  for (size_t i = n; i < 2 * n; ++i) {
    for (size_t j = i - n + 1; j < n; ++j) {
      KELM_MULADDX(a[j], b[i - j]);
      KELM_MULADDX(m[j], N[i - j]);
    }
    // After the last column, c0 holds the carry word above t, which FinalSubtract receives as
    // Extra.
    t[i - n] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  FinalSubtract(r, t, c0, N, n);
}

void MontSqrAdx(uint64_t* r, const uint64_t* a, const uint64_t* N, uint64_t n0, size_t n) {
  uint64_t m[kMaxLimbs], t[kMaxLimbs];
  uint64_t c0 = 0, c1 = 0, c2 = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t j = 0;
    // Pairs with j < i-j are added twice and the middle square once: for i = 4 that is (0,4) and
    // (1,3) twice, then a[2] a[2].
    for (; j < i - j; ++j) {
      KELM_MULADDX2(a[j], a[i - j]);
    }
    if (j == i - j) {
      KELM_MULADDX(a[j], a[j]);
    }
    for (j = 0; j < i; ++j) {
      KELM_MULADDX(m[j], N[i - j]);
    }
    m[i] = c0 * n0;
    KELM_MULADDX(m[i], N[0]);
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  for (size_t i = n; i < 2 * n; ++i) {
    size_t j = i - n + 1;
    for (; j < i - j; ++j) {
      KELM_MULADDX2(a[j], a[i - j]);
    }
    if (j == i - j) {
      KELM_MULADDX(a[j], a[j]);
    }
    for (j = i - n + 1; j < n; ++j) {
      KELM_MULADDX(m[j], N[i - j]);
    }
    t[i - n] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  FinalSubtract(r, t, c0, N, n);
}

}  // namespace kelm::mp::kernel
