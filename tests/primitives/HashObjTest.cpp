#include "primitives/HashObj.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

struct TAlgInfo {
  TDigestAlg Alg;
  const char* Section;  // in hmac.vec
  const EVP_MD* (*Md)();
  size_t Block;
};

const TAlgInfo kAlgs[] = {
    {TDigestAlg::SHA1, "HMAC-SHA-1", EVP_sha1, 64},
    {TDigestAlg::SHA224, "HMAC-SHA-224", EVP_sha224, 64},
    {TDigestAlg::SHA256, "HMAC-SHA-256", EVP_sha256, 64},
    {TDigestAlg::SHA384, "HMAC-SHA-384", EVP_sha384, 128},
    {TDigestAlg::SHA512, "HMAC-SHA-512", EVP_sha512, 128},
};

const TAlgInfo& InfoOfSection(const std::string& Section) {
  for (const TAlgInfo& a : kAlgs) {
    if (Section == a.Section) {
      return a;
    }
  }
  throw std::runtime_error("unknown section " + Section);
}

std::string OpenSslDigest(const EVP_MD* Md, const std::string& Data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(Data.data(), Data.size(), md, &len, Md, nullptr), 1);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string OpenSslHmac(const EVP_MD* Md, const std::string& Key, const std::string& Data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(Md, Key.data(), static_cast<int>(Key.size()),
       reinterpret_cast<const unsigned char*>(Data.data()), Data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// RFC 2202 and RFC 4231 on every CPU path.
TEST(HmacDigest, RfcVectors) {
  test::TVectorFile("primitives/hmac.vec").ForEach([](const test::TVectorCase& c) {
    const TAlgInfo& info = InfoOfSection(c.Section());
    const std::string key = c.Bytes("Key"), msg = c.Bytes("Msg"), mac = c.Bytes("Mac");
    SCOPED_TRACE(c.Where());
    test::ForEachCpuPath([&](const std::string&) {
      EXPECT_EQ(test::HexEncode(HmacDigest(info.Alg, key, msg).substr(0, mac.size())),
                test::HexEncode(mac));
    });
  });
}

TEST(TDigest, MatchesOpenSsl) {
  for (const TAlgInfo& info : kAlgs) {
    TDigest d(info.Alg);
    EXPECT_EQ(d.DigestSize(), static_cast<size_t>(EVP_MD_get_size(info.Md())));
    EXPECT_EQ(d.BlockSize(), info.Block);
    for (size_t len : {0, 1, 55, 56, 64, 111, 112, 128, 1000}) {
      const std::string msg = test::PseudoRandomBytes(len, static_cast<uint32_t>(len));
      EXPECT_EQ(TDigest::Hash(info.Alg, msg), OpenSslDigest(info.Md(), msg)) << info.Section;
      // Final resets: the same object digests the next message from scratch.
      d.Update(msg.substr(0, len / 2));
      d.Update(msg.data() + len / 2, len - len / 2);
      EXPECT_EQ(d.Final(), OpenSslDigest(info.Md(), msg));
    }
    // Keys of exactly B bytes are used as they are, B + 1 bytes are digested first.
    for (size_t keyLen : {info.Block - 1, info.Block, info.Block + 1, 2 * info.Block + 3}) {
      const std::string key = test::PseudoRandomBytes(keyLen, 99);
      const std::string msg = test::PseudoRandomBytes(77, 98);
      EXPECT_EQ(HmacDigest(info.Alg, key, msg), OpenSslHmac(info.Md(), key, msg))
          << info.Section << " key " << keyLen;
    }
  }
}

}  // namespace
}  // namespace kelm
