// SHA1Core: the SHA-1 compression function (FIPS 180-4 §6.1), an incremental SHA-1 context, and
// TSHA1, the component that digests strings, buffers, streams and files and computes HMAC-SHA-1
// (RFC 2104).
//
// SHA1Compress picks its kernel at a single dispatch point (SHA-NI, else portable code). Nothing
// below TSHA1 throws. TSHA1 throws Exception for files and streams it cannot read (see FileHash
// and HashStream), which it reads in 64 KiB chunks, never whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "core/CryptBase.h"
#include "primitives/MiscObj.h"

namespace kelm {

// Runs the SHA-1 compression function over BlockCount consecutive 64-byte blocks.
void SHA1Compress(uint32_t State[5], const uint8_t* Blocks, size_t BlockCount);

// TSHA1Ctx: incremental SHA-1. Final writes 20 bytes and re-initialises the context. The
// destructor wipes the state (HMAC keeps key-derived state in it).
class TSHA1Ctx {
 public:
  TSHA1Ctx();
  ~TSHA1Ctx();
  TSHA1Ctx(const TSHA1Ctx&) = default;
  TSHA1Ctx& operator=(const TSHA1Ctx&) = default;

  void Init();
  void Update(const void* Data, size_t Len);
  void Final(uint8_t Out[20]);
  static constexpr size_t DigestSize() { return 20; }
  static constexpr size_t BlockSize() { return 64; }

 private:
  uint32_t FState[5];
  uint8_t FBuffer[64];
  size_t FBuffered = 0;
  uint64_t FLen = 0;  // bytes; the length field holds FLen * 8 mod 2^64 (FIPS 180-4 §5.1.1)
};

// TSHA1: SHA-1 over byte strings, streams (std::istream, read from position 0 to the end; the
// stream must be seekable) and files, and HMAC-SHA-1. The byte-string outputs are set to the 20
// digest bytes whatever length they arrive with.
class TSHA1 : public TKelmCryptBase {
 public:
  TSHA1() = default;
  explicit TSHA1(TConvertType AType) : FOutputFormat(AType) {}

  TConvertType outputFormat() const { return FOutputFormat; }
  void SetoutputFormat(TConvertType Value) { FOutputFormat = Value; }

  // The digest of the octets of InputString: the 20 bytes for raw, else encoded in outputFormat
  // by TConvert (hexadecimal is upper case; noFormat throws EPalvex "Bad Type (5)").
  std::string Hash(std::string_view InputString) const;
  void BufferHash(std::string_view InputBuffer, std::string& BHash) const;
  // Throws Exception "Cannot open file <path> in SHA1" or, when fewer bytes than the file's size
  // can be read, "File read error (<path>) in SHA1".
  void FileHash(const std::string& InputFilePath, std::string& FHash) const;
  // Throws Exception "Stream read error in SHA1 HashStream" when the stream fails before its end.
  void HashStream(std::istream& S, std::string& SHash) const;
  // HMAC-SHA-1. The key comes first, unlike TSHA2::HashMAC.
  void HashMAC(std::string_view Key, std::string_view InputBuffer, std::string& Hmac) const;

 private:
  TConvertType FOutputFormat = TConvertType::hexa;
};

}  // namespace kelm
