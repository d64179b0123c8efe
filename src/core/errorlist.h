// errorlist: the two exception classes of the components and the error-code table.
//
// Exception is the general failure (the platform's exception class); EPalvex is the crypto
// components' own, with a signed 32-bit Code. Nothing here throws except the constructors'
// allocation.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelm {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& Message) : std::runtime_error(Message) {}
};

class EPalvex : public Exception {
 public:
  // Message form: the message as given, Code 0.
  explicit EPalvex(const std::string& ErrorMessage) : Exception(ErrorMessage) {}
  // Plain coded form: "Invalid Operation : <code>".
  explicit EPalvex(int32_t Code);
  // Described coded form: the message DescribeErrorCode gives for the code.
  static EPalvex Described(int32_t Code);

  int32_t Code() const { return FCode; }

 private:
  EPalvex(const std::string& Message, int32_t Code) : Exception(Message), FCode(Code) {}
  int32_t FCode = 0;
};

// DescribeErrorCode never fails: every integer maps to a text.
std::string DescribeErrorCode(int32_t Code);

// Throws EPalvex in the plain coded form when Code is not 0.
inline void CheckCode(int32_t Code) {
  if (Code != 0) {
    throw EPalvex(Code);
  }
}

}  // namespace kelm
