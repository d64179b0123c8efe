/*
 * Computes Keccak-f[1600] and builds the SHA-3 family on top of it. TSHA3Ctx is a byte-oriented
 * sponge: Init picks the rate and domain suffix, Update XORs input into the state and permutes
 * after each full block, and Final or Squeeze pads once and then reads output. TSHA3Core chooses
 * rate and suffix for SHA-3, SHAKE, cSHAKE, KMAC, TupleHash, HMAC and file or stream hashing, and
 * records the chosen rate in bits through UseRate. Most entry points fill exactly as many bytes as
 * the output string already holds, so callers size it first.
 */
#include "primitives/SHA3Core.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>

#include "core/ConstantTime.h"
#include "core/errorlist.h"
#include "primitives/Hmac.h"

namespace kelm {

namespace {

// Update XORs whole lanes loaded with memcpy, and Pad and Squeeze use a byte view of the same
// lanes. Both agree with FIPS 202 only on a little-endian host, so other hosts fail at compile
// time.
static_assert(
    std::endian::native == std::endian::little,
    "lanes are loaded and stored in host order; FIPS 202 §3.1.2 orders them little-endian");

// Codes returned directly, or thrown as EPalvex from paths that return nothing.
constexpr int32_t kBadSize = -1004;
constexpr int32_t kBadVersion = -1005;
constexpr int32_t kBadRate = -1006;
constexpr int32_t kBadHmac = -1007;
constexpr int32_t kFileFailed = -103;
// The HMACXOF block and key-squeeze length, used for both SHAKE versions.
constexpr size_t kXofHmacBlock = 168;
// Bytes read per step by HashFileWith and HashStream.
constexpr size_t kFileChunk = 64 * 1024;

// FIPS 202 §3.2.5, rc(j + 7 i_r) gathered into lanes.
constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808Aull, 0x8000000080008000ull,
    0x000000000000808Bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008Aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000Aull,
    0x000000008000808Bull, 0x800000000000008Bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800Aull, 0x800000008000000Aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull};

// Lanes kept complemented inside the permutation. With this set every chi row needs one NOT
// instead of five (Bertoni et al., "Keccak implementation overview" §2.2, lane complementing).
constexpr int kComplemented[6] = {1, 2, 8, 12, 17, 20};

// std::rotl is defined for any count, including 0, unlike a pair of shifts.
inline uint64_t Rotl(uint64_t V, int N) {
  return std::rotl(V, N);
}

// SP 800-185 §2.3.1.
std::string LeftEncode(uint64_t X) {
  std::string out;
  // n is the number of significant bytes, at least 1, so 0 encodes as {1, 0}. For example, 168
  // gives {1, 168} and 4096 gives {2, 0x10, 0x00}. The bound of 8 stops before a shift of 64 bits,
  // which would be undefined.
  int n = 1;
  while (n < 8 && (X >> (8 * n)) != 0) {
    n++;
  }
  out.push_back(static_cast<char>(n));
  for (int i = n - 1; i >= 0; i--) {
    out.push_back(static_cast<char>((X >> (8 * i)) & 0xFF));
  }
  return out;
}

std::string RightEncode(uint64_t X) {
  // For example, 256: LeftEncode gives {2, 1, 0}, which becomes {1, 0, 2}; 0 becomes {0, 1}.
  std::string out = LeftEncode(X);
  // Same digits, length byte moved to the end.
  out.push_back(out[0]);
  out.erase(0, 1);
  return out;
}

// encode_string (SP 800-185 §2.3.2): the bit length, then the bytes.
std::string EncodeString(std::string_view S) {
  // The size is widened to 64 bits before it is multiplied into bits. "KMAC" gives {1, 32}
  // followed by "KMAC".
  std::string out = LeftEncode(uint64_t{S.size()} * 8);
  out.append(S);
  return out;
}

// bytepad (SP 800-185 §2.3.3).
std::string BytePad(const std::string& X, size_t W) {
  std::string out = LeftEncode(W) + X;
  // The outer % W makes an already aligned string gain nothing. For W = 168 and size 20, 148 zero
  // bytes are added; for size 168, none.
  out.append((W - out.size() % W) % W, '\0');
  return out;
}

// Version 256 gives a 168-byte rate and 512 gives a 136-byte rate. Any other value throws
// kBadVersion before a context is touched.
size_t SP800185Rate(int32_t Version) {
  if (Version == 256) {
    return 168;
  }
  if (Version == 512) {
    return 136;
  }
  throw EPalvex(kBadVersion);
}

}  // namespace

// Long by design: the permutation keeps the 25 lanes in named locals with the rounds unrolled, so
// that they stay in registers; split into functions, the lanes would go through memory.
void KeccakF1600(uint64_t S[25]) {
  // The lanes in kComplemented are inverted on entry and inverted back after the rounds, so
  // callers always see plain lanes. The NOT placements in the chi lines below match exactly this
  // set, so the set and those lines must change together.
  for (int k : kComplemented) {
    S[k] = ~S[k];
  }
  // Lane (x, y) is S[x + 5y] and is named Axy. For example, S[8] is A31.
  uint64_t A00 = S[0], A10 = S[1], A20 = S[2], A30 = S[3], A40 = S[4];
  uint64_t A01 = S[5], A11 = S[6], A21 = S[7], A31 = S[8], A41 = S[9];
  uint64_t A02 = S[10], A12 = S[11], A22 = S[12], A32 = S[13], A42 = S[14];
  uint64_t A03 = S[15], A13 = S[16], A23 = S[17], A33 = S[18], A43 = S[19];
  uint64_t A04 = S[20], A14 = S[21], A24 = S[22], A34 = S[23], A44 = S[24];
  uint64_t E00, E10, E20, E30, E40, E01, E11, E21, E31, E41, E02, E12, E22, E32, E42;
  uint64_t E03, E13, E23, E33, E43, E04, E14, E24, E34, E44;
  uint64_t B0, B1, B2, B3, B4, C0, C1, C2, C3, C4, D0, D1, D2, D3, D4;
  const uint64_t* RC = kRoundConstants;
  // Two rounds per pass, A -> E -> A, so that no lane is copied. In each round: theta (C, D),
  // rho and pi while loading B (B[x] of row y is lane (x + 3y, x) rotated), chi and iota.
  for (int i = 0; i < 24; i += 2) {
    C0 = A00 ^ A01 ^ A02 ^ A03 ^ A04;
    C1 = A10 ^ A11 ^ A12 ^ A13 ^ A14;
    C2 = A20 ^ A21 ^ A22 ^ A23 ^ A24;
    C3 = A30 ^ A31 ^ A32 ^ A33 ^ A34;
    C4 = A40 ^ A41 ^ A42 ^ A43 ^ A44;
    D0 = C4 ^ Rotl(C1, 1);
    D1 = C0 ^ Rotl(C2, 1);
    D2 = C1 ^ Rotl(C3, 1);
    D3 = C2 ^ Rotl(C4, 1);
    D4 = C3 ^ Rotl(C0, 1);
    B0 = A00 ^ D0;
    B1 = Rotl(A11 ^ D1, 44);
    B2 = Rotl(A22 ^ D2, 43);
    B3 = Rotl(A33 ^ D3, 21);
    B4 = Rotl(A44 ^ D4, 14);
    // Iota touches only lane (0, 0), with this round's constant.
    E00 = B0 ^ (B1 | B2) ^ RC[i];
    E10 = B1 ^ (~B2 | B3);
    E20 = B2 ^ (B3 & B4);
    E30 = B3 ^ (B4 | B0);
    E40 = B4 ^ (B0 & B1);
    B0 = Rotl(A30 ^ D3, 28);
    B1 = Rotl(A41 ^ D4, 20);
    B2 = Rotl(A02 ^ D0, 3);
    B3 = Rotl(A13 ^ D1, 45);
    B4 = Rotl(A24 ^ D2, 61);
    E01 = B0 ^ (B1 | B2);
    E11 = B1 ^ (B2 & B3);
    E21 = B2 ^ (B3 | ~B4);
    E31 = B3 ^ (B4 | B0);
    E41 = B4 ^ (B0 & B1);
    B0 = Rotl(A10 ^ D1, 1);
    B1 = Rotl(A21 ^ D2, 6);
    B2 = Rotl(A32 ^ D3, 25);
    B3 = Rotl(A43 ^ D4, 8);
    B4 = Rotl(A04 ^ D0, 18);
    E02 = B0 ^ (B1 | B2);
    E12 = B1 ^ (B2 & B3);
    E22 = B2 ^ (~B3 & B4);
    E32 = ~B3 ^ (B4 | B0);
    E42 = B4 ^ (B0 & B1);
    B0 = Rotl(A40 ^ D4, 27);
    B1 = Rotl(A01 ^ D0, 36);
    B2 = Rotl(A12 ^ D1, 10);
    B3 = Rotl(A23 ^ D2, 15);
    B4 = Rotl(A34 ^ D3, 56);
    E03 = B0 ^ (B1 & B2);
    E13 = B1 ^ (B2 | B3);
    E23 = B2 ^ (~B3 | B4);
    E33 = ~B3 ^ (B4 & B0);
    E43 = B4 ^ (B0 | B1);
    B0 = Rotl(A20 ^ D2, 62);
    B1 = Rotl(A31 ^ D3, 55);
    B2 = Rotl(A42 ^ D4, 39);
    B3 = Rotl(A03 ^ D0, 41);
    B4 = Rotl(A14 ^ D1, 2);
    E04 = B0 ^ (~B1 & B2);
    E14 = ~B1 ^ (B2 | B3);
    E24 = B2 ^ (B3 & B4);
    E34 = B3 ^ (B4 | B0);
    E44 = B4 ^ (B0 & B1);

    // The second round of the pass mirrors the first with A and E swapped. 24 rounds are therefore
    // 12 passes, and the round count must stay even.
    C0 = E00 ^ E01 ^ E02 ^ E03 ^ E04;
    C1 = E10 ^ E11 ^ E12 ^ E13 ^ E14;
    C2 = E20 ^ E21 ^ E22 ^ E23 ^ E24;
    C3 = E30 ^ E31 ^ E32 ^ E33 ^ E34;
    C4 = E40 ^ E41 ^ E42 ^ E43 ^ E44;
    D0 = C4 ^ Rotl(C1, 1);
    D1 = C0 ^ Rotl(C2, 1);
    D2 = C1 ^ Rotl(C3, 1);
    D3 = C2 ^ Rotl(C4, 1);
    D4 = C3 ^ Rotl(C0, 1);
    B0 = E00 ^ D0;
    B1 = Rotl(E11 ^ D1, 44);
    B2 = Rotl(E22 ^ D2, 43);
    B3 = Rotl(E33 ^ D3, 21);
    B4 = Rotl(E44 ^ D4, 14);
    // The odd round uses RC[i + 1].
    A00 = B0 ^ (B1 | B2) ^ RC[i + 1];
    A10 = B1 ^ (~B2 | B3);
    A20 = B2 ^ (B3 & B4);
    A30 = B3 ^ (B4 | B0);
    A40 = B4 ^ (B0 & B1);
    B0 = Rotl(E30 ^ D3, 28);
    B1 = Rotl(E41 ^ D4, 20);
    B2 = Rotl(E02 ^ D0, 3);
    B3 = Rotl(E13 ^ D1, 45);
    B4 = Rotl(E24 ^ D2, 61);
    A01 = B0 ^ (B1 | B2);
    A11 = B1 ^ (B2 & B3);
    A21 = B2 ^ (B3 | ~B4);
    A31 = B3 ^ (B4 | B0);
    A41 = B4 ^ (B0 & B1);
    B0 = Rotl(E10 ^ D1, 1);
    B1 = Rotl(E21 ^ D2, 6);
    B2 = Rotl(E32 ^ D3, 25);
    B3 = Rotl(E43 ^ D4, 8);
    B4 = Rotl(E04 ^ D0, 18);
    A02 = B0 ^ (B1 | B2);
    A12 = B1 ^ (B2 & B3);
    A22 = B2 ^ (~B3 & B4);
    A32 = ~B3 ^ (B4 | B0);
    A42 = B4 ^ (B0 & B1);
    B0 = Rotl(E40 ^ D4, 27);
    B1 = Rotl(E01 ^ D0, 36);
    B2 = Rotl(E12 ^ D1, 10);
    B3 = Rotl(E23 ^ D2, 15);
    B4 = Rotl(E34 ^ D3, 56);
    A03 = B0 ^ (B1 & B2);
    A13 = B1 ^ (B2 | B3);
    A23 = B2 ^ (~B3 | B4);
    A33 = ~B3 ^ (B4 & B0);
    A43 = B4 ^ (B0 | B1);
    B0 = Rotl(E20 ^ D2, 62);
    B1 = Rotl(E31 ^ D3, 55);
    B2 = Rotl(E42 ^ D4, 39);
    B3 = Rotl(E03 ^ D0, 41);
    B4 = Rotl(E14 ^ D1, 2);
    A04 = B0 ^ (~B1 & B2);
    A14 = ~B1 ^ (B2 | B3);
    A24 = B2 ^ (B3 & B4);
    A34 = B3 ^ (B4 | B0);
    A44 = B4 ^ (B0 & B1);
  }
  // The final round of each pass writes back into A, so the result is read from the A lanes.
  S[0] = A00, S[1] = A10, S[2] = A20, S[3] = A30, S[4] = A40;
  S[5] = A01, S[6] = A11, S[7] = A21, S[8] = A31, S[9] = A41;
  S[10] = A02, S[11] = A12, S[12] = A22, S[13] = A32, S[14] = A42;
  S[15] = A03, S[16] = A13, S[17] = A23, S[18] = A33, S[19] = A43;
  S[20] = A04, S[21] = A14, S[22] = A24, S[23] = A34, S[24] = A44;
  for (int k : kComplemented) {
    S[k] = ~S[k];
  }
}

// The rate is 200 state bytes minus a capacity of Bits / 4 bytes: 224 gives 144, 256 gives 136,
// 384 gives 104 and 512 gives 72. Callers treat 0 as an unsupported size.
size_t SHA3RateBytes(int32_t Bits) {
  switch (Bits) {
    case 224:
    case 256:
    case 384:
    case 512:
      return 200 - static_cast<size_t>(Bits) / 4;
    default:
      return 0;
  }
}

// ---- TSHA3Ctx ----

TSHA3Ctx::~TSHA3Ctx() {
  // The state holds absorbed input, which may include key material.
  SecureWipe(FState, sizeof(FState));
}

int32_t TSHA3Ctx::Init(size_t RateBytes, uint8_t Suffix) {
  // A rate of 200 or more would leave no capacity. Suffixes used in this file are 0x06 for SHA-3,
  // 0x1F for SHAKE and 0x04 for cSHAKE.
  if (RateBytes == 0 || RateBytes >= 200) {
    return kBadRate;
  }
  // Re-initialising also clears any earlier message, so one context can be reused.
  SecureWipe(FState, sizeof(FState));
  FRate = RateBytes;
  FSuffix = Suffix;
  FPos = 0;
  FSqueezing = false;
  return 0;
}

int32_t TSHA3Ctx::InitSHA3(int32_t Bits) {
  size_t rate = SHA3RateBytes(Bits);
  if (rate == 0) {
    return kBadSize;
  }
  return Init(rate, 0x06);
}

void TSHA3Ctx::InitSHAKE(int32_t Security) {
  // 128 selects the 168-byte rate and any other value selects 136. Both rates pass Init's check,
  // so its result is not inspected.
  Init(Security == 128 ? 168 : 136, 0x1F);
}

void TSHA3Ctx::Update(const void* Data, size_t Len) {
  const uint8_t* in = static_cast<const uint8_t*>(Data);
  uint8_t* state = reinterpret_cast<uint8_t*>(FState);
  // FPos counts bytes already absorbed into the current block and stays below FRate between calls.
  // For example, with FRate 136, FPos 100 and Len 50: 36 bytes finish the block, it is permuted,
  // and 14 bytes continue below.
  if (FPos != 0) {
    size_t take = std::min(Len, FRate - FPos);
    for (size_t i = 0; i < take; i++) {
      state[FPos + i] ^= in[i];
    }
    FPos += take;
    in += take;
    Len -= take;
    if (FPos < FRate) {
      return;
    }
    KeccakF1600(FState);
    FPos = 0;
  }
  // Rates that are not a multiple of 8 leave a byte tail. Rate 86 gives 10 lanes plus 6 bytes;
  // rate 136 gives 17 lanes and no tail.
  const size_t lanes = FRate / 8;
  const size_t tail = FRate % 8;
  while (Len >= FRate) {
    for (size_t i = 0; i < lanes; i++) {
      uint64_t lane;
      std::memcpy(&lane, in + 8 * i, 8);
      FState[i] ^= lane;
    }
    for (size_t i = 0; i < tail; i++) {
      state[8 * lanes + i] ^= in[8 * lanes + i];
    }
    KeccakF1600(FState);
    in += FRate;
    Len -= FRate;
  }
  // Fewer than FRate bytes remain here, so FPos ends below FRate.
  for (size_t i = 0; i < Len; i++) {
    state[i] ^= in[i];
  }
  FPos = Len;
}

void TSHA3Ctx::Pad() {
  // pad10*1 after the domain bits (FIPS 202 §5.1, B.2): the suffix carries the first 1 bit, the
  // last byte of the block the final one; both may fall into the same byte.
  uint8_t* state = reinterpret_cast<uint8_t*>(FState);
  // FPos < FRate, so both indices lie inside the block. When FPos is FRate - 1, the suffix and
  // 0x80 land on the same byte.
  state[FPos] ^= FSuffix;
  state[FRate - 1] ^= 0x80;
  KeccakF1600(FState);
  FPos = 0;
  FSqueezing = true;
}

// Padding happens only on the first call. Later Final or Squeeze calls continue the same output
// stream rather than restarting it.
void TSHA3Ctx::Final(void* Out, size_t Len) {
  if (!FSqueezing) {
    Pad();
  }
  Squeeze(Out, Len);
}

std::string TSHA3Ctx::Final(size_t Len) {
  std::string out(Len, '\0');
  Final(out.data(), Len);
  return out;
}

void TSHA3Ctx::Squeeze(void* Out, size_t Len) {
  if (!FSqueezing) {
    Pad();
  }
  uint8_t* out = static_cast<uint8_t*>(Out);
  const uint8_t* state = reinterpret_cast<const uint8_t*>(FState);
  while (Len > 0) {
    // The next block is permuted only when more output is needed. Right after Pad, FPos is 0 and
    // the first block is read directly.
    if (FPos == FRate) {
      KeccakF1600(FState);
      FPos = 0;
    }
    size_t take = std::min(Len, FRate - FPos);
    std::memcpy(out, state + FPos, take);
    FPos += take;
    out += take;
    Len -= take;
  }
}

// ---- TSHA3Core ----

TSHA3Core::TSHA3Core(int32_t AValue) {
  // The constructor stores the size; the rate is only chosen when a hash runs.
  SethashSize(AValue);
}

void TSHA3Core::SethashSize(int32_t Value) {
  FHashSize = Value;
  // Only 512 also resets FHShake. Other sizes leave it as it was.
  if (Value == 512) {
    FHShake = THShake::hss256;
  }
}

void TSHA3Core::UseRate(size_t RateBytes) {
  // The rate and capacity are stored in bits. For example, 136 bytes gives a rate of 1088 and a
  // capacity of 512.
  FRate = uint64_t{RateBytes} * 8;
  FCapacity = 1600 - FRate;
}

void TSHA3Core::UseSHA3(int32_t Bits) {
  size_t rate = SHA3RateBytes(Bits);
  if (rate == 0) {
    throw EPalvex(kBadSize);
  }
  UseRate(rate);
}

void TSHA3Core::UseShakeVersion(int32_t Version) {
  FHShake = Version == 256 ? THShake::hss128 : THShake::hss256;
}

void TSHA3Core::FIPSSHA3(std::string_view Input, std::string& Output) {
  // UseSHA3 throws for an unsupported FHashSize before any hashing. The digest length is
  // Output.size(), not FHashSize.
  UseSHA3(FHashSize);
  TSHA3Ctx ctx;
  CheckCode(ctx.Init(static_cast<size_t>(FRate / 8), 0x06));
  ctx.Update(Input);
  ctx.Final(Output.data(), Output.size());
}

void TSHA3Core::FIPSSHAKE(std::string_view Input, std::string& Output) {
  // hss256c: rate 688 bits, capacity 912.
  size_t rate = FHShake == THShake::hss128 ? 168 : FHShake == THShake::hss256 ? 136 : 86;
  UseRate(rate);
  TSHA3Ctx ctx;
  CheckCode(ctx.Init(rate, 0x1F));
  ctx.Update(Input);
  ctx.Final(Output.data(), Output.size());
}

int32_t TSHA3Core::BufferHash(std::string_view InputBuffer, int32_t HashSizeBits,
                              std::string& BufferHash) {
  SethashSize(HashSizeBits);
  FIPSSHA3(InputBuffer, BufferHash);
  return 0;
}

int32_t TSHA3Core::BufferHashXOF(std::string_view InputBuffer, int32_t HashSizeBits,
                                 int32_t Version, std::string& BufferHash) {
  UseShakeVersion(Version);
  FIPSSHAKE(InputBuffer, BufferHash);
  return 0;
}

int32_t TSHA3Core::HashFileWith(const std::string& Path, TSHA3Ctx& Ctx, std::string& Out) {
  // On open failure, Out is left untouched. The last read is short and gcount gives its length.
  // Reaching end of file sets failbit, which ends the loop, so only bad() is treated as a read
  // error.
  std::ifstream file(Path, std::ios::binary);
  if (!file.is_open()) {
    return kFileFailed;
  }
  std::vector<char> chunk(kFileChunk);
  while (file) {
    file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    Ctx.Update(chunk.data(), static_cast<size_t>(file.gcount()));
  }
  if (file.bad()) {
    return kFileFailed;
  }
  Ctx.Final(Out.data(), Out.size());
  return 0;
}

int32_t TSHA3Core::FileHash(const std::string& InputFilePath, int32_t HashSizeBits,
                            std::string& FileHash) {
  SethashSize(HashSizeBits);
  UseSHA3(HashSizeBits);
  TSHA3Ctx ctx;
  CheckCode(ctx.Init(static_cast<size_t>(FRate / 8), 0x06));
  return HashFileWith(InputFilePath, ctx, FileHash);
}

int32_t TSHA3Core::FileHashXOF(const std::string& InputFilePath, int32_t HashSizeBits,
                               int32_t Version, std::string& FileHash) {
  UseShakeVersion(Version);
  TSHA3Ctx ctx;
  // Version 256 selects SHAKE128 with rate 168; any other value selects SHAKE256. The rate is
  // recorded afterwards from the context.
  ctx.InitSHAKE(Version == 256 ? 128 : 256);
  UseRate(ctx.RateBytes());
  return HashFileWith(InputFilePath, ctx, FileHash);
}

void TSHA3Core::HashStream(std::istream& S, std::string& SHash) {
  TSHA3Ctx ctx;
  size_t rate;
  uint8_t suffix;
  // FXOF selects SHAKE with FVersion; otherwise SHA-3 of FHashSize is used.
  if (FXOF) {
    if (FVersion != 256 && FVersion != 512) {
      throw EPalvex(kBadVersion);
    }
    UseShakeVersion(FVersion);
    rate = FVersion == 256 ? 168 : 136;
    suffix = 0x1F;
  } else {
    UseSHA3(FHashSize);
    rate = static_cast<size_t>(FRate / 8);
    suffix = 0x06;
  }
  CheckCode(ctx.Init(rate, suffix));
  UseRate(rate);
  // Flags left by an earlier end of file are cleared first; otherwise seekg would do nothing.
  S.clear();
  S.seekg(0, std::ios::beg);
  if (S.fail()) {
    // A pipe cannot rewind: it is hashed from where it stands.
    S.clear();
  }
  std::vector<char> chunk(kFileChunk);
  while (S) {
    S.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    ctx.Update(chunk.data(), static_cast<size_t>(S.gcount()));
  }
  // bad() is read before clear() resets it. The clear leaves the caller's stream usable even when
  // this call throws.
  bool bad = S.bad();
  S.clear();
  if (bad) {
    throw EPalvex(kFileFailed);
  }
  ctx.Final(SHash.data(), SHash.size());
}

int32_t TSHA3Core::HashMAC(std::string_view InputBuffer, std::string_view Key, int32_t HashSizeBits,
                           std::string& Hmac) {
  // UseSHA3 throws for an unsupported size, and it sets FRate, which gives the block passed below.
  // For example, 256 gives outLen 32 and a block of 136.
  UseSHA3(HashSizeBits);
  const size_t outLen = static_cast<size_t>(HashSizeBits) / 8;
  TSHA3Ctx fresh;
  fresh.InitSHA3(HashSizeBits);
  // The block of HMAC over a sponge is its rate.
  Hmac = HmacOnce(fresh, static_cast<size_t>(FRate / 8), outLen, Key, InputBuffer, outLen);
  return 0;
}

int32_t TSHA3Core::VerifyHMAC(std::string_view InputBuffer, std::string_view Key,
                              int32_t HashSizeBits, const std::string& Hmac) {
  std::string expected;
  HashMAC(InputBuffer, Key, HashSizeBits, expected);
  // The comparison is constant-time and the recomputed tag is wiped. The result is 0 on a match,
  // otherwise kBadHmac.
  bool equal = CtEqual(expected, Hmac);
  SecureWipe(expected);
  return equal ? 0 : kBadHmac;
}

void TSHA3Core::HMACXOF(std::string_view InputBuffer, std::string_view Key, int32_t HashSizeBits,
                        int32_t Version, std::string& Hmac) {
  UseShakeVersion(Version);
  const int32_t security = Version == 256 ? 128 : 256;
  // A HashSizeBits of zero or below gives an empty tag.
  const size_t outLen = HashSizeBits > 0 ? static_cast<size_t>(HashSizeBits) / 8 : 0;
  TSHA3Ctx fresh;
  fresh.InitSHAKE(security);
  // A key longer than the block is squeezed to a whole block, not to the output length.
  Hmac = HmacOnce(fresh, kXofHmacBlock, kXofHmacBlock, Key, InputBuffer, outLen);
  UseRate(fresh.RateBytes());
}

bool TSHA3Core::VerifyHMACXOF(std::string_view InputBuffer, std::string_view Key,
                              int32_t HashSizeBits, int32_t Version, const std::string& Hmac) {
  std::string expected;
  HMACXOF(InputBuffer, Key, HashSizeBits, Version, expected);
  bool equal = CtEqual(expected, Hmac);
  SecureWipe(expected);
  return equal;
}

TSHA3Ctx TSHA3Core::NewCSHAKE(std::string_view FunctionName, std::string_view Customization,
                              int32_t Version) {
  // The prefix bytepad(encode_string(N) || encode_string(S), rate) fills whole blocks. For N
  // "KMAC" and empty S it is 2 + 6 + 2 = 10 bytes padded to 168, which costs one permutation. The
  // context is returned by value with the prefix already absorbed.
  const size_t rate = SP800185Rate(Version);
  UseRate(rate);
  TSHA3Ctx ctx;
  if (FunctionName.empty() && Customization.empty()) {
    // SP 800-185 §3.3: cSHAKE with empty N and S is SHAKE.
    ctx.Init(rate, 0x1F);
    return ctx;
  }
  // 0x04 is the cSHAKE domain suffix.
  ctx.Init(rate, 0x04);
  ctx.Update(BytePad(EncodeString(FunctionName) + EncodeString(Customization), rate));
  return ctx;
}

std::string TSHA3Core::cSHAKE(std::string_view X, size_t OutputBytes, std::string_view FunctionName,
                              std::string_view Customization, int32_t Version) {
  TSHA3Ctx ctx = NewCSHAKE(FunctionName, Customization, Version);
  ctx.Update(X);
  return ctx.Final(OutputBytes);
}

int32_t TSHA3Core::cSHAKE_BufferHash(std::string_view InputBuffer, std::string_view FunctionName,
                                     std::string_view Customization, int32_t Version,
                                     std::string& BufferHash) {
  TSHA3Ctx ctx = NewCSHAKE(FunctionName, Customization, Version);
  ctx.Update(InputBuffer);
  ctx.Final(BufferHash.data(), BufferHash.size());
  return 0;
}

int32_t TSHA3Core::BufferHashKMAC(std::string_view InputBuffer, std::string_view Key,
                                  std::string_view Customization, int32_t Version, bool Xof,
                                  std::string& BufferHash) {
  // SP 800-185 §4.3: bytepad(encode_string(K), rate) || X || right_encode(L), L = 0 for KMACXOF.
  // Secret: Key and the padded key block.
  TSHA3Ctx ctx = NewCSHAKE("KMAC", Customization, Version);
  const size_t rate = ctx.RateBytes();
  // This is bytepad(encode_string(K), rate), built by hand so the buffer can be wiped. Reserving
  // before the key is appended means no reallocation leaves key bytes in a freed buffer. For
  // example, a 16-byte key at rate 168 gives 2 + 2 + 16 = 20 bytes plus 148 zeros.
  std::string keyBlock = LeftEncode(rate) + LeftEncode(uint64_t{Key.size()} * 8);
  keyBlock.reserve(keyBlock.size() + Key.size() + rate);
  keyBlock += Key;
  keyBlock.append((rate - keyBlock.size() % rate) % rate, '\0');
  ctx.Update(keyBlock);
  SecureWipe(keyBlock);
  ctx.Update(InputBuffer);
  // L is the output length in bits. A 32-byte tag appends right_encode(256) = {1, 0, 2}; the XOF
  // form appends {0, 1}.
  ctx.Update(RightEncode(Xof ? 0 : uint64_t{BufferHash.size()} * 8));
  ctx.Final(BufferHash.data(), BufferHash.size());
  return 0;
}

int32_t TSHA3Core::TupleHASHBufferHash(const std::vector<std::string>& Tuple,
                                       std::string_view Customization, int32_t Version, bool Xof,
                                       std::string& BufferHash) {
  // SP 800-185 §5.3: encode_string of each element, then right_encode(L) (0 for TupleHashXOF).
  TSHA3Ctx ctx = NewCSHAKE("TupleHash", Customization, Version);
  for (const std::string& item : Tuple) {
    // Each element carries its own bit length, so ("ab", "c") and ("a", "bc") hash differently.
    ctx.Update(EncodeString(item));
  }
  ctx.Update(RightEncode(Xof ? 0 : uint64_t{BufferHash.size()} * 8));
  ctx.Final(BufferHash.data(), BufferHash.size());
  return 0;
}

// Bytes map to lanes in host order, which the static_assert fixes as little-endian. The local copy
// is wiped afterwards.
void TSHA3Core::PermuteState(std::array<uint8_t, 200>& State) {
  uint64_t lanes[25];
  std::memcpy(lanes, State.data(), sizeof(lanes));
  KeccakF1600(lanes);
  std::memcpy(State.data(), lanes, sizeof(lanes));
  SecureWipe(lanes, sizeof(lanes));
}

}  // namespace kelm
