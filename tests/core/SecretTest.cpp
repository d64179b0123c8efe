#include "core/Secret.h"

#include <gtest/gtest.h>

#include <utility>

#include "core/ConstantTime.h"

namespace kelm {
namespace {

// The octets between the size and the capacity of S: what a moved-from or shrunk string keeps.
bool BufferIsZero(const std::string& S) {
  for (size_t i = 0; i < S.capacity(); ++i) {
    if (S.data()[i] != '\0') {
      return false;
    }
  }
  return true;
}

TEST(TSecret, CopiesMovesAndWipes) {
  std::string typed = "pin";  // short: kept inside the string object, not on the heap
  TSecret a(std::move(typed));
  EXPECT_EQ(a.Str(), "pin");
  EXPECT_TRUE(typed.empty());
  EXPECT_TRUE(BufferIsZero(typed));

  TSecret b = a;
  EXPECT_EQ(b.Str(), "pin");
  TSecret c = std::move(a);
  EXPECT_EQ(c.Str(), "pin");
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(BufferIsZero(a.Str()));

  TSecret d("an old and longer password");
  d = std::move(b);
  EXPECT_EQ(d.Str(), "pin");
  EXPECT_TRUE(b.empty());
  const std::string& held = d;  // what the calls that take a string see
  EXPECT_EQ(held, "pin");
  d.Buffer() += "2";
  EXPECT_EQ(d.size(), 4u);
  d.Wipe();
  EXPECT_TRUE(d.empty());
  EXPECT_TRUE(BufferIsZero(d.Str()));
}

TEST(SecureWipe, ClearsBeyondTheSize) {
  std::string s(40, 'k');
  s.resize(3);
  SecureWipe(s);
  EXPECT_TRUE(s.empty());
  EXPECT_GE(s.capacity(), 40u);
  EXPECT_TRUE(BufferIsZero(s));
}

}  // namespace
}  // namespace kelm
