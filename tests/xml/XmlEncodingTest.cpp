/*
 * Checks that DecodeXml identifies the charset from the byte-order mark and the encoding
 * declaration, yields UTF-8 text without the mark but with the line ends as given, and refuses
 * octets that contradict either. EncodeXmlText and AppendXmlText must turn that text back into the
 * original octets, writing characters the charset lacks as hexadecimal references. Refusals are
 * checked by the leading part of the exception message.
 */
#include "xml/XmlEncoding.h"

#include <gtest/gtest.h>

#include <string>

#include "core/errorlist.h"

namespace kelm {
namespace {

// Each encoding read into UTF-8, with the byte-order mark dropped and line ends kept, and written
// back to the document's octets.
TEST(XmlEncoding, DecodesEachEncodingKeepingLineEnds) {
  // Bom is the expected BomSize; Octets carry explicit lengths where the UTF-16 data holds NUL
  // bytes.
  struct TCase {
    const char* What;
    std::string Octets;
    TXmlCharset Charset;
    size_t Bom;
    std::string Text;
  };
  const std::string decl = "<?xml version=\"1.0\" encoding=\"";
  // In the UTF-16LE case the units D834 DD1E form one surrogate pair, U+1D11E, which is F0 9D 84
  // 9E in UTF-8.
  const TCase cases[] = {
      {"UTF-8, no declaration", "<a>\xC3\xB1</a>\r\n", TXmlCharset::utf8, 0, "<a>\xC3\xB1</a>\r\n"},
      {"UTF-8 with BOM", "\xEF\xBB\xBF<a/>\n", TXmlCharset::utf8, 3, "<a/>\n"},
      {"Latin-1", decl + "iso-8859-1\"?>\n<a>\xF1\xA4</a>", TXmlCharset::latin1, 0,
       decl + "iso-8859-1\"?>\n<a>\xC3\xB1\xC2\xA4</a>"},
      {"Latin-9: A4 is the euro", decl + "ISO-8859-15\"?><a>\xA4</a>", TXmlCharset::latin9, 0,
       decl + "ISO-8859-15\"?><a>\xE2\x82\xAC</a>"},
      {"Windows-1252: 80 the euro, 93 a quote", decl + "windows-1252\"?><a>\x80\x93</a>",
       TXmlCharset::cp1252, 0, decl + "windows-1252\"?><a>\xE2\x82\xAC\xE2\x80\x9C</a>"},
      {"US-ASCII", decl + "US-ASCII\"?><a/>", TXmlCharset::ascii, 0, decl + "US-ASCII\"?><a/>"},
      {"UTF-16LE with BOM and a pair",
       std::string("\xFF\xFE<\0a\0>\0\x34\xD8\x1E\xDD<\0/\0a\0>\0", 20), TXmlCharset::utf16le, 2,
       "<a>\xF0\x9D\x84\x9E</a>"},
      {"UTF-16BE without BOM", std::string("\0<\0?\0x\0m\0l\0 \0?\0>", 16), TXmlCharset::utf16be, 0,
       "<?xml ?>"},
  };
  for (const TCase& c : cases) {
    TXmlSource s = DecodeXml(c.Octets);
    EXPECT_EQ(s.Charset, c.Charset) << c.What;
    EXPECT_EQ(s.BomSize, c.Bom) << c.What;
    EXPECT_EQ(s.Text, c.Text) << c.What;
    // The mark is encoded in the document's charset only when one was read, so the round trip
    // restores it too.
    std::string back = s.BomSize != 0 ? EncodeXmlText("\xEF\xBB\xBF", s.Charset) : "";
    AppendXmlText(back, s.Text, s.Charset);
    EXPECT_EQ(back, c.Octets) << c.What;
  }
}

// Every octet of the single-byte charsets comes back as it was: a splice leaves the rest of a
// document untouched. A character the charset lacks becomes a reference.
TEST(XmlEncoding, SingleByteCharsetsRoundTripAndReferenceTheRest) {
  const std::pair<const char*, TXmlCharset> sets[] = {{"ISO-8859-1", TXmlCharset::latin1},
                                                      {"ISO-8859-15", TXmlCharset::latin9},
                                                      {"windows-1252", TXmlCharset::cp1252}};
  for (const auto& [name, charset] : sets) {
    std::string head = std::string("<?xml version=\"1.0\" encoding=\"") + name + "\"?><a>";
    std::string octets = head;
    // Every high octet 0x80 to 0xFF is included, so any octet the decoder maps differently breaks
    // the round trip.
    for (int b = 0x80; b <= 0xFF; b++) {
      octets.push_back(static_cast<char>(b));
    }
    octets += "</a>";
    EXPECT_EQ(EncodeXmlText(DecodeXml(octets).Text, charset), octets) << name;
  }
  // US-ASCII lacks U+00ED and the euro sign U+20AC, so both become hexadecimal references.
  EXPECT_EQ(EncodeXmlText("Pol\xC3\xADtica \xE2\x82\xAC", TXmlCharset::ascii),
            "Pol&#xED;tica &#x20AC;");
  // Latin-1 lacks U+20AC and U+0150.
  EXPECT_EQ(EncodeXmlText("\xE2\x82\xAC\xC5\x90", TXmlCharset::latin1), "&#x20AC;&#x150;");
  // UTF-16BE needs no references: U+00F1 is 00 F1, and U+1D11E becomes the pair D834 DD1E.
  EXPECT_EQ(EncodeXmlText("\xC3\xB1\xF0\x9D\x84\x9E", TXmlCharset::utf16be),
            std::string("\0\xF1\xD8\x34\xDD\x1E", 6));
}

TEST(XmlEncoding, RefusesOctetsThatLie) {
  const std::string decl = "<?xml version=\"1.0\" encoding=\"";
  const std::pair<std::string, const char*> cases[] = {
      {decl + "US-ASCII\"?>\n<a>\xE9</a>", "Malformed XML: the octet 233 is not US-ASCII (line 2)"},
      {std::string("\xFF\xFE<\0a\0/\0>", 9),
       "Malformed XML: the UTF-16 text is cut off in the middle of a character (line 1)"},
      {std::string("\xFF\xFE\x00\xDC", 4), "Malformed XML: a UTF-16 surrogate without its pair"},
      {"\xEF\xBB\xBF" + decl + "ISO-8859-1\"?><a/>",
       "Malformed XML: the byte-order mark says UTF-8 but the declaration says ISO-8859-1"},
      {std::string("\xFF\xFE", 2) + std::string("<\0?\0x\0m\0l\0 \0e\0n\0c\0o\0d\0i\0n\0g\0=\0'\0"
                                                "l\0a\0t\0i\0n\0\x31\0'\0?\0>\0",
                                                50),
       "Malformed XML: the document is UTF-16LE but its declaration says latin1"},
      {decl + "UTF-16\"?><a/>",
       "Malformed XML: the document is 8-bit text but its declaration says UTF-16"},
      {decl + "Shift_JIS\"?><a/>", "The document's encoding \"Shift_JIS\" is not supported"},
  };
  for (const auto& [octets, message] : cases) {
    // If DecodeXml does not throw, this marker stays in got and fails the prefix check.
    std::string got = "(no exception)";
    try {
      DecodeXml(octets);
    } catch (const Exception& e) {
      got = e.what();
    }
    // The expected message must be a prefix of the exception's message, so any detail after it is
    // allowed.
    EXPECT_EQ(got.rfind(message, 0), 0u) << got;
  }
}

}  // namespace
}  // namespace kelm
