#include "primitives/MiscObj.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/errorlist.h"
#include "primitives/RandomCore.h"

namespace kelm {

namespace {

constexpr char kBase58Alphabet[] = "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";

constexpr uint8_t kInvalid = 0xFF;

// The codecs carry key material (PEM private keys, hexadecimal key values), so the octets and
// characters they convert are secret: a digit and its value are computed with masks, never by
// indexing a table with the secret or branching on it. Only the positions of characters outside
// the alphabet (line breaks, padding) steer branches.

// -1 when Lo <= x <= Hi, else 0 (x, Lo and Hi in 0..255).
constexpr int InRange(int x, int Lo, int Hi) {
  return ((Lo - 1 - x) & (x - Hi - 1)) >> 8;
}

// Value of a hexadecimal digit in either case, kInvalid for anything else.
constexpr uint8_t HexValue(uint8_t c) {
  const int x = c;
  const int digit = InRange(x, '0', '9'), upper = InRange(x, 'A', 'F');
  const int lower = InRange(x, 'a', 'f');
  return static_cast<uint8_t>((digit & (x - '0')) | (upper & (x - 'A' + 10)) |
                              (lower & (x - 'a' + 10)) | (~(digit | upper | lower) & kInvalid));
}

// Upper-case digit of a nibble.
constexpr char HexDigit(uint32_t Nibble) {
  const int x = static_cast<int>(Nibble);
  return static_cast<char>(x + '0' + (((9 - x) >> 8) & 7));
}

// Base64 and Base64url differ only in the characters of values 62 and 63.
struct TBase64Variant {
  char C62, C63;
  std::string_view Symbols;  // kept by the cleaning besides letters and digits
  const char* Name;          // for the failure message
};

const TBase64Variant kBase64{'+', '/', "+/=", "Base64"};
const TBase64Variant kBase64url{'-', '_', "-_=", "Base64url"};

constexpr uint8_t Base64Value(uint8_t c, const TBase64Variant& V) {
  const int x = c;
  const int upper = InRange(x, 'A', 'Z'), lower = InRange(x, 'a', 'z');
  const int digit = InRange(x, '0', '9');
  const int s62 = InRange(x, V.C62, V.C62), s63 = InRange(x, V.C63, V.C63);
  return static_cast<uint8_t>((upper & (x - 'A')) | (lower & (x - 'a' + 26)) |
                              (digit & (x - '0' + 52)) | (s62 & 62) | (s63 & 63) |
                              (~(upper | lower | digit | s62 | s63) & kInvalid));
}

constexpr char Base64Char(uint32_t Value, const TBase64Variant& V) {
  const int x = static_cast<int>(Value);
  int c = x + 'A';
  c += ((25 - x) >> 8) & ('a' - 26 - 'A');
  c += ((51 - x) >> 8) & (('0' - 52) - ('a' - 26));
  c += ((61 - x) >> 8) & ((V.C62 - 62) - ('0' - 52));
  c += ((62 - x) >> 8) & ((V.C63 - 63) - (V.C62 - 62));
  return static_cast<char>(c);
}

constexpr uint8_t Base32Value(uint8_t c) {
  const int x = c;
  const int upper = InRange(x, 'A', 'Z'), digit = InRange(x, '2', '7');
  return static_cast<uint8_t>((upper & (x - 'A')) | (digit & (x - '2' + 26)) |
                              (~(upper | digit) & kInvalid));
}

constexpr char Base32Char(uint32_t Value) {
  const int x = static_cast<int>(Value);
  return static_cast<char>(x + 'A' + (((25 - x) >> 8) & (('2' - 26) - 'A')));
}

// A value with kInvalid turned into 0, without a branch.
constexpr uint32_t ZeroIfInvalid(uint8_t v) {
  return v & ((v >> 7) - 1u);
}

// Block forms of the digit maps for the long texts: straight-line octet arithmetic over a small
// buffer, which the compiler turns into vector code. The decoding maps return the OR of the
// values, so that bit 7 tells whether some character was outside the alphabet.
constexpr size_t kBlock = 4096;

// 0xFF when Lo <= x < Lo + Count, else 0.
inline uint8_t Mask8(uint8_t x, uint8_t Lo, uint8_t Count) {
  return static_cast<uint8_t>(0u - static_cast<uint8_t>(static_cast<uint8_t>(x - Lo) < Count));
}

uint8_t HexValues(const uint8_t* In, uint8_t* Out, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; i++) {
    const uint8_t x = In[i];
    const uint8_t dg = Mask8(x, '0', 10), up = Mask8(x, 'A', 6), lo = Mask8(x, 'a', 6);
    const uint8_t v = static_cast<uint8_t>((dg & (x - '0')) | (up & (x - 'A' + 10)) |
                                           (lo & (x - 'a' + 10)) | ~(dg | up | lo));
    Out[i] = v;
    acc |= v;
  }
  return acc;
}

uint8_t Base64Values(const uint8_t* In, uint8_t* Out, size_t n, uint8_t C62, uint8_t C63) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; i++) {
    const uint8_t x = In[i];
    const uint8_t up = Mask8(x, 'A', 26), lo = Mask8(x, 'a', 26), dg = Mask8(x, '0', 10);
    const uint8_t s62 = Mask8(x, C62, 1), s63 = Mask8(x, C63, 1);
    const uint8_t v =
        static_cast<uint8_t>((up & (x - 'A')) | (lo & (x - 'a' + 26)) | (dg & (x - '0' + 52)) |
                             (s62 & 62) | (s63 & 63) | ~(up | lo | dg | s62 | s63));
    Out[i] = v;
    acc |= v;
  }
  return acc;
}

void Base64Chars(const uint8_t* In, char* Out, size_t n, uint8_t C62, uint8_t C63) {
  const uint8_t add26 = 'a' - 26 - 'A';
  const uint8_t add52 = static_cast<uint8_t>(('0' - 52) - ('a' - 26));
  const uint8_t add62 = static_cast<uint8_t>((C62 - 62) - ('0' - 52));
  const uint8_t add63 = static_cast<uint8_t>((C63 - 63) - (C62 - 62));
  for (size_t i = 0; i < n; i++) {
    const uint8_t x = In[i];
    const uint8_t ge26 = static_cast<uint8_t>(0u - static_cast<uint8_t>(x >= 26));
    const uint8_t ge52 = static_cast<uint8_t>(0u - static_cast<uint8_t>(x >= 52));
    const uint8_t ge62 = static_cast<uint8_t>(0u - static_cast<uint8_t>(x >= 62));
    const uint8_t ge63 = static_cast<uint8_t>(0u - static_cast<uint8_t>(x >= 63));
    Out[i] = static_cast<char>(static_cast<uint8_t>(x + 'A' + (ge26 & add26) + (ge52 & add52) +
                                                    (ge62 & add62) + (ge63 & add63)));
  }
}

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
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      const int x = b;
      int keep = InRange(x, '0', '9') | InRange(x, 'A', 'Z') | InRange(x, 'a', 'z');
      for (char e : Extra) {
        keep |= InRange(x, static_cast<uint8_t>(e), static_cast<uint8_t>(e));
      }
      if (keep != 0) {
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
    const uint8_t v = c.Value < 0x80 ? HexValue(static_cast<uint8_t>(c.Value)) : kInvalid;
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
  uint8_t vals[kBlock];
  uint8_t bad = 0;
  for (size_t start = 0; start < s.size(); start += kBlock) {
    const size_t len = std::min(kBlock, s.size() - start);
    bad |= HexValues(p + start, vals, len);
    for (size_t k = 0; k < len; k += 2) {
      o[(start + k) / 2] = static_cast<char>((vals[k] << 4) | (vals[k + 1] & 15));
    }
  }
  // Digit values are below 16, so a high bit marks a non-digit.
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
    o[2 * i] = HexDigit(p[i] >> 4);
    o[2 * i + 1] = HexDigit(p[i] & 15);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Base64 and Base64url (RFC 4648 §4, §5).

std::string Base64Encode(std::string_view In, const TBase64Variant& V) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(In.data());
  const size_t n = In.size();
  std::string out(4 * ((n + 2) / 3), '\0');
  char* o = out.data();
  const size_t whole = n / 3 * 3;
  constexpr size_t kOctets = kBlock / 4 * 3;
  uint8_t vals[kBlock];
  for (size_t start = 0; start < whole; start += kOctets) {
    const size_t len = std::min(kOctets, whole - start);
    for (size_t k = 0, m = 0; k < len; k += 3, m += 4) {
      const uint32_t v =
          (uint32_t{p[start + k]} << 16) | (uint32_t{p[start + k + 1]} << 8) | p[start + k + 2];
      vals[m] = static_cast<uint8_t>(v >> 18);
      vals[m + 1] = static_cast<uint8_t>((v >> 12) & 63);
      vals[m + 2] = static_cast<uint8_t>((v >> 6) & 63);
      vals[m + 3] = static_cast<uint8_t>(v & 63);
    }
    Base64Chars(vals, o + start / 3 * 4, len / 3 * 4, V.C62, V.C63);
  }
  o += whole / 3 * 4;
  if (n - whole == 1) {
    const uint32_t v = uint32_t{p[whole]} << 16;
    o[0] = Base64Char(v >> 18, V);
    o[1] = Base64Char((v >> 12) & 63, V);
    o[2] = '=';
    o[3] = '=';
  } else if (n - whole == 2) {
    const uint32_t v = (uint32_t{p[whole]} << 16) | (uint32_t{p[whole + 1]} << 8);
    o[0] = Base64Char(v >> 18, V);
    o[1] = Base64Char((v >> 12) & 63, V);
    o[2] = Base64Char((v >> 6) & 63, V);
    o[3] = '=';
  }
  return out;
}

// Decodes a cleaned text. A character above "z" (code 122) throws, and so does a length that is
// not a whole number of groups (its last characters would give octets beyond the length the
// padding announces). Any other character outside the alphabet, "=" included, counts as "A"
// (value 0). Every group but the last gives three octets; the last gives three, two ("=") or one
// ("==" or more).
std::string Base64DecodeCleaned(std::string_view t, const TBase64Variant& V) {
  for (char c : t) {
    if (static_cast<uint8_t>(c) > 122) {
      throw Exception(std::string("Invalid ") + V.Name + " String : '" + std::string(t) + "'");
    }
  }
  if (t.size() % 4 != 0) {
    throw Exception(std::string("Invalid ") + V.Name + " String : '" + std::string(t) + "'");
  }
  if (t.empty()) {
    return {};
  }
  const size_t pad = TrailingPad(t, 4);
  const size_t groups = t.size() / 4;
  const size_t lastOctets = pad == 0 ? 3 : (pad == 1 ? 2 : 1);
  std::string out((groups - 1) * 3 + lastOctets, '\0');
  auto value = [&](char c) { return ZeroIfInvalid(Base64Value(static_cast<uint8_t>(c), V)); };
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
bool Base64DecodeCanonical(std::string_view s, const TBase64Variant& V, std::string& Out) {
  const size_t n = s.size();
  if (n == 0 || n % 4 != 0) {
    return false;
  }
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t pad = p[n - 1] != '=' ? 0 : (p[n - 2] != '=' ? 1 : 2);
  const size_t full = n / 4 - 1;
  Out.resize(full * 3 + 3 - pad);
  char* o = Out.data();
  uint8_t vals[kBlock];
  uint8_t bad = 0;
  for (size_t start = 0; start < 4 * full; start += kBlock) {
    const size_t len = std::min(kBlock, 4 * full - start);
    bad |= Base64Values(p + start, vals, len, V.C62, V.C63);
    for (size_t k = 0; k < len; k += 4) {
      const uint32_t v = (uint32_t{vals[k]} << 18) | (uint32_t{vals[k + 1]} << 12) |
                         (uint32_t{vals[k + 2]} << 6) | vals[k + 3];
      char* g = o + (start + k) / 4 * 3;
      g[0] = static_cast<char>(v >> 16);
      g[1] = static_cast<char>(v >> 8);
      g[2] = static_cast<char>(v);
    }
  }
  // Digit values are below 64, so bit 7 is set only by kInvalid.
  if (bad & 0x80) {
    return false;
  }
  const uint8_t* q = p + 4 * full;
  const uint8_t a = Base64Value(q[0], V), b = Base64Value(q[1], V);
  const uint8_t c = pad >= 2 ? 0 : Base64Value(q[2], V);
  const uint8_t d = pad >= 1 ? 0 : Base64Value(q[3], V);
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

// FormatToChar completes the padding after cleaning; the fixed-format decoders do not.
std::string Base64Decode(std::string_view s, const TBase64Variant& V, bool Pad) {
  std::string out;
  if (Base64DecodeCanonical(s, V, out)) {
    return out;
  }
  std::string cleaned = Clean(s, V.Symbols);
  if (Pad) {
    PadTo(cleaned, 4);
  }
  return Base64DecodeCleaned(cleaned, V);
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
      o[k] = Base32Char((v >> (35 - 5 * k)) & 31);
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

// Removes control characters, blanks and "!" only. A character above "Z" throws (so lower case
// is rejected), and so does a length that is not a whole number of groups.
std::string Base32Decode(std::string_view s) {
  std::string t;
  t.reserve(s.size());
  for (char c : s) {
    if (static_cast<uint8_t>(c) >= 34) {
      t.push_back(c);
    }
  }
  for (char c : t) {
    if (static_cast<uint8_t>(c) > 'Z') {
      throw Exception("Invalid Base32 String : '" + t + "'");
    }
  }
  if (t.size() % 8 != 0) {
    throw Exception("Invalid Base32 String : '" + t + "'");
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
      v = (v << 5) | ZeroIfInvalid(Base32Value(static_cast<uint8_t>(t[8 * g + k])));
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
      return Base64Decode(str, kBase64, true);
    case TConvertType::base64url:
      return Base64Decode(str, kBase64url, true);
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
  return Base64Encode(InCharString, kBase64);
}

void TConvert::ToBase64String(std::string_view InCharString, std::string& OutBase64String) {
  if (!InCharString.empty()) {
    OutBase64String = ToBase64String(InCharString);
  }
}

std::string TConvert::ToBase64urlString(std::string_view InCharString) {
  return Base64Encode(InCharString, kBase64url);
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
  return Base64Decode(InBase64String, kBase64, false);
}

void TConvert::Base64ToChar(std::string_view InBase64String, std::string& OutCharString) {
  OutCharString = Base64Decode(InBase64String, kBase64, false);
}

std::string TConvert::Base64urlToChar(std::string_view InBase64urlString) {
  return Base64Decode(InBase64urlString, kBase64url, false);
}

void TConvert::Base64urlToChar(std::string_view InBase64urlString, std::string& OutCharString) {
  OutCharString = Base64Decode(InBase64urlString, kBase64url, false);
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
  const uint8_t v = HexValue(static_cast<uint8_t>(a));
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
    const char* hit = c.Value != 0 && c.Value < 0x80
                          ? std::strchr(kBase58Alphabet, static_cast<int>(c.Value))
                          : nullptr;
    value = value * 58 + (hit == nullptr ? ~uint64_t{0} : uint64_t(hit - kBase58Alphabet));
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
