/*
 * Checks the SHA-3 hashing class and its incremental context against published vectors, the SP
 * 800-185 samples and OpenSSL's SHA-3, SHAKE, HMAC and KMAC, with a homemade definition used for
 * HMACXOF. SplitHash feeds a context in uneven pieces and squeezes its output in two parts.
 * OpenSslDigest is the reference for fixed-size and XOF digests. ExpectCode checks both the
 * numeric code and the message of a thrown EPalvex. Several tests run inside ForEachCpuPath so
 * that each pass repeats every check. The last test pins default properties, rate and capacity
 * reporting, and the codes thrown or returned for rejected sizes, versions and MACs.
 */
#include "primitives/SHA3Core.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::ForEachCpuPath;
using test::HexEncode;
using test::PseudoRandomBytes;

// Absorbs Msg through the incremental API in uneven pieces.
std::string SplitHash(TSHA3Ctx Ctx, const std::string& Msg, size_t OutLen, uint32_t Seed) {
  // Ctx is taken by value, so the copy is absorbed and finalised here while the caller's context
  // stays as it was.
  size_t pos = 0;
  uint32_t step = Seed;
  while (pos < Msg.size()) {
    // Linear congruential step seeded by the caller, so each seed gives a different but repeatable
    // split of the same message.
    step = step * 1103515245u + 12345u;
    // Piece sizes run from 0 to 96 bytes, so empty updates are exercised too, and pieces straddle
    // every rate boundary. The min keeps the last piece inside the message.
    size_t take = std::min<size_t>(Msg.size() - pos, (step >> 16) % 97);
    Ctx.Update(Msg.data() + pos, take);
    pos += take;
  }
  // Squeeze in two pieces as well.
  std::string out(OutLen, '\0');
  // For OutLen 32 this gives 10 bytes from Final and 22 from Squeeze. For OutLen 1 or 2 it is 0,
  // so Final writes nothing and all output comes from Squeeze.
  size_t first = OutLen / 3;
  Ctx.Final(out.data(), first);
  Ctx.Squeeze(out.data() + first, OutLen - first);
  return out;
}

std::string OpenSslDigest(const EVP_MD* Md, const std::string& Msg, size_t OutLen) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string out(OutLen, '\0');
  EXPECT_EQ(EVP_DigestInit_ex(ctx, Md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, Msg.data(), Msg.size()), 1);
  // SHAKE digests need the caller's length through the XOF final. Fixed digests write their own
  // size, so callers pass OutLen equal to that size.
  if (EVP_MD_get_flags(Md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, reinterpret_cast<unsigned char*>(out.data()), OutLen), 1);
  } else {
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), nullptr), 1);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// Any size other than 224, 256 or 384 maps to SHA3-512. Callers only pass the four supported
// sizes.
const EVP_MD* OpenSslSha3(int Bits) {
  switch (Bits) {
    case 224:
      return EVP_sha3_224();
    case 256:
      return EVP_sha3_256();
    case 384:
      return EVP_sha3_384();
    default:
      return EVP_sha3_512();
  }
}

template <typename F>
void ExpectCode(int32_t Code, F&& Body) {
  // A body that returns normally is a failure. Only EPalvex is caught, so any other exception
  // escapes and fails the test.
  try {
    Body();
    ADD_FAILURE() << "no EPalvex for " << Code;
  } catch (const EPalvex& e) {
    EXPECT_EQ(e.Code(), Code);
    // The message must be "Invalid Operation : " followed by the same code, e.g. "Invalid
    // Operation : -1004".
    EXPECT_EQ(std::string(e.what()), "Invalid Operation : " + std::to_string(Code));
  }
}

// Each section of the vector file drives a different API. Every case is replayed once for each
// call ForEachCpuPath makes, and the path name is unused.
TEST(TSHA3Core, PublishedVectors) {
  test::TVectorFile file("primitives/sha3.vec");
  ForEachCpuPath([&](const std::string&) {
    file.ForEach([](const test::TVectorCase& c) {
      SCOPED_TRACE(c.Where());
      TSHA3Core sha3;
      if (c.Section() == "SHA3") {
        int bits = static_cast<int>(c.Int("Bits"));
        std::string msg = c.Bytes("Msg"), expected = c.Bytes("Output");
        std::string out(expected.size(), '\0');
        // The one-shot result is checked first, then the same message goes through a fresh context
        // split with seed 7, so both routes must agree with the vector.
        EXPECT_EQ(sha3.BufferHash(msg, bits, out), 0);
        EXPECT_EQ(HexEncode(out), HexEncode(expected));
        TSHA3Ctx ctx;
        ASSERT_EQ(ctx.InitSHA3(bits), 0);
        EXPECT_EQ(HexEncode(SplitHash(ctx, msg, expected.size(), 7)), HexEncode(expected));
      } else if (c.Section() == "SHAKE") {
        int version = static_cast<int>(c.Int("Version"));
        std::string msg = c.Bytes("Msg"), expected = c.Bytes("Output");
        std::string out(expected.size(), '\0');
        // Version 256 of BufferHashXOF is paired with InitSHAKE(128) below, and MatchesOpenSsl
        // ties it to OpenSSL's SHAKE128. Version 512 is paired with SHAKE256.
        EXPECT_EQ(sha3.BufferHashXOF(msg, 0, version, out), 0);
        EXPECT_EQ(HexEncode(out), HexEncode(expected));
        TSHA3Ctx ctx;
        ctx.InitSHAKE(version == 256 ? 128 : 256);
        EXPECT_EQ(HexEncode(SplitHash(ctx, msg, expected.size(), 11)), HexEncode(expected));
      } else if (c.Section() == "HMAC") {
        int bits = static_cast<int>(c.Int("Bits"));
        std::string key = c.Bytes("Key"), msg = c.Bytes("Msg"), expected = c.Bytes("Mac");
        std::string mac;
        // HashMAC sizes mac itself. VerifyHMAC must then return 0 for the published MAC.
        EXPECT_EQ(sha3.HashMAC(msg, key, bits, mac), 0);
        EXPECT_EQ(HexEncode(mac), HexEncode(expected));
        EXPECT_EQ(sha3.VerifyHMAC(msg, key, bits, expected), 0);
      } else if (c.Section() == "Permutation") {
        std::string in = c.Bytes("State"), expected = c.Bytes("Output");
        // The permutation works on a 200-byte state, i.e. 1600 bits, the same total that Rate plus
        // Capacity add up to in PropertiesAndErrors.
        ASSERT_EQ(in.size(), 200u);
        std::array<uint8_t, 200> state;
        std::memcpy(state.data(), in.data(), 200);
        TSHA3Core::PermuteState(state);
        EXPECT_EQ(HexEncode(std::string(state.begin(), state.end())), HexEncode(expected));
      } else {
        ADD_FAILURE() << "unknown section";
      }
    });
  });
}

// The final check outside the branches compares out for every section. For cSHAKE it is filled by
// cSHAKE_BufferHash, while the string-returning cSHAKE is checked separately against the same
// vector.
TEST(TSHA3Core, SP800185Samples) {
  test::TVectorFile("primitives/sp800185.vec").ForEach([](const test::TVectorCase& c) {
    SCOPED_TRACE(c.Where());
    TSHA3Core sha3;
    int version = static_cast<int>(c.Int("Version"));
    std::string s = c.Text("S"), expected = c.Bytes("Output");
    std::string out(expected.size(), '\0');
    if (c.Section() == "cSHAKE") {
      std::string x = c.Bytes("X"), n = c.Text("N");
      EXPECT_EQ(HexEncode(sha3.cSHAKE(x, expected.size(), n, s, version)), HexEncode(expected));
      EXPECT_EQ(sha3.cSHAKE_BufferHash(x, n, s, version, out), 0);
    } else if (c.Section() == "KMAC" || c.Section() == "KMACXOF") {
      EXPECT_EQ(sha3.BufferHashKMAC(c.Bytes("X"), c.Bytes("Key"), s, version,
                                    c.Section() == "KMACXOF", out),
                0);
    } else if (c.Section() == "TupleHash" || c.Section() == "TupleHashXOF") {
      std::vector<std::string> tuple;
      // Tuple is comma-separated hex. An empty text yields no elements, and an empty field between
      // two commas yields an empty element.
      std::stringstream items(c.Text("Tuple"));
      for (std::string item; std::getline(items, item, ',');) {
        tuple.push_back(test::HexDecode(item));
      }
      EXPECT_EQ(sha3.TupleHASHBufferHash(tuple, s, version, c.Section() == "TupleHashXOF", out), 0);
    } else {
      ADD_FAILURE() << "unknown section";
    }
    EXPECT_EQ(HexEncode(out), HexEncode(expected));
  });
}

// Every length 0..300 crosses each rate boundary (72..168 bytes) at least once; outputs longer
// than the rate exercise squeezing.
TEST(TSHA3Core, MatchesOpenSsl) {
  // Message lengths 0..300 with seed len, so each length gets different content. The split seed
  // also changes with len.
  ForEachCpuPath([](const std::string&) {
    TSHA3Core sha3;
    for (size_t len = 0; len <= 300; len++) {
      std::string msg = PseudoRandomBytes(len, static_cast<uint32_t>(len));
      for (int bits : {224, 256, 384, 512}) {
        std::string out(bits / 8, '\0');
        sha3.BufferHash(msg, bits, out);
        std::string expected = OpenSslDigest(OpenSslSha3(bits), msg, out.size());
        ASSERT_EQ(HexEncode(out), HexEncode(expected)) << "SHA3-" << bits << " len " << len;
        TSHA3Ctx ctx;
        ctx.InitSHA3(bits);
        ASSERT_EQ(HexEncode(SplitHash(ctx, msg, out.size(), static_cast<uint32_t>(len))),
                  HexEncode(expected));
      }
      // XOF lengths vary from 1 to 400 bytes. For example len 0 gives 1, and len 57 gives 399 %
      // 400 + 1 = 400.
      size_t outLen = (len * 7) % 400 + 1;
      for (int version : {256, 512}) {
        std::string out(outLen, '\0');
        sha3.BufferHashXOF(msg, 0, version, out);
        std::string expected =
            OpenSslDigest(version == 256 ? EVP_shake128() : EVP_shake256(), msg, outLen);
        ASSERT_EQ(HexEncode(out), HexEncode(expected)) << "SHAKE v" << version << " len " << len;
        TSHA3Ctx ctx;
        // The split uses seed len + 1 so that its pieces differ from the SHA-3 loop above for the
        // same message.
        ctx.InitSHAKE(version == 256 ? 128 : 256);
        ASSERT_EQ(HexEncode(SplitHash(ctx, msg, outLen, static_cast<uint32_t>(len) + 1)),
                  HexEncode(expected));
      }
    }
  });
}

TEST(TSHA3Core, HmacMatchesOpenSsl) {
  TSHA3Core sha3;
  // Key lengths 0..170 pass every SHA-3 block size. This covers keys that are shorter, equal to
  // and longer than the block, the last of which HMAC first hashes.
  for (size_t keyLen = 0; keyLen <= 170; keyLen += 1) {
    std::string key = PseudoRandomBytes(keyLen, 1000 + static_cast<uint32_t>(keyLen));
    // Message length keyLen * 3 % 301 stays within 0..300 and differs from the key length.
    std::string msg = PseudoRandomBytes(keyLen * 3 % 301, static_cast<uint32_t>(keyLen));
    for (int bits : {224, 256, 384, 512}) {
      std::string mac;
      sha3.HashMAC(msg, key, bits, mac);
      // 64 bytes holds the largest output, HMAC-SHA3-512.
      unsigned char expected[64];
      unsigned int expectedLen = 0;
      HMAC(OpenSslSha3(bits), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), expected, &expectedLen);
      ASSERT_EQ(HexEncode(mac),
                HexEncode(std::string(reinterpret_cast<char*>(expected), expectedLen)))
          << "HMAC-SHA3-" << bits << " key " << keyLen;
    }
  }
}

// KMAC through OpenSSL's EVP_MAC, which builds on its own cSHAKE.
TEST(TSHA3Core, KmacMatchesOpenSsl) {
  TSHA3Core sha3;
  for (int version : {256, 512}) {
    // Version 256 corresponds to KMAC-128 and 512 to KMAC-256, matching the SHAKE pairing used
    // elsewhere.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, version == 256 ? "KMAC-128" : "KMAC-256", nullptr);
    ASSERT_NE(mac, nullptr);
    // len takes 0, 23, ..., 299. Each value is run as plain KMAC and as KMACXOF.
    for (size_t len = 0; len < 300; len += 23) {
      for (int xof : {0, 1}) {
        // Key lengths fall in 4..73 bytes.
        std::string key = PseudoRandomBytes(len % 70 + 4, static_cast<uint32_t>(len));
        std::string msg = PseudoRandomBytes(len, static_cast<uint32_t>(len) + 5);
        // Only odd lengths get a customization string, so the empty-string case is covered too.
        std::string custom = len % 2 ? "Custom" : "";
        size_t outLen = len % 90 + 1;
        std::string ours(outLen, '\0');
        sha3.BufferHashKMAC(msg, key, custom, version, xof != 0, ours);

        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
        // Four slots are enough for output size, XOF flag, the optional custom string and the end
        // marker.
        OSSL_PARAM params[4];
        int n = 0;
        size_t size = outLen;
        params[n++] = OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size);
        params[n++] = OSSL_PARAM_construct_int(OSSL_MAC_PARAM_XOF, &xof);
        // An empty customization is sent by leaving the parameter out rather than passing a
        // zero-length string.
        if (!custom.empty()) {
          params[n++] = OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_CUSTOM, custom.data(),
                                                          custom.size());
        }
        params[n] = OSSL_PARAM_construct_end();
        ASSERT_EQ(EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                               params),
                  1);
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
        std::string theirs(outLen, '\0');
        size_t written = 0;
        EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(theirs.data()), &written, outLen);
        EVP_MAC_CTX_free(ctx);
        ASSERT_EQ(HexEncode(ours), HexEncode(theirs))
            << version << " len " << len << " xof " << xof;
      }
    }
    EVP_MAC_free(mac);
  }
}

// HMACXOF is not a standard construction: check it against its definition built on OpenSSL's
// SHAKE (168-byte block for both versions, long keys replaced by 168 bytes of SHAKE output).
TEST(TSHA3Core, HmacXofFollowsItsDefinition) {
  TSHA3Core sha3;
  for (int version : {256, 512}) {
    const EVP_MD* md = version == 256 ? EVP_shake128() : EVP_shake256();
    // Key lengths sit on both sides of the 168-byte block: up to 168 bytes the key is zero-padded,
    // while 169 and 300 bytes are first replaced by 168 bytes of SHAKE output.
    for (size_t keyLen : {0, 20, 167, 168, 169, 300}) {
      std::string key = PseudoRandomBytes(keyLen, static_cast<uint32_t>(keyLen));
      std::string msg = PseudoRandomBytes(keyLen + 33, 99);
      // Output sizes in bits: 8 gives 1 byte and 1600 gives 200 bytes, longer than one block.
      for (int bits : {8, 160, 200, 1600}) {
        std::string k0 = key.size() > 168 ? OpenSslDigest(md, key, 168) : key;
        k0.resize(168, '\0');
        std::string ipad = k0, opad = k0;
        for (size_t i = 0; i < 168; i++) {
          ipad[i] = static_cast<char>(ipad[i] ^ 0x36);
          opad[i] = static_cast<char>(opad[i] ^ 0x5C);
        }
        // Reference HMAC shape: inner = SHAKE(k0 xor ipad || msg), outer = SHAKE(k0 xor opad ||
        // inner), both of bits / 8 bytes.
        std::string inner = OpenSslDigest(md, ipad + msg, bits / 8);
        std::string expected = OpenSslDigest(md, opad + inner, bits / 8);
        std::string mac;
        sha3.HMACXOF(msg, key, bits, version, mac);
        ASSERT_EQ(HexEncode(mac), HexEncode(expected)) << version << " " << keyLen << " " << bits;
        // VerifyHMACXOF returns a bool, unlike VerifyHMAC's integer code.
        EXPECT_TRUE(sha3.VerifyHMACXOF(msg, key, bits, version, expected));
        expected[expected.size() - 1] ^= 1;
        // Dropping the first byte changes the length. For 8-bit outputs this leaves an empty MAC,
        // which must also be rejected.
        EXPECT_FALSE(sha3.VerifyHMACXOF(msg, key, bits, version, expected));
        EXPECT_FALSE(sha3.VerifyHMACXOF(msg, key, bits, version, expected.substr(1)));
      }
    }
  }
}

// A file several megabytes long, hashed in chunks, against the buffer result; the stream is
// rewound to position 0 first.
TEST(TSHA3Core, FilesAndStreams) {
  test::TTempDir dir;
  // 5 MiB plus 77 bytes, so the last chunk read from the file is not full.
  std::string data = PseudoRandomBytes((5u << 20) + 77, 42);
  std::string path = dir.File("big.bin");
  test::WriteFileBytes(path, data);
  TSHA3Core sha3;
  for (int bits : {224, 256, 384, 512}) {
    std::string fromBuffer(bits / 8, '\0'), fromFile(bits / 8, '\0'), fromStream(bits / 8, '\0');
    sha3.BufferHash(data, bits, fromBuffer);
    EXPECT_EQ(HexEncode(fromBuffer), HexEncode(OpenSslDigest(OpenSslSha3(bits), data, bits / 8)));
    EXPECT_EQ(sha3.FileHash(path, bits, fromFile), 0);
    EXPECT_EQ(HexEncode(fromFile), HexEncode(fromBuffer));
    std::ifstream in(path, std::ios::binary);
    // Moving to offset 1000 still gives the whole-data hash, so HashStream is shown to read from
    // the start.
    in.seekg(1000);
    // HashStream takes its size from the object's properties, so these must be set before the
    // call.
    sha3.SethashSize(bits);
    sha3.HashStream(in, fromStream);
    EXPECT_EQ(HexEncode(fromStream), HexEncode(fromBuffer));
  }
  for (int version : {256, 512}) {
    std::string fromBuffer(300, '\0'), fromFile(300, '\0'), fromStream(300, '\0');
    sha3.BufferHashXOF(data, 0, version, fromBuffer);
    EXPECT_EQ(sha3.FileHashXOF(path, 0, version, fromFile), 0);
    EXPECT_EQ(HexEncode(fromFile), HexEncode(fromBuffer));
    std::istringstream in(data);
    // With xof set, the output length comes from fromStream's size (300 bytes) and the variant
    // from version.
    sha3.Setxof(true);
    sha3.Setversion(version);
    sha3.HashStream(in, fromStream);
    EXPECT_EQ(HexEncode(fromStream), HexEncode(fromBuffer));
  }
  std::string out(32, '\0');
  // A missing file is reported as -103 rather than thrown. The size is valid, so the check reaches
  // the open.
  EXPECT_EQ(sha3.FileHash(dir.File("missing.bin"), 256, out), -103);
  EXPECT_EQ(sha3.FileHashXOF(dir.File("missing.bin"), 256, 256, out), -103);
}

TEST(TSHA3Core, PropertiesAndErrors) {
  TSHA3Core sha3;
  // Defaults: 256-bit hash, hss128 shake, no XOF, version 256.
  EXPECT_EQ(sha3.hashSize(), 256);
  EXPECT_EQ(sha3.Shake(), THShake::hss128);
  EXPECT_FALSE(sha3.xof());
  EXPECT_EQ(sha3.version(), 256);
  EXPECT_EQ(sha3.Version(), "5.1.1.3");
  sha3.SethashSize(512);
  // Setting the hash size also moves Shake, here from hss128 to hss256.
  EXPECT_EQ(sha3.Shake(), THShake::hss256);
  EXPECT_EQ(TSHA3Core(384).hashSize(), 384);

  // Rate and capacity in bits follow the last sponge used.
  struct {
    THShake Shake;
    uint64_t Rate;
  } shakes[] = {{THShake::hss128, 1344}, {THShake::hss256, 1088}, {THShake::hss256c, 688}};
  for (auto& s : shakes) {
    std::string out(10, '\0');
    sha3.SetShake(s.Shake);
    sha3.FIPSSHAKE("abc", out);
    EXPECT_EQ(sha3.Rate(), s.Rate);
    EXPECT_EQ(sha3.Capacity(), 1600 - s.Rate);
  }
  std::string out(28, '\0');
  sha3.BufferHash("", 224, out);
  // SHA3-224 uses a 1152-bit rate, i.e. 144 bytes, leaving a capacity of 448 bits.
  EXPECT_EQ(sha3.Rate(), 1152u);
  EXPECT_EQ(sha3.Capacity(), 448u);

  std::string buf(32, '\0');
  std::istringstream stream("abc");
  ExpectCode(-1004, [&] { sha3.BufferHash("abc", 100, buf); });
  // The size is rejected before the path is opened, so a nonexistent file throws -1004 instead of
  // returning -103.
  ExpectCode(-1004, [&] { sha3.FileHash("/nonexistent", 160, buf); });
  ExpectCode(-1004, [&] { sha3.HashMAC("abc", "key", 128, buf); });
  ExpectCode(-1004, [&] {
    sha3.SethashSize(1024);
    sha3.HashStream(stream, buf);
  });
  // hashSize is still 1024 from the previous block, yet -1005 is expected, so with xof set the
  // version of 128 is what gets rejected.
  ExpectCode(-1005, [&] {
    sha3.Setxof(true);
    sha3.Setversion(128);
    sha3.HashStream(stream, buf);
  });
  // Versions other than 256 and 512 are rejected by cSHAKE and KMAC as well.
  ExpectCode(-1005, [&] { sha3.cSHAKE("abc", 32, "", "S", 384); });
  ExpectCode(-1005, [&] { sha3.BufferHashKMAC("abc", "key", "", 128, false, buf); });

  TSHA3Ctx ctx;
  // Init returns codes rather than throwing: 0 and 200 are refused, and 199 is the largest value
  // accepted.
  EXPECT_EQ(ctx.Init(0, 0x06), -1006);
  EXPECT_EQ(ctx.Init(200, 0x06), -1006);
  EXPECT_EQ(ctx.Init(199, 0x06), 0);
  // InitSHA3 returns -1004 for an unsupported size, the same code TSHA3Core throws.
  EXPECT_EQ(ctx.InitSHA3(160), -1004);

  std::string mac;
  sha3.HashMAC("message", "key", 256, mac);
  EXPECT_EQ(sha3.VerifyHMAC("message", "key", 256, mac), 0);
  // A wrong key, a truncated MAC and an extended MAC each return -1007.
  EXPECT_EQ(sha3.VerifyHMAC("message", "kez", 256, mac), -1007);
  EXPECT_EQ(sha3.VerifyHMAC("message", "key", 256, mac.substr(0, 31)), -1007);
  EXPECT_EQ(sha3.VerifyHMAC("message", "key", 256, mac + "x"), -1007);
}

}  // namespace
}  // namespace kelm
