/*
 * Defines the TSecret members that move or replace text, wiping the moved-from source and any
 * value being replaced.
 */
#include "core/Secret.h"

#include <utility>

#include "core/ConstantTime.h"

namespace kelm {

TSecret::TSecret(std::string&& Value) : FValue(std::move(Value)) {
  // Value was moved from but may still hold a short string's octets, so it is wiped too.
  SecureWipe(Value);
}

TSecret::TSecret(TSecret&& Other) noexcept : FValue(std::move(Other.FValue)) {
  Other.Wipe();
}

TSecret& TSecret::operator=(const TSecret& Other) {
  if (this != &Other) {
    Wipe();
    FValue = Other.FValue;
  }
  return *this;
}

TSecret& TSecret::operator=(TSecret&& Other) noexcept {
  if (this != &Other) {
    Wipe();
    FValue = std::move(Other.FValue);
    Other.Wipe();
  }
  return *this;
}

void TSecret::Wipe() {
  SecureWipe(FValue);
}

}  // namespace kelm
