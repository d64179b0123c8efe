/*
 * Checks the error texts. Codes are described through the vector table, and each of the three
 * EPalvex forms gives its own text and code. EPalvex must be caught as Exception. The component
 * reports a fixed version, and signature algorithms map to their display names.
 */
#include "core/errorlist.h"

#include <gtest/gtest.h>

#include "core/CryptBase.h"
#include "core/CryptoConst.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

TEST(DescribeErrorCode, Table) {
  test::TVectorFile("core/errors.vec").ForEach([](const test::TVectorCase& c) {
    EXPECT_EQ(DescribeErrorCode(static_cast<int32_t>(c.Int("Code"))), c.Text("Text"));
  });
}

TEST(EPalvex, ThreeForms) {
  EPalvex plain(-318);
  EXPECT_STREQ(plain.what(), "Invalid Operation : -318");
  EXPECT_EQ(plain.Code(), -318);

  // Described with a code absent from the predefined list falls back to the unknown-error text
  // with the code appended.
  EPalvex described = EPalvex::Described(1);
  EXPECT_STREQ(described.what(), "Error: Unknown error (not in predefined list): 1");
  EXPECT_EQ(described.Code(), 1);

  EPalvex message("Keylength incorrect, must be 16");
  EXPECT_STREQ(message.what(), "Keylength incorrect, must be 16");
  // A message-only error carries code 0.
  EXPECT_EQ(message.Code(), 0);

  // Callers that catch the general class see the components' failures too.
  try {
    throw EPalvex(-1004);
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid Operation : -1004");
  }
}

TEST(TKelmCryptBase, VersionIgnoresWrites) {
  TKelmCryptBase component;
  EXPECT_EQ(component.VersionNumber(), 83951875u);
  EXPECT_EQ(component.Version(), "5.1.1.3");
  // SetVersion must leave the reported version unchanged.
  component.SetVersion("5.1.1.1");
  EXPECT_EQ(component.Version(), "5.1.1.3");
}

TEST(SignAlgoName, DisplayNames) {
  EXPECT_EQ(SignAlgoName(TSignAlgo::sa_sha224dsa), "DSA with SHA224 (PKCS#1)");
  EXPECT_EQ(SignAlgoName(TSignAlgo::sa_rsapss), "RSA-PSS (PKCS#1)");
  EXPECT_EQ(SignAlgoName(TSignAlgo::sa_x448), "EdDSA with Curve448");
  // Algorithms without a display name give the empty string, sNone included.
  EXPECT_EQ(SignAlgoName(TSignAlgo::sa_ed25519), "");
  EXPECT_EQ(SignAlgoName(TSignAlgo::sNone), "");
}

}  // namespace
}  // namespace kelm
