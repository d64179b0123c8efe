/*
 * Checks TRandomCore's system-backed generator: zero-length and very large requests, uniqueness of
 * short random strings, strings limited to a character range with every value in it reachable, and
 * integers that fill their upper bits.
 */
#include "primitives/RandomCore.h"

#include <gtest/gtest.h>

#include <set>

namespace kelm {
namespace {

TEST(TRandomCore, DrawsFromTheSystem) {
  EXPECT_EQ(TRandomCore::GetRandomBytes(0, nullptr), 0);
  // Larger than one getrandom call may return.
  std::vector<uint8_t> big(40u << 20);
  ASSERT_EQ(TRandomCore::GetRandomBytes(big), 0);
  // Forty mebibytes that are all zero would mean nothing was written.
  EXPECT_NE(std::count(big.begin(), big.end(), 0), static_cast<long>(big.size()));

  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    seen.insert(TRandomCore::GetRandomString(16));
  }
  // One hundred 16-character draws must all differ.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(TRandomCore::GetRandomString(0), "");
}

TEST(TRandomCore, FoldsIntoTheRange) {
  for (int i = 0; i < 200; i++) {
    // Both ends of the range are inclusive.
    for (char c : TRandomCore::GetRandomString(64, '0', '9')) {
      EXPECT_GE(c, '0');
      EXPECT_LE(c, '9');
    }
  }
  // Every value of a narrow range is reachable.
  std::set<char> digits;
  for (char c : TRandomCore::GetRandomString(4096, '0', '9')) {
    digits.insert(c);
  }
  EXPECT_EQ(digits.size(), 10u);
}

TEST(TRandomCore, WideIntegers) {
  bool above32 = false;
  for (int i = 0; i < 64 && !above32; i++) {
    above32 = TRandomCore::GetRandomLongInt() > 0xFFFFFFFFull;
  }
  EXPECT_TRUE(above32);
  uint32_t orAll = 0;
  for (int i = 0; i < 64; i++) {
    orAll |= TRandomCore::GetRandomInt();
  }
  // The OR of 64 draws must exceed 24 bits, so the top byte is filled too.
  EXPECT_GT(orAll, 0xFFFFFFu);
}

}  // namespace
}  // namespace kelm
