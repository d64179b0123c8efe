/*
 * Computes SHA-2 digests and HMACs for TSHA2 by funnelling every request through one incremental
 * context. A public TSHA2 method picks a width and calls a local helper (Digest, StreamDigest,
 * FileDigest or Hmac), which feeds bytes into TSHA2Ctx through Update and then calls Final.
 * TSHA2Ctx keeps up to one partial block in FBuffer and passes whole blocks to SHA256Compress or
 * SHA512Compress, which pick the SHA-NI, AVX2 or portable kernel on each call. Files and streams
 * are read in chunks by DigestFile and DigestStream, which hand each chunk to a lambda that calls
 * Update. Final pads the message, writes the digest and calls Init, so a context can be reused
 * without further setup.
 */
#include "primitives/SHA2Core.h"

#include <cstdio>
#include <cstring>
#include <istream>
#include <memory>

#include "core/ConstantTime.h"
#include "core/CpuFeatures.h"
#include "core/errorlist.h"
#include "primitives/Hmac.h"

namespace kelm {

// Kernels in SHA2Core_SHANI.cpp and SHA2Core_AVX2.cpp, compiled for their instruction sets; only
// the dispatchers below may call them.
void SHA256CompressSHANI(uint32_t State[8], const uint8_t* Blocks, size_t BlockCount);
void SHA512CompressAVX2(uint64_t State[8], const uint8_t* Blocks, size_t BlockCount);

namespace {

// memcpy lets P have any alignment; the loaded word is then byte-swapped so the first input byte
// ends up most significant.
inline uint32_t Load32BE(const uint8_t* P) {
  uint32_t v;
  std::memcpy(&v, P, 4);
  return __builtin_bswap32(v);
}
inline uint64_t Load64BE(const uint8_t* P) {
  uint64_t v;
  std::memcpy(&v, P, 8);
  return __builtin_bswap64(v);
}
inline void Store32BE(uint8_t* P, uint32_t V) {
  V = __builtin_bswap32(V);
  std::memcpy(P, &V, 4);
}
inline void Store64BE(uint8_t* P, uint64_t V) {
  V = __builtin_bswap64(V);
  std::memcpy(P, &V, 8);
}
// Every caller passes a constant count between 1 and 31 (1 and 63 for Rotr64), so neither shift
// reaches the full word width.
inline uint32_t Rotr32(uint32_t X, int N) {
  return (X >> N) | (X << (32 - N));
}
inline uint64_t Rotr64(uint64_t X, int N) {
  return (X >> N) | (X << (64 - N));
}

// FIPS 180-4 §4.2.2 and §5.3.3.
const uint32_t kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The 80 SHA-512 round constants; SHA512_ROUND indexes them by round number 0..79.
const uint64_t kSHA512K[80] = {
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

// Initial hash values that Init copies into FState: the two 32-bit tables for Bits 224 and 256,
// the two 64-bit tables for 384 and 512.
const uint32_t kInit224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                              0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
const uint32_t kInit256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
const uint64_t kInit384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                              0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                              0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
const uint64_t kInit512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                              0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                              0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// Round i of SHA-256 with the working variables renamed instead of moved.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, i, w)                                              \
  do {                                                                                          \
    h += (Rotr32(e, 6) ^ Rotr32(e, 11) ^ Rotr32(e, 25)) + (g ^ (e & (f ^ g))) + (w) + kK256[i]; \
    d += h;                                                                                     \
    h += (Rotr32(a, 2) ^ Rotr32(a, 13) ^ Rotr32(a, 22)) + ((a & b) | (c & (a | b)));            \
  } while (0)

// W[t] for t >= 16 in a rolling window of 16 words (FIPS 180-4 §6.2.2 step 1).
#define SHA256_SCHED(W, t)                                                                 \
  (W[(t)&15] +=                                                                            \
   (Rotr32(W[((t)-2) & 15], 17) ^ Rotr32(W[((t)-2) & 15], 19) ^ (W[((t)-2) & 15] >> 10)) + \
   W[((t)-7) & 15] +                                                                       \
   (Rotr32(W[((t)-15) & 15], 7) ^ Rotr32(W[((t)-15) & 15], 18) ^ (W[((t)-15) & 15] >> 3)))

// Each round passes the same eight variables rotated by one position instead of moving values
// between them, so after eight rounds every name again means what it meant before. This is why
// rounds are always issued in groups of eight. Inside SHA256_ROUND, h first gathers T1, d += h
// produces the new e, and h += T2 produces the new a.
#define SHA256_8ROUNDS(i, WEXPR)                                 \
  SHA256_ROUND(a, b, c, d, e, f, g, h, (i) + 0, WEXPR((i) + 0)); \
  SHA256_ROUND(h, a, b, c, d, e, f, g, (i) + 1, WEXPR((i) + 1)); \
  SHA256_ROUND(g, h, a, b, c, d, e, f, (i) + 2, WEXPR((i) + 2)); \
  SHA256_ROUND(f, g, h, a, b, c, d, e, (i) + 3, WEXPR((i) + 3)); \
  SHA256_ROUND(e, f, g, h, a, b, c, d, (i) + 4, WEXPR((i) + 4)); \
  SHA256_ROUND(d, e, f, g, h, a, b, c, (i) + 5, WEXPR((i) + 5)); \
  SHA256_ROUND(c, d, e, f, g, h, a, b, (i) + 6, WEXPR((i) + 6)); \
  SHA256_ROUND(b, c, d, e, f, g, h, a, (i) + 7, WEXPR((i) + 7))

// Working variables stay in locals across blocks and are written back to State after each one, so
// State is always valid between blocks.
void SHA256CompressPortable(uint32_t State[8], const uint8_t* Blocks, size_t BlockCount) {
  uint32_t a = State[0], b = State[1], c = State[2], d = State[3];
  uint32_t e = State[4], f = State[5], g = State[6], h = State[7];
  for (; BlockCount > 0; BlockCount--, Blocks += 64) {
    uint32_t W[16];
    for (int i = 0; i < 16; i++) {
      W[i] = Load32BE(Blocks + 4 * i);
    }
// W_NEXT updates the 16-word window in place, because slot t&15 still holds W[t-16] when round t
// runs. For example, at t=16 slot 0 holds W[0] and gains sigma1(W[14]) + W[9] + sigma0(W[1]).
// Rounds 0..15 only read the loaded words.
#define W_LOAD(t) W[t]
#define W_NEXT(t) SHA256_SCHED(W, t)
    SHA256_8ROUNDS(0, W_LOAD);
    SHA256_8ROUNDS(8, W_LOAD);
    SHA256_8ROUNDS(16, W_NEXT);
    SHA256_8ROUNDS(24, W_NEXT);
    SHA256_8ROUNDS(32, W_NEXT);
    SHA256_8ROUNDS(40, W_NEXT);
    SHA256_8ROUNDS(48, W_NEXT);
    SHA256_8ROUNDS(56, W_NEXT);
#undef W_LOAD
#undef W_NEXT
    // Adds the working variables into the chaining state and reloads them from it in one step,
    // which prepares the next block.
    a = State[0] += a;
    b = State[1] += b;
    c = State[2] += c;
    d = State[3] += d;
    e = State[4] += e;
    f = State[5] += f;
    g = State[6] += g;
    h = State[7] += h;
  }
}

// The same renaming scheme as SHA256_ROUND, using the 64-bit rotation amounts and the 80-entry
// constant table.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, i, w)                                                 \
  do {                                                                                             \
    h +=                                                                                           \
        (Rotr64(e, 14) ^ Rotr64(e, 18) ^ Rotr64(e, 41)) + (g ^ (e & (f ^ g))) + (w) + kSHA512K[i]; \
    d += h;                                                                                        \
    h += (Rotr64(a, 28) ^ Rotr64(a, 34) ^ Rotr64(a, 39)) + ((a & b) | (c & (a | b)));              \
  } while (0)

// The window trick works as in SHA256_SCHED: slot t&15 holds W[t-16] before the in-place addition.
#define SHA512_SCHED(W, t)                                                                \
  (W[(t)&15] +=                                                                           \
   (Rotr64(W[((t)-2) & 15], 19) ^ Rotr64(W[((t)-2) & 15], 61) ^ (W[((t)-2) & 15] >> 6)) + \
   W[((t)-7) & 15] +                                                                      \
   (Rotr64(W[((t)-15) & 15], 1) ^ Rotr64(W[((t)-15) & 15], 8) ^ (W[((t)-15) & 15] >> 7)))

#define SHA512_8ROUNDS(i, WEXPR)                                 \
  SHA512_ROUND(a, b, c, d, e, f, g, h, (i) + 0, WEXPR((i) + 0)); \
  SHA512_ROUND(h, a, b, c, d, e, f, g, (i) + 1, WEXPR((i) + 1)); \
  SHA512_ROUND(g, h, a, b, c, d, e, f, (i) + 2, WEXPR((i) + 2)); \
  SHA512_ROUND(f, g, h, a, b, c, d, e, (i) + 3, WEXPR((i) + 3)); \
  SHA512_ROUND(e, f, g, h, a, b, c, d, (i) + 4, WEXPR((i) + 4)); \
  SHA512_ROUND(d, e, f, g, h, a, b, c, (i) + 5, WEXPR((i) + 5)); \
  SHA512_ROUND(c, d, e, f, g, h, a, b, (i) + 6, WEXPR((i) + 6)); \
  SHA512_ROUND(b, c, d, e, f, g, h, a, (i) + 7, WEXPR((i) + 7))

void SHA512CompressPortable(uint64_t State[8], const uint8_t* Blocks, size_t BlockCount) {
  uint64_t a = State[0], b = State[1], c = State[2], d = State[3];
  uint64_t e = State[4], f = State[5], g = State[6], h = State[7];
  // SHA-512 blocks are 128 bytes: sixteen 64-bit words.
  for (; BlockCount > 0; BlockCount--, Blocks += 128) {
    uint64_t W[16];
    for (int i = 0; i < 16; i++) {
      W[i] = Load64BE(Blocks + 8 * i);
    }
#define W_LOAD(t) W[t]
#define W_NEXT(t) SHA512_SCHED(W, t)
    // Ten groups of eight give the 80 rounds; only the first two groups use the loaded words
    // directly.
    SHA512_8ROUNDS(0, W_LOAD);
    SHA512_8ROUNDS(8, W_LOAD);
    SHA512_8ROUNDS(16, W_NEXT);
    SHA512_8ROUNDS(24, W_NEXT);
    SHA512_8ROUNDS(32, W_NEXT);
    SHA512_8ROUNDS(40, W_NEXT);
    SHA512_8ROUNDS(48, W_NEXT);
    SHA512_8ROUNDS(56, W_NEXT);
    SHA512_8ROUNDS(64, W_NEXT);
    SHA512_8ROUNDS(72, W_NEXT);
#undef W_LOAD
#undef W_NEXT
    a = State[0] += a;
    b = State[1] += b;
    c = State[2] += c;
    d = State[3] += d;
    e = State[4] += e;
    f = State[5] += f;
    g = State[6] += g;
    h = State[7] += h;
  }
}

// Reads a file in 64 KiB chunks. -103 when it cannot be opened or a read fails.
template <typename TSink>
int32_t DigestFile(const std::string& Path, TSink&& Sink) {
  // Binary mode makes sure the bytes are hashed exactly as they are stored.
  std::FILE* file = std::fopen(Path.c_str(), "rb");
  if (file == nullptr) {
    return -103;
  }
  const size_t kChunk = 64 * 1024;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  int32_t result = 0;
  for (;;) {
    // fread fills the whole chunk unless it reaches end of file or fails, so a short count ends
    // the loop.
    size_t got = std::fread(buffer.get(), 1, kChunk, file);
    // The sink is also called with a count of zero when the file length is an exact multiple of 64
    // KiB; TSHA2Ctx::Update returns at once for that.
    Sink(buffer.get(), got);
    if (got < kChunk) {
      // A short read has two causes, end of file or an error; only ferror tells them apart. A read
      // error after some bytes have been passed to the sink still returns -103.
      if (std::ferror(file)) {
        result = -103;
      }
      break;
    }
  }
  std::fclose(file);
  return result;
}

// Reads a stream from position 0 in 64 KiB chunks; false when it fails before its end.
template <typename TSink>
bool DigestStream(std::istream& S, TSink&& Sink) {
  // Clears leftover eof/fail flags first, because seekg on a stream already at end of file would
  // otherwise fail.
  S.clear();
  S.seekg(0, std::ios::beg);
  // A stream that cannot seek to the start, such as a pipe-backed one, is reported as a failure
  // before anything is hashed.
  if (S.fail()) {
    return false;
  }
  const size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  // The last read is short and sets eofbit and failbit, which ends the loop; an empty stream runs
  // it once, with a count of zero.
  while (S.good()) {
    S.read(buffer.get(), kChunk);
    // gcount gives the bytes actually delivered, including those of the final short read.
    Sink(reinterpret_cast<const uint8_t*>(buffer.get()), static_cast<size_t>(S.gcount()));
  }
  // Success requires the loop to have stopped because of end of stream, not because of badbit or
  // failbit alone.
  bool ok = S.eof() && !S.bad();
  // Resets the flags so the caller gets back a usable stream, even after a success.
  S.clear();
  return ok;
}

// Only the three sizes TSHA2 hashes map to a width; any other THashSize gives 0, which callers
// treat as unsupported.
int BitsOf(THashSize Size) {
  switch (Size) {
    case THashSize::hs256:
      return 256;
    case THashSize::hs384:
      return 384;
    case THashSize::hs512:
      return 512;
    default:
      return 0;
  }
}

// Chooses the width from an output buffer length in bytes: 32, 48 or 64. For example, 28 gives 0
// even though TSHA2Ctx accepts SHA-224.
int BitsOfLength(size_t Len) {
  return Len == 32 ? 256 : Len == 48 ? 384 : Len == 64 ? 512 : 0;
}

// One-shot digest; the string is sized from DigestSize so Final can write into it directly.
std::string Digest(int Bits, std::string_view Data) {
  TSHA2Ctx ctx(Bits);
  ctx.Update(Data.data(), Data.size());
  std::string out(ctx.DigestSize(), '\0');
  ctx.Final(reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// HMAC into Out (DigestSize bytes).
void Hmac(int Bits, std::string_view Key, std::string_view Data, uint8_t* Out) {
  // A new context is passed along with its block size and digest size; Out must have room for
  // DigestSize bytes.
  const TSHA2Ctx fresh(Bits);
  HmacOnce(fresh, fresh.BlockSize(), fresh.DigestSize(), Key, Data.data(), Data.size(), Out,
           fresh.DigestSize());
}

}  // namespace

// The single dispatch point of SHA-256.
void SHA256Compress(uint32_t State[8], const uint8_t* Blocks, size_t BlockCount) {
  // The SHA-NI kernel is taken only when all three features are reported; otherwise the portable
  // code handles the blocks.
  if (CpuHas(TCpuFeature::SHANI) && CpuHas(TCpuFeature::SSE41) && CpuHas(TCpuFeature::SSSE3)) {
    SHA256CompressSHANI(State, Blocks, BlockCount);
    return;
  }
  SHA256CompressPortable(State, Blocks, BlockCount);
}

// The single dispatch point of SHA-512: AVX2 with BMI2 where present (the SHA-512 instruction
// extension is not used), else portable code.
void SHA512Compress(uint64_t State[8], const uint8_t* Blocks, size_t BlockCount) {
  // Both features must be present for the AVX2 kernel.
  if (CpuHas(TCpuFeature::AVX2) && CpuHas(TCpuFeature::BMI2)) {
    SHA512CompressAVX2(State, Blocks, BlockCount);
    return;
  }
  SHA512CompressPortable(State, Blocks, BlockCount);
}

// FWide is computed in the initializer list, before Bits is checked; it matters only for a valid
// Bits, because an invalid one throws here.
TSHA2Ctx::TSHA2Ctx(int Bits) : FBits(Bits), FWide(Bits == 384 || Bits == 512) {
  if (Bits != 224 && Bits != 256 && Bits != 384 && Bits != 512) {
    throw Exception("Unsupported SHA-2 digest size " + std::to_string(Bits));
  }
  // For example, Bits 224 gives 28 bytes and 384 gives 48: truncated outputs of the 32- and
  // 64-byte full states.
  FDigestSize = static_cast<size_t>(Bits) / 8;
  Init();
}

TSHA2Ctx::~TSHA2Ctx() {
  // Wipes the whole union and the whole buffer, not just the part in use.
  SecureWipe(&FState, sizeof(FState));
  SecureWipe(FBuffer, sizeof(FBuffer));
}

// Resets the state, the buffer fill and the length, so after this call the context has seen no
// message.
void TSHA2Ctx::Init() {
  switch (FBits) {
    case 224:
      std::memcpy(FState.S32, kInit224, sizeof(kInit224));
      break;
    case 256:
      std::memcpy(FState.S32, kInit256, sizeof(kInit256));
      break;
    case 384:
      std::memcpy(FState.S64, kInit384, sizeof(kInit384));
      break;
    // Only 512 can reach this branch, because the constructor rejects every other value.
    default:
      std::memcpy(FState.S64, kInit512, sizeof(kInit512));
      break;
  }
  FBuffered = 0;
  FLenLow = 0;
  FLenHigh = 0;
}

void TSHA2Ctx::Update(const void* Data, size_t Len) {
  const uint8_t* p = static_cast<const uint8_t*>(Data);
  if (Len == 0) {
    return;
  }
  // A 128-bit byte counter: if the low word wraps around, the high word takes the carry.
  uint64_t before = FLenLow;
  FLenLow += Len;
  if (FLenLow < before) {
    FLenHigh++;
  }
  const size_t block = BlockSize();
  // Tops up a partial block first. For example, with a 64-byte block, 10 bytes buffered and Len
  // 100, 54 bytes complete the block, it is compressed, and 46 bytes remain.
  if (FBuffered > 0) {
    size_t take = block - FBuffered;
    if (take > Len) {
      take = Len;
    }
    std::memcpy(FBuffer + FBuffered, p, take);
    FBuffered += take;
    p += take;
    Len -= take;
    // The input did not fill the block, so nothing can be compressed yet.
    if (FBuffered < block) {
      return;
    }
    if (FWide) {
      SHA512Compress(FState.S64, FBuffer, 1);
    } else {
      SHA256Compress(FState.S32, FBuffer, 1);
    }
    FBuffered = 0;
  }
  // All remaining whole blocks are compressed straight from the caller's memory in one kernel
  // call, without copying.
  size_t whole = Len / block;
  if (whole > 0) {
    if (FWide) {
      SHA512Compress(FState.S64, p, whole);
    } else {
      SHA256Compress(FState.S32, p, whole);
    }
    p += whole * block;
    Len -= whole * block;
  }
  // Because a full buffer is always compressed on the spot, FBuffered stays below the block size
  // between calls.
  if (Len > 0) {
    std::memcpy(FBuffer, p, Len);
    FBuffered = Len;
  }
}

void TSHA2Ctx::Final(uint8_t* Out) {
  // FIPS 180-4 §5.1: a 1 bit, zeros, then the message length in bits in the last 8 (16) bytes.
  const size_t block = BlockSize();
  // The length field is 8 bytes for SHA-224/256 and 16 bytes for SHA-384/512.
  const size_t lenField = FWide ? 16 : 8;
  uint64_t bitsLow = FLenLow << 3;
  // Converts the byte count to bits by shifting 128 bits left by 3; the top three bits of FLenLow
  // carry into the high word.
  uint64_t bitsHigh = (FLenHigh << 3) | (FLenLow >> 61);
  // There is always room for 0x80, because Update leaves FBuffered below the block size.
  FBuffer[FBuffered++] = 0x80;
  // If the length field no longer fits, an extra block is needed. For SHA-256, 55 buffered bytes
  // become 56, which is not above 64-8, so one block suffices; 56 buffered bytes become 57, which
  // forces a second block.
  if (FBuffered > block - lenField) {
    std::memset(FBuffer + FBuffered, 0, block - FBuffered);
    if (FWide) {
      SHA512Compress(FState.S64, FBuffer, 1);
    } else {
      SHA256Compress(FState.S32, FBuffer, 1);
    }
    FBuffered = 0;
  }
  // Zeroes everything after the marker, including the length field area, before the length is
  // stored.
  std::memset(FBuffer + FBuffered, 0, block - FBuffered);
  if (FWide) {
    // Only the wide variants have a high length word; for SHA-224/256 the 64-bit bit count fills
    // the whole field.
    Store64BE(FBuffer + block - 16, bitsHigh);
  }
  Store64BE(FBuffer + block - 8, bitsLow);
  if (FWide) {
    SHA512Compress(FState.S64, FBuffer, 1);
    uint8_t full[64];
    for (int i = 0; i < 8; i++) {
      Store64BE(full + 8 * i, FState.S64[i]);
    }
    // The full state is serialised and then cut to FDigestSize: 28 of 32 bytes for SHA-224, 48 of
    // 64 for SHA-384.
    std::memcpy(Out, full, FDigestSize);
  } else {
    SHA256Compress(FState.S32, FBuffer, 1);
    uint8_t full[32];
    for (int i = 0; i < 8; i++) {
      Store32BE(full + 4 * i, FState.S32[i]);
    }
    std::memcpy(Out, full, FDigestSize);
  }
  // Resetting here lets the same context start the next message without any other call.
  Init();
}

// --- TSHA2 ---

TSHA2::TSHA2(THashSize AHashSize) {
  SethashSize(AHashSize);
}

void TSHA2::SethashSize(THashSize Value) {
  FHashSize = Value;
  // Derived from the enum ordinal: for example, ordinal 3 gives 16 * 4 = 64.
  FHBlockSize = 16 * (static_cast<int32_t>(Value) + 1);
}

namespace {
// From must hold at least N bytes; every caller passes a digest computed for the width that
// matches N.
template <size_t N>
void CopyOut(const std::string& From, std::array<uint8_t, N>& To) {
  std::memcpy(To.data(), From.data(), N);
}
}  // namespace

int32_t TSHA2::BufferHash(std::string_view InputBuffer, THash32& BHash) {
  // Updates hashSize as well, so a later hashSize-based call uses SHA-256.
  SethashSize(THashSize::hs256);
  CopyOut(Digest(256, InputBuffer), BHash);
  return 0;
}

int32_t TSHA2::BufferHash(std::string_view InputBuffer, THash48& BHash) {
  SethashSize(THashSize::hs384);
  CopyOut(Digest(384, InputBuffer), BHash);
  return 0;
}

int32_t TSHA2::BufferHash(std::string_view InputBuffer, THash64& BHash) {
  SethashSize(THashSize::hs512);
  CopyOut(Digest(512, InputBuffer), BHash);
  return 0;
}

int32_t TSHA2::BufferHash(std::string_view InputBuffer, std::string& BHash) {
  // The incoming length of BHash chooses the width; its contents are then replaced by the digest,
  // which has that same length.
  int bits = BitsOfLength(BHash.size());
  if (bits == 0) {
    throw Exception("Invalid hash size in TSHA2 BufferHash");
  }
  BHash = Digest(bits, InputBuffer);
  return 0;
}

std::string TSHA2::BufferHash(std::string_view InputString) {
  // The width comes from the object's current hashSize, which the typed overloads may have
  // changed.
  int bits = BitsOf(FHashSize);
  if (bits == 0) {
    throw Exception("Invalid hash size in TSHA2 BufferHash");
  }
  return Digest(bits, InputString);
}

namespace {
std::string StreamDigest(int Bits, std::istream& S) {
  TSHA2Ctx ctx(Bits);
  // The context is updated chunk by chunk, so the memory used does not depend on the stream's
  // length.
  if (!DigestStream(S, [&](const uint8_t* P, size_t N) { ctx.Update(P, N); })) {
    throw Exception("Stream read error in TSHA2 HashStream");
  }
  std::string out(ctx.DigestSize(), '\0');
  ctx.Final(reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

int32_t FileDigest(int Bits, const std::string& Path, std::string& Out) {
  TSHA2Ctx ctx(Bits);
  // FileDigest writes Out only when the whole file has been read; on -103 the caller's string is
  // left untouched.
  int32_t code = DigestFile(Path, [&](const uint8_t* P, size_t N) { ctx.Update(P, N); });
  if (code != 0) {
    return code;
  }
  Out.assign(ctx.DigestSize(), '\0');
  ctx.Final(reinterpret_cast<uint8_t*>(Out.data()));
  return 0;
}
}  // namespace

void TSHA2::HashStream(std::istream& S, THash32& SHash) {
  SethashSize(THashSize::hs256);
  CopyOut(StreamDigest(256, S), SHash);
}

void TSHA2::HashStream(std::istream& S, THash48& SHash) {
  SethashSize(THashSize::hs384);
  CopyOut(StreamDigest(384, S), SHash);
}

void TSHA2::HashStream(std::istream& S, THash64& SHash) {
  SethashSize(THashSize::hs512);
  CopyOut(StreamDigest(512, S), SHash);
}

void TSHA2::HashStream(std::istream& S, std::string& SHash) {
  int bits = BitsOfLength(SHash.size());
  if (bits == 0) {
    throw Exception("Illegal hash size in TSHA2 HashStream");
  }
  SHash = StreamDigest(bits, S);
}

int32_t TSHA2::FileHash(const std::string& InputFilePath, THash32& FHash) {
  SethashSize(THashSize::hs256);
  // hashSize is changed even when reading the file fails.
  std::string out;
  int32_t code = FileDigest(256, InputFilePath, out);
  if (code == 0) {
    CopyOut(out, FHash);
  }
  return code;
}

int32_t TSHA2::FileHash(const std::string& InputFilePath, THash48& FHash) {
  SethashSize(THashSize::hs384);
  std::string out;
  int32_t code = FileDigest(384, InputFilePath, out);
  if (code == 0) {
    CopyOut(out, FHash);
  }
  return code;
}

int32_t TSHA2::FileHash(const std::string& InputFilePath, THash64& FHash) {
  SethashSize(THashSize::hs512);
  std::string out;
  int32_t code = FileDigest(512, InputFilePath, out);
  if (code == 0) {
    CopyOut(out, FHash);
  }
  return code;
}

int32_t TSHA2::FileHash(const std::string& InputFilePath, std::string& FHash) {
  int bits = BitsOfLength(FHash.size());
  if (bits == 0) {
    throw Exception("Invalid hash size in TSHA2 FileHash");
  }
  // FHash is both the width selector and the destination; it keeps its value if the file cannot be
  // read.
  return FileDigest(bits, InputFilePath, FHash);
}

std::string TSHA2::FileHash(const std::string& InputFilePath) {
  int bits = BitsOf(FHashSize);
  if (bits == 0) {
    // Returns an empty string rather than throwing, unlike the BufferHash overload that uses
    // hashSize.
    return std::string();
  }
  std::string out;
  CheckCode(FileDigest(bits, InputFilePath, out));
  return out;
}

int32_t TSHA2::HashMAC(std::string_view InputBuffer, std::string_view Key, THash32& Hmac) {
  // The parameter named Hmac hides the local helper, so the call names it as kelm::Hmac. This
  // overload does not change hashSize.
  kelm::Hmac(256, Key, InputBuffer, Hmac.data());
  return 0;
}

int32_t TSHA2::HashMAC(std::string_view InputBuffer, std::string_view Key, THash48& Hmac) {
  kelm::Hmac(384, Key, InputBuffer, Hmac.data());
  return 0;
}

int32_t TSHA2::HashMAC(std::string_view InputBuffer, std::string_view Key, THash64& Hmac) {
  kelm::Hmac(512, Key, InputBuffer, Hmac.data());
  return 0;
}

int32_t TSHA2::HashMAC(std::string_view InputBuffer, std::string_view Key, std::string& Hmac) {
  int bits = BitsOfLength(Hmac.size());
  if (bits == 0) {
    throw Exception("Invalid hash length (shall be 32, 48 or 64 bytes)");
  }
  // The output is written in place into the string, whose length already equals the digest size
  // for bits.
  kelm::Hmac(bits, Key, InputBuffer, reinterpret_cast<uint8_t*>(Hmac.data()));
  return 0;
}

namespace {
template <size_t N>
int32_t VerifyHmacOf(int Bits, std::string_view InputBuffer, std::string_view Key,
                     const std::array<uint8_t, N>& Expected) {
  // N equals the digest size for Bits, so the stack buffer holds exactly the recomputed tag.
  uint8_t mac[N];
  Hmac(Bits, Key, InputBuffer, mac);
  bool equal = CtEqual(mac, Expected.data(), N);
  SecureWipe(mac, N);
  // Any mismatch gives -106; the result does not say where the tags differ.
  return equal ? 0 : -106;
}
}  // namespace

int32_t TSHA2::VerifyHMAC(std::string_view InputBuffer, std::string_view Key, const THash32& Hmac) {
  return VerifyHmacOf(256, InputBuffer, Key, Hmac);
}

int32_t TSHA2::VerifyHMAC(std::string_view InputBuffer, std::string_view Key, const THash48& Hmac) {
  return VerifyHmacOf(384, InputBuffer, Key, Hmac);
}

int32_t TSHA2::VerifyHMAC(std::string_view InputBuffer, std::string_view Key, const THash64& Hmac) {
  return VerifyHmacOf(512, InputBuffer, Key, Hmac);
}

}  // namespace kelm
