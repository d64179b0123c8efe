// XmlEncoding: the character encodings an XML document arrives in, read into the UTF-8 text the
// canonicalizer works on, and text written back in the document's own encoding.
//
// Read: UTF-8 (with or without byte-order mark), UTF-16 LE/BE (byte-order mark, or the "<?xml"
// pattern with a declaration), ISO-8859-1, ISO-8859-15, Windows-1252 and US-ASCII, as the
// byte-order mark and the encoding declaration at the very start say (XML 1.0 §4.3.3, Appendix
// F). The decoded text keeps the document's line ends; the byte-order mark is dropped. Every
// mapping is one-to-one, so an offset in the text maps back to the document's own octets and a
// writer can splice new text into the document leaving every other octet as it was.
//
// Failures: Exception "Malformed XML: ... (line N)" for octets that are not text in the encoding,
// a byte-order mark that contradicts the declaration or a declaration that names UTF-16 over
// 8-bit text; Exception "The document's encoding \"X\" is not supported (...)" for any other
// name.
//
// Each charset maps its octets one to one onto characters, so writing the decoded text back with
// AppendXmlText gives the document's octets again: a writer that inserts into the text changes
// nothing else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelm {

enum class TXmlCharset { utf8, utf16le, utf16be, latin1, latin9, cp1252, ascii };

struct TXmlSource {
  TXmlCharset Charset = TXmlCharset::utf8;
  size_t BomSize = 0;  // octets of the byte-order mark at the start of the document
  std::string Text;    // UTF-8, no byte-order mark, line ends as in the document

  // The document's line end: that of its first line ("\n" for a document of one line).
  std::string LineEnd() const;
};

// UTF-8 octets are taken over as the text, without a copy.
TXmlSource DecodeXml(std::string Octets);

// UTF-8 text as octets of Charset; a character the charset cannot carry becomes a character
// reference ("&#xE9;"), so Utf8 must be XML content where references are allowed (character
// data and attribute values).
void AppendXmlText(std::string& Out, std::string_view Utf8, TXmlCharset Charset);
std::string EncodeXmlText(std::string_view Utf8, TXmlCharset Charset);

}  // namespace kelm
