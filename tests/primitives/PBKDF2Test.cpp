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
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(Password.data(), static_cast<int>(Password.size()),
                              reinterpret_cast<const unsigned char*>(Salt.data()),
                              static_cast<int>(Salt.size()), Counter, Md, static_cast<int>(Len),
                              reinterpret_cast<unsigned char*>(out.data())),
            1);
  return out;
}

TEST(PBKDF2, PublishedVectors) {
  test::TVectorFile file("primitives/pbkdf2.vec");
  test::ForEachCpuPath([&](const std::string&) {
    file.ForEach([](const test::TVectorCase& c) {
      SCOPED_TRACE(c.Where());
      std::string expected = c.Bytes("Output");
      std::string key =
          PBKDF2(ParseHash(c.Text("Hash")), static_cast<int32_t>(c.Int("Bits")),
                 c.Bytes("Password"), c.Bytes("Salt"), c.Int("Counter"), expected.size());
      EXPECT_EQ(HexEncode(key), HexEncode(expected));

      // The component with raw input and output, as the key-file and PKCS#12 readers use it.
      TPBKDF2KeyDerivation kdf(static_cast<int32_t>(expected.size() * 8), c.Bytes("Salt"),
                               static_cast<int32_t>(c.Int("Counter")), TConvertType::raw,
                               TUnicode::noUni, ParseHash(c.Text("Hash")),
                               static_cast<int32_t>(c.Int("Bits")));
      kdf.SetinputFormat(TConvertType::raw);
      EXPECT_EQ(HexEncode(kdf.GenerateKey(c.Bytes("Password"))), HexEncode(expected));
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
        std::string salt = PseudoRandomBytes(passLen % 130, static_cast<uint32_t>(passLen) + 7);
        for (size_t outLen : {1, 16, 20, 32, 65, 100}) {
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
    std::string msg = salt + std::string("\x00\x00\x00\x01", 4);
    for (int j = 0; j < 3; j++) {
      if (bits == 256) {
        sha3.HashMAC(msg, password, bits, u);
      } else {
        sha3.HMACXOF(msg, password, bits, 256, u);
      }
      t.resize(u.size(), '\0');
      for (size_t i = 0; i < u.size(); i++) {
        t[i] = static_cast<char>(t[i] ^ u[i]);
      }
      msg = u;
    }
    EXPECT_EQ(HexEncode(PBKDF2(THashFunction::hsha3, bits, password, salt, 3, t.size())),
              HexEncode(t))
        << bits;
  }
}

TEST(TPBKDF2KeyDerivation, DefaultsAndFormats) {
  TPBKDF2KeyDerivation kdf;
  EXPECT_EQ(kdf.outputSizeBits(), 128);
  EXPECT_EQ(kdf.counter(), 10000);
  EXPECT_EQ(kdf.hashFunction(), THashFunction::hsha2);
  EXPECT_EQ(kdf.hashSizeBits(), 256);
  EXPECT_EQ(kdf.inputFormat(), TConvertType::base64);
  EXPECT_EQ(kdf.outputFormat(), TConvertType::hexa);
  EXPECT_EQ(kdf.Unicode(), TUnicode::yesUni);
  EXPECT_EQ(kdf.salt(), "");

  // The first format (base64) decodes the password; the output is 32 upper-case hex digits.
  std::string expected =
      TConvert::ToHexString(OpenSslPbkdf2(EVP_sha256(), "password", "", 10000, 16));
  EXPECT_EQ(kdf.GenerateKey("cGFzc3dvcmQ="), expected);

  // Hexadecimal input decodes password and salt alike; base64 output.
  kdf.SetinputFormat(TConvertType::hexa);
  kdf.Setsalt("73616C74");
  kdf.SetoutputFormat(TConvertType::base64);
  kdf.Setcounter(2);
  EXPECT_EQ(kdf.GenerateKey("70617373776F7264"),
            TConvert::ToBase64String(OpenSslPbkdf2(EVP_sha256(), "password", "salt", 2, 16)));

  // A counter below 1 counts as one iteration; an output size of 0 gives an empty key.
  kdf.SetinputFormat(TConvertType::noFormat);
  kdf.Setsalt("salt");
  kdf.SetoutputFormat(TConvertType::raw);
  kdf.Setcounter(0);
  EXPECT_EQ(HexEncode(kdf.GenerateKey("password")),
            HexEncode(OpenSslPbkdf2(EVP_sha256(), "password", "salt", 1, 16)));
  kdf.SetoutputSizeBits(0);
  EXPECT_EQ(kdf.GenerateKey("password"), "");

  // SHA-3 sizes other than 224/256/384/512 take the HMACXOF PRF.
  TPBKDF2KeyDerivation xof(256, "salt", 3, TConvertType::raw, TUnicode::yesUni,
                           THashFunction::hsha3, 1024);
  xof.SetinputFormat(TConvertType::raw);
  EXPECT_EQ(xof.GenerateKey("password"),
            PBKDF2(THashFunction::hsha3, 1024, "password", "salt", 3, 32));
}

TEST(TPBKDF2KeyDerivation, WriterMessages) {
  const std::string sha1 = "With SHA1, the PBKDF2 hashSizeBits parameters should be 160!";
  const std::string sha2 =
      "With SHA2, the PBKDF2 hashSizeBits parameters should be 256, 384 or 512";
  const std::string sha3 =
      "With SHA3, the PBKDF2 hashSizeBits parameters should be a multiple of 8!";
  const std::string length = "The PBKDF2 output length must be a multiple of 8!";
  struct {
    THashFunction Hash;
    int32_t HashBits;  // 0: only the output size is written
    int32_t OutputBits;
    std::string Message;  // empty: accepted
  } cases[] = {
      {THashFunction::hsha2, 0, 100, length}, {THashFunction::hsha2, 0, 136, ""},
      {THashFunction::hsha1, 160, 128, ""},   {THashFunction::hsha1, 256, 128, sha1},
      {THashFunction::hsha2, 384, 128, ""},   {THashFunction::hsha2, 224, 128, sha2},
      {THashFunction::hsha2, 160, 128, sha2}, {THashFunction::hsha3, 200, 128, ""},
      {THashFunction::hsha3, 100, 128, sha3}, {THashFunction::hsha3, -8, 128, sha3},
  };
  for (const auto& c : cases) {
    TPBKDF2KeyDerivation kdf;
    std::string message;
    try {
      kdf.SetoutputSizeBits(c.OutputBits);
      kdf.SethashFunction(c.Hash);
      if (c.HashBits != 0) {
        kdf.SethashSizeBits(c.HashBits);
      }
    } catch (const EPalvex& e) {
      message = e.what();
      EXPECT_EQ(e.Code(), 0);
    }
    EXPECT_EQ(message, c.Message) << c.HashBits << " " << c.OutputBits;
  }

  // The hash function alone may change; the pair is checked when a key is generated.
  TPBKDF2KeyDerivation kdf;
  kdf.SethashFunction(THashFunction::hsha1);
  try {
    kdf.GenerateKey("");
    ADD_FAILURE() << "no exception";
  } catch (const EPalvex& e) {
    EXPECT_EQ(std::string(e.what()), sha1);
  }
  kdf.SethashFunction(static_cast<THashFunction>(7));
  try {
    kdf.GenerateKey("");
    ADD_FAILURE() << "no exception";
  } catch (const EPalvex&) {
    ADD_FAILURE() << "EPalvex instead of the general exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "PBKDF2_BAD_HMAC_FUNCTION");
  }
}

}  // namespace
}  // namespace kelm
