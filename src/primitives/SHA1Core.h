// SHA1Core: the SHA-1 compression function (FIPS 180-4 §6.1) and an incremental SHA-1 context.
//
// SHA1Compress picks its kernel at a single dispatch point (SHA-NI, else portable code). Nothing
// here throws.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace kelm
