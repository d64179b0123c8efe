/*
 * DES and TDEA encrypt and decrypt 8-octet blocks. SetKey expands one key into 16 round keys, or
 * three keys for TDEA. The block methods read the block as a big-endian 64-bit number, run one DES
 * pass or three in encrypt-decrypt-encrypt order, and write it back. The round function reads
 * every entry of each combined S-box and P table under a mask, so table addresses never depend on
 * key or data. Round keys are wiped on rekeying and on destruction. Until a key is accepted, every
 * output block is zero.
 */
#include "primitives/DESCore.h"

#include <array>

#include "core/ConstantTime.h"

namespace kelm {

namespace {

// FIPS 46-3 tables. Bit positions count from 1 at the most significant bit of the input.
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// Final permutation, the inverse of kIP.
constexpr uint8_t kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                             38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                             36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                             34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// Expansion E: 48 positions drawn from the 32-bit half, some used twice.
constexpr uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                            12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                            22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// PC-1 keeps 56 of the 64 key bits, and the parity bits are dropped.
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// PC-2 picks the 48 round-key bits from the 56-bit C and D.
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Left-rotation amount of C and D before each round. The rotations add up over the rounds.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Table entries are public positions; the bits moved may be secret, but no value decides a
// branch or an index.
template <size_t N>
constexpr uint64_t Permute(uint64_t In, const uint8_t (&Table)[N], int InBits) {
  // Each entry t takes bit t counted from the top of an InBits-wide input: with InBits 64, t = 1
  // is bit 63 and t = 64 is bit 0. The first entry ends up as the most significant of the N output
  // bits. Entries must lie in 1..InBits.
  uint64_t out = 0;
  for (uint8_t t : Table) {
    out = (out << 1) | ((In >> (InBits - t)) & 1);
  }
  return out;
}

// S-box i followed by P, indexed by the six input bits as a number (the first bit is the most
// significant): the row is bits 1 and 6, the column bits 2 to 5 (FIPS 46-3, "The primitive
// functions S1, ..., S8").
constexpr std::array<std::array<uint32_t, 64>, 8> MakeSP() {
  std::array<std::array<uint32_t, 64>, 8> sp{};
  for (int i = 0; i < 8; i++) {
    for (int v = 0; v < 64; v++) {
      // For v = 33 (100001): row = (2 & 2) | 1 = 3 and col = 16 & 15 = 0, so the entry is
      // kS[i][48].
      const int row = ((v >> 4) & 2) | (v & 1);
      const int col = (v >> 1) & 15;
      // Box i's four bits occupy bits 31-4i..28-4i. Since P is a permutation, the eight permuted
      // boxes land on disjoint bits, and F can OR them together.
      const uint64_t s = static_cast<uint64_t>(kS[i][row * 16 + col]) << (28 - 4 * i);
      sp[i][v] = static_cast<uint32_t>(Permute(s, kP, 32));
    }
  }
  return sp;
}
// Built at compile time, so no table is filled at run time.
constexpr std::array<std::array<uint32_t, 64>, 8> kSP = MakeSP();

// f(R, K): the six input bits of each box are secret, so every entry of the box is read and the
// one wanted kept under a mask.
uint32_t F(uint32_t R, uint64_t K) {
  // The 48-bit expanded half is XORed with the 48-bit round key.
  const uint64_t x = Permute(R, kE, 32) ^ K;
  uint32_t out = 0;
  for (int i = 0; i < 8; i++) {
    // Box 0 takes the top six bits, 47..42. Box 7 takes bits 5..0.
    const uint64_t v = (x >> (42 - 6 * i)) & 63;
    uint32_t entry = 0;
    for (uint64_t j = 0; j < 64; j++) {
      // All 64 entries are read for each box, so each F call makes 512 reads whatever the input.
      entry |= static_cast<uint32_t>(CtMaskEqual(j, v)) & kSP[i][j];
    }
    out |= entry;
  }
  return out;
}

void Schedule(const uint8_t* Key, uint64_t (&RoundKeys)[16]) {
  uint64_t k = 0;
  for (int i = 0; i < 8; i++) {
    // The key octets are read big-endian, the first octet being the most significant.
    k = (k << 8) | Key[i];
  }
  const uint64_t cd = Permute(k, kPC1, 64);
  // C is the top 28 bits of the PC-1 output, and D is the low 28.
  uint32_t c = static_cast<uint32_t>(cd >> 28), d = static_cast<uint32_t>(cd & 0xFFFFFFF);
  constexpr uint32_t kMask28 = 0xFFFFFFF;
  for (int r = 0; r < 16; r++) {
    const int s = kShifts[r];
    // Rotates left within 28 bits. For s = 2, the two bits pushed to positions 28 and 29 are
    // cleared by the mask, and c >> 26 brings them back in at 0 and 1.
    c = ((c << s) | (c >> (28 - s))) & kMask28;
    d = ((d << s) | (d >> (28 - s))) & kMask28;
    // Round key r comes from C and D after all rotations up to round r.
    RoundKeys[r] = Permute((static_cast<uint64_t>(c) << 28) | d, kPC2, 56);
  }
  SecureWipe(&k, sizeof k);
}

// One DES pass over a block held as a 64-bit number; Decrypt runs the round keys backwards.
uint64_t Des(uint64_t Block, const uint64_t (&RoundKeys)[16], bool Decrypt) {
  const uint64_t ip = Permute(Block, kIP, 64);
  // L0 is the high 32 bits after IP, and R0 is the low 32.
  uint32_t l = static_cast<uint32_t>(ip >> 32), r = static_cast<uint32_t>(ip);
  for (int i = 0; i < 16; i++) {
    // Decryption uses the same network with round key 15 - i in step i.
    const uint32_t next = l ^ F(r, RoundKeys[Decrypt ? 15 - i : i]);
    l = r;
    r = next;
  }
  // The halves are not swapped after the last round: R16 L16 enters the final permutation.
  return Permute((static_cast<uint64_t>(r) << 32) | l, kFP, 64);
}

// Reads the block big-endian. Store writes it back the same way, from the last octet backwards.
uint64_t Load(const uint8_t* In) {
  uint64_t v = 0;
  for (size_t i = 0; i < TDESCore::kBlockSize; i++) {
    v = (v << 8) | In[i];
  }
  return v;
}

void Store(uint64_t V, uint8_t* Out) {
  for (size_t i = TDESCore::kBlockSize; i-- > 0;) {
    Out[i] = static_cast<uint8_t>(V);
    V >>= 8;
  }
}

}  // namespace

TDESCore::~TDESCore() {
  ResetKey();
}

// A FKeyCount of 0 marks no key, and the block methods then output zeros.
void TDESCore::ResetKey() {
  SecureWipe(FRoundKeys, sizeof FRoundKeys);
  FKeyCount = 0;
}

int32_t TDESCore::SetKey(std::string_view Key) {
  // The check comes before ResetKey, so a rejected length keeps the previous key and its round
  // keys.
  if (Key.size() != 8 && Key.size() != 16 && Key.size() != 24) {
    return -1810;
  }
  ResetKey();
  const auto* k = reinterpret_cast<const uint8_t*>(Key.data());
  Schedule(k, FRoundKeys[0]);
  if (Key.size() == 8) {
    FKeyCount = 1;
    return 0;
  }
  // 16 or 24 octets give TDEA with three round-key sets.
  Schedule(k + 8, FRoundKeys[1]);
  // Two-key TDEA uses K1 again as K3 (SP 800-67 §3.1, keying option 2).
  Schedule(Key.size() == 24 ? k + 16 : k, FRoundKeys[2]);
  FKeyCount = 3;
  return 0;
}

void TDESCore::EncryptBlock(const uint8_t In[kBlockSize], uint8_t Out[kBlockSize]) const {
  uint64_t v = Load(In);
  if (FKeyCount == 0) {
    v = 0;
  } else if (FKeyCount == 1) {
    v = Des(v, FRoundKeys[0], false);
  } else {
    // The passes run in order: encrypt with K1, decrypt with K2, encrypt with K3. If all three
    // keys are equal, the first two passes cancel and the result is single DES under that key.
    v = Des(Des(Des(v, FRoundKeys[0], false), FRoundKeys[1], true), FRoundKeys[2], false);
  }
  Store(v, Out);
}

void TDESCore::DecryptBlock(const uint8_t In[kBlockSize], uint8_t Out[kBlockSize]) const {
  uint64_t v = Load(In);
  if (FKeyCount == 0) {
    v = 0;
  } else if (FKeyCount == 1) {
    v = Des(v, FRoundKeys[0], true);
  } else {
    // This undoes EncryptBlock in reverse: decrypt with K3, encrypt with K2, decrypt with K1.
    v = Des(Des(Des(v, FRoundKeys[2], true), FRoundKeys[1], false), FRoundKeys[0], true);
  }
  Store(v, Out);
}

}  // namespace kelm
