/*
 * Implements the RC2 block cipher of RFC 2268. SetKey expands a 1 to 128 octet key into the 64
 * little-endian words FK, and EncryptBlock and DecryptBlock run sixteen mixing rounds and two
 * mashing rounds over four 16-bit words; decryption walks both the key words and the word order
 * backwards. Any lookup whose index comes from the key or the data goes through Pi or KeyWord,
 * which scan the whole table.
 */
#include "primitives/RC2Core.h"

#include "core/ConstantTime.h"

namespace kelm {

namespace {

// RFC 2268 §2: PITABLE, a permutation of 0..255 taken from the digits of pi.
constexpr uint8_t kPiTable[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d,
    0xc6, 0x7e, 0x37, 0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2,
    0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3, 0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32,
    0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0, 0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82,
    0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14, 0xa7, 0x8c, 0xf1, 0xdc,
    0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6, 0x26,
    0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03,
    0xf8, 0x11, 0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7,
    0x08, 0xe8, 0xea, 0xde, 0x80, 0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a,
    0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74, 0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec,
    0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf, 0x50, 0xa1, 0xf4, 0x70, 0x39,
    0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55, 0x97, 0x31,
    0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9,
    0xd3, 0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9,
    0x0d, 0x38, 0x34, 0x1b, 0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e,
    0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c, 0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad,
};

// Left-rotation amounts of the mixing step for r[0] to r[3]; DecryptBlock undoes them with Ror by
// the same amounts.
constexpr int kRotate[4] = {1, 2, 3, 5};

// PITABLE[Index] with a secret index: every entry is read.
uint8_t Pi(uint8_t Index) {
  uint8_t out = 0;
  // Each entry is ORed in under the mask from CtMaskEqual, so the memory accesses never depend on
  // Index.
  for (uint64_t i = 0; i < 256; i++) {
    out |= static_cast<uint8_t>(CtMaskEqual(i, Index)) & kPiTable[i];
  }
  return out;
}

// K[Index & 63] with a secret index, as the mashing rounds need it.
uint16_t KeyWord(const uint16_t (&K)[64], uint16_t Index) {
  // Only the low six bits select a word, e.g. Index 0x0141 reads K[1].
  const uint64_t wanted = Index & 63;
  uint16_t out = 0;
  for (uint64_t i = 0; i < 64; i++) {
    out |= static_cast<uint16_t>(CtMaskEqual(i, wanted)) & K[i];
  }
  return out;
}

// S is 1 to 5 here, so neither shift reaches 16, and the cast drops the bits of the int-promoted V
// shifted past 16.
uint16_t Rol(uint16_t V, int S) {
  return static_cast<uint16_t>((V << S) | (V >> (16 - S)));
}
uint16_t Ror(uint16_t V, int S) {
  return static_cast<uint16_t>((V >> S) | (V << (16 - S)));
}

void Load(const uint8_t* In, uint16_t (&R)[4]) {
  for (int i = 0; i < 4; i++) {
    R[i] = static_cast<uint16_t>(In[2 * i] | (In[2 * i + 1] << 8));
  }
}

// RFC 2268 §3: five mixing rounds, a mashing round, six mixing, a mashing, five mixing; §4 runs
// the inverse rounds in the same pattern.
template <typename TMix, typename TMash>
void Rounds(TMix Mixing, TMash Mashing) {
  // Each round consumes four key words, 64 in all. Mashing follows rounds 4 and 10, giving a
  // symmetric 5-6-5 pattern that DecryptBlock reuses unchanged.
  for (int round = 0; round < 16; round++) {
    Mixing();
    if (round == 4 || round == 10) {
      Mashing();
    }
  }
}

void Store(const uint16_t (&R)[4], uint8_t* Out) {
  for (int i = 0; i < 4; i++) {
    Out[2 * i] = static_cast<uint8_t>(R[i]);
    Out[2 * i + 1] = static_cast<uint8_t>(R[i] >> 8);
  }
}

}  // namespace

TRC2Core::~TRC2Core() {
  ResetKey();
}

void TRC2Core::ResetKey() {
  SecureWipe(FK, sizeof FK);
  FHasKey = false;
}

int32_t TRC2Core::SetKey(std::string_view Key, int EffectiveBits) {
  // Bad sizes return -1820 before FK is touched, so any previous key stays in force.
  if (Key.empty() || Key.size() > 128 || EffectiveBits < 1 || EffectiveBits > 1024) {
    return -1820;
  }
  // RFC 2268 §2: the key expands to 128 octets L, whose first T8 octets bound the effective key.
  uint8_t l[128] = {};
  const size_t t = Key.size();
  for (size_t i = 0; i < t; i++) {
    l[i] = static_cast<uint8_t>(Key[i]);
  }
  // t8 octets carry the effective bits, and tm masks the surplus in the top one: 40 bits give t8 =
  // 5, tm = 0xFF; 63 bits give t8 = 8, tm = 0x7F.
  const int t8 = (EffectiveBits + 7) / 8;
  const uint8_t tm = static_cast<uint8_t>(0xFF >> (8 * t8 - EffectiveBits));
  // Each new octet is Pi of the sum, mod 256, of the previous octet and the one t positions back.
  for (size_t i = t; i < 128; i++) {
    l[i] = Pi(static_cast<uint8_t>(l[i - 1] + l[i - t]));
  }
  l[128 - t8] = Pi(l[128 - t8] & tm);
  // Every octet below 128 - t8 is recomputed from its successor and the octet t8 above it, so each
  // one depends on the masked octet.
  for (int i = 127 - t8; i >= 0; i--) {
    l[i] = Pi(l[i + 1] ^ l[i + t8]);
  }
  for (int i = 0; i < 64; i++) {
    FK[i] = static_cast<uint16_t>(l[2 * i] | (l[2 * i + 1] << 8));
  }
  SecureWipe(l, sizeof l);
  FHasKey = true;
  return 0;
}

void TRC2Core::EncryptBlock(const uint8_t In[kBlockSize], uint8_t Out[kBlockSize]) const {
  uint16_t r[4];
  Load(In, r);
  int j = 0;
  // r[i] += FK[j] + (a & b) + (~a & c) mod 2^16, where a, b and c are the other words counting
  // back from i; the sum is then rotated. j runs from 0 to 63.
  auto mixing = [&] {
    for (int i = 0; i < 4; i++) {
      const uint16_t a = r[(i + 3) & 3], b = r[(i + 2) & 3], c = r[(i + 1) & 3];
      r[i] = Rol(static_cast<uint16_t>(r[i] + FK[j++] + (a & b) + (~a & c)), kRotate[i]);
    }
  };
  // The key word is picked by the preceding word, a data-dependent index, hence KeyWord.
  auto mashing = [&] {
    for (int i = 0; i < 4; i++) {
      r[i] = static_cast<uint16_t>(r[i] + KeyWord(FK, r[(i + 3) & 3]));
    }
  };
  Rounds(mixing, mashing);
  // The rounds run on the zero-initialised FK either way; without a key, their result is then
  // replaced by zeros.
  if (!FHasKey) {
    r[0] = r[1] = r[2] = r[3] = 0;
  }
  Store(r, Out);
}

void TRC2Core::DecryptBlock(const uint8_t In[kBlockSize], uint8_t Out[kBlockSize]) const {
  uint16_t r[4];
  Load(In, r);
  int j = 63;
  auto mixing = [&] {
    // Undoes mixing in reverse word order: rotate right, then subtract what encryption added,
    // using key words 63 down to 0.
    for (int i = 3; i >= 0; i--) {
      const uint16_t a = r[(i + 3) & 3], b = r[(i + 2) & 3], c = r[(i + 1) & 3];
      r[i] = static_cast<uint16_t>(Ror(r[i], kRotate[i]) - FK[j--] - (a & b) - (~a & c));
    }
  };
  auto mashing = [&] {
    for (int i = 3; i >= 0; i--) {
      r[i] = static_cast<uint16_t>(r[i] - KeyWord(FK, r[(i + 3) & 3]));
    }
  };
  Rounds(mixing, mashing);
  if (!FHasKey) {
    r[0] = r[1] = r[2] = r[3] = 0;
  }
  Store(r, Out);
}

}  // namespace kelm
