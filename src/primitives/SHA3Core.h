// SHA3Core: the Keccak-f[1600] permutation, an incremental sponge (TSHA3Ctx) and TSHA3Core, the
// SHA-3 component: SHA3-224/256/384/512 and SHAKE (FIPS 202), HMAC over SHA-3 (RFC 2104), an HMAC
// pattern over SHAKE, and cSHAKE, KMAC and TupleHash (NIST SP 800-185).
//
// TSHA3Core raises EPalvex in the plain coded form: -1004 for an output size other than
// 224/256/384/512, -1005 for an XOF version other than 256/512 where one is checked, -1006 for a
// sponge rate outside 1..199 bytes. File operations return -103 when the file cannot be read.
// Sponge states may hold key material (HMAC, KMAC) and are wiped when they go out of scope.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "core/CryptBase.h"

namespace kelm {

// Keccak-f[1600] (FIPS 202 §3.3) on 25 lanes, lane (x, y) at index x + 5y.
void KeccakF1600(uint64_t State[25]);

// SHA3RateBytes: the rate of SHA3-Bits in bytes (200 - Bits/4), or 0 for an unsupported size.
size_t SHA3RateBytes(int32_t Bits);

// TSHA3Ctx: one Keccak sponge, absorbed and squeezed in pieces so that files and streams are
// hashed with bounded memory. Init chooses rate and domain: SHA-3 uses suffix 0x06, SHAKE 0x1F,
// cSHAKE 0x04 (FIPS 202 §6.1, §6.2; SP 800-185 §3.3); the suffix holds the domain bits followed by
// the first bit of pad10*1. Update may be called any number of times before Final; Final pads and
// writes the first output bytes; Squeeze continues the output stream.
class TSHA3Ctx {
 public:
  TSHA3Ctx() = default;
  ~TSHA3Ctx();
  TSHA3Ctx(const TSHA3Ctx&) = default;
  TSHA3Ctx& operator=(const TSHA3Ctx&) = default;

  // 0, or -1006 when RateBytes is not in 1..199 (no capacity would be left).
  int32_t Init(size_t RateBytes, uint8_t Suffix);
  // SHA3-Bits: 0, or -1004 for a size other than 224/256/384/512.
  int32_t InitSHA3(int32_t Bits);
  // SHAKE128 (Security 128) or SHAKE256 (any other value).
  void InitSHAKE(int32_t Security);

  void Update(const void* Data, size_t Len);
  void Update(std::string_view Data) { Update(Data.data(), Data.size()); }
  void Final(void* Out, size_t Len);
  std::string Final(size_t Len);
  void Squeeze(void* Out, size_t Len);
  size_t RateBytes() const { return FRate; }

 private:
  void Pad();
  uint64_t FState[25] = {};
  size_t FRate = 136;
  size_t FPos = 0;
  uint8_t FSuffix = 0x06;
  bool FSqueezing = false;
};

enum class THShake { hss128, hss256, hss256c };

class TSHA3Core : public TKelmCryptBase {
 public:
  // hashSize 256, Shake hss128, xof false, version 256.
  TSHA3Core() = default;
  explicit TSHA3Core(int32_t AValue);

  int32_t hashSize() const { return FHashSize; }
  // 512 also selects Shake hss256. Any value is stored; operations reject unsupported sizes.
  void SethashSize(int32_t Value);
  THShake Shake() const { return FHShake; }
  void SetShake(THShake Value) { FHShake = Value; }
  bool xof() const { return FXOF; }
  void Setxof(bool Value) { FXOF = Value; }
  int32_t version() const { return FVersion; }
  void Setversion(int32_t Value) { FVersion = Value; }
  // Rate and capacity in bits of the last sponge set up.
  uint64_t Rate() const { return FRate; }
  uint64_t Capacity() const { return FCapacity; }

  // SHA3-hashSize of Input into Output.size() bytes (squeezing past one block if longer).
  // Throws EPalvex(-1004) for an unsupported hashSize.
  void FIPSSHA3(const std::string& Input, std::string& Output);
  // SHAKE by the Shake property into Output.size() bytes.
  void FIPSSHAKE(const std::string& Input, std::string& Output);

  // Sets hashSize and runs FIPSSHA3; the output length is BufferHash.size(). Result 0.
  int32_t BufferHash(const std::string& InputBuffer, int32_t HashSizeBits, std::string& BufferHash);
  // SHAKE128 for Version 256, SHAKE256 for any other value; output length BufferHash.size().
  // HashSizeBits is not used: the preallocated output fixes the length. Result 0.
  int32_t BufferHashXOF(const std::string& InputBuffer, int32_t HashSizeBits, int32_t Version,
                        std::string& BufferHash);
  // The same over a file read in chunks. Result 0, or -103 when the file cannot be read.
  int32_t FileHash(const std::string& InputFilePath, int32_t HashSizeBits, std::string& FileHash);
  int32_t FileHashXOF(const std::string& InputFilePath, int32_t HashSizeBits, int32_t Version,
                      std::string& FileHash);
  // Hashes the whole stream from position 0 (a stream that cannot seek is read from where it
  // stands) into SHash.size() bytes: SHAKE by `version` (256 or 512, else EPalvex(-1005)) when
  // `xof` is set, otherwise SHA3-hashSize (EPalvex(-1004) for an unsupported size).
  void HashStream(std::istream& S, std::string& SHash);

  // HMAC-SHA3-HashSizeBits (RFC 2104 with B = the rate); Hmac receives HashSizeBits/8 bytes.
  // Result 0; EPalvex(-1004) for an unsupported size.
  int32_t HashMAC(const std::string& InputBuffer, const std::string& Key, int32_t HashSizeBits,
                  std::string& Hmac);
  // 0 when Hmac equals the recomputed value (compared in constant time), -1007 otherwise.
  int32_t VerifyHMAC(const std::string& InputBuffer, const std::string& Key, int32_t HashSizeBits,
                     const std::string& Hmac);
  // The RFC 2104 pattern over SHAKE128 (Version 256) or SHAKE256 (other values) with a 168-byte
  // block; a longer key is first replaced by 168 bytes of SHAKE output. Hmac gets HashSizeBits/8
  // bytes.
  void HMACXOF(const std::string& InputBuffer, const std::string& Key, int32_t HashSizeBits,
               int32_t Version, std::string& Hmac);
  bool VerifyHMACXOF(const std::string& InputBuffer, const std::string& Key, int32_t HashSizeBits,
                     int32_t Version, const std::string& Hmac);

  // NIST SP 800-185. Version 256 selects the 128-bit variant (rate 168), 512 the 256-bit one
  // (rate 136); other versions raise EPalvex(-1005). Output lengths are in bytes.
  // cSHAKE(X, L, N, S); with N and S empty it is SHAKE (SP 800-185 §3.3).
  std::string cSHAKE(const std::string& X, size_t OutputBytes, const std::string& FunctionName,
                     const std::string& Customization, int32_t Version);
  // cSHAKE into the preallocated BufferHash. Result 0.
  int32_t cSHAKE_BufferHash(const std::string& InputBuffer, const std::string& FunctionName,
                            const std::string& Customization, int32_t Version,
                            std::string& BufferHash);
  // KMAC (Xof false) or KMACXOF (Xof true) of InputBuffer under Key into BufferHash. Result 0.
  int32_t BufferHashKMAC(const std::string& InputBuffer, const std::string& Key,
                         const std::string& Customization, int32_t Version, bool Xof,
                         std::string& BufferHash);
  // TupleHash (Xof false) or TupleHashXOF over the tuple into BufferHash. Result 0.
  int32_t TupleHASHBufferHash(const std::vector<std::string>& Tuple,
                              const std::string& Customization, int32_t Version, bool Xof,
                              std::string& BufferHash);

  // Keccak-f[1600] on the 200-byte state, lanes little-endian (FIPS 202 §3.1.2).
  static void PermuteState(std::array<uint8_t, 200>& State);

 private:
  void UseSHA3(int32_t Bits);
  void UseShakeVersion(int32_t Version);
  void UseRate(size_t RateBytes);
  TSHA3Ctx NewCSHAKE(const std::string& FunctionName, const std::string& Customization,
                     int32_t Version);
  int32_t HashFileWith(const std::string& Path, TSHA3Ctx& Ctx, std::string& Out);

  uint64_t FRate = 1088;
  uint64_t FCapacity = 512;
  int32_t FHashSize = 256;
  THShake FHShake = THShake::hss128;
  bool FXOF = false;
  int32_t FVersion = 256;
};

}  // namespace kelm
