/*
 * Tests SHA-2 at two levels. TSHA2Ctx digests are checked against FIPS 180-4 vectors and OpenSSL
 * on every CPU path, whole and fed in pieces. The TSHA2 wrapper is checked in its buffer, file,
 * stream and HMAC forms. Calls taking fixed-size arrays switch hashSize to match, the string forms
 * pick the size from the output length, and a failure gives either a return code, EPalvex or a
 * general exception with a fixed message, depending on the form. OpenSSL helpers compute reference
 * digests and HMACs from a bit size, and TFailingBuf makes a stream break in the middle of a read.
 */
#include "primitives/SHA2Core.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <sstream>

#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

// Output is sized by DigestSize, so 224 gives 28 octets and 512 gives 64.
std::string Sha2(int Bits, const std::string& Data) {
  TSHA2Ctx ctx(Bits);
  ctx.Update(Data.data(), Data.size());
  std::string out(ctx.DigestSize(), '\0');
  ctx.Final(reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// Any size other than 224, 256 or 384 maps to SHA-512.
const EVP_MD* OpenSslMd(int Bits) {
  switch (Bits) {
    case 224:
      return EVP_sha224();
    case 256:
      return EVP_sha256();
    case 384:
      return EVP_sha384();
    default:
      return EVP_sha512();
  }
}

std::string OpenSslDigest(int Bits, const std::string& Data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(Data.data(), Data.size(), md, &len, OpenSslMd(Bits), nullptr), 1);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string OpenSslHmac(int Bits, const std::string& Key, const std::string& Data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(OpenSslMd(Bits), Key.data(), static_cast<int>(Key.size()),
       reinterpret_cast<const unsigned char*>(Data.data()), Data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// A stream over Data that can seek back to the start (when Seekable) and whose reads fail once
// Data is consumed, as a device error would.
class TFailingBuf : public std::streambuf {
 public:
  TFailingBuf(std::string Data, bool Seekable) : FData(std::move(Data)), FSeekable(Seekable) {
    // The whole of Data is the get area, so underflow runs only once every octet has been read,
    // and then it throws.
    setg(FData.data(), FData.data(), FData.data() + FData.size());
  }

 protected:
  int_type underflow() override { throw std::runtime_error("device error"); }
  // Only seeks from the beginning succeed, and only when Seekable; any other request returns -1,
  // so a hasher that needs to rewind or ask for the position sees a failure.
  pos_type seekoff(off_type Off, std::ios_base::seekdir Dir, std::ios_base::openmode) override {
    if (!FSeekable || Dir != std::ios_base::beg) {
      return pos_type(off_type(-1));
    }
    // Off is not range-checked against the data.
    setg(eback(), eback() + Off, egptr());
    return pos_type(Off);
  }

 private:
  std::string FData;
  bool FSeekable;
};

int BitsOfSection(const std::string& Section) {
  // The bit size is everything after the first four characters of the section name; stoi throws if
  // that part does not start with a number.
  return std::stoi(Section.substr(4));
}

// FIPS 180-4 examples on every CPU path, whole and split at every point (short messages) or in
// uneven chunks (the million-'a' message), and with Final reused for a second message.
TEST(SHA2Core, StandardExamples) {
  test::TVectorFile("primitives/sha2.vec").ForEach([](const test::TVectorCase& c) {
    const int bits = BitsOfSection(c.Section());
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
      EXPECT_EQ(test::HexEncode(Sha2(bits, msg)), test::HexEncode(expected));
      TSHA2Ctx ctx(bits);
      std::string out(ctx.DigestSize(), '\0');
      if (msg.size() <= 300) {
        // The same context is reused across splits, so Final must leave it ready for the next
        // message.
        for (size_t split = 0; split <= msg.size(); split++) {
          ctx.Update(msg.data(), split);
          ctx.Update(msg.data() + split, msg.size() - split);
          ctx.Final(reinterpret_cast<uint8_t*>(out.data()));
          ASSERT_EQ(out, expected) << "split at " << split;
        }
      } else {
        // Chunk sizes grow as 1, 4, 13, 40, …, and min clips the last chunk to what remains.
        for (size_t pos = 0, step = 1; pos < msg.size(); pos += step, step = step * 3 + 1) {
          ctx.Update(msg.data() + pos, std::min(step, msg.size() - pos));
        }
        ctx.Final(reinterpret_cast<uint8_t*>(out.data()));
        EXPECT_EQ(out, expected);
      }
    });
  });
}

// Every length from 0 to 300 crosses the padding boundaries (55/56/63/64 and 111/112/127/128)
// several times; the incremental path feeds the same message one byte at a time.
TEST(SHA2Core, MatchesOpenSslOnEveryLength) {
  test::ForEachCpuPath([](const std::string&) {
    for (int bits : {224, 256, 384, 512}) {
      for (size_t len = 0; len <= 300; len++) {
        std::string msg = test::PseudoRandomBytes(len, static_cast<uint32_t>(len * 7 + bits));
        std::string expected = OpenSslDigest(bits, msg);
        ASSERT_EQ(Sha2(bits, msg), expected) << bits << " bits, length " << len;
        TSHA2Ctx ctx(bits);
        // Fed one byte at a time, every padding boundary is crossed from an Update that carried a
        // single byte.
        for (char ch : msg) {
          ctx.Update(&ch, 1);
        }
        std::string out(ctx.DigestSize(), '\0');
        ctx.Final(reinterpret_cast<uint8_t*>(out.data()));
        ASSERT_EQ(out, expected) << bits << " bits, bytewise, length " << len;
      }
    }
  });
}

TEST(SHA2Core, ContextShape) {
  // SHA-224 gives 28 octets in 64-octet blocks, SHA-512 uses 128-octet blocks, and an unsupported
  // size throws from the constructor.
  EXPECT_EQ(TSHA2Ctx(224).DigestSize(), 28u);
  EXPECT_EQ(TSHA2Ctx(224).BlockSize(), 64u);
  EXPECT_EQ(TSHA2Ctx(384).DigestSize(), 48u);
  EXPECT_EQ(TSHA2Ctx(512).BlockSize(), 128u);
  EXPECT_THROW(TSHA2Ctx(1024), Exception);
}

TEST(TSHA2, SizesAndSideEffects) {
  TSHA2 sha;
  EXPECT_EQ(sha.hashSize(), THashSize::hs256);
  // HBlockSize gives the digest size for hashSize: 32 for hs256, 48 for hs384 and 80 for hs1024.
  EXPECT_EQ(sha.HBlockSize(), 32);
  EXPECT_EQ(TSHA2(THashSize::hs384).HBlockSize(), 48);
  sha.SethashSize(THashSize::hs1024);
  EXPECT_EQ(sha.HBlockSize(), 80);

  const std::string msg = "abc";
  THash48 h48;
  // The THash48 overload switches hashSize to hs384 and returns 0.
  EXPECT_EQ(sha.BufferHash(msg, h48), 0);
  EXPECT_EQ(sha.hashSize(), THashSize::hs384);
  EXPECT_EQ(sha.HBlockSize(), 48);
  EXPECT_EQ(std::string(h48.begin(), h48.end()), OpenSslDigest(384, msg));
  // The text-level form follows hashSize, which the typed call just changed.
  EXPECT_EQ(sha.BufferHash(msg), OpenSslDigest(384, msg));
  THash64 h64;
  sha.BufferHash(msg, h64);
  // The THash64 overload changes the size to 64 in the same way.
  EXPECT_EQ(sha.HBlockSize(), 64);
  THash32 h32;
  sha.BufferHash(msg, h32);
  EXPECT_EQ(sha.hashSize(), THashSize::hs256);
  EXPECT_EQ(std::string(h32.begin(), h32.end()), OpenSslDigest(256, msg));

  // The byte-string form picks the algorithm by the preallocated length and leaves hashSize.
  for (int bits : {256, 384, 512}) {
    // Out is 32, 48 or 64 octets, and its length alone chooses SHA-256, -384 or -512.
    std::string out(bits / 8, '\0');
    EXPECT_EQ(sha.BufferHash(msg, out), 0);
    EXPECT_EQ(out, OpenSslDigest(bits, msg));
  }
  EXPECT_EQ(sha.hashSize(), THashSize::hs256);
}

// Failures that are general exceptions (not EPalvex) with fixed messages.
TEST(TSHA2, RejectedSizes) {
  TSHA2 sha;
  std::istringstream stream("data");
  const std::string key = "k";
  struct TCase {
    const char* Message;
    std::function<void(std::string&)> Call;
  };
  const TCase cases[] = {
      {"Invalid hash size in TSHA2 BufferHash", [&](std::string& o) { sha.BufferHash("x", o); }},
      {"Illegal hash size in TSHA2 HashStream", [&](std::string& o) { sha.HashStream(stream, o); }},
      {"Invalid hash length (shall be 32, 48 or 64 bytes)",
       [&](std::string& o) { sha.HashMAC("x", key, o); }},
      {"Invalid hash size in TSHA2 FileHash", [&](std::string& o) { sha.FileHash("/none", o); }},
  };
  for (const TCase& c : cases) {
    // None of these lengths is 32, 48 or 64, so each call must be rejected; 28, the SHA-224 size,
    // is rejected as well.
    for (size_t len : {0, 20, 28, 33, 128}) {
      std::string out(len, '\0');
      try {
        c.Call(out);
        ADD_FAILURE() << c.Message << ": no exception for length " << len;
      } catch (const EPalvex&) {
        ADD_FAILURE() << c.Message << ": EPalvex instead of the general exception";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), c.Message);
      }
    }
  }
  // With hs224 or hs1024, the text BufferHash throws, while the text FileHash returns an empty
  // string instead of throwing.
  for (THashSize size : {THashSize::hs224, THashSize::hs1024}) {
    sha.SethashSize(size);
    try {
      sha.BufferHash("abc");
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Invalid hash size in TSHA2 BufferHash");
    }
    EXPECT_EQ(sha.FileHash("/nonexistent/file"), "");
  }
}

TEST(TSHA2, FilesAndStreams) {
  test::TTempDir dir;
  // A few megabytes plus an odd tail, so that chunk and block boundaries do not line up.
  const std::string data = test::PseudoRandomBytes(3 * 1024 * 1024 + 77, 5);
  const std::string path = dir.File("big.bin");
  test::WriteFileBytes(path, data);
  TSHA2 sha;
  THash32 h32;
  THash48 h48;
  THash64 h64;
  // The array forms return 0 on success and set hashSize as the buffer forms do.
  EXPECT_EQ(sha.FileHash(path, h32), 0);
  EXPECT_EQ(std::string(h32.begin(), h32.end()), OpenSslDigest(256, data));
  EXPECT_EQ(sha.FileHash(path, h48), 0);
  EXPECT_EQ(std::string(h48.begin(), h48.end()), OpenSslDigest(384, data));
  EXPECT_EQ(sha.hashSize(), THashSize::hs384);
  EXPECT_EQ(sha.FileHash(path, h64), 0);
  EXPECT_EQ(std::string(h64.begin(), h64.end()), OpenSslDigest(512, data));
  // The text form now uses hs512, left there by the THash64 call.
  EXPECT_EQ(sha.FileHash(path), OpenSslDigest(512, data));
  std::string out(48, '\0');
  // The string form chooses SHA-384 from the 48-octet length.
  EXPECT_EQ(sha.FileHash(path, out), 0);
  EXPECT_EQ(out, OpenSslDigest(384, data));

  // Missing file: -103 from the coded forms, EPalvex(-103) from the text form.
  const std::string missing = dir.File("missing.bin");
  EXPECT_EQ(sha.FileHash(missing, h32), -103);
  std::string buf(32, '\0');
  EXPECT_EQ(sha.FileHash(missing, buf), -103);
  try {
    sha.FileHash(missing);
    ADD_FAILURE() << "no exception";
  } catch (const EPalvex& e) {
    EXPECT_EQ(e.Code(), -103);
  }
  // An empty file is the empty message.
  test::WriteFileBytes(dir.File("empty"), "");
  // A zero-length file hashes like the empty message and still returns 0.
  EXPECT_EQ(sha.FileHash(dir.File("empty"), h32), 0);
  EXPECT_EQ(std::string(h32.begin(), h32.end()), OpenSslDigest(256, ""));

  // Streams are hashed from position 0 whatever their position, and can be hashed again.
  std::ifstream in(path, std::ios::binary);
  in.seekg(12345);
  sha.HashStream(in, h32);
  EXPECT_EQ(std::string(h32.begin(), h32.end()), OpenSslDigest(256, data));
  // The stream is at its end after the previous read, so this digest shows that it was rewound.
  sha.HashStream(in, h64);
  EXPECT_EQ(std::string(h64.begin(), h64.end()), OpenSslDigest(512, data));
  std::string s48(48, '\0');
  sha.HashStream(in, s48);
  EXPECT_EQ(s48, OpenSslDigest(384, data));
  std::istringstream small("abc");
  sha.HashStream(small, h48);
  EXPECT_EQ(std::string(h48.begin(), h48.end()), OpenSslDigest(384, "abc"));
}

TEST(TSHA2, HmacAgainstOpenSsl) {
  TSHA2 sha;
  // Keys around the block sizes (64 and 128): exactly B is used as is, B + 1 is digested first.
  for (size_t keyLen : {0, 1, 20, 63, 64, 65, 127, 128, 129, 300}) {
    const std::string key = test::PseudoRandomBytes(keyLen, 100 + keyLen);
    for (size_t msgLen : {0, 1, 64, 200}) {
      const std::string msg = test::PseudoRandomBytes(msgLen, 7 + msgLen);
      THash32 h32;
      THash48 h48;
      THash64 h64;
      // The message comes first and the key second.
      EXPECT_EQ(sha.HashMAC(msg, key, h32), 0);
      EXPECT_EQ(std::string(h32.begin(), h32.end()), OpenSslHmac(256, key, msg)) << keyLen;
      EXPECT_EQ(sha.HashMAC(msg, key, h48), 0);
      EXPECT_EQ(std::string(h48.begin(), h48.end()), OpenSslHmac(384, key, msg)) << keyLen;
      EXPECT_EQ(sha.HashMAC(msg, key, h64), 0);
      EXPECT_EQ(std::string(h64.begin(), h64.end()), OpenSslHmac(512, key, msg)) << keyLen;
      std::string out(48, '\0');
      EXPECT_EQ(sha.HashMAC(msg, key, out), 0);
      EXPECT_EQ(out, OpenSslHmac(384, key, msg));

      // VerifyHMAC returns 0 when the recomputed MAC equals the given one.
      EXPECT_EQ(sha.VerifyHMAC(msg, key, h32), 0);
      EXPECT_EQ(sha.VerifyHMAC(msg, key, h48), 0);
      EXPECT_EQ(sha.VerifyHMAC(msg, key, h64), 0);
      // Flipping one bit in each MAC must make verification return -106.
      h32[31] ^= 1;
      h48[0] ^= 0x80;
      h64[17] ^= 4;
      EXPECT_EQ(sha.VerifyHMAC(msg, key, h32), -106);
      EXPECT_EQ(sha.VerifyHMAC(msg, key, h48), -106);
      EXPECT_EQ(sha.VerifyHMAC(msg, key, h64), -106);
    }
  }
}

// A stream that fails part-way, or cannot go back to its start, is an error rather than the digest
// of whatever was read.
TEST(TSHA2, StreamFailures) {
  for (bool seekable : {true, false}) {
    // Both cases must throw the same stream error: the seekable stream fails in the middle of
    // reading, and the other one fails when rewinding.
    TFailingBuf buf(std::string(100000, 'x'), seekable);
    std::istream in(&buf);
    try {
      THash32 out;
      TSHA2().HashStream(in, out);
      ADD_FAILURE() << "no exception, seekable " << seekable;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Stream read error in TSHA2 HashStream");
    }
  }
}

}  // namespace
}  // namespace kelm
