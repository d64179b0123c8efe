/*
 * Checks TDESCore against the vector file one 8-octet block at a time (ECB), encrypting and then
 * decrypting each block. Cases in the BadKey section only compare SetKey's return value with their
 * Result field.
 */
#include "primitives/DESCore.h"

#include <gtest/gtest.h>

#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::HexEncode;

// Each block of the plaintext on its own (ECB), then back.
TEST(TDESCore, Vectors) {
  test::TVectorFile("primitives/des.vec").ForEach([](const test::TVectorCase& c) {
    SCOPED_TRACE(c.Where());
    TDESCore des;
    if (c.Section() == "BadKey") {
      EXPECT_EQ(des.SetKey(c.Bytes("Key")), c.Int("Result"));
      return;
    }
    ASSERT_EQ(des.SetKey(c.Bytes("Key")), 0);
    const std::string pt = c.Bytes("Plaintext");
    // The plaintext length is taken to be a multiple of 8; the loop steps by whole blocks.
    std::string ct(pt.size(), '\0'), back(pt.size(), '\0');
    for (size_t i = 0; i < pt.size(); i += 8) {
      des.EncryptBlock(reinterpret_cast<const uint8_t*>(pt.data() + i),
                       reinterpret_cast<uint8_t*>(ct.data() + i));
      des.DecryptBlock(reinterpret_cast<const uint8_t*>(ct.data() + i),
                       reinterpret_cast<uint8_t*>(back.data() + i));
    }
    // Comparing in hexadecimal gives a readable difference when a block is wrong.
    EXPECT_EQ(HexEncode(ct), HexEncode(c.Bytes("Ciphertext")));
    EXPECT_EQ(back, pt);
  });
}

}  // namespace
}  // namespace kelm
