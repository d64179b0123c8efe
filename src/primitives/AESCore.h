// AESCore: TAESCore, the AES block cipher of FIPS 197, and the block kernels the modes run on.
//
// The key expansion, Cipher and InvCipher work on 16-octet blocks with Nk = 4, 6 or 8 key words.
// Two implementations sit behind one dispatch point per operation: AES-NI (AESCore_AESNI.cpp),
// chosen at run time when the CPU has it, and a portable bitsliced cipher that neither branches
// on nor indexes memory with key or state bytes. Nothing here throws; TAESCore wipes the expanded
// key it holds in ResetKey and in its destructor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/CryptBase.h"

namespace kelm {

// The expanded key: up to 15 round keys of 16 octets (Nk = 8), the words w[i] of FIPS 197 §5.2
// stored one after the other, each as its four octets.
using TCharArray60_4 = std::array<uint8_t, 240>;

class TAESCore : public TKelmCryptBase {
 public:
  TAESCore() = default;
  TAESCore(const TAESCore&) = delete;
  TAESCore& operator=(const TAESCore&) = delete;
  ~TAESCore() override;

  // KeyExpansion: AKey holds 4 * ANk octets (ANk = 4, 6 or 8); AW receives 4 * (ANk + 7) words.
  // Returns 0, or -206 for another ANk.
  static int32_t KeyExpansion(const uint8_t* AKey, TCharArray60_4& AW, int ANk);
  // Cipher / InvCipher: one block under an expanded key (FIPS 197 §5.1, §5.3).
  static void Cipher(const uint8_t AIn[16], uint8_t AOut[16], const TCharArray60_4& AW, int ANk);
  static void InvCipher(const uint8_t AIn[16], uint8_t AOut[16], const TCharArray60_4& AW, int ANk);

  // The same on the key this object holds. SetKey returns 0, -201 (no key) or -206 (length).
  int32_t SetKey(const std::string& AKey);
  void Cipher(const uint8_t AIn[16], uint8_t AOut[16]) const;
  void InvCipher(const uint8_t AIn[16], uint8_t AOut[16]) const;
  // Overwrites the held expanded key with zeros.
  void ResetKey();

 private:
  TCharArray60_4 FW{};
  int FNk = 0;
};

// Block kernels shared by the modes (AESModes). Not part of the component interface.
namespace aes_detail {

// A key ready for either implementation: the FIPS 197 round keys, and for AES-NI the round keys
// of the equivalent inverse cipher (§5.3.5). Secret; wiped by its destructor.
struct TAesKey {
  alignas(16) uint8_t Enc[240];
  alignas(16) uint8_t Dec[240];
  uint32_t Nr = 0;  // 10, 12 or 14
  TAesKey() = default;
  TAesKey(const TAesKey&) = delete;
  TAesKey& operator=(const TAesKey&) = delete;
  ~TAesKey();
};

// Len must be 16, 24 or 32 (the caller checks).
void AesSetKey(TAesKey& Key, const uint8_t* Raw, size_t Len);
// ECB over whole blocks; In and Out may be the same buffer.
void AesEncryptBlocks(const TAesKey& Key, const uint8_t* In, uint8_t* Out, size_t Blocks);
void AesDecryptBlocks(const TAesKey& Key, const uint8_t* In, uint8_t* Out, size_t Blocks);
// CBC over whole blocks; Iv is updated to the last ciphertext block.
void AesCbcEncrypt(const TAesKey& Key, uint8_t Iv[16], const uint8_t* In, uint8_t* Out,
                   size_t Blocks);
void AesCbcDecrypt(const TAesKey& Key, uint8_t Iv[16], const uint8_t* In, uint8_t* Out,
                   size_t Blocks);
// CTR over whole blocks: the counter is one 128-bit big-endian number, incremented after each
// block; with ReverseBlock the counter block is byte-reversed before it is encrypted.
void AesCtr(const TAesKey& Key, uint8_t Counter[16], bool ReverseBlock, const uint8_t* In,
            uint8_t* Out, size_t Blocks);
// OFB keystream over whole blocks; Iv is the feedback register.
void AesOfb(const TAesKey& Key, uint8_t Iv[16], const uint8_t* In, uint8_t* Out, size_t Blocks);

// Portable and AES-NI entry points behind the dispatchers above (tests reach both through
// CpuHas; nothing else calls these directly).
void AesSetKeyPortable(TAesKey& Key, const uint8_t* Raw, size_t Len);
void AesEncryptBlocksPortable(const TAesKey& Key, const uint8_t* In, uint8_t* Out, size_t Blocks);
void AesDecryptBlocksPortable(const TAesKey& Key, const uint8_t* In, uint8_t* Out, size_t Blocks);
void AesSetKeyAESNI(TAesKey& Key, const uint8_t* Raw, size_t Len);
void AesEncryptBlocksAESNI(const TAesKey& Key, const uint8_t* In, uint8_t* Out, size_t Blocks);
void AesDecryptBlocksAESNI(const TAesKey& Key, const uint8_t* In, uint8_t* Out, size_t Blocks);
void AesCbcEncryptAESNI(const TAesKey& Key, uint8_t Iv[16], const uint8_t* In, uint8_t* Out,
                        size_t Blocks);
void AesCbcDecryptAESNI(const TAesKey& Key, uint8_t Iv[16], const uint8_t* In, uint8_t* Out,
                        size_t Blocks);
void AesCtrAESNI(const TAesKey& Key, uint8_t Counter[16], bool ReverseBlock, const uint8_t* In,
                 uint8_t* Out, size_t Blocks);

}  // namespace aes_detail
}  // namespace kelm
