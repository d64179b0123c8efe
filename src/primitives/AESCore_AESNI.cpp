// AES-NI kernels behind the dispatchers of AESCore.cpp. Built with -maes -msse4.1; reached only
// when CpuHas(TCpuFeature::AESNI). Independent blocks run eight at a time so that the AESENC
// latency overlaps (Intel AES-NI white paper, "parallelizing modes").
#include <immintrin.h>

#include <cstring>

#include "core/ConstantTime.h"
#include "primitives/AESCore.h"

namespace kelm::aes_detail {
namespace {

// Unaligned load and store, so callers' buffers need no particular alignment.
inline __m128i Load(const uint8_t* P) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(P));
}
inline void Store(uint8_t* P, __m128i V) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(P), V);
}

// SubWord of FIPS 197 §5.2: AESKEYGENASSIST puts SubWord(X1) in its lowest dword.
inline uint32_t SubWord(uint32_t W) {
  // The word goes into dword 1 (X1) because AESKEYGENASSIST returns SubWord(X1) in dword 0. The
  // round-constant operand is 0, so that dword is plain SubWord, and only dword 0 is read back.
  const __m128i v = _mm_set_epi32(0, 0, static_cast<int>(W), 0);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_aeskeygenassist_si128(v, 0)));
}

// Round keys for one call. The destructor wipes them, so no copy of the key schedule is left on
// the stack after a kernel returns.
struct TRoundKeys {
  __m128i K[15];
  ~TRoundKeys() { SecureWipe(K, sizeof(K)); }
};

// Loads Nr + 1 round keys (11, 13 or 15) from the 16-octet slots of Enc or Dec.
inline void LoadKeys(const uint8_t* Src, uint32_t Nr, TRoundKeys& R) {
  for (uint32_t r = 0; r <= Nr; r++) {
    R.K[r] = Load(Src + 16 * r);
  }
}

// The initial AddRoundKey, then Nr - 1 full rounds, then the last round, which has no MixColumns.
inline __m128i EncryptOne(const TRoundKeys& R, uint32_t Nr, __m128i B) {
  B = _mm_xor_si128(B, R.K[0]);
  for (uint32_t r = 1; r < Nr; r++) {
    B = _mm_aesenc_si128(B, R.K[r]);
  }
  return _mm_aesenclast_si128(B, R.K[Nr]);
}

// The same rounds as EncryptOne, but over eight independent blocks and round by round. Each round
// key is read once per round, and eight AESENC operations are in flight together.
inline void Encrypt8(const TRoundKeys& R, uint32_t Nr, __m128i B[8]) {
  for (int i = 0; i < 8; i++) {
    B[i] = _mm_xor_si128(B[i], R.K[0]);
  }
  for (uint32_t r = 1; r < Nr; r++) {
    const __m128i k = R.K[r];
    for (int i = 0; i < 8; i++) {
      B[i] = _mm_aesenc_si128(B[i], k);
    }
  }
  for (int i = 0; i < 8; i++) {
    B[i] = _mm_aesenclast_si128(B[i], R.K[Nr]);
  }
}

// Takes the Dec keys. AESDEC performs a round of the equivalent inverse cipher, so it needs the
// InvMixColumns-transformed keys built in AesSetKeyAESNI, not just the encryption keys in reverse.
inline __m128i DecryptOne(const TRoundKeys& R, uint32_t Nr, __m128i B) {
  B = _mm_xor_si128(B, R.K[0]);
  for (uint32_t r = 1; r < Nr; r++) {
    B = _mm_aesdec_si128(B, R.K[r]);
  }
  return _mm_aesdeclast_si128(B, R.K[Nr]);
}

inline void Decrypt8(const TRoundKeys& R, uint32_t Nr, __m128i B[8]) {
  for (int i = 0; i < 8; i++) {
    B[i] = _mm_xor_si128(B[i], R.K[0]);
  }
  for (uint32_t r = 1; r < Nr; r++) {
    const __m128i k = R.K[r];
    for (int i = 0; i < 8; i++) {
      B[i] = _mm_aesdec_si128(B[i], k);
    }
  }
  for (int i = 0; i < 8; i++) {
    B[i] = _mm_aesdeclast_si128(B[i], R.K[Nr]);
  }
}

}  // namespace

void AesSetKeyAESNI(TAesKey& Key, const uint8_t* Raw, size_t Len) {
  // FIPS 197 §5.2 word by word; only SubWord uses the instruction.
  const int nk = static_cast<int>(Len / 4);
  // Nr = Nk + 6 gives 10, 12 or 14. The schedule then has 4 * (Nr + 1) = 44, 52 or 60 words, and
  // the last case fills w.
  const int nr = nk + 6;
  uint32_t w[60];
  std::memcpy(w, Raw, Len);
  uint32_t rcon = 1;
  for (int i = nk; i < 4 * (nr + 1); i++) {
    uint32_t t = w[i - 1];
    if (i % nk == 0) {
      // RotWord on the little-endian load of the four octets is a rotation right by 8.
      t = SubWord((t >> 8) | (t << 24)) ^ rcon;
      // Rcon doubles in GF(2^8) and stays within one octet. For example, from 0x80: (0x80 << 1) ^
      // 0x11B = 0x1B.
      rcon = (rcon << 1) ^ ((rcon >> 7) * 0x11B);
    } else if (nk > 6 && i % nk == 4) {
      // Only AES-256 (Nk = 8) applies the extra SubWord, at i mod 8 = 4.
      t = SubWord(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  std::memcpy(Key.Enc, w, 16 * (nr + 1));
  SecureWipe(w, sizeof(w));
  Key.Nr = static_cast<uint32_t>(nr);
  // Equivalent inverse cipher (FIPS 197 §5.3.5): reversed round keys, InvMixColumns on the inner.
  Store(Key.Dec, Load(Key.Enc + 16 * nr));
  for (int r = 1; r < nr; r++) {
    Store(Key.Dec + 16 * r, _mm_aesimc_si128(Load(Key.Enc + 16 * (nr - r))));
  }
  Store(Key.Dec + 16 * nr, Load(Key.Enc));
}

void AesEncryptBlocksAESNI(const TAesKey& Key, const uint8_t* In, uint8_t* Out, size_t Blocks) {
  TRoundKeys rk;
  LoadKeys(Key.Enc, Key.Nr, rk);
  __m128i b[8];
  // Full batches of eight blocks first; the single-block loop then takes the remaining 0 to 7.
  for (; Blocks >= 8; Blocks -= 8, In += 128, Out += 128) {
    for (int i = 0; i < 8; i++) {
      b[i] = Load(In + 16 * i);
    }
    Encrypt8(rk, Key.Nr, b);
    for (int i = 0; i < 8; i++) {
      Store(Out + 16 * i, b[i]);
    }
  }
  for (; Blocks > 0; Blocks--, In += 16, Out += 16) {
    Store(Out, EncryptOne(rk, Key.Nr, Load(In)));
  }
}

void AesDecryptBlocksAESNI(const TAesKey& Key, const uint8_t* In, uint8_t* Out, size_t Blocks) {
  TRoundKeys rk;
  LoadKeys(Key.Dec, Key.Nr, rk);
  __m128i b[8];
  for (; Blocks >= 8; Blocks -= 8, In += 128, Out += 128) {
    for (int i = 0; i < 8; i++) {
      b[i] = Load(In + 16 * i);
    }
    Decrypt8(rk, Key.Nr, b);
    for (int i = 0; i < 8; i++) {
      Store(Out + 16 * i, b[i]);
    }
  }
  for (; Blocks > 0; Blocks--, In += 16, Out += 16) {
    Store(Out, DecryptOne(rk, Key.Nr, Load(In)));
  }
}

void AesCbcEncryptAESNI(const TAesKey& Key, uint8_t Iv[16], const uint8_t* In, uint8_t* Out,
                        size_t Blocks) {
  TRoundKeys rk;
  LoadKeys(Key.Enc, Key.Nr, rk);
  __m128i v = Load(Iv);
  const uint32_t nr = Key.Nr;
  // CBC encryption is serial, because each block needs the previous ciphertext, so this mode has
  // no eight-wide path.
  for (; Blocks > 0; Blocks--, In += 16, Out += 16) {
    // Folds the plaintext, the chaining value and round key 0 into one XOR.
    v = _mm_xor_si128(v, _mm_xor_si128(Load(In), rk.K[0]));
    for (uint32_t r = 1; r < nr; r++) {
      v = _mm_aesenc_si128(v, rk.K[r]);
    }
    v = _mm_aesenclast_si128(v, rk.K[nr]);
    Store(Out, v);
  }
  // Iv receives the last ciphertext block. When Blocks is 0 it keeps its old value.
  Store(Iv, v);
}

void AesCbcDecryptAESNI(const TAesKey& Key, uint8_t Iv[16], const uint8_t* In, uint8_t* Out,
                        size_t Blocks) {
  TRoundKeys rk;
  LoadKeys(Key.Dec, Key.Nr, rk);
  __m128i prev = Load(Iv);
  __m128i c[8], b[8];
  for (; Blocks >= 8; Blocks -= 8, In += 128, Out += 128) {
    for (int i = 0; i < 8; i++) {
      // The ciphertext is kept in c because b is decrypted in place and In may be Out. All eight
      // loads happen before the first store.
      c[i] = Load(In + 16 * i);
      b[i] = c[i];
    }
    Decrypt8(rk, Key.Nr, b);
    // The first block is XORed with the chaining value carried in; each of the others with the
    // ciphertext block just before it.
    Store(Out, _mm_xor_si128(b[0], prev));
    for (int i = 1; i < 8; i++) {
      Store(Out + 16 * i, _mm_xor_si128(b[i], c[i - 1]));
    }
    prev = c[7];
  }
  for (; Blocks > 0; Blocks--, In += 16, Out += 16) {
    // Loaded before the store, for the same in-place reason.
    const __m128i ci = Load(In);
    Store(Out, _mm_xor_si128(DecryptOne(rk, Key.Nr, ci), prev));
    prev = ci;
  }
  Store(Iv, prev);
}

void AesCtrAESNI(const TAesKey& Key, uint8_t Counter[16], bool ReverseBlock, const uint8_t* In,
                 uint8_t* Out, size_t Blocks) {
  TRoundKeys rk;
  LoadKeys(Key.Enc, Key.Nr, rk);
  // The counter as a 128-bit number (hi, lo); a vector holding (lo, hi) in its two qwords is the
  // little-endian image, so reversing its 16 octets gives the big-endian counter block.
  uint64_t hi = 0, lo = 0;
  // Reads the counter big-endian: Counter[0] is the top octet of hi and Counter[15] the bottom
  // octet of lo.
  for (int i = 0; i < 8; i++) {
    hi = (hi << 8) | Counter[i];
    lo = (lo << 8) | Counter[8 + i];
  }
  // Puts byte 15 - i into byte i, turning the little-endian image into the big-endian counter
  // block.
  const __m128i rev = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  auto block = [&]() {
    __m128i v = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
    lo++;
    // Carry into hi: when lo wraps from all ones to 0, hi gains 1, so the whole 128-bit value
    // increments.
    hi += (lo == 0);
    // With ReverseBlock the little-endian image is already the byte-reversed block, so the shuffle
    // is skipped.
    return ReverseBlock ? v : _mm_shuffle_epi8(v, rev);
  };
  __m128i b[8];
  for (; Blocks >= 8; Blocks -= 8, In += 128, Out += 128) {
    for (int i = 0; i < 8; i++) {
      b[i] = block();
    }
    Encrypt8(rk, Key.Nr, b);
    for (int i = 0; i < 8; i++) {
      Store(Out + 16 * i, _mm_xor_si128(b[i], Load(In + 16 * i)));
    }
  }
  for (; Blocks > 0; Blocks--, In += 16, Out += 16) {
    Store(Out, _mm_xor_si128(EncryptOne(rk, Key.Nr, block()), Load(In)));
  }
  // Writes the counter back big-endian, one past the last block used, so the next call continues
  // the sequence.
  for (int i = 7; i >= 0; i--) {
    Counter[i] = static_cast<uint8_t>(hi);
    Counter[8 + i] = static_cast<uint8_t>(lo);
    hi >>= 8;
    lo >>= 8;
  }
}

}  // namespace kelm::aes_detail
