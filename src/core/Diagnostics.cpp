/*
 * Writes debug lines to standard error when KELM_DEBUG allows it, and renders octets for messages
 * either verbatim or as hexadecimal.
 */
#include "core/Diagnostics.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelm {

bool DebugEnabled() {
  const char* v = std::getenv("KELM_DEBUG");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

void DebugLog(const std::string& Line) {
  if (DebugEnabled()) {
    std::fprintf(stderr, "kelm debug: %s\n", Line.c_str());
    std::fflush(stderr);
  }
}

std::string QuotedOctets(std::string_view Octets) {
  bool printable = true;
  for (char c : Octets) {
    printable = printable && c >= 0x20 && c < 0x7F;
  }
  // A single octet outside 0x20 to 0x7E switches the whole value to hex, so "\x01A" gives "0141";
  // empty input returns "".
  if (printable) {
    return std::string(Octets);
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Octets.size() * 2);
  for (char c : Octets) {
    out += kHex[static_cast<uint8_t>(c) >> 4];
    out += kHex[static_cast<uint8_t>(c) & 15];
  }
  return out;
}

}  // namespace kelm
