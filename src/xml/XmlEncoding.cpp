/*
 * Turns a document's octets into UTF-8 text for the parser, and turns UTF-8 text back into the
 * document's own charset. DecodeXml picks the charset in two steps: first from a byte-order mark
 * or the octets of "<?", then from the encoding declaration, which it checks against that first
 * guess. It then converts the octets: UTF-16 through DecodeUtf16, 8-bit charsets through
 * HighCodePoint, and UTF-8 is moved over unchanged. AppendXmlText goes the other way, using
 * NextCodePoint and a reverse search of HighCodePoint, and writes a hexadecimal character
 * reference for any character the charset lacks.
 */
#include "xml/XmlEncoding.h"

#include <algorithm>
#include <cstdint>

#include "core/Bytes.h"
#include "core/errorlist.h"

namespace kelm {

namespace {

// Code points of the octets 0x80 to 0xFF in the single-byte charsets. Windows-1252 leaves five
// octets unassigned; they are read as the C1 controls of the same value, so that every octet
// still maps to one character and back.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Octets below 0x80 never reach this function. Windows-1252 reads its table only for 0x80 to 0x9F
// (0x85 reads entry 5). ISO-8859-15 differs from Latin-1 in the eight octets listed. Every other
// octet is its own code point.
uint32_t HighCodePoint(TXmlCharset C, uint8_t B) {
  if (C == TXmlCharset::cp1252 && B < 0xA0) {
    return kCp1252High[B - 0x80];
  }
  if (C == TXmlCharset::latin9) {
    switch (B) {
      case 0xA4:
        return 0x20AC;
      case 0xA6:
        return 0x0160;
      case 0xA8:
        return 0x0161;
      case 0xB4:
        return 0x017D;
      case 0xB8:
        return 0x017E;
      case 0xBC:
        return 0x0152;
      case 0xBD:
        return 0x0153;
      case 0xBE:
        return 0x0178;
      default:
        break;
    }
  }
  return B;
}

[[noreturn]] void Malformed(const std::string& Why, std::string_view DecodedSoFar) {
  size_t line = 1 + static_cast<size_t>(std::count(DecodedSoFar.begin(), DecodedSoFar.end(), '\n'));
  throw Exception("Malformed XML: " + Why + " (line " + std::to_string(line) + ")");
}

// Only ASCII letters are raised, which makes the charset names in kNames match regardless of case:
// "utf-8" becomes "UTF-8".
std::string Upper(std::string_view S) {
  std::string u(S);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return u;
}

// The value of the encoding pseudo-attribute of an XML declaration at the very start of Text, or
// empty. A declaration anywhere else is the parser's to refuse.
std::string DeclaredEncoding(std::string_view Text) {
  // Requiring white space after "<?xml" keeps a processing instruction such as "<?xml-stylesheet"
  // from being read as the declaration.
  if (Text.size() < 6 || Text.substr(0, 5) != "<?xml" ||
      !(Text[5] == ' ' || Text[5] == '\t' || Text[5] == '\r' || Text[5] == '\n')) {
    return {};
  }
  size_t end = Text.find("?>");
  std::string_view decl = Text.substr(0, end == std::string_view::npos ? Text.size() : end);
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) {
    return {};
  }
  at += 8;
  auto skip = [&] {
    while (at < decl.size() &&
           (decl[at] == ' ' || decl[at] == '\t' || decl[at] == '\r' || decl[at] == '\n')) {
      at++;
    }
  };
  skip();
  if (at >= decl.size() || decl[at] != '=') {
    return {};
  }
  at++;
  skip();
  if (at >= decl.size() || (decl[at] != '"' && decl[at] != '\'')) {
    return {};
  }
  // The closing quote must match the opening one. For encoding = 'latin1' the result is latin1.
  size_t close = decl.find(decl[at], at + 1);
  if (close == std::string_view::npos) {
    return {};
  }
  return std::string(decl.substr(at + 1, close - at - 1));
}

struct TNamed {
  const char* Name;
  TXmlCharset Charset;
};
constexpr TNamed kNames[] = {
    {"UTF-8", TXmlCharset::utf8},         {"UTF8", TXmlCharset::utf8},
    {"UTF-16", TXmlCharset::utf16le},     {"UTF-16LE", TXmlCharset::utf16le},
    {"UTF-16BE", TXmlCharset::utf16be},   {"ISO-8859-1", TXmlCharset::latin1},
    {"ISO_8859-1", TXmlCharset::latin1},  {"LATIN1", TXmlCharset::latin1},
    {"ISO-8859-15", TXmlCharset::latin9}, {"ISO_8859-15", TXmlCharset::latin9},
    {"LATIN-9", TXmlCharset::latin9},     {"WINDOWS-1252", TXmlCharset::cp1252},
    {"CP1252", TXmlCharset::cp1252},      {"US-ASCII", TXmlCharset::ascii},
    {"ASCII", TXmlCharset::ascii},
};

bool IsUtf16(TXmlCharset C) {
  return C == TXmlCharset::utf16le || C == TXmlCharset::utf16be;
}

// The reserve is only an estimate of the UTF-8 size. Out keeps what was decoded before a fault, so
// Malformed can count its lines.
void DecodeUtf16(std::string_view In, bool BigEndian, std::string& Out) {
  Out.reserve(In.size() / 2 + In.size() / 8);
  auto unit = [&](size_t I) -> uint32_t {
    uint8_t a = static_cast<uint8_t>(In[I]), b = static_cast<uint8_t>(In[I + 1]);
    return BigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  if (In.size() % 2 != 0) {
    // Report where the text stops.
    std::string partial;
    // All whole units before the odd last octet are decoded only to find the line number for the
    // message.
    DecodeUtf16(In.substr(0, In.size() - 1), BigEndian, partial);
    Malformed("the UTF-16 text is cut off in the middle of a character", partial);
  }
  for (size_t i = 0; i < In.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      uint32_t low = i + 2 < In.size() ? unit(i + 2) : 0;
      if (low < 0xDC00 || low > 0xDFFF) {
        Malformed("a UTF-16 surrogate without its pair", Out);
      }
      // A high and a low surrogate combine into one code point. D83D followed by DE00 gives
      // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      AppendUtf8(Out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      Malformed("a UTF-16 surrogate without its pair", Out);
    } else {
      AppendUtf8(Out, u);
    }
  }
}

// The next code point of valid UTF-8 text, advancing I.
uint32_t NextCodePoint(std::string_view S, size_t& I) {
  uint8_t b = static_cast<uint8_t>(S[I++]);
  if (b < 0x80) {
    return b;
  }
  int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  // The lead octet keeps 5, 4 or 3 payload bits. For 0xC3 0xA9 the result is (0x03 << 6) | 0x29 =
  // 0xE9.
  uint32_t cp = b & (0x3F >> more);
  for (int k = 0; k < more && I < S.size(); k++) {
    cp = cp << 6 | (static_cast<uint8_t>(S[I++]) & 0x3F);
  }
  return cp;
}

}  // namespace

TXmlSource DecodeXml(std::string OctetsIn) {
  TXmlSource src;
  std::string_view Octets = OctetsIn;
  auto starts = [&](std::string_view P) { return Octets.substr(0, P.size()) == P; };
  // XML 1.0 Appendix F: the byte-order mark, else the octets of "<?" tell the family.
  bool sixteen = false;
  if (starts("\xEF\xBB\xBF")) {
    src.BomSize = 3;
  } else if (starts("\xFF\xFE")) {
    src.Charset = TXmlCharset::utf16le;
    src.BomSize = 2;
  } else if (starts("\xFE\xFF")) {
    src.Charset = TXmlCharset::utf16be;
    src.BomSize = 2;
  } else if (starts(std::string_view("<\0?\0", 4))) {
    src.Charset = TXmlCharset::utf16le;
  } else if (starts(std::string_view("\0<\0?", 4))) {
    src.Charset = TXmlCharset::utf16be;
  }
  sixteen = IsUtf16(src.Charset);
  std::string_view body = Octets.substr(src.BomSize);
  if (sixteen) {
    DecodeUtf16(body, src.Charset == TXmlCharset::utf16be, src.Text);
    // Once the octets are decoded they are no longer needed, so their memory is released before
    // parsing.
    OctetsIn.clear();
    OctetsIn.shrink_to_fit();
  }
  // The declaration is ASCII in each supported 8-bit charset, so for those it is read from the raw
  // octets. For UTF-16 it is read from the decoded text.
  const std::string declared = DeclaredEncoding(sixteen ? std::string_view(src.Text) : body);
  if (!declared.empty()) {
    const std::string name = Upper(declared);
    auto it = std::find_if(std::begin(kNames), std::end(kNames),
                           [&](const TNamed& n) { return name == n.Name; });
    if (it == std::end(kNames)) {
      throw Exception("The document's encoding \"" + declared +
                      "\" is not supported (UTF-8, UTF-16, ISO-8859-1, ISO-8859-15, "
                      "Windows-1252 and US-ASCII are)");
    }
    const bool saysSixteen = IsUtf16(it->Charset);
    // The declared family must match the detected one. A plain "UTF-16" name accepts either byte
    // order, but "UTF-16BE" over text detected as little-endian is refused.
    if (sixteen != saysSixteen || (name != "UTF-16" && sixteen && it->Charset != src.Charset)) {
      Malformed(
          "the document is " +
              std::string(sixteen ? (src.Charset == TXmlCharset::utf16le ? "UTF-16LE" : "UTF-16BE")
                                  : "8-bit text") +
              " but its declaration says " + declared,
          "");
    }
    // A UTF-8 byte-order mark followed by any other declared encoding is refused, including 8-bit
    // charsets.
    if (src.BomSize == 3 && it->Charset != TXmlCharset::utf8) {
      Malformed("the byte-order mark says UTF-8 but the declaration says " + declared, "");
    }
    // For UTF-16 the byte order found by detection is kept, since kNames maps "UTF-16" to
    // little-endian.
    if (!sixteen) {
      src.Charset = it->Charset;
    }
  }
  if (sixteen) {
    return src;
  }
  if (src.Charset == TXmlCharset::utf8) {
    // Checked, with the line, by the parser.
    src.Text = std::move(OctetsIn);
    src.Text.erase(0, src.BomSize);
    return src;
  }
  src.Text.reserve(body.size() + body.size() / 8);
  for (char c : body) {
    uint8_t b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      src.Text.push_back(c);
    } else if (src.Charset == TXmlCharset::ascii) {
      // In US-ASCII, any octet of 0x80 or above is refused, and the message gives its decimal
      // value.
      Malformed("the octet " + std::to_string(b) + " is not US-ASCII", src.Text);
    } else {
      AppendUtf8(src.Text, HighCodePoint(src.Charset, b));
    }
  }
  OctetsIn.clear();
  OctetsIn.shrink_to_fit();
  return src;
}

// "a\r\nb" gives "\r\n", "a\rb" gives "\r", and text with no line end gives "\n".
std::string TXmlSource::LineEnd() const {
  size_t at = Text.find_first_of("\r\n");
  if (at == std::string::npos || Text[at] == '\n') {
    return "\n";
  }
  return at + 1 < Text.size() && Text[at + 1] == '\n' ? "\r\n" : "\r";
}

std::string EncodeXmlText(std::string_view Utf8, TXmlCharset Charset) {
  std::string out;
  AppendXmlText(out, Utf8, Charset);
  return out;
}

void AppendXmlText(std::string& out, std::string_view Utf8, TXmlCharset Charset) {
  if (Charset == TXmlCharset::utf8) {
    out.append(Utf8);
    return;
  }
  // The lambda writes one 16-bit unit in the requested byte order. For UTF-8 output nothing is
  // converted.
  const bool big = Charset == TXmlCharset::utf16be;
  auto unit = [&](uint32_t U) {
    out.push_back(static_cast<char>(big ? U >> 8 : U & 0xFF));
    out.push_back(static_cast<char>(big ? U & 0xFF : U >> 8));
  };
  for (size_t i = 0; i < Utf8.size();) {
    uint32_t cp = NextCodePoint(Utf8, i);
    if (IsUtf16(Charset)) {
      // Code points above the BMP are split back into a surrogate pair, reversing DecodeUtf16.
      if (cp >= 0x10000) {
        unit(0xD800 + ((cp - 0x10000) >> 10));
        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        unit(cp);
      }
      continue;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    int octet = -1;
    // The direct mapping is tried first. In Latin-9, U+00A4 fails this test because octet 0xA4
    // means U+20AC, so it falls through to the search.
    if (Charset != TXmlCharset::ascii && cp <= 0xFF &&
        HighCodePoint(Charset, static_cast<uint8_t>(cp)) == cp) {
      octet = static_cast<int>(cp);
    }
    if (Charset != TXmlCharset::ascii) {
      // The search looks for the octet that decodes to cp. For Latin-9, U+20AC is found at 0xA4.
      for (int b = 0x80; b <= 0xFF && octet < 0; b++) {
        if (HighCodePoint(Charset, static_cast<uint8_t>(b)) == cp) {
          octet = b;
        }
      }
    }
    if (octet >= 0) {
      out.push_back(static_cast<char>(octet));
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      std::string hex;
      // The hex digits are built with the most significant first, with no leading zeros: U+20AC in
      // Latin-1 becomes "&#x20AC;".
      for (uint32_t v = cp; v != 0; v >>= 4) {
        hex.insert(hex.begin(), kHex[v & 0xF]);
      }
      out += "&#x" + hex + ";";
    }
  }
}

}  // namespace kelm
