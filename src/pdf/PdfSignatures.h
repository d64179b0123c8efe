// PdfSignatures: finds the signatures of a PDF without parsing it into objects: each signature
// dictionary's /ByteRange [a b c d] (ISO 32000-1 §12.8.1) and the /Contents hexadecimal string
// that fills the gap the range leaves, with the dictionary's /M signing time and whether it is a
// document time-stamp.
//
// Throws EPalvex with the PDF verifier's messages ("Incorrect Byte Range for signature",
// "Incorrect hash range in PDF file", "Incorrect ASN1 sequence in PDF file", "Incorrect PDF
// format") or a message that names the offset of what is wrong. Never reads outside the bytes it
// is given; every search is linear in the file's size.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::pdf {

struct TPdfSignature {
  std::array<uint64_t, 4> ByteRange{};     // a b c d: [a, a+b) and [c, c+d) are signed
  std::string Cms;                         // the /Contents octets, padding included
  std::optional<std::time_t> SigningTime;  // the dictionary's /M, in UTC
  bool CoversWholeFile = false;            // c + d is the file's size
  bool DocumentTimeStamp = false;          // /SubFilter /ETSI.RFC3161: Cms is an RFC 3161 token

  // The two signed parts of Pdf.
  std::string_view First(std::string_view Pdf) const { return Pdf.substr(0, ByteRange[1]); }
  std::string_view Second(std::string_view Pdf) const {
    return Pdf.substr(ByteRange[2], ByteRange[3]);
  }
};

// The first /ByteRange of the file, read as the PDF component does: "[0 a b c]" on the line of
// the key, numbers separated by single blanks.
TPdfSignature FirstSignature(std::string_view Pdf);

// Every signature dictionary of the file, in the order of their /Contents; the same dictionary
// written again by a later revision counts once. EPalvex "No signature in the PDF file" when there
// is none.
std::vector<TPdfSignature> FindSignatures(std::string_view Pdf);

}  // namespace kelm::pdf
