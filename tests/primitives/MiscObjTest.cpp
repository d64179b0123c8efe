/*
 * Tests TConvert, the converter between octet strings and text encodings. One table-driven test
 * reads primitives/convert.vec and chooses a check by each case's section; Errors cases go through
 * RunFailing, which must throw. The other tests encode pseudo-random octets of every length from 0
 * to 300 and check that they decode back and that the length helpers agree. They also cover the
 * re-encoders, agreement with OpenSSL's Base64, the raw format and the forms that write into a
 * caller's variable. The last tests cover the octet-array and text helpers, the small numeric
 * helpers and RandomString.
 */
#include "primitives/MiscObj.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>

#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

// Maps the Type names used in the vector file to encodings. OutputFormatLength cases also iterate
// this map and read one expected length per name, so such a case needs a key for all six names,
// noFormat included.
const std::map<std::string, TConvertType> kTypes = {{"base64", TConvertType::base64},
                                                    {"hexa", TConvertType::hexa},
                                                    {"base64url", TConvertType::base64url},
                                                    {"base32", TConvertType::base32},
                                                    {"raw", TConvertType::raw},
                                                    {"noFormat", TConvertType::noFormat}};

// Only the encodings that produce output; noFormat is left out because CharToFormat throws EPalvex
// for it.
const TConvertType kEncodings[] = {TConvertType::hexa, TConvertType::base64,
                                   TConvertType::base64url, TConvertType::base32,
                                   TConvertType::raw};

// An unknown name records a non-fatal failure that carries the case location and falls back to
// noFormat, so the remaining checks of the case still run.
TConvertType TypeOf(const test::TVectorCase& c) {
  auto it = kTypes.find(c.Text("Type"));
  EXPECT_NE(it, kTypes.end()) << c.Where();
  return it == kTypes.end() ? TConvertType::noFormat : it->second;
}

// Octets are compared as hexadecimal text so that a mismatch prints readably, including embedded
// zeros.
std::string Hex(const std::string& Octets) {
  return test::HexEncode(Octets);
}

// Runs the operation an [Errors] case names.
void RunFailing(const test::TVectorCase& c) {
  const std::string op = c.Text("Op");
  const std::string in = c.Text("In");
  if (op == "FormatToChar") {
    TConvert(TypeOf(c)).FormatToChar(in);
  } else if (op == "KeyRSAOpenSSLToKeyTRSAEncSign") {
    TConvert(TypeOf(c)).KeyRSAOpenSSLToKeyTRSAEncSign(in);
  } else if (op == "ToCharString") {
    TConvert::ToCharString(in);
  } else if (op == "Base64ToChar") {
    TConvert::Base64ToChar(in);
  } else if (op == "Base64urlToChar") {
    TConvert::Base64urlToChar(in);
  } else if (op == "Base32ToChar") {
    TConvert::Base32ToChar(in);
  } else if (op == "HexToInt") {
    // HexToInt takes one character, so In must not be empty; at(0) throws std::out_of_range
    // otherwise, which neither handler in the Errors branch catches.
    TConvert::HexToInt(in.at(0));
  } else if (op == "BigHexToBigInt") {
    TConvert::BigHexToBigInt(in);
  } else {
    // An unknown Op returns without throwing, so the caller also reports "no exception" for it.
    ADD_FAILURE() << "unknown Op " << op;
  }
}

TEST(TConvert, Vectors) {
  test::TVectorFile("primitives/convert.vec").ForEach([](const test::TVectorCase& c) {
    const std::string section = c.Section();
    if (section == "CharToFormat") {
      TConvert conv(TypeOf(c));
      EXPECT_EQ(conv.CharToFormat(c.Bytes("In")), c.Text("Out"));
      // The expected text must also decode back to the input octets, so each CharToFormat case
      // checks both directions.
      EXPECT_EQ(Hex(conv.FormatToChar(c.Text("Out"))), Hex(c.Bytes("In")));
    } else if (section == "FormatToChar") {
      EXPECT_EQ(Hex(TConvert(TypeOf(c)).FormatToChar(c.Text("In"))), Hex(c.Bytes("Out")));
    } else if (section == "ToCharString") {
      EXPECT_EQ(Hex(TConvert::ToCharString(c.Text("In"))), Hex(c.Bytes("Out")));
    } else if (section == "Base32ToChar") {
      EXPECT_EQ(Hex(TConvert::Base32ToChar(c.Text("In"))), Hex(c.Bytes("Out")));
    } else if (section == "Errors") {
      const std::string cls = c.Text("Class");
      const std::string message = c.Text("Message");
      try {
        RunFailing(c);
        // Reached only when RunFailing returned normally.
        ADD_FAILURE() << "no exception";
      } catch (const EPalvex& e) {
        // The handler that runs must be the class the case names, and EPalvex cases must carry
        // code 0.
        EXPECT_EQ(cls, "EPalvex");
        EXPECT_EQ(e.what(), message);
        EXPECT_EQ(e.Code(), 0);
      } catch (const Exception& e) {
        EXPECT_EQ(cls, "Exception");
        EXPECT_EQ(e.what(), message);
      }
    } else if (section == "OutputFormatLength") {
      // One case gives an input length plus an expected output length under every name in kTypes,
      // including noFormat.
      const size_t n = static_cast<size_t>(c.Int("Length"));
      for (const auto& [name, type] : kTypes) {
        EXPECT_EQ(TConvert(type).OutputFormatLength(n), static_cast<size_t>(c.Int(name))) << name;
      }
    } else if (section == "CharLength") {
      EXPECT_EQ(TConvert(TypeOf(c)).CharLength(c.Text("In")), static_cast<size_t>(c.Int("Length")));
    } else if (section == "BigHexToBigInt") {
      EXPECT_EQ(TConvert::BigHexToBigInt(c.Text("In")), c.Text("Out"));
    } else if (section == "ToUtf8") {
      EXPECT_EQ(Hex(TConvert::ToUtf8(c.Bytes("In"))), Hex(c.Bytes("Out")));
    } else if (section == "StringToUnicode") {
      EXPECT_EQ(Hex(TConvert::StringToUnicode(c.Bytes("In"))), Hex(c.Bytes("Out")));
    } else if (section == "TestUnicode") {
      EXPECT_EQ(TConvert::TestUnicode(c.Bytes("In")), c.Int("Result"));
    } else if (section == "Base58") {
      // stoull limits the values to 64 bits; these cases must encode and decode to each other.
      const uint64_t value = std::stoull(c.Text("Value"));
      EXPECT_EQ(TConvert::Base58Encode(value), c.Text("Text"));
      EXPECT_EQ(TConvert::Base58Decode(c.Text("Text")), value);
    } else if (section == "Base58Decode") {
      // Decoding only, for texts checked in one direction.
      EXPECT_EQ(TConvert::Base58Decode(c.Text("Text")), std::stoull(c.Text("Value")));
    } else if (section == "KeyRSAOpenSSLToKeyTRSAEncSign") {
      TConvert conv(TypeOf(c));
      EXPECT_EQ(conv.KeyRSAOpenSSLToKeyTRSAEncSign(c.Text("In")), c.Text("Out"));
      // KeyTRSAEncSignToKeyRSAOpenSSL must undo KeyRSAOpenSSLToKeyTRSAEncSign on the case's data.
      EXPECT_EQ(conv.KeyTRSAEncSignToKeyRSAOpenSSL(c.Text("Out")), c.Text("In"));
    } else {
      ADD_FAILURE() << "unknown section " << section;
    }
  });
}

TEST(TConvert, DefaultsAndProperty) {
  // A default-constructed converter uses hexa; SetAType replaces the format and the constructor
  // argument sets it directly.
  TConvert conv;
  EXPECT_EQ(conv.AType(), TConvertType::hexa);
  EXPECT_EQ(conv.Version(), "5.1.1.3");
  conv.SetAType(TConvertType::base32);
  EXPECT_EQ(conv.AType(), TConvertType::base32);
  EXPECT_EQ(TConvert(TConvertType::raw).AType(), TConvertType::raw);
}

// Every encoding, every length 0..300: decoding gives the octets back, and the length helpers
// agree with the real lengths. Raw carries the octets through unchanged, embedded zeros included.
TEST(TConvert, RoundTripEveryFormat) {
  for (TConvertType type : kEncodings) {
    TConvert conv(type);
    for (size_t len = 0; len <= 300; len++) {
      // The seed depends on the length, so each length gets different content, and every run gets
      // the same content.
      const std::string octets = test::PseudoRandomBytes(len, static_cast<uint32_t>(len) + 7);
      const std::string text = conv.CharToFormat(octets);
      ASSERT_EQ(conv.FormatToChar(text), octets) << static_cast<int>(type) << " " << len;
      EXPECT_EQ(conv.FormatToString(text), octets);
      // OutputFormatLength must predict the exact encoded size, padding included, and CharLength
      // must invert it on the text.
      EXPECT_EQ(text.size(), conv.OutputFormatLength(len));
      EXPECT_EQ(conv.CharLength(text), len);
      // Applied twice, the conversion returns its input for every format and length; for raw it
      // reverses the octets (see RawAndVarForms).
      EXPECT_EQ(conv.KeyRSAOpenSSLToKeyTRSAEncSign(conv.KeyRSAOpenSSLToKeyTRSAEncSign(text)), text);
    }
  }
  // The fixed-format decoders read lower-case hexadecimal; they want whole Base64 and Base32
  // groups, which FormatToChar completes.
  const std::string octets = test::PseudoRandomBytes(1000, 3);
  EXPECT_EQ(TConvert::ToCharString(test::HexEncode(octets)), octets);
  // 998 is 3 × 332 + 2, so the Base64 text ends in one '='. Cutting at the first '=' leaves 1331
  // characters, which is not a whole number of groups.
  const std::string b64 = TConvert::ToBase64urlString(octets.substr(0, 998));
  const std::string unpadded = b64.substr(0, b64.find('='));
  // The fixed-format decoder rejects the incomplete last group, while the converter's FormatToChar
  // completes the group and decodes it.
  EXPECT_THROW(TConvert::Base64urlToChar(unpadded), Exception);
  EXPECT_EQ(TConvert(TConvertType::base64url).FormatToChar(unpadded), octets.substr(0, 998));
}

// Each re-encoder equals decoding in its source format and encoding in its target, and leaves
// AType as it found it.
TEST(TConvert, Reencoders) {
  const std::string octets = test::PseudoRandomBytes(77, 11);
  // The reference result: the same 77 octets encoded by a fresh converter in the given format.
  auto enc = [&](TConvertType t) { return TConvert(t).CharToFormat(octets); };
  using T = TConvertType;
  using Fn = std::string (TConvert::*)(std::string_view);
  const struct {
    Fn F;
    T From, To;
  } cases[] = {
      {&TConvert::Base64ToHexa, T::base64, T::hexa},
      {&TConvert::HexaToBase64, T::hexa, T::base64},
      {&TConvert::Base64ToBase64url, T::base64, T::base64url},
      {&TConvert::Base64urlToBase64, T::base64url, T::base64},
      {&TConvert::Base64urlToHexa, T::base64url, T::hexa},
      {&TConvert::HexaToBase64url, T::hexa, T::base64url},
      {&TConvert::Base32ToHexa, T::base32, T::hexa},
      {&TConvert::HexaToBase32, T::hexa, T::base32},
      {&TConvert::Base32ToBase64url, T::base32, T::base64url},
      {&TConvert::Base64urlToBase32, T::base64url, T::base32},
      {&TConvert::Base32ToBase64, T::base32, T::base64},
      {&TConvert::Base64ToBase32, T::base64, T::base32},
  };
  for (const auto& c : cases) {
    // The converter starts as raw, which none of the re-encoders use, so the check after the call
    // shows that AType was restored.
    TConvert conv(T::raw);
    EXPECT_EQ((conv.*c.F)(enc(c.From)), enc(c.To));
    EXPECT_EQ(conv.AType(), T::raw);
  }
  // Line breaks in the source: the padding is completed after they are removed, so they do not
  // turn into data.
  TConvert conv;
  // The space, CR and LF are dropped first, and then the three remaining characters are padded to
  // a full group, giving the two octets 61 62.
  EXPECT_EQ(conv.Base64ToHexa("YWI \r\n"), "6162");
  // URL-safe alphabet input; the hexadecimal output is upper-case.
  EXPECT_EQ(conv.Base64urlToHexa("-_8\n"), "FBFF");
  // A failed decoding leaves AType at the source format.
  EXPECT_THROW(conv.Base32ToHexa("me"), Exception);
  // conv started as hexa, so base32 here shows that the failed call had switched to the source
  // format and never restored it.
  EXPECT_EQ(conv.AType(), T::base32);
}

TEST(TConvert, PemBodyWithLineBreaks) {
  const std::string der = test::PseudoRandomBytes(200, 5);
  // 200 octets encode to 4 × 67 = 268 characters, which become four full 64-character lines and a
  // 12-character last line, each ending in CRLF.
  const std::string b64 = TConvert::ToBase64String(der);
  std::string pem;
  for (size_t i = 0; i < b64.size(); i += 64) {
    pem += b64.substr(i, 64) + "\r\n";
  }
  EXPECT_EQ(TConvert(TConvertType::base64).FormatToChar(pem), der);
  EXPECT_EQ(TConvert::Base64ToChar(pem), der);
}

// Base64 agrees with OpenSSL's block encoder and decoder on every length from 0 to 300.
TEST(TConvert, Base64MatchesOpenSSL) {
  for (size_t len = 0; len <= 300; len++) {
    const std::string octets = test::PseudoRandomBytes(len, static_cast<uint32_t>(len) * 31 + 1);
    // EVP_EncodeBlock writes 4 characters per started 3-octet group plus a terminating NUL; for
    // example, 4 octets need 8 + 1 bytes.
    std::string expected(4 * ((len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                  reinterpret_cast<const unsigned char*>(octets.data()),
                                  static_cast<int>(len));
    // n counts the characters without the NUL.
    expected.resize(static_cast<size_t>(n));
    const std::string ours = TConvert::ToBase64String(octets);
    ASSERT_EQ(ours, expected) << len;

    // At most 3 octets per 4 characters, plus one spare byte.
    std::string decoded(3 * (expected.size() / 4) + 1, '\0');
    const int m = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                  reinterpret_cast<const unsigned char*>(expected.data()),
                                  static_cast<int>(expected.size()));
    // EVP_DecodeBlock returns -1 on malformed input.
    ASSERT_GE(m, 0);
    // EVP_DecodeBlock keeps the zero octets that stand for the padding.
    size_t pad = 0;
    while (pad < expected.size() && expected[expected.size() - 1 - pad] == '=') {
      pad++;
    }
    // For example, 4 octets give "....==" with 8 characters: m is 6, pad is 2, and 4 octets
    // remain.
    decoded.resize(static_cast<size_t>(m) - pad);
    EXPECT_EQ(TConvert::Base64ToChar(ours), decoded) << len;
  }
}

TEST(TConvert, RawAndVarForms) {
  const std::string octets("\x00\xff\x80\x00", 4);
  TConvert raw(TConvertType::raw);
  EXPECT_EQ(raw.CharToFormat(octets), octets);
  EXPECT_EQ(raw.FormatToChar(octets), octets);
  // In the raw format this conversion reverses the octet order.
  EXPECT_EQ(raw.KeyRSAOpenSSLToKeyTRSAEncSign(octets), std::string("\x00\x80\xff\x00", 4));
  EXPECT_THROW(TConvert(TConvertType::noFormat).CharToFormat(octets), EPalvex);

  // The encoders' var forms keep the output for an empty input; ToHexString empties it.
  std::string out = "kept";
  TConvert::ToBase64String("", out);
  TConvert::ToBase64urlString("", out);
  TConvert::ToBase32String("", out);
  EXPECT_EQ(out, "kept");
  TConvert::ToHexString("", out);
  EXPECT_EQ(out, "");

  TBytes bytes;
  // This form writes the decoded octets into a TBytes passed by reference.
  TConvert::ToCharString("00ff", bytes);
  EXPECT_EQ(bytes, (TBytes{0x00, 0xff}));
  // ToHexString produces upper-case digits.
  EXPECT_EQ(TConvert::ToHexString(std::span<const uint8_t>(bytes)), "00FF");
}

TEST(TConvert, OctetArraysAndText) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac";  // "aé€"
  const TBytes utf8(text.begin(), text.end());
  // A UTF-8 std::string becomes its own octets whichever TUnicode flag is passed.
  EXPECT_EQ(TConvert::StringToByteArray(text, TUnicode::yesUni), utf8);
  EXPECT_EQ(TConvert::StringToByteArray(text, TUnicode::noUni), utf8);
  EXPECT_EQ(TConvert::StringToTBytes(text), utf8);
  EXPECT_EQ(TConvert::TBytesToString(utf8), text);
  EXPECT_EQ(TConvert::ByteArrayToString(utf8), text);
  // The length counts 6 octets, not 3 characters.
  EXPECT_EQ(TConvert::PAnsiCharFromUnicodeLength(text), 6u);

  TBytes z = TConvert::UnicodeToPAnsiChar(text);
  // The result is the 6 octets plus one terminating zero.
  ASSERT_EQ(z.size(), 7u);
  EXPECT_EQ(z.back(), 0);
  // An embedded zero is kept as data, and the terminator is still appended.
  EXPECT_EQ(TConvert::StringToPAnsiChar(std::string("a\0b", 3)), (TBytes{'a', 0, 'b', 0}));

  size_t len = 0;
  EXPECT_EQ(TConvert::StringToBuffer(text, TUnicode::yesUni, len), utf8);
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(TConvert::StringToBufferA(text, TUnicode::noUni), utf8);

  TConvert conv(TConvertType::hexa);
  // The hexadecimal is decoded and then read as UTF-8; the lone FF is not valid UTF-8, so it
  // becomes EF BF BD, the replacement character.
  EXPECT_EQ(conv.FormatToUnicodeString("61C3A9FF"), "a\xc3\xa9\xef\xbf\xbd");
  // Reverse works on octets, not characters, so the two octets of é swap places.
  EXPECT_EQ(TConvert::Reverse(std::string("\x01\xc3\xa9", 3)), std::string("\xa9\xc3\x01", 3));
}

TEST(TConvert, HelpersOnEdges) {
  // '\0' gives 0, and both letter cases are accepted.
  EXPECT_EQ(TConvert::HexToInt('\0'), 0);
  EXPECT_EQ(TConvert::HexToInt('f'), 15);
  EXPECT_EQ(TConvert::HexToInt('A'), 10);
  // Add sums decimal strings: an empty operand counts as zero, a carry lengthens the result, and a
  // leading zero is dropped ("05" + "5" gives "10").
  EXPECT_EQ(TConvert::Add("", "42"), "42");
  EXPECT_EQ(TConvert::Add("999", "1"), "1000");
  EXPECT_EQ(TConvert::Add("05", "5"), "10");
  EXPECT_EQ(TConvert::BigHexToBigInt(""), "");
}

TEST(TConvert, RandomString) {
  TConvert hex;
  // RandomString(n) draws n octets and returns them in the converter's format: 16 octets become 32
  // upper-case hexadecimal digits.
  const std::string r = hex.RandomString(16);
  EXPECT_EQ(r.size(), 32u);
  EXPECT_EQ(r.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(TConvert(TConvertType::raw).RandomString(5).size(), 5u);
  // 5 octets fill exactly one Base32 group of 8 characters.
  EXPECT_EQ(TConvert(TConvertType::base32).RandomString(5).size(), 8u);
  try {
    hex.RandomString(0);
    ADD_FAILURE() << "no exception";
  } catch (const EPalvex& e) {
    // A request for zero octets throws EPalvex with code 1, whose message is the generic text for
    // a code not in the list.
    EXPECT_EQ(e.Code(), 1);
    EXPECT_STREQ(e.what(), "Error: Unknown error (not in predefined list): 1");
  }
}

}  // namespace
}  // namespace kelm
