#include "primitives/MiscObj.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/errorlist.h"
#include "primitives/RandomCore.h"

namespace kelm {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64urlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kBase58Alphabet[] = "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";

constexpr uint8_t kInvalid = 0xFF;

// Maps every octet to its digit value in an alphabet, kInvalid elsewhere.
struct TDecodeTable {
  std::array<uint8_t, 256> Value{};
  constexpr explicit TDecodeTable(const char* Alphabet) {
    for (auto& v : Value) {
      v = kInvalid;
    }
    for (uint8_t i = 0; Alphabet[i] != '\0'; i++) {
      Value[static_cast<uint8_t>(Alphabet[i])] = i;
    }
  }
};

constexpr TDecodeTable kBase64Table(kBase64Alphabet);
constexpr TDecodeTable kBase64urlTable(kBase64urlAlphabet);
constexpr TDecodeTable kBase32Table(kBase32Alphabet);
constexpr TDecodeTable kBase58Table(kBase58Alphabet);

struct THexDecodeTable {
  std::array<uint8_t, 256> Value{};
  constexpr THexDecodeTable() {
    for (auto& v : Value) {
      v = kInvalid;
    }
    for (uint8_t i = 0; i < 10; i++) {
      Value['0' + i] = i;
    }
    for (uint8_t i = 0; i < 6; i++) {
      Value['A' + i] = 10 + i;
      Value['a' + i] = 10 + i;
    }
  }
};
constexpr THexDecodeTable kHexTable;

// Both digits of every octet, so that encoding writes two characters per lookup.
struct THexEncodeTable {
  std::array<char, 512> Pair{};
  constexpr THexEncodeTable() {
    for (int i = 0; i < 256; i++) {
      Pair[2 * i] = kHexDigits[i >> 4];
      Pair[2 * i + 1] = kHexDigits[i & 15];
    }
  }
};
constexpr THexEncodeTable kHexPairs;

// 5 is the ordinal of noFormat, the one type that names no encoding.
[[noreturn]] void ThrowBadType() {
  throw EPalvex("Bad Type (5)");
}

[[noreturn]] void ThrowOddHex(std::string_view Input) {
  throw Exception("Invalid Hexadecimal String Length (must be even): '" + std::string(Input) + "'");
}

// ---------------------------------------------------------------------------------------------
// UTF-8 (RFC 3629; Unicode §3.9 Table 3-7 for the well-formed sequences).

struct TCodePoint {
  uint32_t Value;  // the code point, or the first octet when the sequence is ill-formed
  size_t Length;   // octets consumed; for an ill-formed sequence, its maximal subpart
  bool Valid;
};

TCodePoint DecodeAt(std::string_view s, size_t i) {
  const uint8_t b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    return {b0, 1, true};
  }
  size_t need;
  uint32_t cp;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    lo = b0 == 0xF0 ? 0x90 : 0x80;
    hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
  } else {
    return {b0, 1, false};
  }
  for (size_t k = 1; k <= need; k++) {
    if (i + k >= s.size()) {
      return {b0, k, false};
    }
    const uint8_t b = static_cast<uint8_t>(s[i + k]);
    if (b < lo || b > hi) {
      return {b0, k, false};
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// The character at s[i] as the text operations read it: a well-formed UTF-8 sequence is one
// character; an octet that starts none is the character with that code (ISO 8859-1).
TCodePoint CharAt(std::string_view s, size_t i) {
  TCodePoint c = DecodeAt(s, i);
  if (!c.Valid) {
    c.Value = static_cast<uint8_t>(s[i]);
    c.Length = 1;
  }
  return c;
}

void AppendUtf8(std::string& Out, uint32_t cp) {
  if (cp < 0x80) {
    Out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    Out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    Out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    Out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    Out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    Out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    Out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsAscii(std::string_view s) {
  uint8_t acc = 0;
  for (char c : s) {
    acc |= static_cast<uint8_t>(c);
  }
  return acc < 0x80;
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += CharAt(s, i).Length) {
    n++;
  }
  return n;
}

// Letters and decimal digits survive the cleaning of encoded input. ASCII and ISO 8859-1 are
// classified exactly; outside them the blocks that hold only spaces, format controls, punctuation
// and currency signs are removed, and every other code point is kept as a letter. A kept
// non-ASCII character is outside every alphabet, so the Base64 and Base32 decoders reject it and
// the hexadecimal decoder reads it as a non-digit, as they would a letter of any other script.
bool IsLetterOrDigit(uint32_t cp) {
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  }
  if (cp <= 0xFF) {
    return cp == 0xAA || cp == 0xB5 || cp == 0xBA || (cp >= 0xC0 && cp != 0xD7 && cp != 0xF7);
  }
  if ((cp >= 0x2000 && cp <= 0x206F) ||  // General Punctuation (spaces, ZWSP, dashes, quotes)
      (cp >= 0x20A0 && cp <= 0x20CF) ||  // Currency Symbols
      (cp >= 0x3000 && cp <= 0x3004) ||  // ideographic space and punctuation
      cp == 0xFEFF ||                    // byte-order mark
      (cp >= 0xFFF0 && cp <= 0xFFFF)) {  // Specials
    return false;
  }
  return true;
}

// Removes every character that is neither a letter, a digit nor one of Extra (ASCII symbols).
std::string Clean(std::string_view s, std::string_view Extra) {
  std::array<bool, 128> keep{};
  for (int c = 0; c < 128; c++) {
    keep[c] = IsLetterOrDigit(static_cast<uint32_t>(c));
  }
  for (char c : Extra) {
    keep[static_cast<uint8_t>(c)] = true;
  }
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      if (keep[b]) {
        out.push_back(static_cast<char>(b));
      }
      i++;
      continue;
    }
    const TCodePoint c = CharAt(s, i);
    if (IsLetterOrDigit(c.Value)) {
      out.append(s.substr(i, c.Length));
    }
    i += c.Length;
  }
  return out;
}

// Appends "=" until the character count is a multiple of Multiple.
void PadTo(std::string& s, size_t Multiple) {
  size_t n = IsAscii(s) ? s.size() : CharCount(s);
  for (; n % Multiple != 0; n++) {
    s.push_back('=');
  }
}

// Trailing "=" of the last group of a padded text.
size_t TrailingPad(std::string_view s, size_t Group) {
  size_t p = 0;
  while (p < Group && p < s.size() && s[s.size() - 1 - p] == '=') {
    p++;
  }
  return p;
}

// ---------------------------------------------------------------------------------------------
// Hexadecimal.

// Reads character by character into OutLen zeroed octets. A non-digit where a high nibble is due
// is skipped; a non-digit where a low nibble is due ends the octet (low nibble 0) and the
// character after it is the low nibble of the next octet.
void HexDecodeChars(std::string_view s, char* Out, size_t OutLen) {
  bool high = true;
  size_t i = 0;
  size_t index = 0;
  while (i < s.size() && index < OutLen) {
    const TCodePoint c = CharAt(s, i);
    i += c.Length;
    const uint8_t v = c.Value < 0x80 ? kHexTable.Value[c.Value] : kInvalid;
    if (high) {
      if (v != kInvalid) {
        Out[index] = static_cast<char>(v << 4);
        high = false;
      }
    } else if (v != kInvalid) {
      Out[index] = static_cast<char>(static_cast<uint8_t>(Out[index]) | v);
      index++;
      high = true;
    } else {
      index++;
    }
  }
}

// Decodes a text made only of hexadecimal digits, of even length; false (with Out unspecified)
// when it meets anything else.
bool HexDecodeCanonical(std::string_view s, std::string& Out) {
  if (s.size() % 2 != 0) {
    return false;
  }
  Out.resize(s.size() / 2);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  char* o = Out.data();
  uint8_t bad = 0;
  for (size_t i = 0; i < Out.size(); i++) {
    const uint8_t hi = kHexTable.Value[p[2 * i]];
    const uint8_t lo = kHexTable.Value[p[2 * i + 1]];
    // Digit values are below 16, so a high bit marks a non-digit.
    bad |= hi | lo;
    o[i] = static_cast<char>((hi << 4) | (lo & 15));
  }
  return (bad & 0xF0) == 0;
}

std::string HexDecode(std::string_view s) {
  std::string out;
  if (HexDecodeCanonical(s, out)) {
    return out;
  }
  // The length check counts characters, so a multi-octet character counts once.
  const size_t n = IsAscii(s) ? s.size() : CharCount(s);
  if (n % 2 != 0) {
    ThrowOddHex(s);
  }
  out.assign(n / 2, '\0');
  HexDecodeChars(s, out.data(), out.size());
  return out;
}

std::string HexEncode(const uint8_t* p, size_t n) {
  std::string out(n * 2, '\0');
  char* o = out.data();
  for (size_t i = 0; i < n; i++) {
    std::memcpy(o + 2 * i, &kHexPairs.Pair[2 * p[i]], 2);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Base64 and Base64url (RFC 4648 §4, §5).

std::string Base64Encode(std::string_view In, const char* Alphabet) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(In.data());
  const size_t n = In.size();
  std::string out(4 * ((n + 2) / 3), '\0');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    o[0] = Alphabet[v >> 18];
    o[1] = Alphabet[(v >> 12) & 63];
    o[2] = Alphabet[(v >> 6) & 63];
    o[3] = Alphabet[v & 63];
    o += 4;
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    o[0] = Alphabet[v >> 18];
    o[1] = Alphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    o[0] = Alphabet[v >> 18];
    o[1] = Alphabet[(v >> 12) & 63];
    o[2] = Alphabet[(v >> 6) & 63];
    o[3] = '=';
  }
  return out;
}

struct TBase64Variant {
  const TDecodeTable& Table;
  std::string_view Symbols;  // kept by the cleaning besides letters and digits
  const char* Name;          // for the failure message
};

const TBase64Variant kBase64{kBase64Table, "+/=", "Base64"};
const TBase64Variant kBase64url{kBase64urlTable, "-_=", "Base64url"};

// Decodes a text whose length is a multiple of 4. A character above "z" (code 122) throws; any
// other character outside the alphabet, "=" included, counts as "A" (value 0). Every group but
// the last gives three octets; the last gives three, two ("=") or one ("==" or more).
std::string Base64DecodePadded(std::string_view t, const TBase64Variant& V) {
  for (char c : t) {
    if (static_cast<uint8_t>(c) > 122) {
      throw Exception(std::string("Invalid ") + V.Name + " String : '" + std::string(t) + "'");
    }
  }
  if (t.empty()) {
    return {};
  }
  const size_t pad = TrailingPad(t, 4);
  const size_t groups = t.size() / 4;
  const size_t lastOctets = pad == 0 ? 3 : (pad == 1 ? 2 : 1);
  std::string out((groups - 1) * 3 + lastOctets, '\0');
  auto value = [&](char c) -> uint32_t {
    const uint8_t v = V.Table.Value[static_cast<uint8_t>(c)];
    return v == kInvalid ? 0 : v;
  };
  for (size_t g = 0; g < groups; g++) {
    const uint32_t v = (value(t[4 * g]) << 18) | (value(t[4 * g + 1]) << 12) |
                       (value(t[4 * g + 2]) << 6) | value(t[4 * g + 3]);
    const uint8_t octets[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                               static_cast<uint8_t>(v)};
    const size_t count = g + 1 == groups ? lastOctets : 3;
    for (size_t k = 0; k < count; k++) {
      out[3 * g + k] = static_cast<char>(octets[k]);
    }
  }
  return out;
}

// Canonical input (alphabet characters only, length a multiple of 4, at most two "=" at the end)
// decodes in one pass; anything else takes the cleaning path, which gives the same octets for
// canonical input.
bool Base64DecodeCanonical(std::string_view s, const TDecodeTable& T, std::string& Out) {
  const size_t n = s.size();
  if (n == 0 || n % 4 != 0) {
    return false;
  }
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t pad = p[n - 1] != '=' ? 0 : (p[n - 2] != '=' ? 1 : 2);
  const size_t full = n / 4 - 1;
  Out.resize(full * 3 + 3 - pad);
  char* o = Out.data();
  uint8_t bad = 0;
  for (size_t g = 0; g < full; g++) {
    const uint8_t a = T.Value[p[4 * g]], b = T.Value[p[4 * g + 1]];
    const uint8_t c = T.Value[p[4 * g + 2]], d = T.Value[p[4 * g + 3]];
    bad |= a | b | c | d;
    const uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    o[3 * g] = static_cast<char>(v >> 16);
    o[3 * g + 1] = static_cast<char>(v >> 8);
    o[3 * g + 2] = static_cast<char>(v);
  }
  // Table values are below 64, so bit 7 is set only by kInvalid.
  if (bad & 0x80) {
    return false;
  }
  const uint8_t* q = p + 4 * full;
  const uint8_t a = T.Value[q[0]], b = T.Value[q[1]];
  const uint8_t c = pad >= 2 ? 0 : T.Value[q[2]];
  const uint8_t d = pad >= 1 ? 0 : T.Value[q[3]];
  if ((a | b | c | d) & 0x80) {
    return false;
  }
  const uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
  o += 3 * full;
  o[0] = static_cast<char>(v >> 16);
  if (pad < 2) {
    o[1] = static_cast<char>(v >> 8);
  }
  if (pad < 1) {
    o[2] = static_cast<char>(v);
  }
  return true;
}

std::string Base64Decode(std::string_view s, const TBase64Variant& V) {
  std::string out;
  if (Base64DecodeCanonical(s, V.Table, out)) {
    return out;
  }
  std::string cleaned = Clean(s, V.Symbols);
  PadTo(cleaned, 4);
  return Base64DecodePadded(cleaned, V);
}

// ---------------------------------------------------------------------------------------------
// Base32 (RFC 4648 §6).

std::string Base32Encode(std::string_view In) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(In.data());
  const size_t n = In.size();
  std::string out(8 * ((n + 4) / 5), '=');
  char* o = out.data();
  // Characters written for a final group of 0 to 5 octets.
  static constexpr size_t kChars[6] = {0, 2, 4, 5, 7, 8};
  for (size_t i = 0; i < n; i += 5) {
    const size_t take = std::min<size_t>(5, n - i);
    uint64_t v = 0;
    for (size_t k = 0; k < 5; k++) {
      v = (v << 8) | (k < take ? p[i + k] : 0);
    }
    for (size_t k = 0; k < kChars[take]; k++) {
      o[k] = kBase32Alphabet[(v >> (35 - 5 * k)) & 31];
    }
    o += 8;
  }
  return out;
}

// Octets of the last Base32 group by the count of its trailing "=" (6, 4, 3, 1 or 0 in RFC 4648;
// the other counts round towards fewer octets).
size_t Base32LastOctets(size_t Pad) {
  return Pad >= 6 ? 1 : Pad >= 4 ? 2 : Pad >= 3 ? 3 : Pad >= 1 ? 4 : 5;
}

std::string Base32Decode(std::string_view s) {
  std::string t;
  t.reserve(s.size() + 8);
  for (char c : s) {
    if (static_cast<uint8_t>(c) >= 34) {
      t.push_back(c);
    }
  }
  PadTo(t, 8);
  for (char c : t) {
    if (static_cast<uint8_t>(c) > 'Z') {
      throw Exception("Invalid Base32 String : '" + t + "'");
    }
  }
  if (t.empty()) {
    return {};
  }
  const size_t groups = t.size() / 8;
  const size_t lastOctets = Base32LastOctets(TrailingPad(t, 8));
  std::string out((groups - 1) * 5 + lastOctets, '\0');
  for (size_t g = 0; g < groups; g++) {
    uint64_t v = 0;
    for (size_t k = 0; k < 8; k++) {
      // Characters outside the alphabet below "Z" count as "A".
      const uint8_t d = kBase32Table.Value[static_cast<uint8_t>(t[8 * g + k])];
      v = (v << 5) | (d == kInvalid ? 0 : d);
    }
    const size_t count = g + 1 == groups ? lastOctets : 5;
    for (size_t k = 0; k < count; k++) {
      out[5 * g + k] = static_cast<char>(v >> (32 - 8 * k));
    }
  }
  return out;
}

std::string ReverseHexPairs(std::string_view s) {
  if (s.size() % 2 != 0) {
    ThrowOddHex(s);
  }
  std::string out(s.size(), '\0');
  for (size_t i = 0; i < s.size(); i += 2) {
    out[s.size() - 2 - i] = s[i];
    out[s.size() - 1 - i] = s[i + 1];
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Format-driven operations.

std::string TConvert::CharToFormat(std::string_view charstring) const {
  switch (FType) {
    case TConvertType::hexa:
      return ToHexString(charstring);
    case TConvertType::base64:
      return ToBase64String(charstring);
    case TConvertType::base64url:
      return ToBase64urlString(charstring);
    case TConvertType::base32:
      return ToBase32String(charstring);
    case TConvertType::raw:
      return std::string(charstring);
    case TConvertType::noFormat:
      break;
  }
  ThrowBadType();
}

std::string TConvert::FormatToChar(std::string_view str) const {
  switch (FType) {
    case TConvertType::raw:
      return std::string(str);
    case TConvertType::hexa: {
      // Cleaning leaves a text of digits only unchanged.
      std::string out;
      if (HexDecodeCanonical(str, out)) {
        return out;
      }
      return HexDecode(Clean(str, ""));
    }
    case TConvertType::base64:
      return Base64Decode(str, kBase64);
    case TConvertType::base64url:
      return Base64Decode(str, kBase64url);
    case TConvertType::base32: {
      // The "=" go with the cleaning and are appended again.
      std::string cleaned = Clean(str, "");
      PadTo(cleaned, 8);
      return Base32Decode(cleaned);
    }
    case TConvertType::noFormat:
      break;
  }
  ThrowBadType();
}

std::string TConvert::FormatToString(std::string_view str) const {
  switch (FType) {
    case TConvertType::raw:
      return std::string(str);
    case TConvertType::hexa:
      return HexDecode(str);
    default:
      return FormatToChar(str);
  }
}

std::string TConvert::FormatToUnicodeString(std::string_view str) const {
  return StringToUnicode(FormatToString(str));
}

size_t TConvert::OutputFormatLength(size_t charlen) const {
  switch (FType) {
    case TConvertType::hexa:
      return 2 * charlen;
    case TConvertType::base64:
    case TConvertType::base64url:
      return 4 * ((charlen + 2) / 3);
    case TConvertType::base32:
      return 8 * ((charlen + 4) / 5);
    case TConvertType::raw:
    case TConvertType::noFormat:
      break;
  }
  return charlen;
}

size_t TConvert::CharLength(std::string_view charstring) const {
  if (charstring.empty()) {
    return 0;
  }
  const size_t n = charstring.size();
  switch (FType) {
    case TConvertType::hexa:
      return (n + 1) / 2;
    case TConvertType::base64:
    case TConvertType::base64url: {
      // Counted as FormatToChar pads: "=" appended up to a whole group.
      const size_t added = (4 - n % 4) % 4;
      const size_t pad = std::min<size_t>(4, added + TrailingPad(charstring, 4));
      return (n + added) / 4 * 3 - (pad >= 2 ? 2 : pad);
    }
    case TConvertType::base32: {
      const size_t added = (8 - n % 8) % 8;
      const size_t pad = std::min<size_t>(8, added + TrailingPad(charstring, 8));
      return (n + added) / 8 * 5 - (5 - Base32LastOctets(pad));
    }
    case TConvertType::raw:
    case TConvertType::noFormat:
      break;
  }
  return n;
}

std::string TConvert::RandomString(size_t len) const {
  std::string octets = TRandomCore::GetRandomString(len);
  std::string result = FType == TConvertType::raw ? octets : CharToFormat(octets);
  if (result.empty()) {
    throw EPalvex::Described(1);
  }
  return result;
}

std::string TConvert::KeyRSAOpenSSLToKeyTRSAEncSign(std::string_view strKey) const {
  switch (FType) {
    case TConvertType::hexa:
      // An odd digit count cannot be split into octets; reversing it would shift every digit.
      return ReverseHexPairs(strKey);
    case TConvertType::raw:
      return Reverse(strKey);
    default:
      return CharToFormat(Reverse(FormatToChar(strKey)));
  }
}

std::string TConvert::Reencode(std::string_view inString, TConvertType From, TConvertType To) {
  // FormatToChar pads after cleaning; padding before it would turn the "=" appended behind
  // removed line breaks into data.
  const TConvertType saved = FType;
  FType = From;
  std::string octets = FormatToChar(inString);
  FType = To;
  std::string result = CharToFormat(octets);
  FType = saved;
  return result;
}

std::string TConvert::Base64ToHexa(std::string_view s) {
  return Reencode(s, TConvertType::base64, TConvertType::hexa);
}
std::string TConvert::HexaToBase64(std::string_view s) {
  return Reencode(s, TConvertType::hexa, TConvertType::base64);
}
std::string TConvert::Base64ToBase64url(std::string_view s) {
  return Reencode(s, TConvertType::base64, TConvertType::base64url);
}
std::string TConvert::Base64urlToBase64(std::string_view s) {
  return Reencode(s, TConvertType::base64url, TConvertType::base64);
}
std::string TConvert::Base64urlToHexa(std::string_view s) {
  return Reencode(s, TConvertType::base64url, TConvertType::hexa);
}
std::string TConvert::HexaToBase64url(std::string_view s) {
  return Reencode(s, TConvertType::hexa, TConvertType::base64url);
}
std::string TConvert::Base32ToHexa(std::string_view s) {
  return Reencode(s, TConvertType::base32, TConvertType::hexa);
}
std::string TConvert::HexaToBase32(std::string_view s) {
  return Reencode(s, TConvertType::hexa, TConvertType::base32);
}
std::string TConvert::Base32ToBase64url(std::string_view s) {
  return Reencode(s, TConvertType::base32, TConvertType::base64url);
}
std::string TConvert::Base64urlToBase32(std::string_view s) {
  return Reencode(s, TConvertType::base64url, TConvertType::base32);
}
std::string TConvert::Base32ToBase64(std::string_view s) {
  return Reencode(s, TConvertType::base32, TConvertType::base64);
}
std::string TConvert::Base64ToBase32(std::string_view s) {
  return Reencode(s, TConvertType::base64, TConvertType::base32);
}

// ---------------------------------------------------------------------------------------------
// Fixed-format encoders and decoders.

std::string TConvert::ToHexString(std::string_view InCharString) {
  return HexEncode(reinterpret_cast<const uint8_t*>(InCharString.data()), InCharString.size());
}

void TConvert::ToHexString(std::string_view InCharString, std::string& OutHexString) {
  OutHexString = ToHexString(InCharString);
}

std::string TConvert::ToHexString(std::span<const uint8_t> InBytes) {
  return HexEncode(InBytes.data(), InBytes.size());
}

std::string TConvert::ToCharString(std::string_view InHexString) {
  return HexDecode(InHexString);
}

void TConvert::ToCharString(std::string_view InHexString, std::string& OutCharString) {
  OutCharString = HexDecode(InHexString);
}

void TConvert::ToCharString(std::string_view InHexString, TBytes& OutBytes) {
  const std::string octets = HexDecode(InHexString);
  OutBytes.assign(octets.begin(), octets.end());
}

std::string TConvert::ToBase64String(std::string_view InCharString) {
  return Base64Encode(InCharString, kBase64Alphabet);
}

void TConvert::ToBase64String(std::string_view InCharString, std::string& OutBase64String) {
  if (!InCharString.empty()) {
    OutBase64String = ToBase64String(InCharString);
  }
}

std::string TConvert::ToBase64urlString(std::string_view InCharString) {
  return Base64Encode(InCharString, kBase64urlAlphabet);
}

void TConvert::ToBase64urlString(std::string_view InCharString, std::string& OutBase64urlString) {
  if (!InCharString.empty()) {
    OutBase64urlString = ToBase64urlString(InCharString);
  }
}

std::string TConvert::ToBase32String(std::string_view InCharString) {
  return Base32Encode(InCharString);
}

void TConvert::ToBase32String(std::string_view InCharString, std::string& OutBase32String) {
  if (!InCharString.empty()) {
    OutBase32String = ToBase32String(InCharString);
  }
}

std::string TConvert::Base64ToChar(std::string_view InBase64String) {
  return Base64Decode(InBase64String, kBase64);
}

void TConvert::Base64ToChar(std::string_view InBase64String, std::string& OutCharString) {
  OutCharString = Base64Decode(InBase64String, kBase64);
}

std::string TConvert::Base64urlToChar(std::string_view InBase64urlString) {
  return Base64Decode(InBase64urlString, kBase64url);
}

void TConvert::Base64urlToChar(std::string_view InBase64urlString, std::string& OutCharString) {
  OutCharString = Base64Decode(InBase64urlString, kBase64url);
}

std::string TConvert::Base32ToChar(std::string_view InBase32String) {
  return Base32Decode(InBase32String);
}

void TConvert::Base32ToChar(std::string_view InBase32String, std::string& OutCharString) {
  OutCharString = Base32Decode(InBase32String);
}

// ---------------------------------------------------------------------------------------------
// Octet arrays and text.

std::string TConvert::TBytesToString(const TBytes& t) {
  return std::string(t.begin(), t.end());
}

std::string TConvert::ByteArrayToString(std::span<const uint8_t> aob) {
  return std::string(aob.begin(), aob.end());
}

TBytes TConvert::StringToTBytes(std::string_view str) {
  return TBytes(str.begin(), str.end());
}

TBytes TConvert::StringToByteArray(std::string_view str) {
  return TBytes(str.begin(), str.end());
}

TBytes TConvert::StringToByteArray(std::string_view str, TUnicode u) {
  return u == TUnicode::yesUni ? UnicodeToByteArray(str) : StringToByteArray(str);
}

TBytes TConvert::UnicodeToByteArray(std::string_view str) {
  return TBytes(str.begin(), str.end());
}

std::string TConvert::StringToUnicode(std::string_view str) {
  std::string out;
  out.reserve(str.size());
  size_t i = 0;
  while (i < str.size()) {
    const TCodePoint c = DecodeAt(str, i);
    if (c.Valid) {
      out.append(str.substr(i, c.Length));
    } else {
      AppendUtf8(out, 0xFFFD);
    }
    i += c.Length;
  }
  return out;
}

int32_t TConvert::TestUnicode(std::string_view str) {
  for (size_t i = 0; i < str.size();) {
    const TCodePoint c = CharAt(str, i);
    if (c.Value > 0xFF) {
      return 1;
    }
    i += c.Length;
  }
  return 0;
}

TBytes TConvert::StringToPAnsiChar(std::string_view str) {
  TBytes out = StringToByteArray(str);
  out.push_back(0);
  return out;
}

TBytes TConvert::UnicodeToPAnsiChar(std::string_view str) {
  TBytes out = UnicodeToByteArray(str);
  out.push_back(0);
  return out;
}

TBytes TConvert::StringToBuffer(std::string_view str, TUnicode u, size_t& msgLen) {
  TBytes out = StringToByteArray(str, u);
  msgLen = out.size();
  return out;
}

TBytes TConvert::StringToBufferA(std::string_view str, TUnicode u) {
  return StringToByteArray(str, u);
}

// ---------------------------------------------------------------------------------------------
// Helpers.

std::string TConvert::Reverse(std::string_view inString) {
  return std::string(inString.rbegin(), inString.rend());
}

std::string TConvert::Add(std::string_view x, std::string_view y) {
  if (x.empty()) {
    return std::string(y);
  }
  auto digit = [](std::string_view s, size_t fromRight) -> int {
    if (fromRight >= s.size()) {
      return 0;
    }
    const char c = s[s.size() - 1 - fromRight];
    return c >= '0' && c <= '9' ? c - '0' : 0;
  };
  const size_t n = std::max(x.size(), y.size());
  std::string out(n + 1, '0');
  int carry = 0;
  for (size_t k = 0; k < n; k++) {
    const int s = digit(x, k) + digit(y, k) + carry;
    out[n - k] = static_cast<char>('0' + s % 10);
    carry = s / 10;
  }
  if (carry != 0) {
    out[0] = '1';
    return out;
  }
  return out.substr(1);
}

std::string TConvert::BigHexToBigInt(std::string_view s) {
  // Decimal digits, least significant first. The k-th term is 16^k times the k-th digit from
  // the right, written with as many digits as 16^k has (plus a carry digit), so that zero digits
  // at the left of the input leave zeros at the left of the sum.
  std::vector<uint8_t> power{1};
  std::vector<uint8_t> sum;
  std::vector<uint8_t> term;
  for (size_t k = 0; k < s.size(); k++) {
    const int d = HexToInt(s[s.size() - 1 - k]);
    term.assign(power.size(), 0);
    int carry = 0;
    for (size_t i = 0; i < power.size(); i++) {
      const int v = power[i] * d + carry;
      term[i] = static_cast<uint8_t>(v % 10);
      carry = v / 10;
    }
    while (carry != 0) {
      term.push_back(static_cast<uint8_t>(carry % 10));
      carry /= 10;
    }
    if (sum.size() < term.size()) {
      sum.resize(term.size(), 0);
    }
    carry = 0;
    for (size_t i = 0; i < sum.size(); i++) {
      const int v = sum[i] + (i < term.size() ? term[i] : 0) + carry;
      sum[i] = static_cast<uint8_t>(v % 10);
      carry = v / 10;
    }
    if (carry != 0) {
      sum.push_back(static_cast<uint8_t>(carry));
    }
    carry = 0;
    for (auto& p : power) {
      const int v = p * 16 + carry;
      p = static_cast<uint8_t>(v % 10);
      carry = v / 10;
    }
    while (carry != 0) {
      power.push_back(static_cast<uint8_t>(carry % 10));
      carry /= 10;
    }
  }
  std::string out(sum.size(), '0');
  for (size_t i = 0; i < sum.size(); i++) {
    out[sum.size() - 1 - i] = static_cast<char>('0' + sum[i]);
  }
  return out;
}

int TConvert::HexToInt(char a) {
  if (a == '\0') {
    return 0;
  }
  const uint8_t v = kHexTable.Value[static_cast<uint8_t>(a)];
  if (v == kInvalid) {
    throw Exception("HexToInt: Invalid value");
  }
  return v;
}

std::string TConvert::Base58Encode(uint64_t value) {
  if (value == 0) {
    return "1";
  }
  std::string out;
  while (value != 0) {
    out.push_back(kBase58Alphabet[value % 58]);
    value /= 58;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

uint64_t TConvert::Base58Decode(std::string_view encoded) {
  // Horner's rule modulo 2^64 equals the sum of digit times power modulo 2^64.
  uint64_t value = 0;
  for (size_t i = 0; i < encoded.size();) {
    const TCodePoint c = CharAt(encoded, i);
    i += c.Length;
    const uint8_t d = c.Value < 0x80 ? kBase58Table.Value[c.Value] : kInvalid;
    value = value * 58 + (d == kInvalid ? ~uint64_t{0} : uint64_t{d});
  }
  return value;
}

std::string TConvert::ToUtf8(std::string_view s) {
  std::vector<uint32_t> chars;
  chars.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const TCodePoint c = CharAt(s, i);
    chars.push_back(c.Value);
    i += c.Length;
  }
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  const size_t n = chars.size();
  size_t i = 0;
  while (i < n) {
    const uint32_t c = chars[i];
    // A last character that starts no complete sequence is kept as it is.
    if (i + 1 == n) {
      AppendUtf8(out, c);
      break;
    }
    if (c >= 0xC2 && c <= 0xC5) {
      const uint32_t d = chars[i + 1];
      const bool tail = d >= 0x80 && d <= 0xBF;
      if (tail && (c != 0xC2 || (d >= 0xA1 && d != 0xAD))) {
        AppendUtf8(out, ((c & 0x1F) << 6) | (d & 0x3F));
      }
      i += 2;
    } else if (c == 0xE2) {
      if (i + 2 < n && chars[i + 1] == 0x82 && chars[i + 2] == 0xAC) {
        AppendUtf8(out, 0x20AC);
        i += 3;
      } else {
        i++;
      }
    } else {
      AppendUtf8(out, c);
      i++;
    }
  }
  return out;
}

}  // namespace kelm
