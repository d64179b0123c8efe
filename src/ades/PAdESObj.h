// PAdESObj: TPAdES, the PDF signer: it chooses what the incremental update that carries a
// signature holds (ISO 32000-1 §12.7 forms, §12.8 digital signatures) and makes the CMS over it.
//
// What the update needs from the input (catalog, first page, form, trailer, last cross-reference
// section) comes from TPdfReader, which seeks to it (pdf/PdfForm, pdf/PdfUpdate's base); a file
// whose cross-reference data it cannot follow is refused as damaged rather than signed over a
// guessed structure. BuildRevision chooses the revision's objects (the catalog with its form, the
// signature field and its widget, the signature dictionary), which pdf/PdfUpdate writes in the form
// of the input's last section with offsets in the input's own convention. The signed file is
// written while the input is hashed: the unchanged bytes are copied by the kernel and never held.
// Failures throw EPalvex ("PDF format or version not supported", "The PDF is damaged: ...",
// kEncryptedPdf, "The signature is larger than the space reserved for it in the PDF") or Exception
// for files that cannot be read or written; nothing is written then.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "ades/AdESObj.h"
#include "pdf/PdfAppearance.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfUpdate.h"
#include "primitives/HashObj.h"

namespace kelm {

// How a PDF signature looks and what it says (ISO 32000-2 §12.7.5.5, §12.8.1, §12.8.2.2). Texts
// are UTF-8; an empty text is left out.
struct TPdfSignatureLook {
  // The fully qualified name of an existing empty signature field to sign; empty: a new field.
  std::string FieldName;
  std::string Reason, Location, ContactInfo;
  std::string Name;  // /Name; empty: the signer certificate's common name
  // A certification signature with the DocMDP permissions /P 1, 2 or 3; 0: an approval signature.
  int Certification = 0;
  // A visible signature: the page (1 is the first, -1 the last; 0: invisible) and the rectangle
  // in PDF units from the page's lower-left corner; ignored when FieldName names a field with a
  // widget rectangle of its own.
  int Page = 0;
  double X = 0, Y = 0, Width = 0, Height = 0;
  std::string ImagePath;  // PNG or JPEG drawn in the appearance; empty: none
  std::string FontPath;   // a TrueType/OpenType font for text outside WinAnsiEncoding
};

}  // namespace kelm

namespace kelm::pdf {

// Hexadecimal digits of the signature placeholder (it holds "<", the digits, ">"): the default,
// and the default when a time-stamp token is added (the authority's certificates come with it).
inline constexpr size_t kContentsHexDigits = 20000;
inline constexpr size_t kContentsHexDigitsTimeStamped = 40000;
inline constexpr size_t kContentsLength = kContentsHexDigits + 2;

// What the update is built from: the base it stands on, and what the signer's objects take from
// the input.
struct TPdfFacts : TPdfUpdateBase {
  std::string Root;  // R, the catalog's object number
  uint32_t RootGen = 0;
  std::string Page;  // P, the page object number of the widget
  uint32_t PageGen = 0;
  uint32_t FieldIndex = 1;   // i of the new field title "Signature<i>"
  std::string Fields;        // references of the existing fields followed by one space
  std::string CatalogDict;   // the catalog dictionary without its closing ">>" and /AcroForm
  std::string AcroFormKeep;  // entries of an existing /AcroForm other than /Fields, /SigFlags
  std::shared_ptr<const TPdfStampPlace> Stamp;  // a visible signature's place; null: invisible
  // The existing empty signature field the signature goes into (its number 0 for a new field):
  // its dictionary's text as written, without its closing ">>".
  uint64_t FieldNum = 0;
  uint32_t FieldGen = 0;
  std::string FieldDict;
};

// The facts through the reader. Throws EPalvex "PDF format or version not supported" for input
// without a PDF header, kEncryptedPdf, and "The PDF is damaged: <what> (`qpdf <Name>
// repaired.pdf` rewrites it; ...)" when the reader cannot follow the file's cross-reference data
// or finds its catalog or page tree missing; Name is the input's path, empty when it has none.
// Look chooses the field: an existing one it names must be an empty signature field that no
// /Lock dictionary of a signed field (ISO 32000-2 §12.7.5.5) and no certification (§12.8.2.2)
// keeps from being signed, and a certification must be the document's first signature; EPalvex
// otherwise, naming the rule or listing the empty signature fields.
// With Visible, the facts hold the stamp's place, and Page is its page.
TPdfFacts ReadPdfFacts(TPdfInput& Input, const std::string& Name,
                       const TPdfSignatureLook& Look = {}, const TPdfVisible* Visible = nullptr);

// The new revision (Head, the placeholder, ByteRange, Tail) and where its objects lie.
struct TPdfRevision : TPdfSignedUpdate {
  uint64_t N = 0;                               // first new object number
  uint64_t FT1 = 0, FT2 = 0, FT3 = 0, FT4 = 0;  // R, N, N+1, the xref stream (from the origin)
};

// SignerName is UTF-8 text; Now is the signing time (UTC seconds); Look adds the texts and the
// certification (its field and page were chosen by ReadPdfFacts). Throws EPalvex "PDF format or
// version not supported" when a number read from the file is out of range.
TPdfRevision BuildRevision(const TPdfFacts& Facts, const std::string& SignerName, std::time_t Now,
                           size_t ContentsHexDigits = kContentsHexDigits,
                           const TPdfSignatureLook& Look = {});

// A document time-stamp (ISO 32000-2 §12.8.5, ETSI EN 319 142-1 §5.4.3): a revision like a
// signature's with a new invisible field whose value is a /DocTimeStamp dictionary, /SubFilter
// /ETSI.RFC3161, whose /Contents is an RFC 3161 token over the byte range. NewId: hexadecimal
// digits of the revision's identifier.
TPdfRevision BuildTimeStampRevision(const TPdfFacts& Facts, const std::string& NewId,
                                    size_t ContentsHexDigits = kContentsHexDigits);

// The digest a document time-stamp's imprint is made with: the file is hashed once more for each
// time-stamp, and SHA-256 is the fastest of the strong ones here (SHA-NI).
inline constexpr TDigestAlg kTimeStampDigest = TDigestAlg::SHA256;

// The octets to append to Input (whose octets InputDigest, of kTimeStampDigest, has hashed): the
// document time-stamp revision with the token of the authority at TsaUrl. Throws the reader's and
// the time-stamp client's failures.
// Contents, when not null, receives the /Contents octets (padding included).
std::string TimeStampRevision(TPdfInput& Input, const TDigest& InputDigest,
                              const std::string& TsaUrl, std::string* Contents = nullptr);

// What signs the revision: the digest of the signer's certificate, and the detached CMS (DER) over
// the message digest of the two parts of the byte range.
struct TPdfSigner {
  TDigestAlg Hash = TDigestAlg::SHA256;
  std::function<std::string(const std::string& MessageDigest)> MakeCms;
  size_t ContentsHexDigits = kContentsHexDigits;
  std::function<void(int32_t)> Progress;       // 10 to 60 while the input is copied, when set
  std::shared_ptr<const TPdfVisible> Visible;  // a visible signature; null: invisible
  TPdfSignatureLook Look;
};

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
// (PAdES B-T) when TsaUrl is set, and at B-LT a second update that adds the validation data to the
// document security store (pdf/PdfDss). The packaging has no effect.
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

  // PAdES B-LT (ETSI EN 319 142-1 §6.4): after the signature's revision, an update adds the
  // certificates and revocation data of the signer's path and of the time-stamp authority's
  // (ades/LongTermData) to the catalog's /DSS, with the signature's /VRI entry. The file is then
  // made in memory. A revoked or unknown signer certificate, or a path that reaches no root,
  // fails with EPalvex "B-LT: ..." and nothing is written.
  bool LongTerm() const { return FLongTerm; }
  void SetLongTerm(bool Value) { FLongTerm = Value; }
  // B-LTA (with LongTerm, ETSI EN 319 142-1 §6.5): after the store's update, a document
  // time-stamp from the same authority (TimeStampRevision) over the signature and its
  // validation data, the authority's included.
  bool Archive() const { return FArchive; }
  void SetArchive(bool Value) { FArchive = Value; }
  const TPdfSignatureLook& Look() const { return FLook; }
  void SetLook(const TPdfSignatureLook& Value) { FLook = Value; }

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
  bool FLongTerm = false;
  bool FArchive = false;
  TPdfSignatureLook FLook;
};

}  // namespace kelm
