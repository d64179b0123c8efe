// SHA-512 compression with the message schedule in AVX2 registers and the rounds in scalar code
// that the compiler may give BMI2's non-destructive rotate (RORX). Built with -mavx2 -mbmi2;
// reached only through SHA512Compress after CpuHas(TCpuFeature::AVX2) and CpuHas(BMI2).
//
// The schedule of two blocks is computed side by side, one block per 128-bit lane: within a lane
// two consecutive words W[t], W[t+1] depend only on W[t-2] and older (FIPS 180-4 §6.4.2 step 1),
// so each vector step yields four words. The rounds then read W[t] + K[t] from memory.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/ConstantTime.h"

namespace kelm {

void SHA512CompressAVX2(uint64_t State[8], const uint8_t* Blocks, size_t BlockCount);

namespace {

alignas(32) const uint64_t kK[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

inline __m256i Rotr(__m256i X, int N) {
  return _mm256_or_si256(_mm256_srli_epi64(X, N), _mm256_slli_epi64(X, 64 - N));
}
inline __m256i SmallSigma0(__m256i X) {
  return _mm256_xor_si256(_mm256_xor_si256(Rotr(X, 1), Rotr(X, 8)), _mm256_srli_epi64(X, 7));
}
inline __m256i SmallSigma1(__m256i X) {
  return _mm256_xor_si256(_mm256_xor_si256(Rotr(X, 19), Rotr(X, 61)), _mm256_srli_epi64(X, 6));
}

// Step P (0..39) of the schedule of the two blocks at Pair: W[2p] and W[2p+1] of each, plus K,
// stored in Wk[0] (first block) and Wk[1] (second block). X[p & 7] holds W[2p-16], W[2p-15] until
// it is replaced.
inline void ScheduleStep(int P, const uint8_t* Pair, __m256i X[8], uint64_t (*Wk)[80]) {
  __m256i w;
  if (P < 8) {
    const __m256i byteSwap = _mm256_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL,
                                               0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Pair + 16 * P));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Pair + 128 + 16 * P));
    w = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), byteSwap);
  } else {
    const __m256i w16 = X[P & 7];
    const __m256i w15 = _mm256_alignr_epi8(X[(P - 7) & 7], w16, 8);
    const __m256i w7 = _mm256_alignr_epi8(X[(P - 3) & 7], X[(P - 4) & 7], 8);
    const __m256i w2 = X[(P - 1) & 7];
    w = _mm256_add_epi64(_mm256_add_epi64(w16, SmallSigma0(w15)),
                         _mm256_add_epi64(w7, SmallSigma1(w2)));
  }
  X[P & 7] = w;
  const __m256i k =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kK + 2 * P)));
  const __m256i wk = _mm256_add_epi64(w, k);
  _mm_store_si128(reinterpret_cast<__m128i*>(Wk[0] + 2 * P), _mm256_castsi256_si128(wk));
  _mm_store_si128(reinterpret_cast<__m128i*>(Wk[1] + 2 * P), _mm256_extracti128_si256(wk, 1));
}

inline void Schedule2(const uint8_t* Pair, uint64_t (*Wk)[80]) {
  __m256i x[8];
#pragma GCC unroll 40
  for (int p = 0; p < 40; p++) {
    ScheduleStep(p, Pair, x, Wk);
  }
}

inline uint64_t Rotr64(uint64_t X, int N) {
  return (X >> N) | (X << (64 - N));
}

// Round t with renamed variables. The additions are ordered for a short dependency chain from e
// to the next e: h + W[t] + K[t] and Ch are ready before Sigma1(e). Maj(a,b,c) is
// ((a ^ b) & (b ^ c)) ^ b, where b ^ c of this round is a ^ b of the previous one, kept in bc.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, t)                                            \
  do {                                                                                     \
    uint64_t t1 = h + Wk[t];                                                               \
    t1 += g ^ (e & (f ^ g));                                                               \
    t1 += Rotr64(e, 14) ^ Rotr64(e, 18) ^ Rotr64(e, 41);                                   \
    const uint64_t ab = a ^ b;                                                             \
    const uint64_t t2 = (Rotr64(a, 28) ^ Rotr64(a, 34) ^ Rotr64(a, 39)) + ((ab & bc) ^ b); \
    d += t1;                                                                               \
    h = t1 + t2;                                                                           \
    bc = ab;                                                                               \
  } while (0)

// The 80 rounds of one block from Wk. With Sched, the schedule of the next pair of blocks (at
// NextPair, into Next) is computed in between, one vector step every two rounds, so that the
// vector units work while the scalar rounds run.
template <bool Sched>
inline void Rounds(uint64_t State[8], const uint64_t* Wk, const uint8_t* NextPair,
                   uint64_t (*Next)[80]) {
  uint64_t a = State[0], b = State[1], c = State[2], d = State[3];
  uint64_t e = State[4], f = State[5], g = State[6], h = State[7];
  uint64_t bc = b ^ c;
  __m256i x[8];
#pragma GCC unroll 10
  for (int t = 0; t < 80; t += 8) {
    SHA512_ROUND(a, b, c, d, e, f, g, h, t + 0);
    SHA512_ROUND(h, a, b, c, d, e, f, g, t + 1);
    if (Sched) {
      ScheduleStep(t / 2 + 0, NextPair, x, Next);
    }
    SHA512_ROUND(g, h, a, b, c, d, e, f, t + 2);
    SHA512_ROUND(f, g, h, a, b, c, d, e, t + 3);
    if (Sched) {
      ScheduleStep(t / 2 + 1, NextPair, x, Next);
    }
    SHA512_ROUND(e, f, g, h, a, b, c, d, t + 4);
    SHA512_ROUND(d, e, f, g, h, a, b, c, t + 5);
    if (Sched) {
      ScheduleStep(t / 2 + 2, NextPair, x, Next);
    }
    SHA512_ROUND(c, d, e, f, g, h, a, b, t + 6);
    SHA512_ROUND(b, c, d, e, f, g, h, a, t + 7);
    if (Sched) {
      ScheduleStep(t / 2 + 3, NextPair, x, Next);
    }
  }
  State[0] += a;
  State[1] += b;
  State[2] += c;
  State[3] += d;
  State[4] += e;
  State[5] += f;
  State[6] += g;
  State[7] += h;
}

}  // namespace

void SHA512CompressAVX2(uint64_t State[8], const uint8_t* Blocks, size_t BlockCount) {
  if (BlockCount == 0) {
    return;
  }
  // The schedule of the pair being hashed (cur) and of the next pair (next). Both live at fixed
  // stack offsets, which keeps general registers free for the rounds. A lone last block is
  // scheduled from a copy followed by a dummy zero block.
  alignas(32) uint64_t cur[2][80];
  alignas(32) uint64_t next[2][80];
  alignas(32) uint8_t lone[256];
  bool usedNext = false, usedLone = false;
  auto pairAt = [&](const uint8_t* P, size_t Remaining) -> const uint8_t* {
    if (Remaining >= 2) {
      return P;
    }
    std::memcpy(lone, P, 128);
    std::memset(lone + 128, 0, 128);
    usedLone = true;
    return lone;
  };
  Schedule2(pairAt(Blocks, BlockCount), cur);
  for (;;) {
    Rounds<false>(State, cur[0], nullptr, nullptr);
    if (BlockCount == 1) {
      break;
    }
    if (BlockCount == 2) {
      Rounds<false>(State, cur[1], nullptr, nullptr);
      break;
    }
    Rounds<true>(State, cur[1], pairAt(Blocks + 256, BlockCount - 2), next);
    std::memcpy(cur, next, sizeof(cur));
    usedNext = true;
    Blocks += 256;
    BlockCount -= 2;
  }
  // The schedule is message-derived, and HMAC key blocks pass through here.
  SecureWipe(cur, sizeof(cur));
  if (usedNext) {
    SecureWipe(next, sizeof(next));
  }
  if (usedLone) {
    SecureWipe(lone, sizeof(lone));
  }
}

}  // namespace kelm
