/*
 * Checks PBKDF2 against published vectors and against OpenSSL's PKCS5_PBKDF2_HMAC on every CPU
 * path, for SHA-1, SHA-2 and SHA-3 at several sizes, across password, salt and output lengths. A
 * further test rebuilds a three-iteration, single-block derivation by hand from TSHA3Core's MAC
 * functions, which shows which PRF PBKDF2 uses with SHA-3 at each size.
 */
#include "primitives/PBKDF2.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/errorlist.h"
#include "primitives/SHA3Core.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::HexEncode;
using test::PseudoRandomBytes;

// Any name other than hsha1 or hsha3, a misspelling included, is treated as hsha2.
THashFunction ParseHash(const std::string& Name) {
  if (Name == "hsha1") {
    return THashFunction::hsha1;
  }
  if (Name == "hsha3") {
    return THashFunction::hsha3;
  }
  return THashFunction::hsha2;
}

std::string OpenSslPbkdf2(const EVP_MD* Md, const std::string& Password, const std::string& Salt,
                          int Counter, size_t Len) {
  std::string out(Len, '\0');
  // PKCS5_PBKDF2_HMAC returns 1 on success; a failure is recorded without stopping, and the
  // zero-filled buffer is returned.
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(Password.data(), static_cast<int>(Password.size()),
                              reinterpret_cast<const unsigned char*>(Salt.data()),
                              static_cast<int>(Salt.size()), Counter, Md, static_cast<int>(Len),
                              reinterpret_cast<unsigned char*>(out.data())),
            1);
  return out;
}

TEST(PBKDF2, PublishedVectors) {
  test::TVectorFile file("primitives/pbkdf2.vec");
  // The whole vector file is replayed once for each CPU path; the path name is not used.
  test::ForEachCpuPath([&](const std::string&) {
    file.ForEach([](const test::TVectorCase& c) {
      SCOPED_TRACE(c.Where());
      std::string expected = c.Bytes("Output");
      std::string key =
          PBKDF2(ParseHash(c.Text("Hash")), static_cast<int32_t>(c.Int("Bits")),
                 c.Bytes("Password"), c.Bytes("Salt"), c.Int("Counter"), expected.size());
      EXPECT_EQ(HexEncode(key), HexEncode(expected));
    });
  });
}

// Passwords around the block size (64 or 128 bytes, longer ones are hashed first), salts whose
// U_1 message fills one or two blocks, and outputs of one, several and partial blocks.
TEST(PBKDF2, MatchesOpenSsl) {
  struct {
    THashFunction Hash;
    int32_t Bits;
    const EVP_MD* Md;
  } prfs[] = {
      {THashFunction::hsha1, 160, EVP_sha1()},     {THashFunction::hsha2, 256, EVP_sha256()},
      {THashFunction::hsha2, 384, EVP_sha384()},   {THashFunction::hsha2, 512, EVP_sha512()},
      {THashFunction::hsha3, 224, EVP_sha3_224()}, {THashFunction::hsha3, 256, EVP_sha3_256()},
      {THashFunction::hsha3, 384, EVP_sha3_384()}, {THashFunction::hsha3, 512, EVP_sha3_512()}};
  test::ForEachCpuPath([&](const std::string&) {
    for (const auto& prf : prfs) {
      for (size_t passLen : {0, 8, 63, 64, 65, 127, 128, 129, 200}) {
        std::string password = PseudoRandomBytes(passLen, static_cast<uint32_t>(passLen));
        // The salt has the same length as the password except at 200, where 200 % 130 gives 70.
        std::string salt = PseudoRandomBytes(passLen % 130, static_cast<uint32_t>(passLen) + 7);
        for (size_t outLen : {1, 16, 20, 32, 65, 100}) {
          // The counter ranges from 1 to 7; for example, passLen 65 and outLen 100 give 1 + 0 + 1
          // = 2.
          int counter = static_cast<int>(1 + passLen % 5 + outLen % 3);
          ASSERT_EQ(HexEncode(PBKDF2(prf.Hash, prf.Bits, password, salt, counter, outLen)),
                    HexEncode(OpenSslPbkdf2(prf.Md, password, salt, counter, outLen)))
              << prf.Bits << " pass " << passLen << " out " << outLen;
        }
      }
    }
  });
}

// With SHA-3 the PRF is HMAC-SHA3 for 224..512 and HMACXOF (version 256) for other sizes.
TEST(PBKDF2, Sha3PrfIsTheSha3Hmac) {
  TSHA3Core sha3;
  const std::string password = "pass", salt = "NaCl";
  for (int32_t bits : {8, 160, 256, 1024}) {
    std::string u, t;
    // The U_1 message is the salt followed by the block index 1 as four big-endian octets.
    std::string msg = salt + std::string("\x00\x00\x00\x01", 4);
    for (int j = 0; j < 3; j++) {
      if (bits == 256) {
        sha3.HashMAC(msg, password, bits, u);
      } else {
        sha3.HMACXOF(msg, password, bits, 256, u);
      }
      // T is the XOR of U_1, U_2 and U_3, which is the first output block.
      t.resize(u.size(), '\0');
      for (size_t i = 0; i < u.size(); i++) {
        t[i] = static_cast<char>(t[i] ^ u[i]);
      }
      // Each later U is the MAC of the previous U.
      msg = u;
    }
    // Counter 3 and an output length of one U make PBKDF2 compute exactly this single block.
    EXPECT_EQ(HexEncode(PBKDF2(THashFunction::hsha3, bits, password, salt, 3, t.size())),
              HexEncode(t))
        << bits;
  }
}

}  // namespace
}  // namespace kelm
