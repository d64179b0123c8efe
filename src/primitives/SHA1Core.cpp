/*
 * Computes SHA-1. SHA1Compress processes whole 64-byte blocks through a SHA-NI kernel or portable
 * rounds. TSHA1Ctx buffers partial blocks around it and pads them in Final. TSHA1 runs a fresh
 * context over a string, a file or a stream read in 64 KiB chunks, or passes the context type to
 * HmacOnce for HMAC. Final re-initialises the context, so it can be reused without calling Init.
 */
#include "primitives/SHA1Core.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <istream>
#include <memory>

#include "core/ConstantTime.h"
#include "core/CpuFeatures.h"
#include "core/errorlist.h"
#include "primitives/Hmac.h"

namespace kelm {

// Kernel in SHA1Core_SHANI.cpp; only the dispatcher below may call it.
void SHA1CompressSHANI(uint32_t State[5], const uint8_t* Blocks, size_t BlockCount);

namespace {

inline uint32_t Load32BE(const uint8_t* P) {
  uint32_t v;
  std::memcpy(&v, P, 4);
  return __builtin_bswap32(v);
}
inline void Store32BE(uint8_t* P, uint32_t V) {
  V = __builtin_bswap32(V);
  std::memcpy(P, &V, 4);
}
inline uint32_t Rotl32(uint32_t X, int N) {
  return (X << N) | (X >> (32 - N));
}

// FIPS 180-4 §4.1.1: Ch for rounds 0-19, Parity for 20-39 and 60-79, Maj for 40-59.
#define SHA1_F0(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F1(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_F2(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// Expands the schedule in a 16-word ring. Before the write, W[t & 15] still holds W[t-16], so this
// computes W[t] = rol1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]).
#define SHA1_W(t) \
  (W[(t)&15] = Rotl32(W[((t)-3) & 15] ^ W[((t)-8) & 15] ^ W[((t)-14) & 15] ^ W[(t)&15], 1))
#define SHA1_WL(t) W[t]

// One round with renamed variables: e takes the new temporary, b is rotated in place.
#define SHA1_ROUND(a, b, c, d, e, F, K, w)      \
  do {                                          \
    e += Rotl32(a, 5) + F(b, c, d) + (K) + (w); \
    b = Rotl32(b, 30);                          \
  } while (0)

// The roles of a..e shift by one position per round, so after five rounds every variable is back
// in its first role without any value being moved.
#define SHA1_5ROUNDS(t, F, K, WX)               \
  SHA1_ROUND(a, b, c, d, e, F, K, WX((t) + 0)); \
  SHA1_ROUND(e, a, b, c, d, F, K, WX((t) + 1)); \
  SHA1_ROUND(d, e, a, b, c, F, K, WX((t) + 2)); \
  SHA1_ROUND(c, d, e, a, b, F, K, WX((t) + 3)); \
  SHA1_ROUND(b, c, d, e, a, F, K, WX((t) + 4))

void SHA1CompressPortable(uint32_t State[5], const uint8_t* Blocks, size_t BlockCount) {
  uint32_t a = State[0], b = State[1], c = State[2], d = State[3], e = State[4];
  for (; BlockCount > 0; BlockCount--, Blocks += 64) {
    uint32_t W[16];
    for (int i = 0; i < 16; i++) {
      W[i] = Load32BE(Blocks + 4 * i);
    }
    SHA1_5ROUNDS(0, SHA1_F0, 0x5a827999, SHA1_WL);
    SHA1_5ROUNDS(5, SHA1_F0, 0x5a827999, SHA1_WL);
    SHA1_5ROUNDS(10, SHA1_F0, 0x5a827999, SHA1_WL);
    // Rounds 15 to 19 are written out because round 15 still reads W[15] directly, while from
    // round 16 on the schedule is expanded in place.
    SHA1_ROUND(a, b, c, d, e, SHA1_F0, 0x5a827999, W[15]);
    SHA1_ROUND(e, a, b, c, d, SHA1_F0, 0x5a827999, SHA1_W(16));
    SHA1_ROUND(d, e, a, b, c, SHA1_F0, 0x5a827999, SHA1_W(17));
    SHA1_ROUND(c, d, e, a, b, SHA1_F0, 0x5a827999, SHA1_W(18));
    SHA1_ROUND(b, c, d, e, a, SHA1_F0, 0x5a827999, SHA1_W(19));
    SHA1_5ROUNDS(20, SHA1_F1, 0x6ed9eba1, SHA1_W);
    SHA1_5ROUNDS(25, SHA1_F1, 0x6ed9eba1, SHA1_W);
    SHA1_5ROUNDS(30, SHA1_F1, 0x6ed9eba1, SHA1_W);
    SHA1_5ROUNDS(35, SHA1_F1, 0x6ed9eba1, SHA1_W);
    SHA1_5ROUNDS(40, SHA1_F2, 0x8f1bbcdc, SHA1_W);
    SHA1_5ROUNDS(45, SHA1_F2, 0x8f1bbcdc, SHA1_W);
    SHA1_5ROUNDS(50, SHA1_F2, 0x8f1bbcdc, SHA1_W);
    SHA1_5ROUNDS(55, SHA1_F2, 0x8f1bbcdc, SHA1_W);
    SHA1_5ROUNDS(60, SHA1_F1, 0xca62c1d6, SHA1_W);
    SHA1_5ROUNDS(65, SHA1_F1, 0xca62c1d6, SHA1_W);
    SHA1_5ROUNDS(70, SHA1_F1, 0xca62c1d6, SHA1_W);
    SHA1_5ROUNDS(75, SHA1_F1, 0xca62c1d6, SHA1_W);
    // Adds the working variables into the chaining state and reloads them from it for the next
    // block.
    a = State[0] += a;
    b = State[1] += b;
    c = State[2] += c;
    d = State[3] += d;
    e = State[4] += e;
  }
}

const uint32_t kInit[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

}  // namespace

// The single dispatch point of SHA-1.
void SHA1Compress(uint32_t State[5], const uint8_t* Blocks, size_t BlockCount) {
  // The SHA-NI kernel runs only when all three features are reported.
  if (CpuHas(TCpuFeature::SHANI) && CpuHas(TCpuFeature::SSE41) && CpuHas(TCpuFeature::SSSE3)) {
    SHA1CompressSHANI(State, Blocks, BlockCount);
    return;
  }
  SHA1CompressPortable(State, Blocks, BlockCount);
}

TSHA1Ctx::TSHA1Ctx() {
  Init();
}

TSHA1Ctx::~TSHA1Ctx() {
  SecureWipe(FState, sizeof(FState));
  SecureWipe(FBuffer, sizeof(FBuffer));
}

void TSHA1Ctx::Init() {
  std::memcpy(FState, kInit, sizeof(kInit));
  FBuffered = 0;
  FLen = 0;
}

void TSHA1Ctx::Update(const void* Data, size_t Len) {
  const uint8_t* p = static_cast<const uint8_t*>(Data);
  if (Len == 0) {
    return;
  }
  // FLen counts every byte passed in, since Final builds the length field from it.
  FLen += Len;
  // Tops up a partly filled buffer first; if the input cannot complete it, the bytes wait for the
  // next call.
  if (FBuffered > 0) {
    size_t take = 64 - FBuffered;
    if (take > Len) {
      take = Len;
    }
    std::memcpy(FBuffer + FBuffered, p, take);
    FBuffered += take;
    p += take;
    Len -= take;
    if (FBuffered < 64) {
      return;
    }
    SHA1Compress(FState, FBuffer, 1);
    FBuffered = 0;
  }
  // Whole blocks are compressed straight from the caller's memory, and only a remainder under 64
  // bytes is copied.
  size_t whole = Len / 64;
  if (whole > 0) {
    SHA1Compress(FState, p, whole);
    p += whole * 64;
    Len -= whole * 64;
  }
  if (Len > 0) {
    std::memcpy(FBuffer, p, Len);
    FBuffered = Len;
  }
}

void TSHA1Ctx::Final(uint8_t Out[20]) {
  // FIPS 180-4 §5.1.1: a 1 bit, zeros, then the 64-bit message length in bits.
  uint64_t bits = FLen << 3;
  FBuffer[FBuffered++] = 0x80;
  // After the 0x80 byte, at most 56 bytes may be used, leaving 8 for the length. 55 buffered bytes
  // fit in one block; 56 need a second block of padding only.
  if (FBuffered > 56) {
    std::memset(FBuffer + FBuffered, 0, 64 - FBuffered);
    SHA1Compress(FState, FBuffer, 1);
    FBuffered = 0;
  }
  std::memset(FBuffer + FBuffered, 0, 56 - FBuffered);
  Store32BE(FBuffer + 56, static_cast<uint32_t>(bits >> 32));
  Store32BE(FBuffer + 60, static_cast<uint32_t>(bits));
  SHA1Compress(FState, FBuffer, 1);
  for (int i = 0; i < 5; i++) {
    Store32BE(Out + 4 * i, FState[i]);
  }
  Init();
}

// --- TSHA1 ---

namespace {

constexpr size_t kChunk = 64 * 1024;

std::string FinalOf(TSHA1Ctx& Ctx) {
  std::string out(20, '\0');
  Ctx.Final(reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

}  // namespace

std::string TSHA1::Hash(std::string_view InputString) const {
  std::string digest;
  BufferHash(InputString, digest);
  if (FOutputFormat == TConvertType::raw) {
    return digest;
  }
  return TConvert(FOutputFormat).CharToFormat(digest);
}

void TSHA1::BufferHash(std::string_view InputBuffer, std::string& BHash) const {
  TSHA1Ctx ctx;
  ctx.Update(InputBuffer.data(), InputBuffer.size());
  BHash = FinalOf(ctx);
}

void TSHA1::FileHash(const std::string& InputFilePath, std::string& FHash) const {
  std::FILE* file = std::fopen(InputFilePath.c_str(), "rb");
  if (file == nullptr) {
    throw Exception("Cannot open file " + InputFilePath + " in SHA1");
  }
  struct stat info {};
  const bool sized = fstat(fileno(file), &info) == 0;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  TSHA1Ctx ctx;
  uint64_t total = 0;
  size_t got;
  while ((got = std::fread(buffer.get(), 1, kChunk, file)) > 0) {
    ctx.Update(buffer.get(), got);
    total += got;
  }
  // A failed fstat, or a file yielding fewer bytes than its size, counts as a read error.
  const bool failed =
      std::ferror(file) != 0 || !sized || total < static_cast<uint64_t>(info.st_size);
  std::fclose(file);
  if (failed) {
    throw Exception("File read error (" + InputFilePath + ") in SHA1");
  }
  FHash = FinalOf(ctx);
}

void TSHA1::HashStream(std::istream& S, std::string& SHash) const {
  S.clear();
  S.seekg(0, std::ios::beg);
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  TSHA1Ctx ctx;
  // The last read is usually short: it sets eof and fail, and gcount still gives the bytes it
  // delivered.
  while (S.good()) {
    S.read(buffer.get(), kChunk);
    ctx.Update(buffer.get(), static_cast<size_t>(S.gcount()));
  }
  // Only a stream that reached its end without badbit counts as read. A failed seek leaves eof
  // unset and so throws. clear() then resets the flags set by reading.
  const bool ok = S.eof() && !S.bad();
  S.clear();
  if (!ok) {
    throw Exception("Stream read error in SHA1 HashStream");
  }
  SHash = FinalOf(ctx);
}

void TSHA1::HashMAC(std::string_view Key, std::string_view InputBuffer, std::string& Hmac) const {
  // Block size 64, digest size 20 and output length 20 give the full HMAC tag.
  Hmac = HmacOnce(TSHA1Ctx(), TSHA1Ctx::BlockSize(), TSHA1Ctx::DigestSize(), Key, InputBuffer,
                  TSHA1Ctx::DigestSize());
}

}  // namespace kelm
