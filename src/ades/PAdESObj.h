// PAdESObj: TPAdES, the PDF signer, and the keyword scans over a PDF and the text of the
// incremental update that carries a signature (ISO 32000-1 §7.5.6 incremental updates, §12.8
// digital signatures).
//
// The PDF is not parsed into objects: ParsePdf searches the raw bytes for the catalog, the
// trailer (classic trailer or cross-reference stream dictionary), a page, the existing signature
// field titles and the interactive form, and BuildRevision writes the new revision as text with
// computed offsets. ParsePdf throws EPalvex "PDF format or version not supported" when the
// catalog or the trailer cannot be found; it never reads outside the bytes it is given.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "ades/AdESObj.h"

namespace kelm::pdf {

// Octets of the signature placeholder: "<", 20,000 hexadecimal digits, ">".
inline constexpr size_t kContentsHexDigits = 20000;
inline constexpr size_t kContentsLength = kContentsHexDigits + 2;

// What the scans found.
struct TPdfFacts {
  std::string Catalog;       // the catalog object, from its number to its closing ">"
  std::string Trailer;       // the chosen trailer or cross-reference stream dictionary
  std::string Page;          // P, the page object number of the widget
  std::string LastBytes;     // the last 100 bytes
  uint64_t Size = 0;         // the input size
  bool Kids = false;         // the file contains "/Kids": classic cross-reference section
  uint32_t FieldIndex = 1;   // i of the new field title "Signature<i>"
  std::string Fields;        // references of the existing fields followed by one space
  std::string Root;          // R, the catalog's object number
  std::string CatalogDict;   // the catalog dictionary without its closing ">>" and /AcroForm
  std::string AcroFormKeep;  // entries of an existing /AcroForm other than /Fields, /SigFlags
  std::string Prev;          // offset of the previous cross-reference section
};

TPdfFacts ParsePdf(std::string_view Pdf);

// The texts of the new revision: Head, then the placeholder, then ByteRange, then Tail.
struct TPdfRevision {
  std::string Head;
  std::string ByteRange;
  std::string Tail;
  uint64_t N = 0;                               // first new object number
  uint64_t FT1 = 0, FT2 = 0, FT3 = 0, FT4 = 0;  // offsets of R, N, N+1, N+2
  uint64_t A = 0, B = 0, C = 0;                 // the byte range [0 A B C]
};

// SignerName is UTF-8 text; Now is the signing time (UTC seconds). Throws EPalvex "PDF format or
// version not supported" when a number read from the file is out of range.
TPdfRevision BuildRevision(const TPdfFacts& Facts, const std::string& SignerName, std::time_t Now);

// A PDF text string for a name: a literal string with \, ( and ) escaped (ISO 32000-1 §7.3.4.2),
// or a UTF-16BE hexadecimal string with a byte-order mark when it holds non-ASCII characters
// (§7.9.2.2).
std::string PdfTextString(const std::string& Utf8);

// Makes the detached CMS (DER) over Input followed by Appended, the revision text around the
// placeholder: the two parts of the byte range.
using TPdfCmsMaker = std::function<std::string(std::string_view Input, std::string_view Appended)>;

// "<" + the CMS in hexadecimal, padded with "0" to 20,000 digits, + ">". A CMS that does not fit
// fails with EPalvex "The signature is larger than the space reserved for it in the PDF".
std::string ContentsText(const std::string& Cms);

// Scans Input, builds the revision and its CMS, and returns the octets to append to Input: the
// head, the contents, the byte range and the tail. Rev receives the revision when not null.
std::string SignedRevision(std::string_view Input, const std::string& SignerName, std::time_t Now,
                           const TPdfCmsMaker& MakeCms, TPdfRevision* Rev = nullptr);

// The file form: reads InPath whole (the scans need it), appends the signed revision and writes
// the result to OutPath through TAtomicFile, so that nothing appears unless it is complete.
// Throws Exception "Cannot open file <path>" for an input that cannot be read.
void SignPdfFile(const std::string& InPath, const std::string& OutPath,
                 const std::string& SignerName, std::time_t Now, const TPdfCmsMaker& MakeCms,
                 TPdfRevision* Rev = nullptr);

// The whole of a file as bytes; Exception "Cannot open file <path>" when it cannot be read.
std::string ReadWholeFile(const std::string& Path);

}  // namespace kelm::pdf

namespace kelm {

// TPAdES: signs a PDF by an incremental update that carries a detached CAdES signature (made by
// TCAdES on this signer's certificate object, ETSI EN 319 142-1 §6.3). The packaging has no effect.
// Throws EPalvex "The file to sign must be a PDF file", "Please provide an output file different
// from the input file", "PDF format or version not supported", "The signature is larger than the
// space reserved for it in the PDF", the CMS signer's failures, or Exception "Cannot open file
// <path>". The file form writes through TAtomicFile: nothing appears unless complete.
class TPAdES : public TAdES {
 public:
  TPAdES();
  TPAdES(const std::string& KeyFilePath, const std::string& CertPath);
  ~TPAdES() override;

  void GenerateSignature(const std::string& FilePath, const std::string& OutputFilePath);
  // OutStream receives the whole of InStream followed by the new revision.
  void GenerateSignature(std::istream& InStream, std::ostream& OutStream);

  // The working state of the last signature (offsets, byte range).
  const pdf::TPdfRevision& LastRevision() const { return FRevision; }

  // Checks the signature of the PDF FilePath (the component scope: its first /ByteRange; the
  // extended scope: every signature, each in Reports() with its byte range) in memory. Returns
  // the CMS checks' code (0, -1, -5, -4) of the first signature that fails, with ErrorDetails.
  // Throws EPalvex "The signed file must be a PDF file", "<path> does not exist!", the signature
  // finder's and the CMS reader's messages (the extended scope reports a signature that cannot be
  // read in its record, with code -4).
  int32_t VerifySignature(const std::string& FilePath);
  static std::string VerifyError(int32_t Err);

 private:
  pdf::TPdfCmsMaker CmsMaker();
  pdf::TPdfRevision FRevision;
};

}  // namespace kelm
