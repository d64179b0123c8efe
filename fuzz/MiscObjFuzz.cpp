// MiscObjFuzz: every TConvert decoder on arbitrary input. A decoder may reject its input only with
// kelm::Exception; whatever it accepts must survive the round trip through the matching encoder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/errorlist.h"
#include "primitives/MiscObj.h"

namespace {

using kelm::TConvert;
using kelm::TConvertType;

void Require(bool Ok, const char* What) {
  if (!Ok) {
    std::fprintf(stderr, "round trip failed: %s\n", What);
    std::abort();
  }
}

// Only kelm::Exception is absorbed; any other exception escapes to the fuzzer and counts as a
// failure, as does a Require that aborts inside the body.
template <class F>
void Try(F Body) {
  try {
    Body();
  } catch (const kelm::Exception&) {
  }
}

// Text counts as UTF-8 when StringToUnicode returns it unchanged.
bool IsUtf8(const std::string& s) {
  return TConvert::StringToUnicode(s) == s;
}

// Digits are prepended least significant first, so 255 gives "5", then "55", then "255"; the
// do-while makes zero yield "0".
std::string Decimal(unsigned __int128 v) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return out;
}

const TConvertType kTypes[] = {TConvertType::base64, TConvertType::hexa, TConvertType::base64url,
                               TConvertType::base32, TConvertType::raw,  TConvertType::noFormat};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string in(reinterpret_cast<const char*>(Data), Size);

  for (TConvertType type : kTypes) {
    TConvert conv(type);
    // Decoding, encoding and decoding again must give the same octets, and both length helpers
    // must agree with the lengths actually produced.
    Try([&] {
      const std::string octets = conv.FormatToChar(in);
      const std::string text = conv.CharToFormat(octets);
      Require(conv.FormatToChar(text) == octets, "FormatToChar");
      Require(conv.CharLength(text) == octets.size(), "CharLength");
      Require(conv.OutputFormatLength(octets.size()) == text.size(), "OutputFormatLength");
    });
    Try([&] { conv.FormatToString(in); });
    Try([&] { Require(IsUtf8(conv.FormatToUnicodeString(in)), "FormatToUnicodeString"); });
    // Applying the conversion twice must give back the input, with both sides compared after
    // decoding in this format.
    Try([&] {
      const std::string reversed = conv.KeyRSAOpenSSLToKeyTRSAEncSign(in);
      Require(
          conv.FormatToChar(conv.KeyRSAOpenSSLToKeyTRSAEncSign(reversed)) == conv.FormatToChar(in),
          "KeyRSAOpenSSLToKeyTRSAEncSign");
    });
    // Called outside Try, so CharLength may not throw anything on arbitrary input.
    conv.CharLength(in);
  }

  TConvert conv;
  // The cross-format conversions need only reject bad input with kelm::Exception; their results
  // are not checked.
  Try([&] { conv.Base64ToHexa(in); });
  Try([&] { conv.Base64urlToBase32(in); });
  Try([&] { conv.Base32ToBase64(in); });
  Try([&] { conv.HexaToBase64url(in); });

  Try([&] {
    const std::string octets = TConvert::ToCharString(in);
    Require(TConvert::ToCharString(TConvert::ToHexString(octets)) == octets, "ToCharString");
  });
  Try([&] {
    const std::string octets = TConvert::Base64ToChar(in);
    Require(TConvert::Base64ToChar(TConvert::ToBase64String(octets)) == octets, "Base64ToChar");
  });
  Try([&] {
    const std::string octets = TConvert::Base64urlToChar(in);
    Require(TConvert::Base64urlToChar(TConvert::ToBase64urlString(octets)) == octets,
            "Base64urlToChar");
  });
  Try([&] {
    const std::string octets = TConvert::Base32ToChar(in);
    Require(TConvert::Base32ToChar(TConvert::ToBase32String(octets)) == octets, "Base32ToChar");
  });

  // Any character that HexToInt accepts must map to a value from 0 to 15.
  for (size_t i = 0; i < Size && i < 4; i++) {
    Try([&] {
      const int v = TConvert::HexToInt(in[i]);
      Require(v >= 0 && v < 16, "HexToInt");
    });
  }

  // Base58Decode runs outside Try, so it must not throw on any input, and its 64-bit result must
  // survive encoding and decoding again.
  const uint64_t v = TConvert::Base58Decode(in);
  Require(TConvert::Base58Decode(TConvert::Base58Encode(v)) == v, "Base58");

  Require(IsUtf8(TConvert::ToUtf8(in)), "ToUtf8");
  Require(IsUtf8(TConvert::StringToUnicode(in)), "StringToUnicode");
  TConvert::TestUnicode(in);

  if (Size <= 64) {
    Try([&] {
      const std::string dec = TConvert::BigHexToBigInt(in);
      Require(dec.find_first_not_of("0123456789") == std::string::npos, "BigHexToBigInt digits");
      // Below 2^128 the value is checked against native arithmetic.
      if (Size <= 32) {
        // At most 32 hex digits make 128 bits, so this accumulation cannot overflow; "ff" gives
        // 255, which is compared with the decimal text "255".
        unsigned __int128 value = 0;
        for (char c : in) {
          value = value * 16 + static_cast<unsigned>(TConvert::HexToInt(c));
        }
        // Leading zeros in BigHexToBigInt's output are stripped before comparing, an all-zero
        // result becomes "0", and empty input skips the comparison.
        const size_t nz = dec.find_first_not_of('0');
        const std::string trimmed = nz == std::string::npos ? "0" : dec.substr(nz);
        Require(Size == 0 || trimmed == Decimal(value), "BigHexToBigInt value");
      }
    });
  }
  return 0;
}
