// Feeds arbitrary octets to the TimeStampResp reader as an authority's reply, and to the TSTInfo
// reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "asn1/TimeStamp.h"
#include "core/errorlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string reply(reinterpret_cast<const char*>(Data), Size);
  try {
    kelm::ParseTimeStampResponse(reply, std::string(64, '\x01'), std::string("\x01\x02", 2));
  } catch (const kelm::Exception&) {
  }
  try {
    kelm::ReadTstInfo(reply);
  } catch (const kelm::Exception&) {
  }
  return 0;
}
