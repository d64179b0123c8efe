/*
 * Checks the constant-time mask helpers against plain comparisons over values at the 63-bit and
 * 64-bit edges, and CtEqual on strings that differ in one octet or in length.
 */
#include "core/ConstantTime.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kelm {
namespace {

TEST(ConstantTime, MasksAgreeWithComparisons) {
  const uint64_t values[] = {
      0, 1, 2, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull, 12345};
  for (uint64_t a : values) {
    EXPECT_EQ(CtMaskZero(a), a == 0 ? ~0ull : 0ull) << a;
    for (uint64_t b : values) {
      EXPECT_EQ(CtMaskLess(a, b), a < b ? ~0ull : 0ull) << a << " " << b;
      EXPECT_EQ(CtMaskEqual(a, b), a == b ? ~0ull : 0ull) << a << " " << b;
      // With the less-than mask, CtSelect must yield the smaller value, so an all-ones mask picks
      // its first operand.
      EXPECT_EQ(CtSelect(CtMaskLess(a, b), a, b), a < b ? a : b);
    }
  }
  EXPECT_TRUE(CtEqual(std::string("abc"), std::string("abc")));
  EXPECT_FALSE(CtEqual(std::string("abc"), std::string("abd")));
  EXPECT_FALSE(CtEqual(std::string("abc"), std::string("ab")));
}

}  // namespace
}  // namespace kelm
