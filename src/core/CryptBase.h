// CryptBase: TKelmCryptBase, the base of every crypto component. No operation throws.
#pragma once

#include <cstdint>
#include <string>

namespace kelm {

class TKelmCryptBase {
 public:
  virtual ~TKelmCryptBase() = default;

  // 5.1.1.3, one byte per part from the most significant down.
  virtual uint32_t VersionNumber() const { return 0x05010103u; }
  std::string Version() const;
  // Stored values (a form may store an older version with the component) are ignored.
  void SetVersion(const std::string& Value) {}
};

}  // namespace kelm
