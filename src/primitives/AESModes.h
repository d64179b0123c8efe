// AESModes: TAESModes, AES in the modes ECB, CBC, OFB, CTR, CBC with ciphertext stealing
// (NIST SP 800-38A and its addendum, variant CS3), GCM (SP 800-38D) and CMAC (SP 800-38B), over
// octet strings, streams and files.
//
// Every operation returns 0 or a negative code of the error table (-200 GCM tag mismatch, -201
// empty or ill-sized key, input, IV or tag, or a GCM message beyond the 2^36 - 32 octets of
// SP 800-38D §5.2.1.1, -203 file not openable, -204 tag size, -205 CMAC tag
// mismatch, -206 key size, -207 ciphertext length, -208 padding, -209 mode, -211 plaintext length
// without padding, -212 ciphertext shorter than its IV, -213 short write). The one exception:
// CTS over fewer than 16 octets throws Exception "AES: Invalid input size for the CTS mode
// operation". Keys, expanded keys and keystream are wiped before an operation returns. Streams
// and files are processed in chunks of 65536 octets, so memory does not grow with their size.
//
// Output layout of the IV-carrying modes: with IVIn (and for streams and files with IVMode rand)
// 16 random octets are drawn and written in front of the ciphertext. In mode atGCM the
// chaining value is the GCM IV, no additional data is used and the 16-octet tag follows the
// ciphertext; decryption checks it (-200).
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "core/CryptBase.h"
#include "core/CryptoConst.h"
#include "primitives/AESCore.h"

namespace kelm {

class TAESModes : public TKelmCryptBase {
 public:
  TAESModes() = default;
  explicit TAESModes(TAESType AType, TEndian Endian = TEndian::BigEndian)
      : FAType(AType), FEndian(Endian) {}

  TAESType AType() const { return FAType; }
  void SetAType(TAESType Value) { FAType = Value; }
  TIVMode IVMode() const { return FIVMode; }
  void SetIVMode(TIVMode Value) { FIVMode = Value; }
  TPaddingMode PaddingMode() const { return FPaddingMode; }
  void SetPaddingMode(TPaddingMode Value) { FPaddingMode = Value; }
  // Counter byte order in CTR: LittleEndian reverses the counter block before it is encrypted.
  TEndian Endian() const { return FEndian; }
  void SetEndian(TEndian Value) { FEndian = Value; }

  // Octet strings. KeySizeBits is 128, 192 or 256 (-206) and Key has that many bits (-201).
  // IVIn: draw a random IV and put it in front (decryption: read it from the front); otherwise
  // IV (16 octets; unused in ECB) is the chaining value.
  int32_t EncryptBinaryBuffer(const std::string& Input, std::string& Output, const std::string& Key,
                              int KeySizeBits, bool IVIn, const std::string& IV, bool Padding,
                              TAESType Mode) const;
  int32_t DecryptBinaryBuffer(const std::string& Input, std::string& Output, const std::string& Key,
                              int KeySizeBits, bool IVIn, const std::string& IV, bool Padding,
                              TAESType Mode) const;
  // CTR without padding from the initial counter block CTR (16 octets); output as long as input.
  int32_t EncryptCTRBuffer(const std::string& Input, std::string& Output, const std::string& Key,
                           const std::string& CTR) const;
  int32_t DecryptCTRBuffer(const std::string& Input, std::string& Output, const std::string& Key,
                           const std::string& CTR) const;

  // Texts, streams and files use the engine's AType, IVMode, padding mode and Endian; the key
  // length follows from Key (16, 24 or 32 octets, else -201).
  int32_t EncryptString(const std::string& Input, std::string& Output, const std::string& Key,
                        const std::string& IV) const;
  int32_t DecryptString(const std::string& Input, std::string& Output, const std::string& Key,
                        const std::string& IV) const;
  int32_t EncryptStream(std::istream& Input, std::ostream& Output, const std::string& Key,
                        const std::string& IV) const;
  int32_t DecryptStream(std::istream& Input, std::ostream& Output, const std::string& Key,
                        const std::string& IV) const;
  // The output file is recreated; after a failed decryption it is removed.
  int32_t EncryptFile(const std::string& InputPath, const std::string& OutputPath,
                      const std::string& Key, const std::string& IV) const;
  int32_t DecryptFile(const std::string& InputPath, const std::string& OutputPath,
                      const std::string& Key, const std::string& IV) const;

  // GCM. IV of any non-zero length (12 octets is the fast case of SP 800-38D §7.1); TagSizeBits
  // a multiple of 8 from 32 to 128 (-204).
  int32_t GCM_EncryptBinaryBuffer(const std::string& Input, const std::string& AdditionalData,
                                  std::string& Output, const std::string& Key,
                                  const std::string& IV, std::string& Tag, int TagSizeBits) const;
  // Output is cleared when the tag does not match (-200).
  int32_t GCM_DecryptBinaryBuffer(const std::string& Input, const std::string& AdditionalData,
                                  std::string& Output, const std::string& Key,
                                  const std::string& IV, const std::string& Tag,
                                  int TagSizeBits) const;
  int32_t EncryptAndGenerateFromStream(std::istream& Input, std::ostream& Output,
                                       const std::string& AdditionalData, const std::string& Key,
                                       const std::string& IV, std::string& Tag,
                                       int TagSizeBits) const;
  // Streams the plaintext out before the tag is known: on -200 the caller must discard it.
  int32_t DecryptAndVerifyFromStream(std::istream& Input, std::ostream& Output,
                                     const std::string& AdditionalData, const std::string& Key,
                                     const std::string& IV, const std::string& Tag,
                                     int TagSizeBits) const;

  // CMAC. TagSizeBits a multiple of 8 from 8 to 128 (-204).
  int32_t MAC_GenerationBinaryBuffer(const std::string& Input, const std::string& MacKey,
                                     int KeySizeBits, std::string& Tag, int TagSizeBits) const;
  int32_t MAC_VerificationBinaryBuffer(const std::string& Input, const std::string& MacKey,
                                       int KeySizeBits, const std::string& Tag,
                                       int TagSizeBits) const;
  int32_t MAC_VerificationString(const std::string& Input, const std::string& MacKey,
                                 int KeySizeBits, const std::string& Tag, int TagSizeBits) const;
  int32_t MAC_GenerationFile(const std::string& Path, const std::string& MacKey, int KeySizeBits,
                             std::string& Tag, int TagSizeBits) const;
  int32_t MAC_VerificationFile(const std::string& Path, const std::string& MacKey, int KeySizeBits,
                               const std::string& Tag, int TagSizeBits) const;
  int32_t GenerateFromStream(std::istream& Input, const std::string& MacKey, int KeySizeBits,
                             std::string& Tag, int TagSizeBits) const;
  int32_t VerifyFromStream(std::istream& Input, const std::string& MacKey, int KeySizeBits,
                           const std::string& Tag, int TagSizeBits) const;

  // Helpers of the GCM and CMAC constructions, on 16-octet blocks.
  // K1, K2 of SP 800-38B §6.1. Returns 0, -201 or -206.
  static int32_t SubkeyGenerationCMAC(const std::string& Key, std::string& K1, std::string& K2);
  // GHASH_H(X) of SP 800-38D §6.4; X is a whole number of blocks (else -210 in Code).
  static int32_t GHASH(const std::string& H, const std::string& X, std::string& Y);
  // X * Y in GF(2^128) with the bit order of SP 800-38D §6.3.
  static std::string MultGCM(const std::string& X, const std::string& Y);
  // inc_32 of SP 800-38D §6.2 on the last four octets.
  static void Increment32(uint8_t Block[16]);
  // A partial last block followed by 0x80 and zeros (SP 800-38B §6.2 step 4).
  static std::string PadBlock(const std::string& Block);

 private:
  TAESType FAType = TAESType::atECB;
  TIVMode FIVMode = TIVMode::rand;
  TPaddingMode FPaddingMode = TPaddingMode::PKCS7;
  TEndian FEndian = TEndian::BigEndian;
};

// GCM kernels (not part of the component interface).
namespace aes_detail {

// A GCM key: the cipher key, H = E_K(0^128), and for the PCLMULQDQ kernel H^1..H^8 with their
// octets reversed. Secret; wiped by its destructor.
struct TGcmKey {
  TAesKey Aes;
  alignas(16) uint8_t H[16];
  alignas(16) uint8_t HPow[8][16];
  bool HPowReady = false;
  TGcmKey() = default;
  TGcmKey(const TGcmKey&) = delete;
  TGcmKey& operator=(const TGcmKey&) = delete;
  ~TGcmKey();
};

void GcmSetKey(TGcmKey& Key, const uint8_t* Raw, size_t Len);
// Y := (Y xor X_i) * H over whole blocks.
void GHashBlocks(const TGcmKey& Key, uint8_t Y[16], const uint8_t* In, size_t Blocks);
// GCTR over whole blocks from counter block Ctr (its last 32 bits incremented, SP 800-38D §6.5),
// hashing the ciphertext into Y (the output when encrypting, the input when decrypting).
void GcmCrypt(const TGcmKey& Key, uint8_t Ctr[16], uint8_t Y[16], bool Encrypt, const uint8_t* In,
              uint8_t* Out, size_t Blocks);

void GHashBlocksPortable(const uint8_t H[16], uint8_t Y[16], const uint8_t* In, size_t Blocks);
void GcmPowersPCLMUL(TGcmKey& Key);
void GHashBlocksPCLMUL(const TGcmKey& Key, uint8_t Y[16], const uint8_t* In, size_t Blocks);
void GcmCryptAESNI(const TGcmKey& Key, uint8_t Ctr[16], uint8_t Y[16], bool Encrypt,
                   const uint8_t* In, uint8_t* Out, size_t Blocks);

}  // namespace aes_detail
}  // namespace kelm
