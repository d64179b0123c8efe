#include "primitives/SHA1Core.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <sstream>

#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

std::string Sha1(const std::string& Data) {
  TSHA1Ctx ctx;
  ctx.Update(Data.data(), Data.size());
  std::string out(20, '\0');
  ctx.Final(reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

std::string OpenSslSha1(const std::string& Data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(Data.data(), Data.size(), md, &len, EVP_sha1(), nullptr), 1);
  return std::string(reinterpret_cast<char*>(md), len);
}

// FIPS 180-4 examples on every CPU path, whole and split at every point (short messages) or in
// uneven chunks (the million-'a' message).
TEST(SHA1Core, StandardExamples) {
  test::TVectorFile("primitives/sha1.vec").ForEach([](const test::TVectorCase& c) {
    std::string msg = c.Bytes("Msg");
    if (c.Has("Repeat")) {
      std::string unit = msg;
      msg.clear();
      for (int64_t i = c.Int("Repeat"); i > 0; i--) {
        msg += unit;
      }
    }
    const std::string expected = c.Bytes("Digest");
    SCOPED_TRACE(c.Where());
    test::ForEachCpuPath([&](const std::string&) {
      EXPECT_EQ(test::HexEncode(Sha1(msg)), test::HexEncode(expected));
      TSHA1Ctx ctx;
      std::string out(20, '\0');
      if (msg.size() <= 300) {
        for (size_t split = 0; split <= msg.size(); split++) {
          ctx.Update(msg.data(), split);
          ctx.Update(msg.data() + split, msg.size() - split);
          ctx.Final(reinterpret_cast<uint8_t*>(out.data()));
          ASSERT_EQ(out, expected) << "split at " << split;
        }
      } else {
        for (size_t pos = 0, step = 1; pos < msg.size(); pos += step, step = step * 3 + 1) {
          ctx.Update(msg.data() + pos, std::min(step, msg.size() - pos));
        }
        ctx.Final(reinterpret_cast<uint8_t*>(out.data()));
        EXPECT_EQ(out, expected);
      }
    });
  });
}

TEST(SHA1Core, MatchesOpenSslOnEveryLength) {
  test::ForEachCpuPath([](const std::string&) {
    for (size_t len = 0; len <= 300; len++) {
      std::string msg = test::PseudoRandomBytes(len, static_cast<uint32_t>(len * 13 + 1));
      std::string expected = OpenSslSha1(msg);
      ASSERT_EQ(Sha1(msg), expected) << "length " << len;
      TSHA1Ctx ctx;
      for (char ch : msg) {
        ctx.Update(&ch, 1);
      }
      std::string out(20, '\0');
      ctx.Final(reinterpret_cast<uint8_t*>(out.data()));
      ASSERT_EQ(out, expected) << "bytewise, length " << len;
    }
    // Many blocks in one compression call.
    std::string big = test::PseudoRandomBytes(64 * 1000 + 5, 3);
    EXPECT_EQ(Sha1(big), OpenSslSha1(big));
  });
}

}  // namespace
}  // namespace kelm
