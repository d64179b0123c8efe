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
// S-box is computed, not looked up: the inverse in GF(2^8) as x^254 (FIPS 197 §5.1.1) with
// bitsliced field multiplications, then the affine map.

using TPlanes = uint64_t[8];

void Pack(const uint8_t* In, size_t Blocks, TPlanes Q) {
  for (int i = 0; i < 8; i++) {
    Q[i] = 0;
  }
  for (size_t blk = 0; blk < Blocks; blk++) {
    for (int pos = 0; pos < 16; pos++) {
      const uint64_t b = In[16 * blk + pos];
      const int shift = 4 * pos + static_cast<int>(blk);
      for (int i = 0; i < 8; i++) {
        Q[i] |= ((b >> i) & 1) << shift;
      }
    }
  }
}

void Unpack(const TPlanes Q, size_t Blocks, uint8_t* Out) {
  for (size_t blk = 0; blk < Blocks; blk++) {
    for (int pos = 0; pos < 16; pos++) {
      const int shift = 4 * pos + static_cast<int>(blk);
      uint32_t b = 0;
      for (int i = 0; i < 8; i++) {
        b |= static_cast<uint32_t>((Q[i] >> shift) & 1) << i;
      }
      Out[16 * blk + pos] = static_cast<uint8_t>(b);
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

// Field arithmetic modulo x^8 + x^4 + x^3 + x + 1 on planes.
void Reduce(uint64_t P[15], TPlanes R) {
  for (int k = 14; k >= 8; k--) {
    P[k - 4] ^= P[k];
    P[k - 5] ^= P[k];
    P[k - 7] ^= P[k];
    P[k - 8] ^= P[k];
  }
  for (int i = 0; i < 8; i++) {
    R[i] = P[i];
  }
}

void GfMul(const TPlanes A, const TPlanes B, TPlanes R) {
  uint64_t p[15] = {};
  for (int i = 0; i < 8; i++) {
    for (int j = 0; j < 8; j++) {
      p[i + j] ^= A[i] & B[j];
    }
  }
  Reduce(p, R);
}

void GfSquare(const TPlanes A, TPlanes R) {
  uint64_t p[15] = {};
  for (int i = 0; i < 8; i++) {
    p[2 * i] = A[i];
  }
  Reduce(p, R);
}

// x^254, which is x^-1 for x != 0 and 0 for 0.
void GfInverse(TPlanes X) {
  uint64_t x2[8], x3[8], x12[8], x15[8], t[8];
  GfSquare(X, x2);
  GfMul(x2, X, x3);
  GfSquare(x3, t);   // x^6
  GfSquare(t, x12);  // x^12
  GfMul(x12, x3, x15);
  GfSquare(x15, t);  // x^30
  GfSquare(t, t);    // x^60
  GfSquare(t, t);    // x^120
  GfSquare(t, t);    // x^240
  GfMul(t, x12, t);  // x^252
  GfMul(t, x2, X);   // x^254
}

void SubBytes(TPlanes Q) {
  GfInverse(Q);
  // FIPS 197 (5.1): b'_i = b_i + b_{i+4} + b_{i+5} + b_{i+6} + b_{i+7} + c_i, c = 0x63.
  uint64_t s[8];
  for (int i = 0; i < 8; i++) {
    s[i] = Q[i] ^ Q[(i + 4) & 7] ^ Q[(i + 5) & 7] ^ Q[(i + 6) & 7] ^ Q[(i + 7) & 7];
  }
  s[0] = ~s[0];
  s[1] = ~s[1];
  s[5] = ~s[5];
  s[6] = ~s[6];
  for (int i = 0; i < 8; i++) {
    Q[i] = s[i];
  }
}

void InvSubBytes(TPlanes Q) {
  // Inverse affine map: b_i = b'_{i+2} + b'_{i+5} + b'_{i+7} + d_i, d = 0x05.
  uint64_t s[8];
  for (int i = 0; i < 8; i++) {
    s[i] = Q[(i + 2) & 7] ^ Q[(i + 5) & 7] ^ Q[(i + 7) & 7];
  }
  s[0] = ~s[0];
  s[2] = ~s[2];
  for (int i = 0; i < 8; i++) {
    Q[i] = s[i];
  }
  GfInverse(Q);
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
  if (CpuHas(TCpuFeature::AESNI)) {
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
