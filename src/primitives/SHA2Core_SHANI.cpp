// SHA-256 compression with the SHA extensions (SHA256RNDS2, SHA256MSG1, SHA256MSG2). Built with
// -msha -msse4.1; reached only through SHA256Compress after CpuHas(TCpuFeature::SHANI).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace kelm {

void SHA256CompressSHANI(uint32_t State[8], const uint8_t* Blocks, size_t BlockCount);

namespace {

alignas(16) const uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Four rounds on message words W[4q..4q+3] (in M). SHA256RNDS2 takes {C,D,G,H} and {A,B,E,F}
// and runs two rounds with the words in the low half of its third operand; after two rounds the
// old {A,B,E,F} is the new {C,D,G,H}, so the two registers simply alternate.
inline void Rounds4(__m128i& Abef, __m128i& Cdgh, __m128i M, int Q) {
  __m128i wk = _mm_add_epi32(M, _mm_load_si128(reinterpret_cast<const __m128i*>(kK + 4 * Q)));
  Cdgh = _mm_sha256rnds2_epu32(Cdgh, Abef, wk);
  Abef = _mm_sha256rnds2_epu32(Abef, Cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

// W[4q..4q+3] from the four previous quads (FIPS 180-4 §6.2.2 step 1): SHA256MSG1 adds
// sigma0(W[t-15]) to W[t-16], the W[t-7] words are added by hand, SHA256MSG2 adds sigma1(W[t-2]).
inline __m128i NextQuad(__m128i W16, __m128i W12, __m128i W8, __m128i W4) {
  __m128i t = _mm_sha256msg1_epu32(W16, W12);
  t = _mm_add_epi32(t, _mm_alignr_epi8(W4, W8, 4));
  return _mm_sha256msg2_epu32(t, W4);
}

}  // namespace

void SHA256CompressSHANI(uint32_t State[8], const uint8_t* Blocks, size_t BlockCount) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // State[0..3] = A,B,C,D and State[4..7] = E,F,G,H in lanes 0..3; the instructions want
  // {A,B,E,F} and {C,D,G,H} with A and C in the top lane.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(State));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(State + 4));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; BlockCount > 0; BlockCount--, Blocks += 64) {
    const __m128i abefSave = abef;
    const __m128i cdghSave = cdgh;
    const __m128i* in = reinterpret_cast<const __m128i*>(Blocks);
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), byteSwap);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byteSwap);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byteSwap);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byteSwap);

    Rounds4(abef, cdgh, m0, 0);
    Rounds4(abef, cdgh, m1, 1);
    Rounds4(abef, cdgh, m2, 2);
    Rounds4(abef, cdgh, m3, 3);
    for (int q = 4; q < 16; q += 4) {
      m0 = NextQuad(m0, m1, m2, m3);
      Rounds4(abef, cdgh, m0, q + 0);
      m1 = NextQuad(m1, m2, m3, m0);
      Rounds4(abef, cdgh, m1, q + 1);
      m2 = NextQuad(m2, m3, m0, m1);
      Rounds4(abef, cdgh, m2, q + 2);
      m3 = NextQuad(m3, m0, m1, m2);
      Rounds4(abef, cdgh, m3, q + 3);
    }
    abef = _mm_add_epi32(abef, abefSave);
    cdgh = _mm_add_epi32(cdgh, cdghSave);
  }

  // Back to A..D and E..H in lanes 0..3.
  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(State), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(State + 4), hgfe);
}

}  // namespace kelm
