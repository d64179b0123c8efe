// MiscObj: TConvert, the conversion component behind every input and output format, and the
// format enumerations TConvertType and TUnicode.
//
// Representation. A byte string is a std::string of octets (one octet per "character"); a text is
// UTF-8 in a std::string; an octet array is a TBytes (std::vector<uint8_t>). Since our texts are
// already UTF-8, turning a text into octets is the identity on its bytes for both TUnicode values:
// only the operations that decode octets back into characters (StringToUnicode, ToUtf8,
// TestUnicode, the cleaning of encoded input, the character count of ToCharString) look at code
// points, and they read a byte that is not part of valid UTF-8 as the character with that code.
//
// Errors. The format-driven operations throw EPalvex "Bad Type (5)" for noFormat. Malformed
// hexadecimal, Base64, Base64url and Base32 input throws Exception with the message naming the
// format and the offending text; HexToInt throws Exception "HexToInt: Invalid value". RandomString
// throws EPalvex in the described form with code 1 when its result is empty. Nothing reads past
// the end of its input.
//
// The fixed-format encoders and decoders are static: they need no object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/CryptBase.h"

namespace kelm {

enum class TConvertType { base64, hexa, base64url, base32, raw, noFormat };
enum class TUnicode { noUni, yesUni };

using TBytes = std::vector<uint8_t>;

class TConvert : public TKelmCryptBase {
 public:
  TConvert() = default;
  explicit TConvert(TConvertType AType) : FType(AType) {}

  TConvertType AType() const { return FType; }
  void SetAType(TConvertType Value) { FType = Value; }

  // --- Format-driven operations (they use AType) ---

  // Encodes octets in AType; raw returns them unchanged.
  std::string CharToFormat(std::string_view charstring) const;
  std::string StringToFormat(std::string_view str) const { return CharToFormat(str); }
  std::string UnicodeStringToFormat(std::string_view str) const { return CharToFormat(str); }
  // Decodes a text in AType after removing what cannot belong to the encoding (line breaks,
  // blanks, punctuation) and completing the padding; raw returns a copy.
  std::string FormatToChar(std::string_view str) const;
  // The octets that str encodes in AType, read through hexadecimal; raw returns str.
  std::string FormatToString(std::string_view str) const;
  // FormatToString, then the octets read as UTF-8 text.
  std::string FormatToUnicodeString(std::string_view str) const;
  // Length of the encoding of charlen octets.
  size_t OutputFormatLength(size_t charlen) const;
  // Number of octets that the encoded text charstring holds.
  size_t CharLength(std::string_view charstring) const;
  // len fresh random octets encoded in AType.
  std::string RandomString(size_t len) const;
  // Reverses the octet order of a key value encoded in AType (its own inverse). Hexadecimal
  // keeps its digits and their case; the other encodings are decoded and encoded again.
  std::string KeyRSAOpenSSLToKeyTRSAEncSign(std::string_view strKey) const;
  std::string KeyTRSAEncSignToKeyRSAOpenSSL(std::string_view strKey) const {
    return KeyRSAOpenSSLToKeyTRSAEncSign(strKey);
  }

  // --- Re-encoding: decode in the source format, encode in the target format. AType is set to
  // the source format while decoding and restored once decoding has succeeded. ---
  std::string Base64ToHexa(std::string_view inString);
  std::string HexaToBase64(std::string_view inString);
  std::string Base64ToBase64url(std::string_view inString);
  std::string Base64urlToBase64(std::string_view inString);
  std::string Base64urlToHexa(std::string_view inString);
  std::string HexaToBase64url(std::string_view inString);
  std::string Base32ToHexa(std::string_view inString);
  std::string HexaToBase32(std::string_view inString);
  std::string Base32ToBase64url(std::string_view inString);
  std::string Base64urlToBase32(std::string_view inString);
  std::string Base32ToBase64(std::string_view inString);
  std::string Base64ToBase32(std::string_view inString);

  // --- Fixed-format encoders and decoders ---

  // Upper-case hexadecimal, two digits per octet.
  static std::string ToHexString(std::string_view InCharString);
  static void ToHexString(std::string_view InCharString, std::string& OutHexString);
  static std::string ToHexString(std::span<const uint8_t> InBytes);
  // Octets of a hexadecimal text of even length (digits in either case). A non-digit where a
  // high nibble is due is skipped; one where a low nibble is due ends the octet with a low
  // nibble of 0. The result always has half as many octets as the text has characters.
  static std::string ToCharString(std::string_view InHexString);
  static void ToCharString(std::string_view InHexString, std::string& OutCharString);
  static void ToCharString(std::string_view InHexString, TBytes& OutBytes);

  // RFC 4648 §4, §5 (padding written) and §6 encoders. The two-argument forms leave the output
  // unchanged when the input is empty.
  static std::string ToBase64String(std::string_view InCharString);
  static void ToBase64String(std::string_view InCharString, std::string& OutBase64String);
  static std::string ToBase64urlString(std::string_view InCharString);
  static void ToBase64urlString(std::string_view InCharString, std::string& OutBase64urlString);
  static std::string ToBase32String(std::string_view InCharString);
  static void ToBase32String(std::string_view InCharString, std::string& OutBase32String);
  // Decoders. Base64 and Base64url drop every character that is neither a letter, a digit nor
  // one of their symbols; Base32 drops control characters, blanks and "!". What remains must be
  // whole groups (padding included, unlike FormatToChar, which completes it); a character above
  // the alphabet's code range throws.
  static std::string Base64ToChar(std::string_view InBase64String);
  static void Base64ToChar(std::string_view InBase64String, std::string& OutCharString);
  static std::string Base64urlToChar(std::string_view InBase64urlString);
  static void Base64urlToChar(std::string_view InBase64urlString, std::string& OutCharString);
  static std::string Base32ToChar(std::string_view InBase32String);
  static void Base32ToChar(std::string_view InBase32String, std::string& OutCharString);

  // --- Octet arrays and text ---
  static std::string TBytesToString(const TBytes& t);
  static std::string ByteArrayToString(std::span<const uint8_t> aob);
  static TBytes StringToTBytes(std::string_view str);
  static TBytes StringToByteArray(std::string_view str);
  static TBytes StringToByteArray(std::string_view str, TUnicode u);
  static TBytes UnicodeToByteArray(std::string_view str);
  // The octets read as UTF-8: each ill-formed sequence becomes U+FFFD (Unicode §3.9, maximal
  // subparts), so the result is always well-formed UTF-8.
  static std::string StringToUnicode(std::string_view str);
  // 1 when some character is above U+00FF, else 0.
  static int32_t TestUnicode(std::string_view str);
  // Zero-terminated copies of the octets; the terminating 0 is the last element.
  static TBytes StringToPAnsiChar(std::string_view str);
  static TBytes UnicodeToPAnsiChar(std::string_view str);
  static size_t PAnsiCharFromUnicodeLength(std::string_view str) { return str.size(); }
  static TBytes StringToBuffer(std::string_view str, TUnicode u, size_t& msgLen);
  static TBytes StringToBufferA(std::string_view str, TUnicode u);

  // --- Helpers ---
  // The octets in reverse order.
  static std::string Reverse(std::string_view inString);
  // Decimal text of a hexadecimal number. Leading zero digits of the input leave zeros at the
  // left of the result ("00A" gives "010"). A non-hexadecimal character throws as HexToInt does.
  static std::string BigHexToBigInt(std::string_view s);
  // Sum of two decimal texts; an empty x gives y, and a character that is not a digit counts as 0.
  static std::string Add(std::string_view x, std::string_view y);
  // 0 to 15 for a hexadecimal digit, 0 for the character with code 0; otherwise throws.
  static int HexToInt(char a);
  static std::string Base58Encode(uint64_t value);
  // Sum of the digit values times powers of 58, modulo 2^64; a character outside the alphabet
  // counts as -1.
  static uint64_t Base58Decode(std::string_view encoded);
  // Partial UTF-8 decoding of octets held one per character (Latin-1 range, Latin Extended-A and
  // the euro sign); returns UTF-8 text.
  static std::string ToUtf8(std::string_view s);

 private:
  std::string Reencode(std::string_view inString, TConvertType From, TConvertType To);

  TConvertType FType = TConvertType::hexa;
};

}  // namespace kelm
