/*
 * Tests for the TAESEncryption front end: its defaults, the exact messages and codes it raises,
 * hexadecimal and Base64 formats against a published CBC vector, a round trip for every mode, and
 * file and stream encryption with progress reports. Each test builds its own objects, so no state
 * is shared between tests. Failures are checked two ways: operations that raise EPalvex are
 * checked for both the message text and Code(), while the Decrypt(s, o) form is checked for its
 * returned code.
 */
#include "primitives/AESObj.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::PseudoRandomBytes;

TEST(TAESEncryption, Defaults) {
  TAESEncryption a;
  EXPECT_EQ(a.AType(), TAESType::atCBC);
  EXPECT_EQ(a.inputFormat(), TConvertType::raw);
  EXPECT_EQ(a.outputFormat(), TConvertType::raw);
  EXPECT_EQ(a.IVMode(), TIVMode::rand);
  EXPECT_EQ(a.paddingMode(), TPaddingMode::PKCS7);
  EXPECT_EQ(a.Unicode(), TUnicode::yesUni);
  EXPECT_EQ(a.Endian(), TEndian::BigEndian);
  EXPECT_EQ(a.Progress(), 0);
  EXPECT_EQ(a.KeyLength(), 128);
  EXPECT_EQ(a.key(), "");
  EXPECT_EQ(a.Version(), "5.1.1.3");
  // A length that is none of the accepted sizes leaves the previous length of 128 in place.
  a.SetKeyLength(100);  // not a key size: ignored
  EXPECT_EQ(a.KeyLength(), 128);
  // This constructor takes a single format argument, and it is not stored as inputFormat: the
  // checks below still see raw input and a random IV.
  TAESEncryption b(256, std::string(32, 'k'), TAESType::atOFB, TPaddingMode::nopadding,
                   TConvertType::hexa, TUnicode::noUni);
  EXPECT_EQ(b.IVMode(), TIVMode::rand);
  EXPECT_EQ(b.inputFormat(), TConvertType::raw);
  EXPECT_EQ(b.AType(), TAESType::atOFB);
}

// The messages and codes the front end raises, as a table.
TEST(TAESEncryption, Messages) {
  // One row per failing call: Op must raise EPalvex whose what() equals Message and whose Code()
  // equals Code.
  struct TCase {
    const char* Name;
    std::function<void()> Op;
    std::string Message;
    int32_t Code;
  };
  const std::string k16(16, 'k');
  const std::vector<TCase> cases = {
      {"short key",
       [] {
         TAESEncryption a;
         a.Setkey("short");
       },
       "Keylength incorrect, must be 16", 0},
      {"256-bit key of 16 octets",
       [&] {
         TAESEncryption a;
         a.SetKeyLength(256);
         a.Setkey(k16);
       },
       "Keylength incorrect, must be 32", 0},
      {"hexadecimal key of 15 octets",
       [] {
         // Thirty hex digits decode to 15 octets, so the key length is checked after hexadecimal
         // decoding, not on the text.
         TAESEncryption a;
         a.SetinputFormat(TConvertType::hexa);
         a.Setkey("000102030405060708090a0b0c0d0e");
       },
       "Keylength incorrect, must be 16", 0},
      {"IV of 8 octets",
       [] {
         TAESEncryption a;
         a.SetIV("8 octets");
       },
       "IV length incorrect, must be 16", 0},
      {"no key", [] { TAESEncryption().Encrypt("text"); }, "Invalid Operation : -201", -201},
      {"ciphertext not whole blocks",
       [&] {
         TAESEncryption a(128, k16, TAESType::atECB, TPaddingMode::PKCS7, TConvertType::raw,
                          TUnicode::noUni);
         // Seventeen octets is not a multiple of the 16-octet block, which gives -207 before any
         // block is decrypted.
         a.Decrypt(std::string(17, 'c'));
       },
       "Invalid Operation : -207", -207},
      {"no padding, 5 octets",
       [&] {
         TAESEncryption a(128, k16, TAESType::atECB, TPaddingMode::nopadding, TConvertType::raw,
                          TUnicode::noUni);
         a.Encrypt("12345");
       },
       "Invalid Operation : -211", -211},
  };
  // A row that throws nothing is reported by ADD_FAILURE; a row that throws something other than
  // EPalvex escapes the loop and fails the whole test.
  for (const TCase& c : cases) {
    try {
      c.Op();
      ADD_FAILURE() << c.Name << ": no exception";
    } catch (const EPalvex& e) {
      EXPECT_EQ(e.what(), c.Message) << c.Name;
      EXPECT_EQ(e.Code(), c.Code) << c.Name;
    }
  }
  // An empty key or IV leaves the previous value in place.
  TAESEncryption a;
  a.Setkey(k16);
  a.Setkey("");
  EXPECT_EQ(a.key(), k16);
  // CTS below one block is the general exception of the engine.
  TAESEncryption cts(128, k16, TAESType::atCTS, TPaddingMode::nopadding, TConvertType::raw,
                     TUnicode::noUni);
  // Fifteen octets are below one block and raise the engine's Exception rather than EPalvex; 17
  // octets give 17 of ciphertext plus 16 of random IV, which is 33.
  EXPECT_THROW(cts.Encrypt(std::string(15, 'x')), Exception);
  EXPECT_EQ(cts.Encrypt(std::string(17, 'x')).size(), 17u + 16u);  // random IV in front
}

// SP 800-38A F.2.1 through the formats: hexadecimal key, IV, input and output.
TEST(TAESEncryption, FormatsAndVectors) {
  // Passing an IV to this constructor switches IVMode to userdefined; both the input and the
  // output are hexadecimal, and the output comes back in upper case.
  TAESEncryption a(128, "2b7e151628aed2a6abf7158809cf4f3c", TAESType::atCBC,
                   TPaddingMode::nopadding, TConvertType::hexa, TConvertType::hexa, TUnicode::noUni,
                   "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(a.IVMode(), TIVMode::userdefined);
  const std::string ct =
      a.Encrypt("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  EXPECT_EQ(ct, "7649ABAC8119B246CEE98E9B12E9197D5086CB9B507219EE95DB113A917678B2");
  EXPECT_EQ(a.Decrypt(ct), "6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51");

  // Text in, Base64 out, and back to the same UTF-8 text.
  for (TAESType mode : {TAESType::atECB, TAESType::atCBC, TAESType::atOFB, TAESType::atCTR,
                        TAESType::atCTS, TAESType::atGCM}) {
    for (TIVMode ivMode : {TIVMode::rand, TIVMode::userdefined}) {
      // PKCS7 is requested for the stream modes too; the text is longer than one block, so CTS
      // stays above its minimum.
      TAESEncryption e(256, std::string(32, 'K'), mode, TPaddingMode::PKCS7, TConvertType::base64,
                       TUnicode::yesUni);
      e.SetIVMode(ivMode);
      e.SetIV(std::string(16, 'v'));  // inputFormat raw: taken as it is
      const std::string text = "Grüße, añadido: 16+ octets of text";
      const std::string enc = e.Encrypt(text);
      e.SetinputFormat(TConvertType::noFormat);  // decode from outputFormat
      EXPECT_EQ(e.Decrypt(enc), text) << static_cast<int>(mode);
    }
  }
  // A last octet of 0x11 is no padding: Decrypt(s, o) returns the code, Decrypt(s) raises it.
  TAESEncryption e(128, std::string(16, 'a'), TAESType::atECB, TPaddingMode::nopadding,
                   TConvertType::raw, TUnicode::noUni);
  // With no padding, this encrypts exactly one block whose last octet is 0x11, which is 17. A
  // PKCS7 pad byte cannot exceed the block size of 16, so decryption rejects it with -208.
  const std::string block = e.Encrypt(std::string(15, 'p') + '\x11');
  e.SetpaddingMode(TPaddingMode::PKCS7);
  std::string o;
  EXPECT_EQ(e.Decrypt(block, o), -208);
  EXPECT_TRUE(o.empty());
  try {
    e.Decrypt(block);
    ADD_FAILURE() << "no exception";
  } catch (const EPalvex& x) {
    EXPECT_STREQ(x.what(), "Invalid Operation : -208");
    EXPECT_EQ(x.Code(), -208);
  }
}

TEST(TAESEncryption, StreamsFilesAndProgress) {
  test::TTempDir dir;
  // The data is one MiB plus 5 octets, so the final block is padded.
  const std::string data = PseudoRandomBytes((1 << 20) + 5, 11);
  test::WriteFileBytes(dir.File("in"), data);
  TAESEncryption a(192, std::string(24, 'z'), TAESType::atCBC, TPaddingMode::PKCS7,
                   TConvertType::raw, TUnicode::noUni);
  std::vector<int> seen;
  a.SetOnChange([&](TAESEncryption& s) { seen.push_back(s.Progress()); });
  ASSERT_EQ(a.EncryptFileW(dir.File("in"), dir.File("enc")), 0);
  ASSERT_EQ(a.DecryptFileW(dir.File("enc"), dir.File("out")), 0);
  EXPECT_EQ(test::ReadFileBytes(dir.File("out")), data);
  // Each file operation reports 10, 20, 95 and 100. The only 0 falls between the two runs, after
  // the encryption has finished.
  EXPECT_EQ(seen, (std::vector<int>{10, 20, 95, 100, 0, 10, 20, 95, 100}));
  EXPECT_EQ(a.EncryptFileW(dir.File("missing"), dir.File("enc2")), -203);

  std::istringstream in(data);
  std::stringstream enc;
  ASSERT_EQ(a.EncryptStream(in, enc), 0);
  std::ostringstream out;
  ASSERT_EQ(a.DecryptStream2(enc, out), 0);
  EXPECT_EQ(out.str(), data);
  // A truncated stream is a failure, not a success.
  std::istringstream cut(std::string(40, 'c'));
  std::ostringstream sink;
  // Forty octets is not a whole number of 16-octet blocks, so the stream decrypt raises an error
  // instead of returning a code.
  EXPECT_THROW(a.DecryptStream(cut, sink), EPalvex);
}

}  // namespace
}  // namespace kelm
