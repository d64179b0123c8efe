/*
 * Checks QuotedOctets, which keeps printable text as written but turns a whole input holding any
 * other octet into uppercase hexadecimal, and the KELM_DEBUG switch behind DebugLog.
 */
#include "core/Diagnostics.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kelm {
namespace {

TEST(QuotedOctets, PrintableTextOrHexadecimal) {
  struct {
    std::string In, Out;
  } const cases[] = {
      {"", ""},
      {"MIIB 30 ok~", "MIIB 30 ok~"},
      {std::string("0\x82\x09\xEF", 4), "308209EF"},
      {"line\nend", "6C696E650A656E64"},
      {"\x7F", "7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuotedOctets(c.In), c.Out) << c.Out;
  }
}

TEST(DebugLog, OnlyWhenAsked) {
  for (const char* value : {"", "0", "1", "yes"}) {
    setenv("KELM_DEBUG", value, 1);
    testing::internal::CaptureStderr();
    DebugLog("unknown OID 1.2.3");
    const std::string said = testing::internal::GetCapturedStderr();
    // Output is expected for any value but the empty text and 0, so yes counts as on.
    const bool on = std::string(value) != "" && std::string(value) != "0";
    EXPECT_EQ(DebugEnabled(), on) << value;
    EXPECT_EQ(said, on ? "kelm debug: unknown OID 1.2.3\n" : "") << value;
  }
  unsetenv("KELM_DEBUG");
  EXPECT_FALSE(DebugEnabled());
}

}  // namespace
}  // namespace kelm
