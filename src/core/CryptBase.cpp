#include "core/CryptBase.h"

namespace kelm {

std::string TKelmCryptBase::Version() const {
  uint32_t v = VersionNumber();
  std::string result;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!result.empty()) {
      result += '.';
    }
    result += std::to_string((v >> shift) & 0xFF);
  }
  return result;
}

}  // namespace kelm
