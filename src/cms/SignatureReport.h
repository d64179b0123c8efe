// SignatureReport: TSignatureReport, what a verifier found out about one signature, beside the
// component's result code: who signed, when, with which algorithms, the certificates the
// signature carries (for a chain check), its form, the RFC 3161 time-stamps over it, what an XML
// signature's references cover, and for a PDF the byte range it covers. Plain records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace kelm {

// What the verifiers accept. vsComponent: the components' documented scope, whose refusals say
// what is not covered; vsExtended: every signature our signers and the usual peers write (the
// scope of `kelmsign verify`). Both run the same checks.
enum class TVerifyScope { vsComponent, vsExtended };

// One RFC 3161 time-stamp token and what its checks found: the authority's signature, the message
// imprint against the time-stamped data, the authority's certificate and its key purpose. Its
// path to a trusted root is the caller's to check, at GenTime.
struct TTimeStampReport {
  bool Valid = false;
  std::string Reason;  // why not, when not valid
  std::optional<std::time_t> GenTime;
  std::string GenTimeText;                // as the token writes it
  std::string Authority;                  // the authority's subject (RFC 4514)
  std::string AuthorityCertificate;       // DER; empty when the token carries none
  std::vector<std::string> Certificates;  // every certificate the token carries, DER
};

// What one data reference of an XML signature covers (references to the signature's own KeyInfo
// and signed properties are not data and have none), or what a CMS signer covers: the signed file
// of a detached signature, or the content it encapsulates (checked against the signed file too
// when one is given).
enum class TCoverKind {
  wholeDocument,
  element,
  detachedFile,
  envelopingObject,
  encapsulatedContent
};

struct TCoverage {
  TCoverKind Kind = TCoverKind::wholeDocument;
  std::string Element;  // element: its qualified name as the document writes it
  std::string Id;       // element: the Id its reference names
  std::string File;  // detachedFile, encapsulatedContent: the file its digest was checked against
};

struct TSignatureReport {
  int32_t Code = 0;
  // Why the signature could not be checked at all (a malformed structure, an unsupported
  // algorithm); empty when it was checked.
  std::string Failure;
  std::string ErrorDetails;
  std::string SignerCertificate;          // DER; empty when the signature carries none
  std::vector<std::string> Certificates;  // every certificate the signature carries, DER
  // The revocation data the signature carries (CMS crls: CRLs and RFC 5940 OCSP responses), DER.
  std::vector<std::string> Crls, OcspResponses;
  std::string Subject;  // the signer's subject (RFC 4514)
  std::optional<std::time_t> SigningTime;
  std::string DigestAlgorithm, SignatureAlgorithm;
  // "CAdES-BES", "CAdES-T", "CMS signature; not CAdES-BES: no signing-certificate attribute", ...
  // empty where the verifier does not tell.
  std::string Form;
  // The signature time-stamps (CAdES signature-time-stamp, XAdES SignatureTimeStamp), in order.
  std::vector<TTimeStampReport> TimeStamps;
  // The archive time-stamps (CAdES archive-time-stamp-v3, XAdES ArchiveTimeStamp), oldest first,
  // each checked against the data it covers.
  std::vector<TTimeStampReport> ArchiveTimeStamps;
  // A PDF document time-stamp: the signature is the authority's token itself, its one time-stamp.
  bool DocumentTimeStamp = false;
  // A signature whose validation data archive time-stamps protect: the earliest expiry of the
  // certificate path of the last of them, before which the next must be added.
  std::optional<std::time_t> ProtectedUntil;
  // XML: what the data references cover, in SignedInfo order, as far as they were checked; and
  // whether that is elements of the document but not the whole of it. An element named by its Id
  // keeps its digest wherever it is moved, so a valid signature over it says nothing about the
  // rest of the document (the signature-wrapping attack).
  std::vector<TCoverage> Covers;
  bool PartOfDocument = false;
  // PDF: the byte range [a b c d] and whether it ends where the file ends.
  bool HasByteRange = false;
  std::array<uint64_t, 4> ByteRange{};
  bool CoversWholeFile = false;
  // PDF: the revision the signature signed, of how many (0 when not determined), and what later
  // revisions change beyond signatures and validation data ("revision k changes objects N
  // (Page), ..."); empty when they add only those. A change makes the signature fail.
  size_t Revision = 0, Revisions = 0;
  std::string ChangedAfterSigning;
  // PDF: what later revisions do that the document's certification permits ("revision 3 fills in
  // form fields"); the signature's field (its fully qualified name), its /Reason, /Location and
  // /ContactInfo as UTF-8, and the DocMDP permissions (1 to 3) of a certification, 0 otherwise.
  std::string PermittedAfterSigning;
  std::string FieldName, Reason, Location, ContactInfo;
  int Certification = 0;
};

}  // namespace kelm
