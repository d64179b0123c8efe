// ConstantTime: mask and select helpers for code that handles secrets, and secure wiping.
//
// A mask is all ones (true) or all zeros (false). None of these branches on its arguments or
// indexes memory with them. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#ifdef KELM_CT_CHECK
#include <valgrind/memcheck.h>
#endif

namespace kelm {

// Hides a value from the optimiser so that mask arithmetic is not turned back into branches.
template <typename T>
inline T CtValueBarrier(T Value) {
  __asm__("" : "+r"(Value));
  return Value;
}

inline uint64_t CtMaskNonZero(uint64_t Value) {
  // The top bit of (v | -v) is set exactly when v != 0.
  return CtValueBarrier(0 - ((Value | (0 - Value)) >> 63));
}
inline uint64_t CtMaskZero(uint64_t Value) {
  return ~CtMaskNonZero(Value);
}
inline uint64_t CtMaskEqual(uint64_t A, uint64_t B) {
  return CtMaskZero(A ^ B);
}
// All ones when A < B (unsigned).
inline uint64_t CtMaskLess(uint64_t A, uint64_t B) {
  return CtValueBarrier(0 - ((A ^ ((A ^ B) | ((A - B) ^ A))) >> 63));
}
inline uint64_t CtSelect(uint64_t Mask, uint64_t IfSet, uint64_t IfClear) {
  return (Mask & IfSet) | (~Mask & IfClear);
}

// The marks of the constant-time check (scripts/check-constant-time.sh). In its build, where
// KELM_CT_CHECK is defined, CtSecret makes valgrind's memcheck treat the octets as uninitialised,
// so that every branch and every memory address computed from them is reported, and CtDeclassify
// lifts that from a value the algorithm makes public (a signature, a verdict, a length the
// output shows). Everywhere else both compile to nothing.
#ifdef KELM_CT_CHECK
inline void CtSecret(const void* Data, size_t Len) {
  VALGRIND_MAKE_MEM_UNDEFINED(Data, Len);
}
inline void CtDeclassify(const void* Data, size_t Len) {
  VALGRIND_MAKE_MEM_DEFINED(Data, Len);
}
#else
inline void CtSecret(const void*, size_t) {}
inline void CtDeclassify(const void*, size_t) {}
#endif
template <typename T>
requires std::is_integral_v<T>
inline T CtDeclassify(T Value) {
  CtDeclassify(&Value, sizeof(Value));
  return CtValueBarrier(Value);
}

// Compares Len bytes without an early exit; true when equal. The verdict is public (a MAC or
// tag check announces it); a comparison whose outcome must stay secret uses the masks above.
bool CtEqual(const void* A, const void* B, size_t Len);
// Equal length and equal contents; the time depends on the lengths only.
bool CtEqual(const std::string& A, const std::string& B);

// Overwrites memory in a way the optimiser may not remove.
void SecureWipe(void* Data, size_t Len);
// The whole buffer, also what lies between the size and the capacity (an earlier, longer value).
inline void SecureWipe(std::string& S) {
  S.resize(S.capacity());
  SecureWipe(S.data(), S.size());
  S.clear();
}
template <typename T>
inline void SecureWipe(std::vector<T>& V) {
  SecureWipe(V.data(), V.size() * sizeof(T));
  V.clear();
}

}  // namespace kelm
