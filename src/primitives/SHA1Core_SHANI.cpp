// SHA-1 compression with the SHA extensions (SHA1RNDS4, SHA1NEXTE, SHA1MSG1, SHA1MSG2). Built
// with -msha -msse4.1; reached only through SHA1Compress after CpuHas(TCpuFeature::SHANI).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace kelm {

void SHA1CompressSHANI(uint32_t State[5], const uint8_t* Blocks, size_t BlockCount);

namespace {

// W[4g..4g+3] from the four previous quads (FIPS 180-4 §6.1.2 step 1): SHA1MSG1 forms
// W[t-16] ^ W[t-14], the W[t-8] words are added by hand, SHA1MSG2 adds W[t-3] and rotates.
inline __m128i NextQuad(__m128i W16, __m128i W12, __m128i W8, __m128i W4) {
  return _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(W16, W12), W8), W4);
}

// Four rounds of group G (0..19). SHA1RNDS4 takes E + W[4g] in the top lane of its second operand;
// SHA1NEXTE derives that E from the A of four rounds earlier (it is ROTL30 of it), so Prev keeps
// {A,B,C,D} as it was before the previous group.
template <int G>
inline void Rounds4(__m128i& Abcd, __m128i& Prev, __m128i M) {
  __m128i e = _mm_sha1nexte_epu32(Prev, M);
  Prev = Abcd;
  Abcd = _mm_sha1rnds4_epu32(Abcd, e, G / 5);
}

}  // namespace

void SHA1CompressSHANI(uint32_t State[5], const uint8_t* Blocks, size_t BlockCount) {
  // Whole-register byte reversal: big-endian words, and W[0] (A) in the top lane.
  const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(State)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(State[4]), 0, 0, 0);

  for (; BlockCount > 0; BlockCount--, Blocks += 64) {
    const __m128i abcdSave = abcd;
    const __m128i eSave = e0;
    const __m128i* in = reinterpret_cast<const __m128i*>(Blocks);
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), reverse);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), reverse);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), reverse);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), reverse);

    // Group 0 takes E straight from the state.
    __m128i prev = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e0, m0), 0);
    Rounds4<1>(abcd, prev, m1);
    Rounds4<2>(abcd, prev, m2);
    Rounds4<3>(abcd, prev, m3);
#define KELM_SHA1_QUADS(g)          \
  m0 = NextQuad(m0, m1, m2, m3);    \
  Rounds4<(g) + 0>(abcd, prev, m0); \
  m1 = NextQuad(m1, m2, m3, m0);    \
  Rounds4<(g) + 1>(abcd, prev, m1); \
  m2 = NextQuad(m2, m3, m0, m1);    \
  Rounds4<(g) + 2>(abcd, prev, m2); \
  m3 = NextQuad(m3, m0, m1, m2);    \
  Rounds4<(g) + 3>(abcd, prev, m3)
    KELM_SHA1_QUADS(4);
    KELM_SHA1_QUADS(8);
    KELM_SHA1_QUADS(12);
    KELM_SHA1_QUADS(16);
#undef KELM_SHA1_QUADS
    // E after the last group, plus the E the block started with.
    e0 = _mm_sha1nexte_epu32(prev, eSave);
    abcd = _mm_add_epi32(abcd, abcdSave);
  }

  _mm_storeu_si128(reinterpret_cast<__m128i*>(State), _mm_shuffle_epi32(abcd, 0x1B));
  State[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

}  // namespace kelm
