/*
 * Tests the digest and HMAC components against OpenSSL and published vectors. The components are
 * HmacDigest, TDigest, TSHA1, TSHA2 and the text-level TSHA2Hash. The kAlgs table ties each
 * TDigestAlg to its vector-file section, its OpenSSL digest and its block size, and OpenSslDigest
 * and OpenSslHmac compute reference results from that table. The TSHA2Hash tests cover input and
 * output formats, Unicode handling, errors raised versus codes returned, and progress
 * notification. A forked child measures the peak memory used while hashing a large sparse file.
 */
#include "primitives/HashObj.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

struct TAlgInfo {
  TDigestAlg Alg;
  const char* Section;  // in hmac.vec
  const EVP_MD* (*Md)();
  // Block size of the digest in octets. It is the length at which HMAC switches from using a key
  // directly to hashing it first.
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
  // An unknown section in hmac.vec throws, which fails the test instead of silently skipping the
  // case.
  throw std::runtime_error("unknown section " + Section);
}

std::string OpenSslDigest(const EVP_MD* Md, const std::string& Data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest returns 1 on success; len receives the digest length, for example 32 for SHA-256.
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
    // The body runs once for each CPU path. Only the first mac.size() octets are compared, so
    // vectors that give a truncated Mac still match.
    test::ForEachCpuPath([&](const std::string&) {
      EXPECT_EQ(test::HexEncode(HmacDigest(info.Alg, key, msg).substr(0, mac.size())),
                test::HexEncode(mac));
      // The components' own HMAC entry points.
      std::string out;
      if (info.Alg == TDigestAlg::SHA1) {
        TSHA1().HashMAC(key, msg, out);
      } else if (info.Alg != TDigestAlg::SHA224) {
        out.assign(EVP_MD_get_size(info.Md()), '\0');
        // TSHA2's HashMAC takes the message before the key, the reverse of TSHA1's, and it writes
        // into out, which must already be sized to the digest length.
        EXPECT_EQ(TSHA2().HashMAC(msg, key, out), 0);
      } else {
        // No SHA-224 component entry point is exercised, so only HmacDigest is checked for it.
        return;
      }
      EXPECT_EQ(test::HexEncode(out.substr(0, mac.size())), test::HexEncode(mac));
    });
  });
}

TEST(TDigest, MatchesOpenSsl) {
  for (const TAlgInfo& info : kAlgs) {
    TDigest d(info.Alg);
    EXPECT_EQ(d.DigestSize(), static_cast<size_t>(EVP_MD_get_size(info.Md())));
    EXPECT_EQ(d.BlockSize(), info.Block);
    // The lengths straddle the padding boundaries. For a 64-octet block, 55 + 1 + 8 = 64 fits the
    // padding in one block and 56 needs a second block. For a 128-octet block, 111 + 1 + 16 = 128
    // and 112 spills over.
    for (size_t len : {0, 1, 55, 56, 64, 111, 112, 128, 1000}) {
      const std::string msg = test::PseudoRandomBytes(len, static_cast<uint32_t>(len));
      EXPECT_EQ(TDigest::Hash(info.Alg, msg), OpenSslDigest(info.Md(), msg)) << info.Section;
      // Final resets: the same object digests the next message from scratch.
      d.Update(msg.substr(0, len / 2));
      // The two halves go through both Update overloads (string, then pointer and length). Because
      // d is reused across lengths, the test also shows that Final restarts the state.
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

TEST(TSHA2Hash, TextRules) {
  TSHA2Hash h;
  EXPECT_EQ(h.hashSize(), THashSize::hs256);
  EXPECT_EQ(h.inputFormat(), TConvertType::raw);
  EXPECT_EQ(h.outputFormat(), TConvertType::hexa);
  EXPECT_EQ(h.Unicode(), TUnicode::yesUni);
  // FIPS 180-4 example, upper-case hexadecimal.
  EXPECT_EQ(h.Hash("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  h.SetinputFormat(TConvertType::hexa);
  // Hashing the same hexadecimal text twice must give the same result, and that result must equal
  // the default object's hash of the decoded octets.
  EXPECT_EQ(h.Hash("616263"), h.Hash("616263"));
  EXPECT_EQ(h.Hash("616263"), TSHA2Hash().Hash("abc"));
  // Only hexadecimal input is decoded.
  h.SetinputFormat(TConvertType::base64);
  // Base64 input is hashed as the literal text, so it matches a default raw-input object.
  EXPECT_EQ(h.Hash("YWJj"), TSHA2Hash().Hash("YWJj"));

  // U+00E9: with yesUni the text's UTF-8 octets, with noUni the one octet the caller passes.
  TSHA2Hash raw(THashSize::hs256, TConvertType::raw, TConvertType::raw, TUnicode::yesUni);
  EXPECT_EQ(raw.Hash("\xC3\xA9"), TDigest::Hash(TDigestAlg::SHA256, "\xC3\xA9"));
  raw.SetUnicode(TUnicode::noUni);
  EXPECT_EQ(raw.Hash("\xE9"), TDigest::Hash(TDigestAlg::SHA256, "\xE9"));

  // Empty input and every size and output format.
  const struct {
    THashSize Size;
    TDigestAlg Alg;
  } sizes[] = {{THashSize::hs256, TDigestAlg::SHA256},
               {THashSize::hs384, TDigestAlg::SHA384},
               {THashSize::hs512, TDigestAlg::SHA512}};
  for (const auto& sz : sizes) {
    const std::string empty = TDigest::Hash(sz.Alg, "");
    TSHA2Hash e(sz.Size, TConvertType::raw, TConvertType::raw, TUnicode::noUni);
    // HBlockSize reports the digest length in octets (32, 48 or 64), not the compression block
    // size.
    EXPECT_EQ(e.HBlockSize(), static_cast<int32_t>(empty.size()));
    EXPECT_EQ(e.Hash(""), empty);
    e.SetoutputFormat(TConvertType::hexa);
    EXPECT_EQ(e.Hash(""), TConvert::ToHexString(empty));
    e.SetoutputFormat(TConvertType::base64);
    EXPECT_EQ(e.Hash(""), TConvert::ToBase64String(empty));
    e.SetoutputFormat(TConvertType::base64url);
    EXPECT_EQ(e.Hash(""), TConvert::ToBase64urlString(empty));
    e.SetoutputFormat(TConvertType::base32);
    EXPECT_EQ(e.Hash(""), TConvert::ToBase32String(empty));
  }
}

TEST(TSHA2Hash, Hmac) {
  const std::string key = "key \xFF with a high octet";
  TSHA2Hash h(THashSize::hs384, TConvertType::hexa, TConvertType::base64, TUnicode::yesUni);
  const std::string mac = HmacDigest(TDigestAlg::SHA384, key, "abc");
  // The message is hex-decoded from "616263" to "abc" and the key is used as given; the result is
  // Base64 because that is the output format.
  EXPECT_EQ(h.HMAC("616263", key), TConvert::ToBase64String(mac));
  // The expected MAC is passed as raw octets, not in the Base64 output format.
  EXPECT_EQ(h.VerifyHMAC("616263", key, mac), 0);
  // A wrong or truncated value is a mismatch, returned and not thrown.
  std::string wrong = mac;
  wrong[5] ^= 1;
  // Flipping one bit, truncating to 32 octets, appending one octet and passing an empty value all
  // return -106.
  EXPECT_EQ(h.VerifyHMAC("616263", key, wrong), -106);
  EXPECT_EQ(h.VerifyHMAC("616263", key, mac.substr(0, 32)), -106);
  EXPECT_EQ(h.VerifyHMAC("616263", key, mac + "x"), -106);
  EXPECT_EQ(h.VerifyHMAC("616263", key, ""), -106);
  THash48 typed;
  std::copy(mac.begin(), mac.end(), typed.begin());
  EXPECT_EQ(h.VerifyHMAC("abc", key, typed), 0);  // TSHA2's byte-level form: no decoding
  // The key is never hex-decoded.
  EXPECT_EQ(h.HMAC("616263", "6b6579"),
            TConvert::ToBase64String(HmacDigest(TDigestAlg::SHA384, "6b6579", "abc")));
}

TEST(TSHA2Hash, Errors) {
  // Both hs224 and hs1024 exist as enumerators but are rejected by the constructor, with Code 0.
  for (THashSize bad : {THashSize::hs224, THashSize::hs1024}) {
    try {
      TSHA2Hash h(bad, TConvertType::raw, TConvertType::hexa, TUnicode::yesUni);
      ADD_FAILURE() << "constructor accepted the size";
    } catch (const EPalvex& e) {
      EXPECT_STREQ(e.what(), "Unsupported hash size (must be 256, 384 or 512)");
      EXPECT_EQ(e.Code(), 0);
    }
    // A size set after construction is caught by each operation.
    TSHA2Hash h;
    // Setting a size after construction is not rejected at that point; the check happens when each
    // operation runs.
    h.SethashSize(bad);
    const struct {
      const char* Message;
      std::function<void()> Call;
    } cases[] = {
        {"The hash size is incorrect (must be 256, 384 or 512)", [&] { h.Hash("abc"); }},
        {"The hash size is incorrect (must be 256, 384 or 512)",
         [&] { h.HashFile("/etc/hostname"); }},
        {"Unsupported hash length (must be 256, 384 or 512 bits)", [&] { h.HMAC("abc", "k"); }},
        {"Unsupported hash length (must be 256, 384 or 512 bits)",
         [&] { h.VerifyHMAC("abc", "k", "x"); }},
    };
    for (const auto& c : cases) {
      try {
        c.Call();
        ADD_FAILURE() << "no exception: " << c.Message;
      } catch (const EPalvex& e) {
        EXPECT_STREQ(e.what(), c.Message);
      }
    }
  }
  test::TTempDir dir;
  try {
    // A missing file raises code -103 rather than returning it.
    TSHA2Hash().HashFile(dir.File("missing"));
    ADD_FAILURE() << "no exception";
  } catch (const EPalvex& e) {
    EXPECT_EQ(e.Code(), -103);
    EXPECT_STREQ(e.what(), "Invalid Operation : -103");
  }
}

TEST(TSHA2Hash, HashFile) {
  test::TTempDir dir;
  const std::string data = test::PseudoRandomBytes(3 * 1024 * 1024 + 1, 21);
  test::WriteFileBytes(dir.File("f"), data);
  // The input format is hexadecimal, yet the file contents are hashed as they are; only the output
  // is formatted, in upper-case hexadecimal.
  TSHA2Hash h(THashSize::hs512, TConvertType::hexa, TConvertType::hexa, TUnicode::noUni);
  EXPECT_EQ(h.HashFile(dir.File("f")), TConvert::ToHexString(OpenSslDigest(EVP_sha512(), data)));
  EXPECT_EQ(h.hashSize(), THashSize::hs512);
}

TEST(TSHA2Hash, ProgressNotifiesOnChangeOnly) {
  TSHA2Hash h;
  std::vector<int32_t> seen;
  h.SetOnChange([&](TSHA2Hash& Sender) {
    EXPECT_EQ(&Sender, &h);
    seen.push_back(Sender.Progress());
  });
  // Setting Progress to the value it already holds, 0 or 40, fires no OnChange; only the changes
  // to 40 and to 100 are seen.
  h.SetProgress(0);  // the current value
  h.SetProgress(40);
  h.SetProgress(40);
  h.SetProgress(100);
  h.Hash("abc");  // hashing leaves Progress alone
  EXPECT_EQ(seen, (std::vector<int32_t>{40, 100}));
  EXPECT_EQ(h.Progress(), 100);
  TSHA2Hash quiet;
  quiet.SetProgress(5);  // no OnChange assigned
  EXPECT_EQ(quiet.Progress(), 5);
}

// Files are streamed: hashing a 256 MiB file raises the peak resident size by far less than the
// file. Runs in a child process, whose peak starts at its current size rather than at whatever
// the earlier tests reached.
TEST(FileHashing, MemoryDoesNotGrowWithTheFile) {
  test::TTempDir dir;
  const std::string path = dir.File("big.bin");
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Sparse apart from a few marked octets, which also keeps the digest from being all zeros.
    ASSERT_EQ(ftruncate(fileno(f), 256ll << 20), 0);
    for (long pos : {0l, 12345678l, (256l << 20) - 1}) {
      std::fseek(f, pos, SEEK_SET);
      std::fputc('K', f);
    }
    std::fclose(f);
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // On Linux, ru_maxrss is the peak resident size in KiB.
    auto peakKiB = [] {
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      return usage.ru_maxrss;
    };
    const long before = peakKiB();
    THash32 h32;
    std::string h20, hex;
    const bool ok = TSHA2().FileHash(path, h32) == 0;
    TSHA1().FileHash(path, h20);
    hex = TSHA2Hash().HashFile(path);
    const long grown = peakKiB() - before;
    // The child leaves with _exit so that no test framework teardown or atexit handlers run in it.
    // It exits 0 only if TSHA2 succeeded, the SHA-1 digest has 20 octets, the hexadecimal SHA-256
    // has 64 characters, and the peak grew by less than 16 * 1024 KiB.
    _exit(ok && h20.size() == 20 && hex.size() == 64 && grown < 16 * 1024 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal does not count as a normal exit, so the test fails here before the
  // exit status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "peak RSS grew by 16 MiB or more, or hashing failed";
}

}  // namespace
}  // namespace kelm
