#include "primitives/AESCore.h"

#include <cstring>

#include "core/ConstantTime.h"
#include "core/CpuFeatures.h"

namespace kelm {
namespace aes_detail {
namespace {

// Portable AES, bitsliced over four blocks at once. The state of four blocks is held as eight
// 64-bit planes: plane i carries bit i of every octet, and octet `pos` (FIPS 197 column-major
// position, pos = 4 * column + row) of block `blk` sits at bit 4 * pos + blk. The key, the state
// and everything derived from them are secret: the code below only uses fixed shifts, masks,
// AND and XOR on them, so its timing and memory accesses do not depend on their values. The
// S-box is computed, not looked up: the inverse in GF(2^8) (FIPS 197 §5.1.1) as a circuit of
// AND and XOR gates over a tower field, then the affine map.

using TPlanes = uint64_t[8];

// 8x8 bit-matrix transpose: bit 8 * i + j of the result is bit 8 * j + i of X (Hacker's
// Delight §7-3), so octet i of the result gathers bit i of each of the eight octets of X.
inline uint64_t Transpose8(uint64_t X) {
  uint64_t t = (X ^ (X >> 7)) & 0x00AA00AA00AA00AAull;
  X ^= t ^ (t << 7);
  t = (X ^ (X >> 14)) & 0x0000CCCC0000CCCCull;
  X ^= t ^ (t << 14);
  t = (X ^ (X >> 28)) & 0x00000000F0F0F0F0ull;
  X ^= t ^ (t << 28);
  return X;
}

// The eight bits of an octet to bits 0, 4, ..., 28 (one per octet position), and back.
inline uint64_t Spread4(uint64_t X) {
  X = (X | (X << 12)) & 0x000F000Full;
  X = (X | (X << 6)) & 0x03030303ull;
  return (X | (X << 3)) & 0x11111111ull;
}
inline uint64_t Gather4(uint64_t X) {
  X &= 0x11111111ull;
  X = (X | (X >> 3)) & 0x03030303ull;
  X = (X | (X >> 6)) & 0x000F000Full;
  return (X | (X >> 12)) & 0xFFull;
}

inline uint64_t LoadLE64(const uint8_t* P) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) {
    v = (v << 8) | P[i];
  }
  return v;
}

inline void StoreLE64(uint8_t* P, uint64_t V) {
  for (int i = 0; i < 8; i++) {
    P[i] = static_cast<uint8_t>(V >> (8 * i));
  }
}

void Pack(const uint8_t* In, size_t Blocks, TPlanes Q) {
  for (int i = 0; i < 8; i++) {
    Q[i] = 0;
  }
  for (size_t blk = 0; blk < Blocks; blk++) {
    for (int half = 0; half < 2; half++) {
      const uint64_t y = Transpose8(LoadLE64(In + 16 * blk + 8 * half));
      const int shift = 32 * half + static_cast<int>(blk);
      for (int i = 0; i < 8; i++) {
        Q[i] |= Spread4((y >> (8 * i)) & 0xFF) << shift;
      }
    }
  }
}

void Unpack(const TPlanes Q, size_t Blocks, uint8_t* Out) {
  for (size_t blk = 0; blk < Blocks; blk++) {
    for (int half = 0; half < 2; half++) {
      const int shift = 32 * half + static_cast<int>(blk);
      uint64_t y = 0;
      for (int i = 0; i < 8; i++) {
        y |= Gather4(Q[i] >> shift) << (8 * i);
      }
      StoreLE64(Out + 16 * blk + 8 * half, Transpose8(y));
    }
  }
}

// A round key repeated in all four block lanes.
void PackRoundKey(const uint8_t* Rk, TPlanes Q) {
  for (int i = 0; i < 8; i++) {
    Q[i] = 0;
  }
  for (int pos = 0; pos < 16; pos++) {
    const uint64_t b = Rk[pos];
    for (int i = 0; i < 8; i++) {
      // (bit * 0xF) spreads the key bit over the four lanes without a branch.
      Q[i] |= (((b >> i) & 1) * 0xFull) << (4 * pos);
    }
  }
}

// The S-box in a tower field. GF(2^8) is isomorphic to GF(16)[y]/(y^2 + y + 8) over
// GF(16) = GF(2)[z]/(z^4 + z + 1), where inversion costs a handful of GF(16) products (the
// approach of Satoh et al. and Canright). The linear maps below move between the FIPS 197
// polynomial basis and the tower basis (y = 0x20 is a root of x^8 + x^4 + x^3 + x + 1 there);
// the affine map of FIPS 197 §5.1.1 is folded into the map back. Tower planes 0..3 hold the
// low GF(16) coefficient, 4..7 the coefficient of y.

using TNibble = uint64_t[4];

void G16Mul(const uint64_t* A, const uint64_t* B, uint64_t* R) {
  const uint64_t p0 = A[0] & B[0];
  const uint64_t p1 = (A[0] & B[1]) ^ (A[1] & B[0]);
  const uint64_t p2 = (A[0] & B[2]) ^ (A[1] & B[1]) ^ (A[2] & B[0]);
  const uint64_t p3 = (A[0] & B[3]) ^ (A[1] & B[2]) ^ (A[2] & B[1]) ^ (A[3] & B[0]);
  const uint64_t p4 = (A[1] & B[3]) ^ (A[2] & B[2]) ^ (A[3] & B[1]);
  const uint64_t p5 = (A[2] & B[3]) ^ (A[3] & B[2]);
  const uint64_t p6 = A[3] & B[3];
  // z^4 = z + 1, z^5 = z^2 + z, z^6 = z^3 + z^2.
  R[0] = p0 ^ p4;
  R[1] = p1 ^ p4 ^ p5;
  R[2] = p2 ^ p5 ^ p6;
  R[3] = p3 ^ p6;
}

void G16Square(const uint64_t* A, uint64_t* R) {
  const uint64_t a0 = A[0], a1 = A[1], a2 = A[2], a3 = A[3];
  R[0] = a0 ^ a2;
  R[1] = a2;
  R[2] = a1 ^ a3;
  R[3] = a3;
}

// a^14 = a^-1 in GF(16) (0 for 0).
void G16Inverse(const uint64_t* A, uint64_t* R) {
  uint64_t a2[4], a4[4], a8[4], t[4];
  G16Square(A, a2);
  G16Square(a2, a4);
  G16Square(a4, a8);
  G16Mul(a2, a4, t);
  G16Mul(t, a8, R);
}

// (h y + l)^-1 = d^-1 (h y + (h + l)) with d = 8 h^2 + h l + l^2, and 0 for 0.
void TowerInverse(uint64_t T[8]) {
  const uint64_t* l = T;
  const uint64_t* h = T + 4;
  uint64_t hh[4], hl[4], ll[4], d[4], di[4], hpl[4];
  G16Square(h, hh);
  G16Mul(h, l, hl);
  G16Square(l, ll);
  // 8 * s in GF(16).
  d[0] = hh[1] ^ hl[0] ^ ll[0];
  d[1] = hh[1] ^ hh[2] ^ hl[1] ^ ll[1];
  d[2] = hh[2] ^ hh[3] ^ hl[2] ^ ll[2];
  d[3] = hh[0] ^ hh[3] ^ hl[3] ^ ll[3];
  G16Inverse(d, di);
  for (int i = 0; i < 4; i++) {
    hpl[i] = h[i] ^ l[i];
  }
  uint64_t outH[4], outL[4];
  G16Mul(h, di, outH);
  G16Mul(hpl, di, outL);
  for (int i = 0; i < 4; i++) {
    T[i] = outL[i];
    T[4 + i] = outH[i];
  }
}

void SubBytes(TPlanes X) {
  uint64_t t[8];
  t[0] = X[0] ^ X[5] ^ X[7];
  t[1] = X[2];
  t[2] = X[2] ^ X[3] ^ X[4] ^ X[5] ^ X[6] ^ X[7];
  t[3] = X[3] ^ X[4];
  t[4] = X[4] ^ X[5] ^ X[6];
  t[5] = X[1] ^ X[4] ^ X[6] ^ X[7];
  t[6] = X[2] ^ X[3] ^ X[5] ^ X[7];
  t[7] = X[5] ^ X[7];
  TowerInverse(t);
  // Back to the polynomial basis through the affine map, then + 0x63.
  X[0] = ~(t[0] ^ t[2] ^ t[6]);
  X[1] = ~(t[0] ^ t[1] ^ t[2] ^ t[3] ^ t[4] ^ t[5]);
  X[2] = t[0] ^ t[3] ^ t[5] ^ t[6];
  X[3] = t[0] ^ t[2] ^ t[5];
  X[4] = t[0] ^ t[1] ^ t[3] ^ t[4] ^ t[5];
  X[5] = ~(t[1] ^ t[2] ^ t[3] ^ t[5] ^ t[6] ^ t[7]);
  X[6] = ~(t[4] ^ t[6] ^ t[7]);
  X[7] = t[1] ^ t[2];
}

void InvSubBytes(TPlanes X) {
  // Remove 0x63, undo the affine map and enter the tower basis in one linear step.
  const uint64_t x0 = ~X[0], x1 = ~X[1], x2 = X[2], x3 = X[3], x4 = X[4], x5 = ~X[5], x6 = ~X[6],
                 x7 = X[7];
  uint64_t t[8];
  t[0] = x1 ^ x5 ^ x6;
  t[1] = x1 ^ x4 ^ x7;
  t[2] = x1 ^ x4;
  t[3] = x0 ^ x1 ^ x2 ^ x3 ^ x5 ^ x6;
  t[4] = x0 ^ x1 ^ x2 ^ x4 ^ x5 ^ x6 ^ x7;
  t[5] = x3 ^ x4 ^ x5 ^ x6;
  t[6] = x0 ^ x4 ^ x5 ^ x6;
  t[7] = x1 ^ x2 ^ x6 ^ x7;
  TowerInverse(t);
  X[0] = t[0] ^ t[7];
  X[1] = t[4] ^ t[5] ^ t[7];
  X[2] = t[1];
  X[3] = t[1] ^ t[6] ^ t[7];
  X[4] = t[1] ^ t[3] ^ t[6] ^ t[7];
  X[5] = t[2] ^ t[4] ^ t[6];
  X[6] = t[1] ^ t[2] ^ t[3] ^ t[7];
  X[7] = t[2] ^ t[4] ^ t[6] ^ t[7];
}

// Row r of every column occupies bits 16 * c + 4 * r .. + 3; rotating a row's four nibbles by
// 16 * r bits moves the columns as ShiftRows does (FIPS 197 §5.1.2).
constexpr uint64_t kRow0 = 0x000F000F000F000Full;

inline uint64_t Rotr(uint64_t X, int N) {
  return N == 0 ? X : (X >> N) | (X << (64 - N));
}

void ShiftRows(TPlanes Q) {
  for (int i = 0; i < 8; i++) {
    const uint64_t x = Q[i];
    Q[i] = (x & kRow0) | Rotr(x & (kRow0 << 4), 16) | Rotr(x & (kRow0 << 8), 32) |
           Rotr(x & (kRow0 << 12), 48);
  }
}

void InvShiftRows(TPlanes Q) {
  for (int i = 0; i < 8; i++) {
    const uint64_t x = Q[i];
    Q[i] = (x & kRow0) | Rotr(x & (kRow0 << 4), 48) | Rotr(x & (kRow0 << 8), 32) |
           Rotr(x & (kRow0 << 12), 16);
  }
}

// Row r receives row r + 1 (mod 4) of the same column.
inline uint64_t RotRow1(uint64_t X) {
  return ((X >> 4) & 0x0FFF0FFF0FFF0FFFull) | ((X << 12) & 0xF000F000F000F000ull);
}
inline uint64_t RotRow2(uint64_t X) {
  return ((X >> 8) & 0x00FF00FF00FF00FFull) | ((X << 8) & 0xFF00FF00FF00FF00ull);
}

// Multiplication by x (FIPS 197 §4.2.1).
void XTime(const TPlanes X, TPlanes R) {
  const uint64_t hi = X[7];
  R[7] = X[6];
  R[6] = X[5];
  R[5] = X[4];
  R[4] = X[3] ^ hi;
  R[3] = X[2] ^ hi;
  R[2] = X[1];
  R[1] = X[0] ^ hi;
  R[0] = hi;
}

// out_r = 2 (a_r + a_{r+1}) + a_{r+1} + a_{r+2} + a_{r+3} (FIPS 197 §5.1.3).
void MixColumns(TPlanes Q) {
  uint64_t t[8], xt[8];
  for (int i = 0; i < 8; i++) {
    t[i] = Q[i] ^ RotRow1(Q[i]);
  }
  XTime(t, xt);
  for (int i = 0; i < 8; i++) {
    Q[i] = xt[i] ^ RotRow1(Q[i]) ^ RotRow2(t[i]);
  }
}

// InvMixColumns = MixColumns after adding 4 (a_r + a_{r+2}) to every row.
void InvMixColumns(TPlanes Q) {
  uint64_t t[8], u[8];
  for (int i = 0; i < 8; i++) {
    t[i] = Q[i] ^ RotRow2(Q[i]);
  }
  XTime(t, u);
  XTime(u, t);
  for (int i = 0; i < 8; i++) {
    Q[i] ^= t[i];
  }
  MixColumns(Q);
}

void AddRoundKey(TPlanes Q, const TPlanes K) {
  for (int i = 0; i < 8; i++) {
    Q[i] ^= K[i];
  }
}

struct TBitslicedKey {
  uint64_t Rk[15][8];
  ~TBitslicedKey() { SecureWipe(Rk, sizeof(Rk)); }
};

void BitsliceKey(const TAesKey& Key, TBitslicedKey& B) {
  for (uint32_t r = 0; r <= Key.Nr; r++) {
    PackRoundKey(Key.Enc + 16 * r, B.Rk[r]);
  }
}

void Encrypt4(const TBitslicedKey& B, uint32_t Nr, TPlanes Q) {
  AddRoundKey(Q, B.Rk[0]);
  for (uint32_t r = 1; r < Nr; r++) {
    SubBytes(Q);
    ShiftRows(Q);
    MixColumns(Q);
    AddRoundKey(Q, B.Rk[r]);
  }
  SubBytes(Q);
  ShiftRows(Q);
  AddRoundKey(Q, B.Rk[Nr]);
}

void Decrypt4(const TBitslicedKey& B, uint32_t Nr, TPlanes Q) {
  AddRoundKey(Q, B.Rk[Nr]);
  for (uint32_t r = Nr - 1; r >= 1; r--) {
    InvShiftRows(Q);
    InvSubBytes(Q);
    AddRoundKey(Q, B.Rk[r]);
    InvMixColumns(Q);
  }
  InvShiftRows(Q);
  InvSubBytes(Q);
  AddRoundKey(Q, B.Rk[0]);
}

// SubWord of FIPS 197 §5.2 on the four octets W[0..3], through the bitsliced S-box.
void SubWordPortable(uint8_t W[4]) {
  uint64_t q[8] = {};
  for (int j = 0; j < 4; j++) {
    for (int i = 0; i < 8; i++) {
      q[i] |= static_cast<uint64_t>((W[j] >> i) & 1) << j;
    }
  }
  SubBytes(q);
  for (int j = 0; j < 4; j++) {
    uint32_t b = 0;
    for (int i = 0; i < 8; i++) {
      b |= static_cast<uint32_t>((q[i] >> j) & 1) << i;
    }
    W[j] = static_cast<uint8_t>(b);
  }
  SecureWipe(q, sizeof(q));
}

// InvMixColumns of one round key with masks instead of branches (the key is secret).
uint8_t XTimeByte(uint8_t X) {
  return static_cast<uint8_t>((X << 1) ^ ((0 - (X >> 7)) & 0x1B));
}

void InvMixColumnsWord(const uint8_t In[4], uint8_t Out[4]) {
  for (int r = 0; r < 4; r++) {
    const uint8_t a0 = In[r], a1 = In[(r + 1) & 3], a2 = In[(r + 2) & 3], a3 = In[(r + 3) & 3];
    // 14 a0 + 11 a1 + 13 a2 + 9 a3.
    const uint8_t a0x2 = XTimeByte(a0), a0x4 = XTimeByte(a0x2), a0x8 = XTimeByte(a0x4);
    const uint8_t a1x2 = XTimeByte(a1), a1x4 = XTimeByte(a1x2), a1x8 = XTimeByte(a1x4);
    const uint8_t a2x2 = XTimeByte(a2), a2x4 = XTimeByte(a2x2), a2x8 = XTimeByte(a2x4);
    const uint8_t a3x2 = XTimeByte(a3), a3x4 = XTimeByte(a3x2), a3x8 = XTimeByte(a3x4);
    Out[r] = static_cast<uint8_t>((a0x8 ^ a0x4 ^ a0x2) ^ (a1x8 ^ a1x2 ^ a1) ^ (a2x8 ^ a2x4 ^ a2) ^
                                  (a3x8 ^ a3));
  }
}

}  // namespace

TAesKey::~TAesKey() {
  SecureWipe(Enc, sizeof(Enc));
  SecureWipe(Dec, sizeof(Dec));
}

void AesSetKeyPortable(TAesKey& Key, const uint8_t* Raw, size_t Len) {
  // FIPS 197 §5.2.
  const int nk = static_cast<int>(Len / 4);
  const int nr = nk + 6;
  uint8_t* w = Key.Enc;
  std::memcpy(w, Raw, Len);
  uint8_t rcon = 1;
  for (int i = nk; i < 4 * (nr + 1); i++) {
    uint8_t t[4];
    std::memcpy(t, w + 4 * (i - 1), 4);
    if (i % nk == 0) {
      const uint8_t r0 = t[0];
      t[0] = t[1];
      t[1] = t[2];
      t[2] = t[3];
      t[3] = r0;
      SubWordPortable(t);
      t[0] ^= rcon;
      rcon = XTimeByte(rcon);
    } else if (nk > 6 && i % nk == 4) {
      SubWordPortable(t);
    }
    for (int j = 0; j < 4; j++) {
      w[4 * i + j] = static_cast<uint8_t>(w[4 * (i - nk) + j] ^ t[j]);
    }
    SecureWipe(t, sizeof(t));
  }
  Key.Nr = static_cast<uint32_t>(nr);
  // Round keys of the equivalent inverse cipher (FIPS 197 §5.3.5), for the AES-NI decryptor.
  std::memcpy(Key.Dec, Key.Enc + 16 * nr, 16);
  for (int r = 1; r < nr; r++) {
    for (int c = 0; c < 4; c++) {
      InvMixColumnsWord(Key.Enc + 16 * (nr - r) + 4 * c, Key.Dec + 16 * r + 4 * c);
    }
  }
  std::memcpy(Key.Dec + 16 * nr, Key.Enc, 16);
}

void AesEncryptBlocksPortable(const TAesKey& Key, const uint8_t* In, uint8_t* Out, size_t Blocks) {
  TBitslicedKey bk;
  BitsliceKey(Key, bk);
  uint64_t q[8];
  while (Blocks > 0) {
    const size_t n = Blocks < 4 ? Blocks : 4;
    Pack(In, n, q);
    Encrypt4(bk, Key.Nr, q);
    Unpack(q, n, Out);
    In += 16 * n;
    Out += 16 * n;
    Blocks -= n;
  }
  SecureWipe(q, sizeof(q));
}

void AesDecryptBlocksPortable(const TAesKey& Key, const uint8_t* In, uint8_t* Out, size_t Blocks) {
  TBitslicedKey bk;
  BitsliceKey(Key, bk);
  uint64_t q[8];
  while (Blocks > 0) {
    const size_t n = Blocks < 4 ? Blocks : 4;
    Pack(In, n, q);
    Decrypt4(bk, Key.Nr, q);
    Unpack(q, n, Out);
    In += 16 * n;
    Out += 16 * n;
    Blocks -= n;
  }
  SecureWipe(q, sizeof(q));
}

// Dispatch points: AES-NI when the CPU has it, else the portable code.

void AesSetKey(TAesKey& Key, const uint8_t* Raw, size_t Len) {
  if (CpuHas(TCpuFeature::AESNI)) {
    AesSetKeyAESNI(Key, Raw, Len);
    return;
  }
  AesSetKeyPortable(Key, Raw, Len);
}

void AesEncryptBlocks(const TAesKey& Key, const uint8_t* In, uint8_t* Out, size_t Blocks) {
  if (CpuHas(TCpuFeature::AESNI)) {
    AesEncryptBlocksAESNI(Key, In, Out, Blocks);
    return;
  }
  AesEncryptBlocksPortable(Key, In, Out, Blocks);
}

void AesDecryptBlocks(const TAesKey& Key, const uint8_t* In, uint8_t* Out, size_t Blocks) {
  if (CpuHas(TCpuFeature::AESNI)) {
    AesDecryptBlocksAESNI(Key, In, Out, Blocks);
    return;
  }
  AesDecryptBlocksPortable(Key, In, Out, Blocks);
}

void AesCbcEncrypt(const TAesKey& Key, uint8_t Iv[16], const uint8_t* In, uint8_t* Out,
                   size_t Blocks) {
  if (CpuHas(TCpuFeature::AESNI)) {
    AesCbcEncryptAESNI(Key, Iv, In, Out, Blocks);
    return;
  }
  TBitslicedKey bk;
  BitsliceKey(Key, bk);
  uint64_t q[8];
  uint8_t x[16];
  for (size_t b = 0; b < Blocks; b++) {
    for (int i = 0; i < 16; i++) {
      x[i] = In[16 * b + i] ^ Iv[i];
    }
    Pack(x, 1, q);
    Encrypt4(bk, Key.Nr, q);
    Unpack(q, 1, Iv);
    std::memcpy(Out + 16 * b, Iv, 16);
  }
  SecureWipe(q, sizeof(q));
  SecureWipe(x, sizeof(x));
}

void AesCbcDecrypt(const TAesKey& Key, uint8_t Iv[16], const uint8_t* In, uint8_t* Out,
                   size_t Blocks) {
  if (CpuHas(TCpuFeature::AESNI)) {
    AesCbcDecryptAESNI(Key, Iv, In, Out, Blocks);
    return;
  }
  TBitslicedKey bk;
  BitsliceKey(Key, bk);
  uint64_t q[8];
  uint8_t c[64], p[64];
  while (Blocks > 0) {
    const size_t n = Blocks < 4 ? Blocks : 4;
    std::memcpy(c, In, 16 * n);  // In may be Out
    Pack(c, n, q);
    Decrypt4(bk, Key.Nr, q);
    Unpack(q, n, p);
    for (size_t b = 0; b < n; b++) {
      const uint8_t* prev = b == 0 ? Iv : c + 16 * (b - 1);
      for (int i = 0; i < 16; i++) {
        Out[16 * b + i] = p[16 * b + i] ^ prev[i];
      }
    }
    std::memcpy(Iv, c + 16 * (n - 1), 16);
    In += 16 * n;
    Out += 16 * n;
    Blocks -= n;
  }
  SecureWipe(q, sizeof(q));
  SecureWipe(p, sizeof(p));
}

namespace {
void IncrementBE128(uint8_t C[16]) {
  unsigned carry = 1;
  for (int i = 15; i >= 0; i--) {
    carry += C[i];
    C[i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
}
}  // namespace

void AesCtr(const TAesKey& Key, uint8_t Counter[16], bool ReverseBlock, const uint8_t* In,
            uint8_t* Out, size_t Blocks) {
  if (CpuHas(TCpuFeature::AESNI) && CpuHas(TCpuFeature::SSSE3)) {
    AesCtrAESNI(Key, Counter, ReverseBlock, In, Out, Blocks);
    return;
  }
  TBitslicedKey bk;
  BitsliceKey(Key, bk);
  uint64_t q[8];
  uint8_t ks[64];
  while (Blocks > 0) {
    const size_t n = Blocks < 4 ? Blocks : 4;
    for (size_t b = 0; b < n; b++) {
      for (int i = 0; i < 16; i++) {
        ks[16 * b + i] = Counter[ReverseBlock ? 15 - i : i];
      }
      IncrementBE128(Counter);
    }
    Pack(ks, n, q);
    Encrypt4(bk, Key.Nr, q);
    Unpack(q, n, ks);
    for (size_t i = 0; i < 16 * n; i++) {
      Out[i] = In[i] ^ ks[i];
    }
    In += 16 * n;
    Out += 16 * n;
    Blocks -= n;
  }
  SecureWipe(q, sizeof(q));
  SecureWipe(ks, sizeof(ks));
}

void AesOfb(const TAesKey& Key, uint8_t Iv[16], const uint8_t* In, uint8_t* Out, size_t Blocks) {
  // Each keystream block feeds the next: inherently one block at a time.
  for (size_t b = 0; b < Blocks; b++) {
    AesEncryptBlocks(Key, Iv, Iv, 1);
    for (int i = 0; i < 16; i++) {
      Out[16 * b + i] = In[16 * b + i] ^ Iv[i];
    }
  }
}

}  // namespace aes_detail

// TAESCore

TAESCore::~TAESCore() {
  ResetKey();
}

int32_t TAESCore::KeyExpansion(const uint8_t* AKey, TCharArray60_4& AW, int ANk) {
  if (ANk != 4 && ANk != 6 && ANk != 8) {
    return -206;
  }
  aes_detail::TAesKey k;
  aes_detail::AesSetKey(k, AKey, static_cast<size_t>(4 * ANk));
  AW.fill(0);
  std::memcpy(AW.data(), k.Enc, 16 * (k.Nr + 1));
  return 0;
}

namespace {
void LoadKey(aes_detail::TAesKey& K, const TCharArray60_4& AW, int ANk) {
  // The first Nk words of an expansion are the key itself (FIPS 197 §5.2), so the schedule for
  // the chosen implementation is rebuilt from them.
  aes_detail::AesSetKey(K, AW.data(), static_cast<size_t>(4 * ANk));
}
}  // namespace

void TAESCore::Cipher(const uint8_t AIn[16], uint8_t AOut[16], const TCharArray60_4& AW, int ANk) {
  if (ANk != 4 && ANk != 6 && ANk != 8) {
    std::memset(AOut, 0, 16);
    return;
  }
  aes_detail::TAesKey k;
  LoadKey(k, AW, ANk);
  aes_detail::AesEncryptBlocks(k, AIn, AOut, 1);
}

void TAESCore::InvCipher(const uint8_t AIn[16], uint8_t AOut[16], const TCharArray60_4& AW,
                         int ANk) {
  if (ANk != 4 && ANk != 6 && ANk != 8) {
    std::memset(AOut, 0, 16);
    return;
  }
  aes_detail::TAesKey k;
  LoadKey(k, AW, ANk);
  aes_detail::AesDecryptBlocks(k, AIn, AOut, 1);
}

int32_t TAESCore::SetKey(const std::string& AKey) {
  if (AKey.empty()) {
    return -201;
  }
  if (AKey.size() != 16 && AKey.size() != 24 && AKey.size() != 32) {
    return -206;
  }
  FNk = static_cast<int>(AKey.size() / 4);
  return KeyExpansion(reinterpret_cast<const uint8_t*>(AKey.data()), FW, FNk);
}

void TAESCore::Cipher(const uint8_t AIn[16], uint8_t AOut[16]) const {
  if (FNk == 0) {
    std::memset(AOut, 0, 16);  // no key held
    return;
  }
  Cipher(AIn, AOut, FW, FNk);
}

void TAESCore::InvCipher(const uint8_t AIn[16], uint8_t AOut[16]) const {
  if (FNk == 0) {
    std::memset(AOut, 0, 16);
    return;
  }
  InvCipher(AIn, AOut, FW, FNk);
}

void TAESCore::ResetKey() {
  SecureWipe(FW.data(), FW.size());
  FNk = 0;
}

}  // namespace kelm
