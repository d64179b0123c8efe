// P256Field: TMont4Field, Montgomery arithmetic (R = 2^256) modulo a 4-limb odd modulus with
// TMontField's interface; P-256 uses it for both its prime and its group order. Multiplication,
// squaring, addition and subtraction are inline assembly in base x86-64 instructions (MUL, ADC,
// SBB, CMOV; like the RSA kernels, so every x86-64 CPU and valgrind run them): compilers break
// the ADC chains around MUL, which overwrites the flags, and save each carry in a register. For the
// prime p = 2^256 - 2^224 + 2^192 + 2^96 - 1 (FIPS 186-4 §D.1.2.3) the reduction follows the shape
// of p: p = -1 mod 2^64 makes each Montgomery digit the low limb itself, and m (p + 1) = m 2^96 + m
// 0xFFFFFFFF00000001 2^192 costs one 64x64-bit product per digit; inversion modulo p runs a fixed
// addition chain. Every operation is constant-time in its operands.
#pragma once

#include <x86intrin.h>

#include <cstdint>

#include "pubkey/BaseEcc.h"

namespace kelm::ecc {

// Builds with the address sanitizer (GCC's and clang's spellings).
#if defined(__SANITIZE_ADDRESS__)
#define KELM_P256_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Set when the compiler reports the address sanitizer; it selects the forwarding Mul, Sqr, Add and
// Sub below instead of the inline assembly.
#define KELM_P256_ASAN 1
#endif
#endif
#ifndef KELM_P256_ASAN
// Every other build gets 0, so the #if below always sees a defined value.
#define KELM_P256_ASAN 0
#endif

// Mod is a reference to a constexpr TModulus<4>, so each modulus (the P-256 prime, the P-256
// order) gets its own instantiation whose constants fold at compile time. Mul, Sqr, Add and Sub
// hide TMontField's versions, which sanitizer builds call instead. An FE is four limbs with limb 0
// the least significant, as Step and Final read them, and operands are kept below M.
template <const TModulus<4>& Mod>
struct TMont4Field : TMontField<4, Mod> {
  using FE = TLimbs<4>;
  // The modulus limbs as compile-time constants, limb 0 lowest; Final subtracts them and
  // kP256Prime tests them.
  static constexpr uint64_t kP0 = Mod.M[0];
  static constexpr uint64_t kP1 = Mod.M[1];
  static constexpr uint64_t kP2 = Mod.M[2];
  static constexpr uint64_t kP3 = Mod.M[3];
  // True only for p = 2^256 - 2^224 + 2^192 + 2^96 - 1 as little-endian limbs: limb 0 all ones,
  // limb 1 its low 32 bits set, limb 2 zero, limb 3 2^64 - 2^32 + 1. For the P-256 order it is
  // false, so Step, Mul, Sqr and Inv take their generic paths; the choice is an if constexpr, so
  // no runtime branch depends on it.
  static constexpr bool kP256Prime =
      kP0 == ~uint64_t(0) && kP1 == 0x00000000FFFFFFFF && kP2 == 0 && kP3 == 0xFFFFFFFF00000001;

  using Carry = unsigned char;
  // Add and subtract with carry (_addcarry_u64 is plain ADC and needs no extension).
  __attribute__((always_inline)) static inline Carry Adc(Carry C, uint64_t A, uint64_t B,
                                                         uint64_t& R) {
    // _addcarry_u64 writes through an unsigned long long pointer, which need not be the same type
    // as uint64_t, so the sum passes through r. The returned carry is 0 or 1 and feeds the next
    // limb; e.g. Adc(0, 2^64 - 1, 1, R) sets R = 0 and returns 1.
    unsigned long long r;
    C = _addcarry_u64(C, A, B, &r);
    R = r;
    return C;
  }
  __attribute__((always_inline)) static inline Carry Sbb(Carry W, uint64_t A, uint64_t B,
                                                         uint64_t& R) {
    // The same bridge for the borrow chain: the result W is 1 when A - B - W went below zero, e.g.
    // Sbb(0, 0, 1, R) gives R = 2^64 - 1 and returns 1.
    unsigned long long r;
    W = _subborrow_u64(W, A, B, &r);
    R = r;
    return W;
  }
  __attribute__((always_inline)) static inline uint64_t MulHiLo(uint64_t A, uint64_t B,
                                                                uint64_t& Lo) {
    // The full 128-bit product split into halves; nothing is lost since 64 x 64 bits fit 128. For
    // A = B = 2^63 the product is 2^126, so Lo = 0 and the return value is 2^62.
    const u128 p = u128(A) * B;
    Lo = uint64_t(p);
    return uint64_t(p >> 64);
  }

  // One Montgomery step (FromMont) on X0..X5 (a value below 2^64 2M): adds m M with m M = -X0 mod
  // 2^64, which clears X0, and shifts down one limb into X0..X4. For the P-256 prime m is X0
  // itself.
  __attribute__((always_inline)) static inline void Step(uint64_t& X0, uint64_t& X1, uint64_t& X2,
                                                         uint64_t& X3, uint64_t& X4, uint64_t X5) {
    // Generic modulus: m = X0 * N0 mod 2^64 makes X0 + m M a multiple of 2^64. The low halves
    // l0..l3 of m M are added at limbs 0..3 and the high halves h0..h3 one limb higher; the second
    // chain does that together with the shift, writing old limb i+1 plus h_i into X_i.
    if constexpr (!kP256Prime) {
      const uint64_t m = X0 * Mod.N0;
      uint64_t l0, l1, l2, l3, lost;
      const uint64_t h0 = MulHiLo(m, kP0, l0);
      const uint64_t h1 = MulHiLo(m, kP1, l1);
      const uint64_t h2 = MulHiLo(m, kP2, l2);
      const uint64_t h3 = MulHiLo(m, kP3, l3);
      Carry c = Adc(0, X0, l0, lost);  // zero, with a carry unless X0 was zero
      // The carry out of X0 + l0 enters limb 1, so discarding the zero left in lost loses nothing.
      c = Adc(c, X1, l1, X1);
      c = Adc(c, X2, l2, X2);
      c = Adc(c, X3, l3, X3);
      c = Adc(c, X4, 0, X4);
      // X5 is a by-value copy that the second chain reads again; the sum stays below 2^64 2M +
      // 2^64 M < 2^322, so no carry leaves the sixth limb.
      Adc(c, X5, 0, X5);
      // Shift down by one limb with the carries chained; X4 receives X5 plus the last carry, and
      // five limbs hold the quotient by 2^64.
      c = Adc(0, X1, h0, X0);
      c = Adc(c, X2, h1, X1);
      c = Adc(c, X3, h2, X2);
      c = Adc(c, X4, h3, X3);
      Adc(c, X5, 0, X4);
      return;
    }
    // For the P-256 prime M = -1 mod 2^64, so m M = -X0 needs m = X0. Adding m p equals
    // subtracting m and adding m (p + 1); X0 - m is exactly zero, so the low limb drops without a
    // carry, and m (p + 1) = m 2^96 + m kP3 2^192 lands after the shift as m 2^32 in limbs 0-1 and
    // m kP3 in limbs 2-3.
    const uint64_t m = X0;
    uint64_t pl;
    // m kP3 fits 128 bits; e.g. m = 5 gives ph = 4 and pl = 2^64 - 5 2^32 + 5.
    const uint64_t ph = MulHiLo(m, kP3, pl);
    // m 2^32 split over two limbs: m << 32 is its low 64 bits, m >> 32 its high 32 bits.
    Carry c = Adc(0, X1, m << 32, X0);
    c = Adc(c, X2, m >> 32, X1);
    c = Adc(c, X3, pl, X2);
    c = Adc(c, X4, ph, X3);
    Adc(c, X5, 0, X4);
  }

  // R = X0..X4 mod M for a value below 2M.
  __attribute__((always_inline)) static inline void Final(FE& R, uint64_t X0, uint64_t X1,
                                                          uint64_t X2, uint64_t X3, uint64_t X4) {
    // Subtracts M across five limbs (M's fifth limb is 0); the final borrow w is 1 exactly when X
    // < M.
    uint64_t d0, d1, d2, d3, d4;
    Carry w = Sbb(0, X0, kP0, d0);
    w = Sbb(w, X1, kP1, d1);
    w = Sbb(w, X2, kP2, d2);
    w = Sbb(w, X3, kP3, d3);
    w = Sbb(w, X4, 0, d4);
    // 0 - w is all ones for a borrow and zero otherwise. E.g. X = M gives no borrow, keep = 0 and
    // R = 0; X = M - 1 borrows and R keeps X. Only four limbs are written: the chosen value is
    // below M < 2^256, so its fifth limb is zero.
    const uint64_t keep = CtValueBarrier(0 - uint64_t(w));  // X < M
    R[0] = CtSelect(keep, X0, d0);
    R[1] = CtSelect(keep, X1, d1);
    R[2] = CtSelect(keep, X2, d2);
    R[3] = CtSelect(keep, X3, d3);
  }

  // Interleaved Montgomery multiplication for the P-256 prime: four rounds of one row of A B_i
  // and one reduction step (the running value stays below 2p); it lives in six registers that
  // rotate by one each round, and the final subtraction of p is kept or dropped with CMOV.
  // A, B and R may overlap.
  __attribute__((always_inline)) static inline void MulP256Asm(FE& R, const FE& A, const FE& B) {
    // kP1 and kP3 are the P-256 limbs that are neither 0 nor all ones; the assembly reads them at
    // 0(%[k]) and 8(%[k]) and uses the immediates -1 and 0 for limbs 0 and 2. Being static, the
    // array has one address that the assembly reads it from.
    static constexpr uint64_t kConst[2] = {kP1, kP3};
    uint64_t a0, a1, a2, a3, a4, a5, t, bi;
    // Each round adds the row A B_i into the running limbs, then reduces as Step does for the
    // P-256 prime with m the low limb: shlq/shrq 32 of a copy give m 2^32 over two limbs and mulq
    // by kP3 gives m kP3, and the cleared low register becomes the next round's top limb. Inner
    // rows add the previous high word t and the low word rax to a limb in two steps, each carrying
    // into rdx, which cannot overflow because a 64 x 64 product's high word is at most 2^64 - 2.
    __asm__(
        // Round 0: a0..a4 = A B0, then the step with m = a0 into a1..a5.
        "movq 0(%[b]), %[bi]\n\t"
        "movq 0(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "movq %%rax, %[a0]\n\t"
        "movq %%rdx, %[a1]\n\t"
        "movq 8(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[a1]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[a2]\n\t"
        "movq 16(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[a2]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[a3]\n\t"
        "movq 24(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[a3]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[a4]\n\t"
        "xorl %k[a5], %k[a5]\n\t"
        "movq 8(%[k]), %%rax\n\t"
        "mulq %[a0]\n\t"
        "movq %[a0], %[t]\n\t"
        "shlq $32, %[a0]\n\t"
        "shrq $32, %[t]\n\t"
        "addq %[a0], %[a1]\n\t"
        "adcq %[t], %[a2]\n\t"
        "adcq %%rax, %[a3]\n\t"
        "adcq %%rdx, %[a4]\n\t"
        "adcq $0, %[a5]\n\t"
        // Round 1 on a1..a5 with the new top a0.
        "xorl %k[a0], %k[a0]\n\t"
        "movq 8(%[b]), %[bi]\n\t"
        "movq 0(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[a1]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 8(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a2]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a2]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 16(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a3]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a3]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 24(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a4]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a4]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rdx, %[a5]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq 8(%[k]), %%rax\n\t"
        "mulq %[a1]\n\t"
        "movq %[a1], %[t]\n\t"
        "shlq $32, %[a1]\n\t"
        "shrq $32, %[t]\n\t"
        "addq %[a1], %[a2]\n\t"
        "adcq %[t], %[a3]\n\t"
        "adcq %%rax, %[a4]\n\t"
        "adcq %%rdx, %[a5]\n\t"
        "adcq $0, %[a0]\n\t"
        // Round 2 on a2..a5, a0 with the new top a1.
        "xorl %k[a1], %k[a1]\n\t"
        "movq 16(%[b]), %[bi]\n\t"
        "movq 0(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[a2]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 8(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a3]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a3]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 16(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a4]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a4]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 24(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a5]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a5]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rdx, %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq 8(%[k]), %%rax\n\t"
        "mulq %[a2]\n\t"
        "movq %[a2], %[t]\n\t"
        "shlq $32, %[a2]\n\t"
        "shrq $32, %[t]\n\t"
        "addq %[a2], %[a3]\n\t"
        "adcq %[t], %[a4]\n\t"
        "adcq %%rax, %[a5]\n\t"
        "adcq %%rdx, %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        // Round 3 on a3..a5, a0, a1 with the new top a2.
        "xorl %k[a2], %k[a2]\n\t"
        "movq 24(%[b]), %[bi]\n\t"
        "movq 0(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[a3]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 8(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a4]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a4]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 16(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a5]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a5]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 24(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a0]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a0]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rdx, %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq 8(%[k]), %%rax\n\t"
        "mulq %[a3]\n\t"
        "movq %[a3], %[t]\n\t"
        "shlq $32, %[a3]\n\t"
        "shrq $32, %[t]\n\t"
        "addq %[a3], %[a4]\n\t"
        "adcq %[t], %[a5]\n\t"
        "adcq %%rax, %[a0]\n\t"
        "adcq %%rdx, %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        // a4, a5, a0, a1 (+ a2 2^256) is below 2p: subtract p, keep the difference unless it
        // borrowed.
        "movq %[a4], %[t]\n\t"
        "movq %[a5], %[bi]\n\t"
        "movq %[a0], %%rax\n\t"
        "movq %[a1], %%rdx\n\t"
        "subq $-1, %[a4]\n\t"
        "sbbq 0(%[k]), %[a5]\n\t"
        "sbbq $0, %[a0]\n\t"
        "sbbq 8(%[k]), %[a1]\n\t"
        "sbbq $0, %[a2]\n\t"
        "cmovcq %[t], %[a4]\n\t"
        "cmovcq %[bi], %[a5]\n\t"
        "cmovcq %%rax, %[a0]\n\t"
        "cmovcq %%rdx, %[a1]\n\t"
        : [a0] "=&r"(a0), [a1] "=&r"(a1), [a2] "=&r"(a2), [a3] "=&r"(a3), [a4] "=&r"(a4),
          [a5] "=&r"(a5), [t] "=&r"(t), [bi] "=&r"(bi)
        : [a] "r"(A.data()), [b] "r"(B.data()), [k] "r"(kConst), "m"(A), "m"(B), "m"(kConst)
        : "rax", "rdx", "cc");
    // After four rounds the limbs have rotated to a4, a5, a0, a1; R is written only after the
    // assembly has read all of A and B, which is why R may be the same object as either.
    R[0] = a4;
    R[1] = a5;
    R[2] = a0;
    R[3] = a1;
  }

  // Any other 4-limb modulus: each round one row, then m = low limb * N0 and a row of m M.
  __attribute__((always_inline)) static inline void MulMont4Asm(FE& R, const FE& A, const FE& B) {
    // Same register layout and rotation as MulP256Asm, but m is the low limb times Mod.N0 (imulq
    // from memory into bi once B_i is no longer needed), and the full row m M is added from Mod.M
    // with the same two-step carry into rdx. The final subtraction reads M's four limbs from
    // memory instead of immediates.
    uint64_t a0, a1, a2, a3, a4, a5, t, bi;
    // Early-clobber outputs keep every result register apart from the pointers still being read,
    // the "m" operands tell the compiler the assembly reads A, B and the modulus through those
    // pointers, and rax and rdx are listed because mulq overwrites them.
    __asm__(
        // Round 0.
        "movq 0(%[b]), %[bi]\n\t"
        "movq 0(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "movq %%rax, %[a0]\n\t"
        "movq %%rdx, %[a1]\n\t"
        "movq 8(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[a1]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[a2]\n\t"
        "movq 16(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[a2]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[a3]\n\t"
        "movq 24(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[a3]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[a4]\n\t"
        "xorl %k[a5], %k[a5]\n\t"
        "movq %[a0], %[bi]\n\t"
        "imulq %[n0], %[bi]\n\t"
        "movq 0(%[m]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[a0]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 8(%[m]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a1]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a1]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 16(%[m]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a2]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a2]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 24(%[m]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a3]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a3]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rdx, %[a4]\n\t"
        "adcq $0, %[a5]\n\t"
        // Round 1.
        "xorl %k[a0], %k[a0]\n\t"
        "movq 8(%[b]), %[bi]\n\t"
        "movq 0(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[a1]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 8(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a2]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a2]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 16(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a3]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a3]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 24(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a4]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a4]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rdx, %[a5]\n\t"
        "adcq $0, %[a0]\n\t"
        "movq %[a1], %[bi]\n\t"
        "imulq %[n0], %[bi]\n\t"
        "movq 0(%[m]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[a1]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 8(%[m]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a2]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a2]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 16(%[m]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a3]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a3]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 24(%[m]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a4]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a4]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rdx, %[a5]\n\t"
        "adcq $0, %[a0]\n\t"
        // Round 2.
        "xorl %k[a1], %k[a1]\n\t"
        "movq 16(%[b]), %[bi]\n\t"
        "movq 0(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[a2]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 8(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a3]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a3]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 16(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a4]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a4]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 24(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a5]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a5]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rdx, %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        "movq %[a2], %[bi]\n\t"
        "imulq %[n0], %[bi]\n\t"
        "movq 0(%[m]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[a2]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 8(%[m]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a3]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a3]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 16(%[m]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a4]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a4]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 24(%[m]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a5]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a5]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rdx, %[a0]\n\t"
        "adcq $0, %[a1]\n\t"
        // Round 3.
        "xorl %k[a2], %k[a2]\n\t"
        "movq 24(%[b]), %[bi]\n\t"
        "movq 0(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[a3]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 8(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a4]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a4]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 16(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a5]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a5]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 24(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a0]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a0]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rdx, %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        "movq %[a3], %[bi]\n\t"
        "imulq %[n0], %[bi]\n\t"
        "movq 0(%[m]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[a3]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 8(%[m]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a4]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a4]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 16(%[m]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a5]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a5]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t]\n\t"
        "movq 24(%[m]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[t], %[a0]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[a0]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rdx, %[a1]\n\t"
        "adcq $0, %[a2]\n\t"
        // a4, a5, a0, a1 (+ a2 2^256) is below 2M: subtract M, keep the difference unless it
        // borrowed.
        "movq %[a4], %[t]\n\t"
        "movq %[a5], %[bi]\n\t"
        "movq %[a0], %%rax\n\t"
        "movq %[a1], %%rdx\n\t"
        "subq 0(%[m]), %[a4]\n\t"
        "sbbq 8(%[m]), %[a5]\n\t"
        "sbbq 16(%[m]), %[a0]\n\t"
        "sbbq 24(%[m]), %[a1]\n\t"
        "sbbq $0, %[a2]\n\t"
        "cmovcq %[t], %[a4]\n\t"
        "cmovcq %[bi], %[a5]\n\t"
        "cmovcq %%rax, %[a0]\n\t"
        "cmovcq %%rdx, %[a1]\n\t"
        : [a0] "=&r"(a0), [a1] "=&r"(a1), [a2] "=&r"(a2), [a3] "=&r"(a3), [a4] "=&r"(a4),
          [a5] "=&r"(a5), [t] "=&r"(t), [bi] "=&r"(bi)
        : [a] "r"(A.data()), [b] "r"(B.data()), [m] "r"(Mod.M.data()), [n0] "m"(Mod.N0), "m"(A),
          "m"(B), "m"(Mod.M)
        : "rax", "rdx", "cc");
    // The result is A B 2^-256 mod M, below M after the CMOV selection; e.g. with A = 2^256 mod M
    // the result is B.
    R[0] = a4;
    R[1] = a5;
    R[2] = a0;
    R[3] = a1;
  }

  // Squaring: the six cross products once, doubled, plus the four squares; then the low half
  // folded by four steps (each below 2^256 since M < 2^256 - 2^193) and the high half added.
  __attribute__((always_inline)) static inline void SqrMont4Asm(FE& R, const FE& A) {
    // The fold relies on this bound on M's top limb; a 4-limb modulus above it fails to compile.
    // The P-256 prime's top limb equals the bound.
    static_assert(Mod.M[3] <= 0xFFFFFFFF00000001);
    // t1..t6 first gather a_i a_j for i < j (six MULs), the add-with-self chain doubles them with
    // the carry into t7, and the four squares a_i^2 are added at limbs 2i and 2i + 1; e.g. for A =
    // 3 only the square of limb 0 contributes and t0 = 9.
    uint64_t t0, t1, t2, t3, t4, t5, t6, t7, c, q;
    // The branches share the product and differ only in the fold: the prime uses Step's
    // shift-and-kP3 form with m = t_i, any other modulus q = t_i N0 and a full row of q M. In
    // both, the cleared low limb receives rdx, the step's carry-out, so after four steps t0..t3
    // hold the low half times 2^-256 with the limbs back in place.
    if constexpr (kP256Prime) {
      __asm__(
          // Cross products into t1..t6, doubled into t1..t7, then the squares.
          "xorl %k[t5], %k[t5]\n\t"
          "xorl %k[t6], %k[t6]\n\t"
          "movq 0(%[a]), %%rax\n\t"
          "mulq 8(%[a])\n\t"
          "movq %%rax, %[t1]\n\t"
          "movq %%rdx, %[t2]\n\t"
          "movq 0(%[a]), %%rax\n\t"
          "mulq 16(%[a])\n\t"
          "addq %%rax, %[t2]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[t3]\n\t"
          "movq 0(%[a]), %%rax\n\t"
          "mulq 24(%[a])\n\t"
          "addq %%rax, %[t3]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[t4]\n\t"
          "movq 8(%[a]), %%rax\n\t"
          "mulq 16(%[a])\n\t"
          "addq %%rax, %[t3]\n\t"
          "adcq %%rdx, %[t4]\n\t"
          "adcq $0, %[t5]\n\t"
          "movq 8(%[a]), %%rax\n\t"
          "mulq 24(%[a])\n\t"
          "addq %%rax, %[t4]\n\t"
          "adcq %%rdx, %[t5]\n\t"
          "adcq $0, %[t6]\n\t"
          "movq 16(%[a]), %%rax\n\t"
          "mulq 24(%[a])\n\t"
          "addq %%rax, %[t5]\n\t"
          "adcq %%rdx, %[t6]\n\t"
          "xorl %k[t7], %k[t7]\n\t"
          "addq %[t1], %[t1]\n\t"
          "adcq %[t2], %[t2]\n\t"
          "adcq %[t3], %[t3]\n\t"
          "adcq %[t4], %[t4]\n\t"
          "adcq %[t5], %[t5]\n\t"
          "adcq %[t6], %[t6]\n\t"
          "adcq $0, %[t7]\n\t"
          "movq 0(%[a]), %%rax\n\t"
          "mulq %%rax\n\t"
          "movq %%rax, %[t0]\n\t"
          "movq %%rdx, %[c]\n\t"
          "movq 8(%[a]), %%rax\n\t"
          "mulq %%rax\n\t"
          "addq %[c], %[t1]\n\t"
          "adcq %%rax, %[t2]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[c]\n\t"
          "movq 16(%[a]), %%rax\n\t"
          "mulq %%rax\n\t"
          "addq %[c], %[t3]\n\t"
          "adcq %%rax, %[t4]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[c]\n\t"
          "movq 24(%[a]), %%rax\n\t"
          "mulq %%rax\n\t"
          "addq %[c], %[t5]\n\t"
          "adcq %%rax, %[t6]\n\t"
          "adcq %%rdx, %[t7]\n\t"
          // Four steps fold the low half t0..t3 to at most M (the limbs rotate back into place).
          "movq 24(%[m]), %%rax\n\t"
          "mulq %[t0]\n\t"
          "movq %[t0], %[c]\n\t"
          "shlq $32, %[t0]\n\t"
          "shrq $32, %[c]\n\t"
          "addq %[t0], %[t1]\n\t"
          "adcq %[c], %[t2]\n\t"
          "adcq %%rax, %[t3]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[t0]\n\t"
          "movq 24(%[m]), %%rax\n\t"
          "mulq %[t1]\n\t"
          "movq %[t1], %[c]\n\t"
          "shlq $32, %[t1]\n\t"
          "shrq $32, %[c]\n\t"
          "addq %[t1], %[t2]\n\t"
          "adcq %[c], %[t3]\n\t"
          "adcq %%rax, %[t0]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[t1]\n\t"
          "movq 24(%[m]), %%rax\n\t"
          "mulq %[t2]\n\t"
          "movq %[t2], %[c]\n\t"
          "shlq $32, %[t2]\n\t"
          "shrq $32, %[c]\n\t"
          "addq %[t2], %[t3]\n\t"
          "adcq %[c], %[t0]\n\t"
          "adcq %%rax, %[t1]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[t2]\n\t"
          "movq 24(%[m]), %%rax\n\t"
          "mulq %[t3]\n\t"
          "movq %[t3], %[c]\n\t"
          "shlq $32, %[t3]\n\t"
          "shrq $32, %[c]\n\t"
          "addq %[t3], %[t0]\n\t"
          "adcq %[c], %[t1]\n\t"
          "adcq %%rax, %[t2]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[t3]\n\t"
          // Plus the high half: below 2M; subtract M, keep the difference unless it borrowed.
          "xorl %k[c], %k[c]\n\t"
          "addq %[t4], %[t0]\n\t"
          "adcq %[t5], %[t1]\n\t"
          "adcq %[t6], %[t2]\n\t"
          "adcq %[t7], %[t3]\n\t"
          "adcq $0, %[c]\n\t"
          "movq %[t0], %[t4]\n\t"
          "movq %[t1], %[t5]\n\t"
          "movq %[t2], %[t6]\n\t"
          "movq %[t3], %[t7]\n\t"
          "subq 0(%[m]), %[t0]\n\t"
          "sbbq 8(%[m]), %[t1]\n\t"
          "sbbq 16(%[m]), %[t2]\n\t"
          "sbbq 24(%[m]), %[t3]\n\t"
          "sbbq $0, %[c]\n\t"
          "cmovcq %[t4], %[t0]\n\t"
          "cmovcq %[t5], %[t1]\n\t"
          "cmovcq %[t6], %[t2]\n\t"
          "cmovcq %[t7], %[t3]\n\t"
          : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
            [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [c] "=&r"(c)
          : [a] "r"(A.data()), [m] "r"(Mod.M.data()), "m"(A), "m"(Mod.M)
          : "rax", "rdx", "cc");
      (void)q;
    } else {
      // Generic branch: q holds the digit t_i N0, which is why q is an output here and only voided
      // in the P-256 branch.
      __asm__(
          // Cross products into t1..t6, doubled into t1..t7, then the squares.
          "xorl %k[t5], %k[t5]\n\t"
          "xorl %k[t6], %k[t6]\n\t"
          "movq 0(%[a]), %%rax\n\t"
          "mulq 8(%[a])\n\t"
          "movq %%rax, %[t1]\n\t"
          "movq %%rdx, %[t2]\n\t"
          "movq 0(%[a]), %%rax\n\t"
          "mulq 16(%[a])\n\t"
          "addq %%rax, %[t2]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[t3]\n\t"
          "movq 0(%[a]), %%rax\n\t"
          "mulq 24(%[a])\n\t"
          "addq %%rax, %[t3]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[t4]\n\t"
          "movq 8(%[a]), %%rax\n\t"
          "mulq 16(%[a])\n\t"
          "addq %%rax, %[t3]\n\t"
          "adcq %%rdx, %[t4]\n\t"
          "adcq $0, %[t5]\n\t"
          "movq 8(%[a]), %%rax\n\t"
          "mulq 24(%[a])\n\t"
          "addq %%rax, %[t4]\n\t"
          "adcq %%rdx, %[t5]\n\t"
          "adcq $0, %[t6]\n\t"
          "movq 16(%[a]), %%rax\n\t"
          "mulq 24(%[a])\n\t"
          "addq %%rax, %[t5]\n\t"
          "adcq %%rdx, %[t6]\n\t"
          "xorl %k[t7], %k[t7]\n\t"
          "addq %[t1], %[t1]\n\t"
          "adcq %[t2], %[t2]\n\t"
          "adcq %[t3], %[t3]\n\t"
          "adcq %[t4], %[t4]\n\t"
          "adcq %[t5], %[t5]\n\t"
          "adcq %[t6], %[t6]\n\t"
          "adcq $0, %[t7]\n\t"
          "movq 0(%[a]), %%rax\n\t"
          "mulq %%rax\n\t"
          "movq %%rax, %[t0]\n\t"
          "movq %%rdx, %[c]\n\t"
          "movq 8(%[a]), %%rax\n\t"
          "mulq %%rax\n\t"
          "addq %[c], %[t1]\n\t"
          "adcq %%rax, %[t2]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[c]\n\t"
          "movq 16(%[a]), %%rax\n\t"
          "mulq %%rax\n\t"
          "addq %[c], %[t3]\n\t"
          "adcq %%rax, %[t4]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[c]\n\t"
          "movq 24(%[a]), %%rax\n\t"
          "mulq %%rax\n\t"
          "addq %[c], %[t5]\n\t"
          "adcq %%rax, %[t6]\n\t"
          "adcq %%rdx, %[t7]\n\t"
          // Four steps fold the low half t0..t3 to at most M (the limbs rotate back into place).
          "movq %[t0], %[q]\n\t"
          "imulq %[n0], %[q]\n\t"
          "movq 0(%[m]), %%rax\n\t"
          "mulq %[q]\n\t"
          "addq %%rax, %[t0]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[c]\n\t"
          "movq 8(%[m]), %%rax\n\t"
          "mulq %[q]\n\t"
          "addq %[c], %[t1]\n\t"
          "adcq $0, %%rdx\n\t"
          "addq %%rax, %[t1]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[c]\n\t"
          "movq 16(%[m]), %%rax\n\t"
          "mulq %[q]\n\t"
          "addq %[c], %[t2]\n\t"
          "adcq $0, %%rdx\n\t"
          "addq %%rax, %[t2]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[c]\n\t"
          "movq 24(%[m]), %%rax\n\t"
          "mulq %[q]\n\t"
          "addq %[c], %[t3]\n\t"
          "adcq $0, %%rdx\n\t"
          "addq %%rax, %[t3]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[t0]\n\t"
          "movq %[t1], %[q]\n\t"
          "imulq %[n0], %[q]\n\t"
          "movq 0(%[m]), %%rax\n\t"
          "mulq %[q]\n\t"
          "addq %%rax, %[t1]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[c]\n\t"
          "movq 8(%[m]), %%rax\n\t"
          "mulq %[q]\n\t"
          "addq %[c], %[t2]\n\t"
          "adcq $0, %%rdx\n\t"
          "addq %%rax, %[t2]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[c]\n\t"
          "movq 16(%[m]), %%rax\n\t"
          "mulq %[q]\n\t"
          "addq %[c], %[t3]\n\t"
          "adcq $0, %%rdx\n\t"
          "addq %%rax, %[t3]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[c]\n\t"
          "movq 24(%[m]), %%rax\n\t"
          "mulq %[q]\n\t"
          "addq %[c], %[t0]\n\t"
          "adcq $0, %%rdx\n\t"
          "addq %%rax, %[t0]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[t1]\n\t"
          "movq %[t2], %[q]\n\t"
          "imulq %[n0], %[q]\n\t"
          "movq 0(%[m]), %%rax\n\t"
          "mulq %[q]\n\t"
          "addq %%rax, %[t2]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[c]\n\t"
          "movq 8(%[m]), %%rax\n\t"
          "mulq %[q]\n\t"
          "addq %[c], %[t3]\n\t"
          "adcq $0, %%rdx\n\t"
          "addq %%rax, %[t3]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[c]\n\t"
          "movq 16(%[m]), %%rax\n\t"
          "mulq %[q]\n\t"
          "addq %[c], %[t0]\n\t"
          "adcq $0, %%rdx\n\t"
          "addq %%rax, %[t0]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[c]\n\t"
          "movq 24(%[m]), %%rax\n\t"
          "mulq %[q]\n\t"
          "addq %[c], %[t1]\n\t"
          "adcq $0, %%rdx\n\t"
          "addq %%rax, %[t1]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[t2]\n\t"
          "movq %[t3], %[q]\n\t"
          "imulq %[n0], %[q]\n\t"
          "movq 0(%[m]), %%rax\n\t"
          "mulq %[q]\n\t"
          "addq %%rax, %[t3]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[c]\n\t"
          "movq 8(%[m]), %%rax\n\t"
          "mulq %[q]\n\t"
          "addq %[c], %[t0]\n\t"
          "adcq $0, %%rdx\n\t"
          "addq %%rax, %[t0]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[c]\n\t"
          "movq 16(%[m]), %%rax\n\t"
          "mulq %[q]\n\t"
          "addq %[c], %[t1]\n\t"
          "adcq $0, %%rdx\n\t"
          "addq %%rax, %[t1]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[c]\n\t"
          "movq 24(%[m]), %%rax\n\t"
          "mulq %[q]\n\t"
          "addq %[c], %[t2]\n\t"
          "adcq $0, %%rdx\n\t"
          "addq %%rax, %[t2]\n\t"
          "adcq $0, %%rdx\n\t"
          "movq %%rdx, %[t3]\n\t"
          // Plus the high half: below 2M; subtract M, keep the difference unless it borrowed.
          "xorl %k[c], %k[c]\n\t"
          "addq %[t4], %[t0]\n\t"
          "adcq %[t5], %[t1]\n\t"
          "adcq %[t6], %[t2]\n\t"
          "adcq %[t7], %[t3]\n\t"
          "adcq $0, %[c]\n\t"
          "movq %[t0], %[t4]\n\t"
          "movq %[t1], %[t5]\n\t"
          "movq %[t2], %[t6]\n\t"
          "movq %[t3], %[t7]\n\t"
          "subq 0(%[m]), %[t0]\n\t"
          "sbbq 8(%[m]), %[t1]\n\t"
          "sbbq 16(%[m]), %[t2]\n\t"
          "sbbq 24(%[m]), %[t3]\n\t"
          "sbbq $0, %[c]\n\t"
          "cmovcq %[t4], %[t0]\n\t"
          "cmovcq %[t5], %[t1]\n\t"
          "cmovcq %[t6], %[t2]\n\t"
          "cmovcq %[t7], %[t3]\n\t"
          : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
            [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [c] "=&r"(c), [q] "=&r"(q)
          : [a] "r"(A.data()), [m] "r"(Mod.M.data()), [n0] "m"(Mod.N0), "m"(A), "m"(Mod.M)
          : "rax", "rdx", "cc");
    }
    // t0..t3 hold A A 2^-256 mod M after the CMOV selection; c only carried the 257th bit of the
    // sum.
    R[0] = t0;
    R[1] = t1;
    R[2] = t2;
    R[3] = t3;
  }

  // R = A + B mod M and R = A - B mod M on operands below M, without a branch on them.
  __attribute__((always_inline)) static inline void AddAsm(FE& R, const FE& A, const FE& B) {
    // top holds the carry of A + B, so the sum is a 257-bit value; M is subtracted from all five
    // limbs and the difference kept (cmovnc) unless that borrowed. E.g. A = M - 1, B = 1: the sum
    // is M, no borrow, R = 0; A = B = 1: 2 - M borrows and R = 2. For operands below M the sum is
    // below 2M, so one subtraction is enough.
    uint64_t s0, s1, s2, s3, d0, d1, d2, d3, top;
    __asm__(
        "xorl %k[top], %k[top]\n\t"
        "movq 0(%[a]), %[s0]\n\t"
        "movq 8(%[a]), %[s1]\n\t"
        "movq 16(%[a]), %[s2]\n\t"
        "movq 24(%[a]), %[s3]\n\t"
        "addq 0(%[b]), %[s0]\n\t"
        "adcq 8(%[b]), %[s1]\n\t"
        "adcq 16(%[b]), %[s2]\n\t"
        "adcq 24(%[b]), %[s3]\n\t"
        "adcq $0, %[top]\n\t"
        "movq %[s0], %[d0]\n\t"
        "movq %[s1], %[d1]\n\t"
        "movq %[s2], %[d2]\n\t"
        "movq %[s3], %[d3]\n\t"
        "subq 0(%[m]), %[d0]\n\t"
        "sbbq 8(%[m]), %[d1]\n\t"
        "sbbq 16(%[m]), %[d2]\n\t"
        "sbbq 24(%[m]), %[d3]\n\t"
        "sbbq $0, %[top]\n\t"
        "cmovncq %[d0], %[s0]\n\t"
        "cmovncq %[d1], %[s1]\n\t"
        "cmovncq %[d2], %[s2]\n\t"
        "cmovncq %[d3], %[s3]\n\t"
        : [s0] "=&r"(s0), [s1] "=&r"(s1), [s2] "=&r"(s2), [s3] "=&r"(s3), [d0] "=&r"(d0),
          [d1] "=&r"(d1), [d2] "=&r"(d2), [d3] "=&r"(d3), [top] "=&r"(top)
        : [a] "r"(A.data()), [b] "r"(B.data()), [m] "r"(Mod.M.data()), "m"(A), "m"(B), "m"(Mod.M)
        : "cc");
    R[0] = s0;
    R[1] = s1;
    R[2] = s2;
    R[3] = s3;
  }
  __attribute__((always_inline)) static inline void SubAsm(FE& R, const FE& A, const FE& B) {
    // sbbq of m0 with itself turns the borrow of A - B into all ones or zero, and the AND makes
    // m0..m3 either M or 0, added back without a branch. E.g. A = 1, B = 2: the difference wraps
    // to 2^256 - 1 with a borrow, M is added and the carry out past 2^256 cancels the wrap,
    // leaving M - 1.
    uint64_t d0, d1, d2, d3, m0, m1, m2, m3;
    __asm__(
        "movq 0(%[a]), %[d0]\n\t"
        "movq 8(%[a]), %[d1]\n\t"
        "movq 16(%[a]), %[d2]\n\t"
        "movq 24(%[a]), %[d3]\n\t"
        "subq 0(%[b]), %[d0]\n\t"
        "sbbq 8(%[b]), %[d1]\n\t"
        "sbbq 16(%[b]), %[d2]\n\t"
        "sbbq 24(%[b]), %[d3]\n\t"
        "sbbq %[m0], %[m0]\n\t"
        "movq %[m0], %[m1]\n\t"
        "movq %[m0], %[m2]\n\t"
        "movq %[m0], %[m3]\n\t"
        "andq 0(%[m]), %[m0]\n\t"
        "andq 8(%[m]), %[m1]\n\t"
        "andq 16(%[m]), %[m2]\n\t"
        "andq 24(%[m]), %[m3]\n\t"
        "addq %[m0], %[d0]\n\t"
        "adcq %[m1], %[d1]\n\t"
        "adcq %[m2], %[d2]\n\t"
        "adcq %[m3], %[d3]\n\t"
        : [d0] "=&r"(d0), [d1] "=&r"(d1), [d2] "=&r"(d2), [d3] "=&r"(d3), [m0] "=&r"(m0),
          [m1] "=&r"(m1), [m2] "=&r"(m2), [m3] "=&r"(m3)
        : [a] "r"(A.data()), [b] "r"(B.data()), [m] "r"(Mod.M.data()), "m"(A), "m"(B), "m"(Mod.M)
        : "cc");
    // R is written after the assembly has read A and B, so the three may overlap.
    R[0] = d0;
    R[1] = d1;
    R[2] = d2;
    R[3] = d3;
  }

#if KELM_P256_ASAN
  // The address sanitizer keeps the frame pointer and takes registers of its own, which leaves
  // the assembly below too few: sanitizer builds run the generic Montgomery field, whose values
  // are the same.
  using Base = TMontField<4, Mod>;
  // Sanitizer builds change only these four: Step, FromMont, Pow and the P-256 addition chain in
  // Inv run the same code in both builds.
  __attribute__((always_inline)) static inline void Mul(FE& R, const FE& A, const FE& B) {
    Base::Mul(R, A, B);
  }
  __attribute__((always_inline)) static inline void Sqr(FE& R, const FE& A) {
    Base::Sqr(R, A);
  }
  __attribute__((always_inline)) static inline void Add(FE& R, const FE& A, const FE& B) {
    Base::Add(R, A, B);
  }
  __attribute__((always_inline)) static inline void Sub(FE& R, const FE& A, const FE& B) {
    Base::Sub(R, A, B);
  }
#else
  __attribute__((always_inline)) static inline void Mul(FE& R, const FE& A, const FE& B) {
    // Chosen at compile time: the P-256 prime gets the interleaved kernel with its cheap
    // reduction, any other modulus (the P-256 order) the generic row-per-digit kernel.
    if constexpr (kP256Prime) {
      MulP256Asm(R, A, B);
    } else {
      MulMont4Asm(R, A, B);
    }
  }

  __attribute__((always_inline)) static inline void Sqr(FE& R, const FE& A) {
    // One entry for both moduli: SqrMont4Asm branches on kP256Prime inside, at compile time.
    SqrMont4Asm(R, A);
  }

  __attribute__((always_inline)) static inline void Add(FE& R, const FE& A, const FE& B) {
    AddAsm(R, A, B);
  }

  __attribute__((always_inline)) static inline void Sub(FE& R, const FE& A, const FE& B) {
    SubAsm(R, A, B);
  }
#endif

  // Zero minus A with SubAsm's correction: A = 0 gives 0 (no borrow), any other A below M gives M
  // - A.
  static void Neg(FE& R, const FE& A) {
    Sub(R, FE{}, A);
  }

  // Mul multiplies by 2^-256, so the result is A Mod.RR 2^-256 mod M.
  static void ToMont(FE& R, const FE& A) {
    Mul(R, A, Mod.RR);
  }
  static void FromMont(FE& R, const FE& A) {
    // A Montgomery multiplication by 1 without a product: each Step divides by 2^64 mod M, four of
    // them by 2^256. q takes the fifth limb Step writes and is reset to 0 before the next step.
    uint64_t x0 = A[0], x1 = A[1], x2 = A[2], x3 = A[3], q;
    for (int i = 0; i < 4; i++) {
      q = 0;
      Step(x0, x1, x2, x3, q, 0);
    }
    // Final is given 0 as the fifth limb and maps a value in [M, 2M) down by one subtraction of M.
    Final(R, x0, x1, x2, x3, 0);
  }

  static void SqrN(FE& R, const FE& A, int Count) {
    // Copies A first, so Count 0 returns A and R may be A itself; e.g. SqrN(t, x, 3) gives x^8.
    R = A;
    for (int i = 0; i < Count; i++) {
      Sqr(R, R);
    }
  }

  // A^E for a public exponent E: fixed 4-bit windows, so the pattern depends on E only.
  static void Pow(FE& R, const FE& A, const FE& E) {
    // tbl[i] = A^i for i = 0..15, with tbl[0] = Mod.One; the exponent is read as 64 nibbles from
    // the top, nibble i sitting in limb E[i / 16] at bit 4 (i % 16).
    FE tbl[16];
    tbl[0] = Mod.One;
    tbl[1] = A;
    for (int i = 2; i < 16; i++) {
      Mul(tbl[i], tbl[i - 1], A);
    }
    FE acc = Mod.One;
    // Leading zero nibbles are skipped until the first nonzero one, which depends on E alone; from
    // then on every nibble costs four squarings and one multiplication, even a zero nibble that
    // multiplies by tbl[0]. E.g. E = 0x13: acc = tbl[1] = A, then A^16 A^3 = A^19; E = 0 leaves
    // acc = Mod.One.
    bool started = false;
    for (size_t i = 64; i-- > 0;) {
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
    // The table holds powers of A, so it is wiped before returning; R has already received acc.
    SecureWipe(tbl, sizeof(tbl));
  }

  // A^(M-2) (M is prime); 0 maps to 0. For the P-256 prime a fixed addition chain: 255
  // squarings and 12 multiplications.
  static void Inv(FE& R, const FE& A) {
    if constexpr (!kP256Prime) {
      // Fermat's little theorem: A^(M-2) is the inverse of A for prime M and A not zero; for A = 0
      // every table entry but tbl[0] is 0, so acc starts at 0 and stays there.
      Pow(R, A, Mod.MMinus2);
      return;
    }
    FE x2, x3, x6, x12, x15, x30, x32, t;
    // Each xk holds A^(2^k - 1), an exponent of k one bits: x2 = A^2 A = A^3, x3 = (A^3)^2 A =
    // A^7, x6 = (A^7)^(2^3) A^7 = A^63; x12, x15, x30 and x32 join two shorter runs the same way.
    Sqr(t, A);
    Mul(x2, t, A);
    Sqr(t, x2);
    Mul(x3, t, A);
    SqrN(t, x3, 3);
    Mul(x6, t, x3);
    SqrN(t, x6, 6);
    Mul(x12, t, x6);
    SqrN(t, x12, 3);
    Mul(x15, t, x3);
    SqrN(t, x15, 15);
    Mul(x30, t, x15);
    SqrN(t, x30, 2);
    Mul(x32, t, x2);
    // p - 2 = 1^32 0^31 1 0^96 1^32 1^32 1^30 0 1 (bits from the top).
    SqrN(t, x32, 32);
    // The exponent so far is 1^32 0^31 1, 64 bits.
    Mul(t, t, A);
    // 128 squarings append 128 zero bits; x32 next fills the low 32 of them, leaving the 0^96 run.
    SqrN(t, t, 128);
    Mul(t, t, x32);
    SqrN(t, t, 32);
    Mul(t, t, x32);
    SqrN(t, t, 30);
    // After 32 more ones and now 30 ones, the last two bits 0 1 come from two squarings and the
    // final multiplication by A.
    Mul(t, t, x30);
    SqrN(t, t, 2);
    // R is written only by this last multiplication, after every read of A, so R and A may be the
    // same object.
    Mul(R, t, A);
    // The intermediates are powers of A and are overwritten before they go out of scope.
    for (FE* v : {&x2, &x3, &x6, &x12, &x15, &x30, &x32, &t}) {
      SecureWipe(v->data(), sizeof(FE));
    }
  }
};

}  // namespace kelm::ecc
