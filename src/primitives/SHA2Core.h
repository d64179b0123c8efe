// SHA2Core: the SHA-2 compression functions (FIPS 180-4), an incremental context for SHA-224,
// SHA-256, SHA-384 and SHA-512, and TSHA2, the component that digests buffers, streams and files
// and computes HMAC (RFC 2104) over SHA-256, SHA-384 and SHA-512.
//
// The compression functions pick their kernel once per call at a single dispatch point (SHA-NI
// for SHA-256, AVX2 with BMI2 for SHA-512, else portable code). Nothing below TSHA2 throws. TSHA2
// throws Exception for output sizes it cannot produce and returns the codes -103 (file cannot be
// opened or read) and -106 (HMAC mismatch); files and streams are read in 64 KiB chunks, never
// whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "core/CryptBase.h"
#include "core/CryptoConst.h"

namespace kelm {

// Runs the SHA-256 compression function over BlockCount consecutive 64-byte blocks.
void SHA256Compress(uint32_t State[8], const uint8_t* Blocks, size_t BlockCount);
// Runs the SHA-512 compression function over BlockCount consecutive 128-byte blocks.
void SHA512Compress(uint64_t State[8], const uint8_t* Blocks, size_t BlockCount);

// TSHA2Ctx: incremental SHA-224/256/384/512. Final writes DigestSize() bytes and re-initialises
// the context, so one object can digest many messages. A Bits value other than 224, 256, 384 or
// 512 throws Exception. The destructor wipes the state (HMAC keeps key-derived state in it).
class TSHA2Ctx {
 public:
  explicit TSHA2Ctx(int Bits /* 224, 256, 384 or 512 */);
  ~TSHA2Ctx();
  TSHA2Ctx(const TSHA2Ctx&) = default;
  TSHA2Ctx& operator=(const TSHA2Ctx&) = default;

  void Init();
  void Update(const void* Data, size_t Len);
  void Final(uint8_t* Out);
  size_t DigestSize() const { return FDigestSize; }
  size_t BlockSize() const { return FWide ? 128 : 64; }

 private:
  int FBits;
  bool FWide;  // SHA-384/512: 64-bit words, 128-byte blocks
  size_t FDigestSize;
  union {
    uint32_t S32[8];
    uint64_t S64[8];
  } FState;
  uint8_t FBuffer[128];
  size_t FBuffered = 0;
  // Message length in bytes; the bit length field is 128 bits wide for SHA-384/512
  // (FIPS 180-4 §5.1.2), so the high part is kept as well.
  uint64_t FLenLow = 0;
  uint64_t FLenHigh = 0;
};

using THash32 = std::array<uint8_t, 32>;
using THash48 = std::array<uint8_t, 48>;
using THash64 = std::array<uint8_t, 64>;

// TSHA2: SHA-256, SHA-384 and SHA-512 over byte strings, streams and files, and HMAC over them.
// Streams are std::istream, read from position 0 to the end (the stream must be seekable).
class TSHA2 : public TKelmCryptBase {
 public:
  TSHA2() : TSHA2(THashSize::hs256) {}
  explicit TSHA2(THashSize AHashSize);

  THashSize hashSize() const { return FHashSize; }
  // Also recomputes HBlockSize = 16 * (ordinal + 1).
  void SethashSize(THashSize Value);
  int32_t HBlockSize() const { return FHBlockSize; }

  // The typed overloads also set hashSize to hs256, hs384 or hs512. Result 0.
  int32_t BufferHash(std::string_view InputBuffer, THash32& BHash);
  int32_t BufferHash(std::string_view InputBuffer, THash48& BHash);
  int32_t BufferHash(std::string_view InputBuffer, THash64& BHash);
  // BHash arrives with 32, 48 or 64 bytes, which choose SHA-256, SHA-384 or SHA-512; any other
  // length throws Exception "Invalid hash size in TSHA2 BufferHash". Result 0.
  int32_t BufferHash(std::string_view InputBuffer, std::string& BHash);
  // Digest by hashSize as a byte string; hs224 and hs1024 throw Exception
  // "Invalid hash size in TSHA2 BufferHash".
  std::string BufferHash(std::string_view InputString);

  // Hashes the whole stream from position 0. A stream that fails to read before its end throws
  // Exception "Stream read error in TSHA2 HashStream"; a byte-string output of another length
  // than 32, 48 or 64 throws Exception "Illegal hash size in TSHA2 HashStream".
  void HashStream(std::istream& S, THash32& SHash);
  void HashStream(std::istream& S, THash48& SHash);
  void HashStream(std::istream& S, THash64& SHash);
  void HashStream(std::istream& S, std::string& SHash);

  // Result 0, or -103 when the file cannot be opened or read. The byte-string overload dispatches
  // on the length of FHash as BufferHash does (other lengths throw Exception
  // "Invalid hash size in TSHA2 FileHash").
  int32_t FileHash(const std::string& InputFilePath, THash32& FHash);
  int32_t FileHash(const std::string& InputFilePath, THash48& FHash);
  int32_t FileHash(const std::string& InputFilePath, THash64& FHash);
  int32_t FileHash(const std::string& InputFilePath, std::string& FHash);
  // Digest by hashSize as a byte string; empty for hs224 and hs1024. A file that cannot be opened
  // or read throws EPalvex(-103).
  std::string FileHash(const std::string& InputFilePath);

  // HMAC-SHA-256/384/512 (RFC 2104). Result 0. The byte-string overload dispatches on the length
  // of Hmac (32, 48, 64); other lengths throw Exception
  // "Invalid hash length (shall be 32, 48 or 64 bytes)".
  int32_t HashMAC(std::string_view InputBuffer, std::string_view Key, THash32& Hmac);
  int32_t HashMAC(std::string_view InputBuffer, std::string_view Key, THash48& Hmac);
  int32_t HashMAC(std::string_view InputBuffer, std::string_view Key, THash64& Hmac);
  int32_t HashMAC(std::string_view InputBuffer, std::string_view Key, std::string& Hmac);

  // 0 when the recomputed HMAC equals Hmac, -106 when not. The comparison runs in constant time
  // (the expected value may be secret-derived).
  int32_t VerifyHMAC(std::string_view InputBuffer, std::string_view Key, const THash32& Hmac);
  int32_t VerifyHMAC(std::string_view InputBuffer, std::string_view Key, const THash48& Hmac);
  int32_t VerifyHMAC(std::string_view InputBuffer, std::string_view Key, const THash64& Hmac);

 private:
  THashSize FHashSize = THashSize::hs256;
  int32_t FHBlockSize = 32;
};

}  // namespace kelm
