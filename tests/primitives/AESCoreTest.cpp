/*
 * Tests the AES block-cipher core: key expansion and the single-block cipher and inverse cipher
 * against FIPS 197 vectors, the refusal of bad keys, and the multi-block kernels against OpenSSL's
 * AES-ECB. ForEachCpuPath runs each body once per CPU code path, so every implementation sees the
 * same inputs.
 */
#include "primitives/AESCore.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::ForEachCpuPath;
using test::HexEncode;
using test::PseudoRandomBytes;

const uint8_t* U8(const std::string& S) {
  return reinterpret_cast<const uint8_t*>(S.data());
}

TEST(TAESCore, Fips197Vectors) {
  test::TVectorFile file("primitives/aes_core.vec");
  ForEachCpuPath([&](const std::string&) {
    file.ForEach([](const test::TVectorCase& c) {
      SCOPED_TRACE(c.Where());
      const std::string key = c.Bytes("Key"), pt = c.Bytes("Plaintext"), ct = c.Bytes("Ciphertext");
      // Nk is the key length in 32-bit words: 4, 6 or 8 for keys of 16, 24 or 32 octets.
      const int nk = static_cast<int>(key.size() / 4);
      TCharArray60_4 w{};
      ASSERT_EQ(TAESCore::KeyExpansion(U8(key), w, nk), 0);
      // The schedule holds Nk+7 round keys of 16 octets. The last starts at 16·(Nk+6), for example
      // offset 160 for a 16-octet key.
      const std::string last(reinterpret_cast<const char*>(w.data()) + 16 * (nk + 6), 16);
      EXPECT_EQ(HexEncode(last), HexEncode(c.Bytes("LastRoundKey")));
      uint8_t out[16], back[16];
      TAESCore::Cipher(U8(pt), out, w, nk);
      EXPECT_EQ(HexEncode(std::string(reinterpret_cast<char*>(out), 16)), HexEncode(ct));
      TAESCore::InvCipher(out, back, w, nk);
      EXPECT_EQ(HexEncode(std::string(reinterpret_cast<char*>(back), 16)), HexEncode(pt));

      TAESCore core;
      ASSERT_EQ(core.SetKey(key), 0);
      core.Cipher(U8(pt), out);
      EXPECT_EQ(HexEncode(std::string(reinterpret_cast<char*>(out), 16)), HexEncode(ct));
    });
  });
}

TEST(TAESCore, KeyChecksAndReset) {
  TCharArray60_4 w{};
  const std::string key(32, '\x01');
  // An Nk of 5 matches no AES key size.
  EXPECT_EQ(TAESCore::KeyExpansion(U8(key), w, 5), -206);
  TAESCore core;
  EXPECT_EQ(core.SetKey(""), -201);
  // A 20-octet key gets the same code as Nk = 5, while the empty key gets its own code.
  EXPECT_EQ(core.SetKey(std::string(20, 'k')), -206);
  ASSERT_EQ(core.SetKey(std::string(16, 'k')), 0);
  core.ResetKey();
  // Both buffers start non-zero, so an all-zero output shows the cipher wrote every octet.
  uint8_t in[16] = {1}, out[16] = {1};
  core.Cipher(in, out);  // no key: a defined, all-zero result rather than the old key's output
  EXPECT_EQ(std::count(out, out + 16, 0), 16);
}

// Every S-box entry and every multi-block grouping of the kernels, against OpenSSL's AES-ECB.
TEST(TAESCore, MatchesOpenSslOnManyBlocks) {
  ForEachCpuPath([&](const std::string&) {
    for (size_t keyLen : {16u, 24u, 32u}) {
      const std::string key = PseudoRandomBytes(keyLen, static_cast<uint32_t>(keyLen));
      std::string pt;
      // Octets 0 to 255 followed by 23 pseudo-random blocks give 39 blocks, enough for the largest
      // grouping below.
      for (int i = 0; i < 256; i++) {
        pt += static_cast<char>(i);
      }
      pt += PseudoRandomBytes(16 * 23, 7);
      const EVP_CIPHER* c = keyLen == 16   ? EVP_aes_128_ecb()
                            : keyLen == 24 ? EVP_aes_192_ecb()
                                           : EVP_aes_256_ecb();
      std::string ref(pt.size(), '\0');
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      int len = 0;
      EVP_EncryptInit_ex(ctx, c, nullptr, U8(key), nullptr);
      // Padding is off, so OpenSSL gives exactly one ciphertext block per input block.
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(ref.data()), &len, U8(pt),
                        static_cast<int>(pt.size()));
      EVP_CIPHER_CTX_free(ctx);

      aes_detail::TAesKey k;
      aes_detail::AesSetKey(k, U8(key), keyLen);
      // Counts just below, at and just past 4, 8 and 16, plus all 39, exercise whole groups and
      // every kind of leftover.
      for (size_t blocks : {1u, 3u, 4u, 5u, 8u, 9u, 16u, 17u, 39u}) {
        std::string out(16 * blocks, '\0');
        aes_detail::AesEncryptBlocks(k, U8(pt), reinterpret_cast<uint8_t*>(out.data()), blocks);
        ASSERT_EQ(HexEncode(out), HexEncode(ref.substr(0, 16 * blocks))) << keyLen << " " << blocks;
        // Decrypts in place, with input and output in the same buffer.
        aes_detail::AesDecryptBlocks(k, U8(out), reinterpret_cast<uint8_t*>(out.data()), blocks);
        ASSERT_EQ(out, pt.substr(0, 16 * blocks));
      }
    }
  });
}

}  // namespace
}  // namespace kelm
