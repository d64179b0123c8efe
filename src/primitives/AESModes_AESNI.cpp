// GCM kernels with PCLMULQDQ and AES-NI, behind the dispatchers of AESModes.cpp.
//
// Field elements are handled with their 16 octets reversed: the block then reads as a 128-bit
// integer whose bit 127 is the coefficient of x^0 (SP 800-38D §6.3 bit order), so a carry-less
// product of two such integers is the bit-reflected product, off by one bit position. The
// 256-bit product is shifted left by one and reduced modulo x^128 + x^7 + x^2 + x + 1 with the
// shift-and-xor method of Gueron and Kounavis ("Intel Carry-Less Multiplication Instruction and
// its Usage for Computing the GCM Mode", §4). Eight blocks are hashed per reduction (aggregated
// reduction with H^1..H^8, each product by Karatsuba), and this hashing is spread between the
// AES rounds of the next eight counter blocks. H, its powers and Y are secret; no branch or
// memory access depends on them.
#include <immintrin.h>

#include "core/ConstantTime.h"
#include "primitives/AESModes.h"

namespace kelm::aes_detail {
namespace {

inline __m128i Load(const uint8_t* P) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(P));
}
inline void Store(uint8_t* P, __m128i V) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(P), V);
}

inline __m128i Rev() {
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// Karatsuba accumulation of A * B into (Lo, Mid, Hi); BK holds B.lo ^ B.hi in its low qword.
inline void MulAcc(__m128i A, __m128i B, __m128i BK, __m128i& Lo, __m128i& Mid, __m128i& Hi) {
  Lo = _mm_xor_si128(Lo, _mm_clmulepi64_si128(A, B, 0x00));
  Hi = _mm_xor_si128(Hi, _mm_clmulepi64_si128(A, B, 0x11));
  const __m128i ak = _mm_xor_si128(A, _mm_shuffle_epi32(A, 0x4E));
  Mid = _mm_xor_si128(Mid, _mm_clmulepi64_si128(ak, BK, 0x00));
}

// Combines the Karatsuba terms and reduces the 256-bit reflected product.
inline __m128i Reduce(__m128i Lo, __m128i Mid, __m128i Hi) {
  Mid = _mm_xor_si128(Mid, _mm_xor_si128(Lo, Hi));
  Lo = _mm_xor_si128(Lo, _mm_slli_si128(Mid, 8));
  Hi = _mm_xor_si128(Hi, _mm_srli_si128(Mid, 8));
  // Shift [Hi:Lo] left by one bit.
  __m128i c0 = _mm_srli_epi32(Lo, 31);
  __m128i c1 = _mm_srli_epi32(Hi, 31);
  Lo = _mm_slli_epi32(Lo, 1);
  Hi = _mm_slli_epi32(Hi, 1);
  const __m128i cross = _mm_srli_si128(c0, 12);
  c1 = _mm_slli_si128(c1, 4);
  c0 = _mm_slli_si128(c0, 4);
  Lo = _mm_or_si128(Lo, c0);
  Hi = _mm_or_si128(Hi, _mm_or_si128(c1, cross));
  // First phase: fold the low 128 bits by x^127 + x^126 + x^121 (shifts by 31, 30, 25 per dword).
  __m128i a = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(Lo, 31), _mm_slli_epi32(Lo, 30)),
                            _mm_slli_epi32(Lo, 25));
  const __m128i carry = _mm_srli_si128(a, 4);
  a = _mm_slli_si128(a, 12);
  Lo = _mm_xor_si128(Lo, a);
  // Second phase: shifts by 1, 2, 7.
  __m128i b = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(Lo, 1), _mm_srli_epi32(Lo, 2)),
                            _mm_srli_epi32(Lo, 7));
  b = _mm_xor_si128(b, carry);
  Lo = _mm_xor_si128(Lo, b);
  return _mm_xor_si128(Hi, Lo);
}

inline __m128i KaratsubaKey(__m128i H) {
  return _mm_xor_si128(H, _mm_shuffle_epi32(H, 0x4E));
}

inline __m128i Mul(__m128i A, __m128i B) {
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
  MulAcc(A, B, KaratsubaKey(B), lo, mid, hi);
  return Reduce(lo, mid, hi);
}

struct TPowers {
  __m128i H[8];  // H[i] = H^(i+1)
  __m128i K[8];  // Karatsuba keys
  ~TPowers() {
    SecureWipe(H, sizeof(H));
    SecureWipe(K, sizeof(K));
  }
};

inline void LoadPowers(const TGcmKey& Key, TPowers& P) {
  for (int i = 0; i < 8; i++) {
    P.H[i] = Load(Key.HPow[i]);
    P.K[i] = KaratsubaKey(P.H[i]);
  }
}

// Y := (Y + X_0) H^n + X_1 H^(n-1) + ... + X_(n-1) H for n <= 8 reversed blocks.
inline __m128i HashN(const TPowers& P, __m128i Y, const __m128i* X, int N) {
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
  for (int j = 0; j < N; j++) {
    const __m128i x = j == 0 ? _mm_xor_si128(X[0], Y) : X[j];
    MulAcc(x, P.H[N - 1 - j], P.K[N - 1 - j], lo, mid, hi);
  }
  return Reduce(lo, mid, hi);
}

struct TRoundKeys {
  __m128i K[15];
  ~TRoundKeys() { SecureWipe(K, sizeof(K)); }
};

template <bool Enc>
void GcmCrypt8(const TGcmKey& Key, uint8_t Ctr[16], uint8_t Y[16], const uint8_t* In, uint8_t* Out,
               size_t Blocks) {
  const __m128i rev = Rev();
  TRoundKeys rk;
  const uint32_t nr = Key.Aes.Nr;
  for (uint32_t r = 0; r <= nr; r++) {
    rk.K[r] = Load(Key.Aes.Enc + 16 * r);
  }
  TPowers pw;
  LoadPowers(Key, pw);
  __m128i y = _mm_shuffle_epi8(Load(Y), rev);
  const __m128i base = Load(Ctr);
  uint32_t ctr = (static_cast<uint32_t>(Ctr[12]) << 24) | (static_cast<uint32_t>(Ctr[13]) << 16) |
                 (static_cast<uint32_t>(Ctr[14]) << 8) | Ctr[15];
  // With an IV other than 96 bits the counter starts from a GHASH under H (SP 800-38D §7.1) and
  // is secret: the barrier keeps the compiler from steering the loops below by it.
  auto counter = [&]() {
    const __m128i c = _mm_insert_epi32(base, static_cast<int>(__builtin_bswap32(ctr)), 3);
    ctr = CtValueBarrier(ctr + 1);
    return c;
  };

  // Encryption hashes the previous batch of ciphertext while the current batch runs through the
  // rounds; decryption hashes the current batch's input.
  __m128i gh[8];
  bool pending = false;
  __m128i b[8];
  while (Blocks >= 8) {
    for (int i = 0; i < 8; i++) {
      b[i] = _mm_xor_si128(counter(), rk.K[0]);
    }
    bool hashNow = pending;
    if (!Enc) {
      for (int i = 0; i < 8; i++) {
        gh[i] = _mm_shuffle_epi8(Load(In + 16 * i), rev);
      }
      hashNow = true;
    }
    __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
    for (uint32_t r = 1; r < nr; r++) {
      for (int i = 0; i < 8; i++) {
        b[i] = _mm_aesenc_si128(b[i], rk.K[r]);
      }
      if (hashNow && r <= 8) {
        const int j = static_cast<int>(r) - 1;
        const __m128i x = j == 0 ? _mm_xor_si128(gh[0], y) : gh[j];
        MulAcc(x, pw.H[7 - j], pw.K[7 - j], lo, mid, hi);
      }
    }
    for (int i = 0; i < 8; i++) {
      b[i] = _mm_aesenclast_si128(b[i], rk.K[nr]);
      b[i] = _mm_xor_si128(b[i], Load(In + 16 * i));
      Store(Out + 16 * i, b[i]);
    }
    if (hashNow) {
      y = Reduce(lo, mid, hi);
    }
    if (Enc) {
      for (int i = 0; i < 8; i++) {
        gh[i] = _mm_shuffle_epi8(b[i], rev);
      }
      pending = true;
    }
    In += 128;
    Out += 128;
    Blocks -= 8;
  }
  if (pending) {
    y = HashN(pw, y, gh, 8);
  }
  // The last blocks one by one, hashed together.
  const int n = static_cast<int>(Blocks);
  for (int i = 0; i < n; i++) {
    __m128i k = _mm_xor_si128(counter(), rk.K[0]);
    for (uint32_t r = 1; r < nr; r++) {
      k = _mm_aesenc_si128(k, rk.K[r]);
    }
    k = _mm_aesenclast_si128(k, rk.K[nr]);
    const __m128i in = Load(In + 16 * i);
    const __m128i out = _mm_xor_si128(k, in);
    Store(Out + 16 * i, out);
    gh[i] = _mm_shuffle_epi8(Enc ? out : in, rev);
  }
  if (n > 0) {
    y = HashN(pw, y, gh, n);
  }
  Store(Y, _mm_shuffle_epi8(y, rev));
  Ctr[12] = static_cast<uint8_t>(ctr >> 24);
  Ctr[13] = static_cast<uint8_t>(ctr >> 16);
  Ctr[14] = static_cast<uint8_t>(ctr >> 8);
  Ctr[15] = static_cast<uint8_t>(ctr);
  SecureWipe(b, sizeof(b));
  SecureWipe(gh, sizeof(gh));
}

}  // namespace

void GcmPowersPCLMUL(TGcmKey& Key) {
  const __m128i rev = Rev();
  const __m128i h = _mm_shuffle_epi8(Load(Key.H), rev);
  __m128i p = h;
  for (int i = 0; i < 8; i++) {
    Store(Key.HPow[i], p);
    p = Mul(p, h);
  }
  Key.HPowReady = true;
}

void GHashBlocksPCLMUL(const TGcmKey& Key, uint8_t Y[16], const uint8_t* In, size_t Blocks) {
  const __m128i rev = Rev();
  TPowers pw;
  LoadPowers(Key, pw);
  __m128i y = _mm_shuffle_epi8(Load(Y), rev);
  __m128i x[8];
  while (Blocks > 0) {
    const int n = Blocks >= 8 ? 8 : static_cast<int>(Blocks);
    for (int i = 0; i < n; i++) {
      x[i] = _mm_shuffle_epi8(Load(In + 16 * i), rev);
    }
    y = HashN(pw, y, x, n);
    In += 16 * n;
    Blocks -= static_cast<size_t>(n);
  }
  Store(Y, _mm_shuffle_epi8(y, rev));
}

void GcmCryptAESNI(const TGcmKey& Key, uint8_t Ctr[16], uint8_t Y[16], bool Encrypt,
                   const uint8_t* In, uint8_t* Out, size_t Blocks) {
  if (Encrypt) {
    GcmCrypt8<true>(Key, Ctr, Y, In, Out, Blocks);
  } else {
    GcmCrypt8<false>(Key, Ctr, Y, In, Out, Blocks);
  }
}

}  // namespace kelm::aes_detail
