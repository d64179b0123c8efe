#include "core/ConstantTime.h"

#include <cstring>

namespace kelm {

bool CtEqual(const void* A, const void* B, size_t Len) {
  const volatile uint8_t* a = static_cast<const volatile uint8_t*>(A);
  const volatile uint8_t* b = static_cast<const volatile uint8_t*>(B);
  uint8_t diff = 0;
  for (size_t i = 0; i < Len; i++) {
    diff |= a[i] ^ b[i];
  }
  return CtDeclassify(diff == 0);
}

bool CtEqual(const std::string& A, const std::string& B) {
  return A.size() == B.size() && CtEqual(A.data(), B.data(), A.size());
}

void SecureWipe(void* Data, size_t Len) {
  if (Len == 0) {
    return;
  }
  std::memset(Data, 0, Len);
  // The barrier tells the compiler the zeroed memory is read, so the memset stays.
  __asm__ __volatile__("" : : "r"(Data) : "memory");
}

}  // namespace kelm
