/*
 * Runs the RC2 vectors from primitives/rc2.vec: each key either must be rejected with the listed
 * SetKey result or must encrypt one 8-octet block to the expected ciphertext and decrypt it back.
 */
#include "primitives/RC2Core.h"

#include <gtest/gtest.h>

#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::HexEncode;

TEST(TRC2Core, Vectors) {
  test::TVectorFile("primitives/rc2.vec").ForEach([](const test::TVectorCase& c) {
    SCOPED_TRACE(c.Where());
    TRC2Core rc2;
    const int bits = static_cast<int>(c.Int("Bits"));
    // BadKey cases check only the return code of SetKey.
    if (c.Section() == "BadKey") {
      EXPECT_EQ(rc2.SetKey(c.Bytes("Key"), bits), c.Int("Result"));
      return;
    }
    ASSERT_EQ(rc2.SetKey(c.Bytes("Key"), bits), 0);
    const std::string pt = c.Bytes("Plaintext");
    uint8_t ct[8], back[8];
    rc2.EncryptBlock(reinterpret_cast<const uint8_t*>(pt.data()), ct);
    rc2.DecryptBlock(ct, back);
    EXPECT_EQ(HexEncode(std::string(reinterpret_cast<char*>(ct), 8)),
              HexEncode(c.Bytes("Ciphertext")));
    // Decrypting the ciphertext must restore the plaintext.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 8), pt);
  });
}

}  // namespace
}  // namespace kelm
