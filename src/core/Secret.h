// Secret: TSecret, a password, a PIN or key text that wipes its octets when it goes away, on the
// failure paths as well as on success.
//
// A TSecret owns one std::string. Copies are wiped copies too; moving from a TSecret or from a
// std::string rvalue wipes what the source keeps (a short string's octets would otherwise stay
// behind in the moved-from object). Nothing throws except allocation.
#pragma once

#include <string>

namespace kelm {

class TSecret {
 public:
  TSecret() = default;
  TSecret(const std::string& Value) : FValue(Value) {}  // NOLINT: a secret is made from its text
  TSecret(std::string&& Value);                         // NOLINT
  TSecret(const char* Value) : FValue(Value) {}         // NOLINT
  TSecret(const TSecret& Other) : FValue(Other.FValue) {}
  TSecret(TSecret&& Other) noexcept;
  TSecret& operator=(const TSecret& Other);
  TSecret& operator=(TSecret&& Other) noexcept;
  ~TSecret() { Wipe(); }

  // The text, for the calls that take it; a copy the caller makes is the caller's to wipe.
  const std::string& Str() const { return FValue; }
  operator const std::string&() const { return FValue; }  // NOLINT
  // The text to fill in place (a reader that appends to a string).
  std::string& Buffer() { return FValue; }
  bool empty() const { return FValue.empty(); }
  size_t size() const { return FValue.size(); }
  // Overwrites the octets and empties the secret.
  void Wipe();

 private:
  std::string FValue;
};

}  // namespace kelm
