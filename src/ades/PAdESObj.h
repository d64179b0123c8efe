// PAdESObj: TPAdES, the PDF signer, and the incremental update that carries a signature (ISO
// 32000-1 §7.5.6 incremental updates, §12.8 digital signatures).
//
// What the update needs from the input (catalog, first page, form, trailer, last cross-reference
// section) comes from TPdfReader, which seeks to it; a file whose cross-reference data it cannot
// follow is refused as damaged rather than signed over a guessed structure. ParsePdf finds the
// same facts by keyword scans over the whole file.
// BuildRevision writes the new revision in the form of the input's last section (a classic table
// after a table, a cross-reference stream after a stream) with offsets in the input's own
// convention. The signed file is written while the input is hashed: the unchanged bytes are copied
// by the kernel and never held. Failures throw EPalvex ("PDF format or version not supported",
// "The PDF is damaged: ...", kEncryptedPdf, "The signature is larger than the space reserved for
// it in the PDF") or Exception for files that cannot be read or written; nothing is written then.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "ades/AdESObj.h"
#include "pdf/PdfReader.h"
#include "primitives/HashObj.h"

namespace kelm::pdf {

// Hexadecimal digits of the signature placeholder (it holds "<", the digits, ">"): the default,
// and the default when a time-stamp token is added (the authority's certificates come with it).
inline constexpr size_t kContentsHexDigits = 20000;
inline constexpr size_t kContentsHexDigitsTimeStamped = 40000;
inline constexpr size_t kContentsLength = kContentsHexDigits + 2;

// What the update is built from.
struct TPdfFacts {
  std::string Catalog;    // keyword scans: the catalog object, from its number to its ">"
  std::string LastBytes;  // keyword scans: the last 100 bytes
  bool Kids = false;      // keyword scans: the file contains "/Kids"
  uint64_t Size = 0;      // the input size
  uint64_t Origin = 0;    // where the input's offsets count from (its header)
  TXrefForm Form = TXrefForm::table;  // of the update's cross-reference section
  uint64_t Objects = 0;               // the old /Size: the first new object number N
  std::string Root;                   // R, the catalog's object number
  uint32_t RootGen = 0;
  std::string Page;  // P, the page object number of the widget
  uint32_t PageGen = 0;
  uint32_t FieldIndex = 1;   // i of the new field title "Signature<i>"
  std::string Fields;        // references of the existing fields followed by one space
  std::string CatalogDict;   // the catalog dictionary without its closing ">>" and /AcroForm
  std::string AcroFormKeep;  // entries of an existing /AcroForm other than /Fields, /SigFlags
  std::string Prev;          // offset of the previous cross-reference section
  std::string TrailerRoot;   // the trailer's values to carry over, as PDF text
  std::string TrailerInfo;   // empty when the trailer has no /Info
  std::string TrailerId;     // empty when the trailer has no /ID
};

// The keyword scans over the whole file. Throws EPalvex "PDF format or version not supported"
// when the catalog or the trailer cannot be found; never reads outside the bytes it is given.
TPdfFacts ParsePdf(std::string_view Pdf);

// The facts through the reader. Throws EPalvex "PDF format or version not supported" for input
// without a PDF header, kEncryptedPdf, and "The PDF is damaged: <what> (`qpdf <Name>
// repaired.pdf` rewrites it; ...)" when the reader cannot follow the file's cross-reference data
// or finds its catalog or page tree missing; Name is the input's path, empty when it has none.
TPdfFacts ReadPdfFacts(TPdfInput& Input, const std::string& Name);

// The texts of the new revision: Head, then the placeholder, then ByteRange, then Tail.
struct TPdfRevision {
  std::string Head;
  std::string ByteRange;
  std::string Tail;
  size_t ContentsHexDigits = kContentsHexDigits;
  uint64_t N = 0;                               // first new object number
  uint64_t FT1 = 0, FT2 = 0, FT3 = 0, FT4 = 0;  // offsets of R, N, N+1, N+2 (from the origin)
  uint64_t A = 0, B = 0, C = 0;                 // the byte range [0 A B C] (from the file start)
};

// SignerName is UTF-8 text; Now is the signing time (UTC seconds). Throws EPalvex "PDF format or
// version not supported" when a number read from the file is out of range.
TPdfRevision BuildRevision(const TPdfFacts& Facts, const std::string& SignerName, std::time_t Now,
                           size_t ContentsHexDigits = kContentsHexDigits);

// A PDF text string for a name: a literal string with \, ( and ) escaped (ISO 32000-1 §7.3.4.2),
// or a UTF-16BE hexadecimal string with a byte-order mark when it holds non-ASCII characters
// (§7.9.2.2).
std::string PdfTextString(const std::string& Utf8);

// What signs the revision: the digest of the signer's certificate, and the detached CMS (DER) over
// the message digest of the two parts of the byte range.
struct TPdfSigner {
  TDigestAlg Hash = TDigestAlg::SHA256;
  std::function<std::string(const std::string& MessageDigest)> MakeCms;
  size_t ContentsHexDigits = kContentsHexDigits;
  std::function<void(int32_t)> Progress;  // 10 to 60 while the input is copied, when set
};

// "<" + the CMS in hexadecimal, padded with "0" to HexDigits, + ">". A CMS that does not fit fails
// with EPalvex "The signature is larger than the space reserved for it in the PDF".
std::string ContentsText(const std::string& Cms, size_t HexDigits = kContentsHexDigits);

// Reads Input, builds the revision and its CMS, and returns the octets to append to Input: the
// head, the contents, the byte range and the tail. Rev receives the revision when not null. A CMS
// that outgrows the placeholder is made once more with a placeholder sized for it.
std::string SignedRevision(std::string_view Input, const std::string& SignerName, std::time_t Now,
                           const TPdfSigner& Signer, TPdfRevision* Rev = nullptr);

// The file form: the input is hashed in chunks while the kernel copies it into the output, which
// is written through TAtomicFile, so that nothing appears unless it is complete. Throws Exception
// "Cannot open file <path>" for an input that cannot be read, "The input file changed while it
// was being signed" when it does.
void SignPdfFile(const std::string& InPath, const std::string& OutPath,
                 const std::string& SignerName, std::time_t Now, const TPdfSigner& Signer,
                 TPdfRevision* Rev = nullptr);

// The stream form: Out receives the whole of In (which must be seekable) followed by the revision.
void SignPdfStream(std::istream& In, std::ostream& Out, const std::string& SignerName,
                   std::time_t Now, const TPdfSigner& Signer, TPdfRevision* Rev = nullptr);

// The whole of a file as bytes; Exception "Cannot open file <path>" when it cannot be opened,
// "Cannot read file <path>" when it opens but cannot be read (a directory).
std::string ReadPdfFile(const std::string& Path);

}  // namespace kelm::pdf

namespace kelm {

// TPAdES: signs a PDF by an incremental update that carries a detached CAdES signature (made by
// TCAdES on this signer's certificate object, ETSI EN 319 142-1 §6.3), with a signature time-stamp
// (PAdES B-T) when TsaUrl is set. The packaging has no effect.
// Throws EPalvex "The file to sign must be a PDF file", "Please provide an output file different
// from the input file", "PDF format or version not supported", "The PDF is damaged: ...",
// kEncryptedPdf, "The signature is larger than the space reserved for it in the PDF", the CMS
// signer's and the time-stamp client's failures, or Exception "Cannot open file <path>". The file
// form writes through TAtomicFile: nothing appears unless complete.
class TPAdES : public TAdES {
 public:
  TPAdES();
  TPAdES(const std::string& KeyFilePath, const std::string& CertPath);
  ~TPAdES() override;

  // The RFC 3161 authority asked for a signature time-stamp; empty (the default) for none.
  const std::string& TsaUrl() const { return FTsaUrl; }
  void SetTsaUrl(const std::string& Value) { FTsaUrl = Value; }

  void GenerateSignature(const std::string& FilePath, const std::string& OutputFilePath);
  // OutStream receives the whole of InStream (which must be seekable) followed by the new
  // revision.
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
  template <class Body>
  void WithCmsSigner(Body&& B);
  pdf::TPdfRevision FRevision;
  std::string FTsaUrl;
};

}  // namespace kelm
