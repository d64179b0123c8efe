// RandomCore: TRandomCore, the single source of randomness, backed by the kernel's generator
// (getrandom(2)). It has no state and seeds nothing itself.
//
// GetRandomBytes reports failure through its result; every other operation throws Exception when
// the generator fails, so that no caller can go on with octets that were never drawn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelm {

class TRandomCore {
 public:
  // 0 on success; otherwise 0x80070000 | (errno & 0xFFFF), never 0 on failure.
  static int32_t GetRandomBytes(size_t Len, void* Data);
  static int32_t GetRandomBytes(std::vector<uint8_t>& Buffer);
  // Len octets; an octet outside [FromChar, ToChar] is folded into it as
  // FromChar + round(b / 255 * (ToChar - FromChar)), ties to even. Throws Exception on failure.
  static std::string GetRandomString(size_t Len, uint8_t FromChar = 0, uint8_t ToChar = 255);
  // Big-endian reading of eight (four) fresh octets. Throw Exception on failure.
  static uint64_t GetRandomLongInt();
  static uint32_t GetRandomInt();
};

}  // namespace kelm
