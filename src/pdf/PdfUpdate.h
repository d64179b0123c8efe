// PdfUpdate: writes an incremental update (ISO 32000-1 §7.5.6): new and changed objects appended
// after the input, with a cross-reference section of the input's own form that points back at the
// input's last section through /Prev, and the trailer's /Root, /Info and /ID carried over.
//
// The update is built as text to append; the input itself is never read here. What the update
// stands on (TPdfUpdateBase) comes from TPdfReader: the input's size and origin, the form of its
// last cross-reference section, its /Size and its trailer. Offsets are written in the input's own
// convention (counted from its "%PDF-" header, ISO 32000-1 Annex H). The section is:
//   after a classic table   a cross-reference stream object and a classic table with its trailer
//                           that lists the stream too, so that readers of either form find
//                           every new object;
//   after a stream          a cross-reference stream object, which is also the trailer.
// A signature dictionary (ISO 32000-1 §12.8.1) is placed by WriteSignedUpdate: its /Contents
// placeholder and the /ByteRange that leaves exactly the placeholder out of the signed octets.
//
// Failures throw EPalvex "PDF format or version not supported" for a base whose numbers are out
// of range, "The signature is larger than the space reserved for it in the PDF" from
// ContentsText, or Exception when the cross-reference stream cannot be compressed.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "pdf/PdfReader.h"

namespace kelm::pdf {

// What an update is written on top of.
struct TPdfUpdateBase {
  uint64_t Size = 0;                  // the input size
  uint64_t Origin = 0;                // where the input's offsets count from (its header)
  TXrefForm Form = TXrefForm::table;  // of the update's cross-reference section
  uint64_t Objects = 0;               // the input's /Size: the first free object number
  uint64_t Prev = 0;                  // offset of the input's last cross-reference section
  std::string TrailerRoot;            // the trailer's values to carry over, as PDF text
  std::string TrailerInfo;            // empty when the trailer has no /Info
  std::string TrailerId;              // the first /ID string as written; empty without /ID
};

// The base from the input's last trailer. Throws EPalvex "The PDF is damaged: its trailer has no
// /Root" when the trailer names no catalog.
TPdfUpdateBase ReadUpdateBase(const TPdfReader& Reader, uint64_t Size);

// One object of an update: a changed object keeps its number and generation, a new one takes a
// number from Base.Objects up with generation 0.
struct TPdfUpdateObject {
  uint64_t Num = 0;
  uint32_t Gen = 0;
  std::string Body;  // the text between "Num Gen obj\n" and "endobj\n"
};

// The update's text and where each object starts, counted from the input's origin: the objects
// in the order given, then the cross-reference stream.
struct TPdfUpdateText {
  std::string Text;
  std::vector<uint64_t> Offsets;
};

// Writes "\r\n", the objects in the order given and the cross-reference section. The stream takes
// the next number after Base.Objects and the new objects; /Size counts it. NewId, hexadecimal
// digits, is the second /ID string of the revision (ISO 32000-1 §14.4) when the input has an /ID.
// Object numbers must be distinct and not 0.
TPdfUpdateText WriteUpdate(const TPdfUpdateBase& Base, const std::vector<TPdfUpdateObject>& Objects,
                           const std::string& NewId);

// An update that carries a signature: the octets to append are Head, the /Contents (ContentsText)
// in place of the placeholder, ByteRange and Tail. The byte range is [0 A B C] counted from the
// start of the file.
struct TPdfSignedUpdate {
  std::string Head;
  std::string ByteRange;
  std::string Tail;
  size_t ContentsHexDigits = 0;
  uint64_t A = 0, B = 0, C = 0;
  std::vector<uint64_t> Offsets;  // as TPdfUpdateText::Offsets
};

// As WriteUpdate, where Objects[Signature] is the signature dictionary up to and with "/Contents ":
// the placeholder of HexDigits digits, the "/ByteRange [0 A B C]" line and the dictionary's ">>"
// follow it.
TPdfSignedUpdate WriteSignedUpdate(const TPdfUpdateBase& Base,
                                   std::vector<TPdfUpdateObject> Objects, size_t Signature,
                                   size_t HexDigits, const std::string& NewId);

// "<" + the CMS in hexadecimal, padded with "0" to HexDigits, + ">". A CMS that does not fit fails
// with EPalvex "The signature is larger than the space reserved for it in the PDF".
std::string ContentsText(const std::string& Cms, size_t HexDigits);

// A PDF text string (ISO 32000-2 §7.9.2.2): in PDFDocEncoding when every character has an octet
// there, as a literal string with \, ( and ) escaped and other octets outside printable ASCII in
// octal (§7.3.4.2); otherwise a UTF-16BE hexadecimal string with a byte-order mark.
std::string PdfTextString(const std::string& Utf8);

// A date as PDF text (ISO 32000-1 §7.9.4) in UTC: "D:yyyymmddhhmmss+00'00'".
std::string PdfDate(std::time_t Utc);

}  // namespace kelm::pdf
