/*
 * Fills buffers from the kernel's getrandom, retrying partial and interrupted reads, and builds
 * strings and integers on top of that. GetRandomBytes returns an error code, which Require turns
 * into an Exception for the other methods.
 */
#include "primitives/RandomCore.h"

#include <sys/random.h>

#include <cerrno>
#include <cmath>

#include "core/errorlist.h"

namespace kelm {

namespace {

void Require(int32_t Result) {
  if (Result != 0) {
    throw Exception("The system random generator failed (" + std::to_string(Result) + ")");
  }
}

}  // namespace

int32_t TRandomCore::GetRandomBytes(size_t Len, void* Data) {
  uint8_t* out = static_cast<uint8_t*>(Data);
  size_t done = 0;
  while (done < Len) {
    // getrandom returns at most 32 MiB per call and may be interrupted by a signal.
    ssize_t n = getrandom(out + done, Len - done, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // A failure with errno unset still reports EIO. The 0x80070000 prefix keeps every failure
      // code nonzero: errno 5 gives 0x80070005.
      int e = errno != 0 ? errno : EIO;
      return static_cast<int32_t>(0x80070000u | (static_cast<uint32_t>(e) & 0xFFFFu));
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

int32_t TRandomCore::GetRandomBytes(std::vector<uint8_t>& Buffer) {
  return GetRandomBytes(Buffer.size(), Buffer.data());
}

std::string TRandomCore::GetRandomString(size_t Len, uint8_t FromChar, uint8_t ToChar) {
  std::string result(Len, '\0');
  Require(GetRandomBytes(Len, result.data()));
  for (char& c : result) {
    uint8_t b = static_cast<uint8_t>(c);
    if (b < FromChar || b > ToChar) {
      double span = static_cast<double>(ToChar) - static_cast<double>(FromChar);
      // nearbyint rounds half to even in the default rounding mode.
      b = static_cast<uint8_t>(FromChar + static_cast<int>(std::nearbyint(b / 255.0 * span)));
      c = static_cast<char>(b);
    }
  }
  return result;
}

uint64_t TRandomCore::GetRandomLongInt() {
  uint8_t o[8];
  Require(GetRandomBytes(sizeof o, o));
  uint64_t v = 0;
  for (uint8_t b : o) {
    v = (v << 8) | b;
  }
  return v;
}

uint32_t TRandomCore::GetRandomInt() {
  uint8_t o[4];
  Require(GetRandomBytes(sizeof o, o));
  return (uint32_t{o[0]} << 24) | (uint32_t{o[1]} << 16) | (uint32_t{o[2]} << 8) | o[3];
}

}  // namespace kelm
