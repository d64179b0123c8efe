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

// A stream over Data that can seek back to the start (when Seekable) and whose reads fail once
// Data is consumed, as a device error would.
class TFailingBuf : public std::streambuf {
 public:
  TFailingBuf(std::string Data, bool Seekable) : FData(std::move(Data)), FSeekable(Seekable) {
    setg(FData.data(), FData.data(), FData.data() + FData.size());
  }

 protected:
  int_type underflow() override { throw std::runtime_error("device error"); }
  pos_type seekoff(off_type Off, std::ios_base::seekdir Dir, std::ios_base::openmode) override {
    if (!FSeekable || Dir != std::ios_base::beg) {
      return pos_type(off_type(-1));
    }
    setg(eback(), eback() + Off, egptr());
    return pos_type(Off);
  }

 private:
  std::string FData;
  bool FSeekable;
};

std::string OpenSslHmacSha1(const std::string& Key, const std::string& Data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), Key.data(), static_cast<int>(Key.size()),
       reinterpret_cast<const unsigned char*>(Data.data()), Data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

TEST(TSHA1, OutputFormats) {
  const std::string digest = OpenSslSha1("abc");
  EXPECT_EQ(TSHA1().outputFormat(), TConvertType::hexa);
  EXPECT_EQ(TSHA1().Hash("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(TSHA1(TConvertType::raw).Hash("abc"), digest);
  EXPECT_EQ(TSHA1(TConvertType::base64).Hash("abc"), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  TSHA1 sha;
  sha.SetoutputFormat(TConvertType::base32);
  EXPECT_EQ(sha.Hash("abc"), TConvert::ToBase32String(digest));
  // Octets are hashed as they are: a byte above 0x7F is one byte, not its UTF-8 encoding.
  EXPECT_EQ(TSHA1(TConvertType::raw).Hash("\xE9"), OpenSslSha1("\xE9"));

  std::string out(7, 'x');  // whatever the caller allocated, the digest is 20 bytes
  sha.BufferHash("abc", out);
  EXPECT_EQ(out, digest);
}

TEST(TSHA1, FilesAndStreams) {
  test::TTempDir dir;
  const std::string data = test::PseudoRandomBytes(2 * 1024 * 1024 + 13, 9);
  const std::string path = dir.File("data.bin");
  test::WriteFileBytes(path, data);
  TSHA1 sha;
  std::string out;
  sha.FileHash(path, out);
  EXPECT_EQ(out, OpenSslSha1(data));

  std::ifstream in(path, std::ios::binary);
  in.seekg(1000);
  sha.HashStream(in, out);
  EXPECT_EQ(out, OpenSslSha1(data));
  std::istringstream small("abc");
  sha.HashStream(small, out);
  EXPECT_EQ(out, OpenSslSha1("abc"));

  // Failures are general exceptions naming the file.
  const struct {
    std::string Path, Message;
  } failures[] = {
      {dir.File("missing"), "Cannot open file " + dir.File("missing") + " in SHA1"},
      // A directory opens but cannot be read.
      {dir.Path(), "File read error (" + dir.Path() + ") in SHA1"},
  };
  for (const auto& f : failures) {
    try {
      sha.FileHash(f.Path, out);
      ADD_FAILURE() << "no exception for " << f.Path;
    } catch (const EPalvex&) {
      ADD_FAILURE() << "EPalvex instead of the general exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), f.Message);
    }
  }
}

TEST(TSHA1, HashMacKeyFirst) {
  TSHA1 sha;
  // Keys of B - 1, B and B + 1 bytes (B = 64): only the last is digested first.
  for (size_t keyLen : {0, 20, 63, 64, 65, 200}) {
    const std::string key = test::PseudoRandomBytes(keyLen, 40 + keyLen);
    for (size_t msgLen : {0, 55, 64, 300}) {
      const std::string msg = test::PseudoRandomBytes(msgLen, 80 + msgLen);
      std::string mac;
      sha.HashMAC(key, msg, mac);
      EXPECT_EQ(mac, OpenSslHmacSha1(key, msg)) << keyLen << "/" << msgLen;
    }
  }
}

// A stream that fails part-way, or cannot go back to its start, is an error rather than the digest
// of whatever was read.
TEST(TSHA1, StreamFailures) {
  for (bool seekable : {true, false}) {
    TFailingBuf buf(std::string(100000, 'x'), seekable);
    std::istream in(&buf);
    try {
      std::string out;
      TSHA1().HashStream(in, out);
      ADD_FAILURE() << "no exception, seekable " << seekable;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Stream read error in SHA1 HashStream");
    }
  }
}

}  // namespace
}  // namespace kelm
