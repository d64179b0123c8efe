// VerifyReport: the verification of a signed file as one record per signature (TVerification),
// and its two renderings, the text report and the JSON document. `kelmsign verify` and the
// window's "Verify…" both use it, so they say the same.
//
// VerifyFile runs the verifier of the standard the file holds in its extended scope, then checks
// the time-stamps and, when roots are given, the certificate paths and the revocation status of
// the signer's path (the data the signature carries first, then OCSP and CRLs over the network
// unless offline). Failures: whatever the
// verifiers and readers raise, in the user's words (the file named as the caller shows it), and
// EPalvex("No signature found in NAME"). The renderings compute nothing.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "revocation/RevocationCheck.h"

namespace kelm {

enum class TStandard { xades, cades, pades };

// A PDF, an XML document, else a CMS signature, recognised from the file's first bytes.
TStandard Recognise(const std::string& Path);

enum class TTrust { tNotChecked, tTrusted, tNotTrusted };

// A certificate path: not checked without roots; else trusted with its path, or why not, and the
// time it was checked at with where that time comes from.
struct TPathCheck {
  TTrust Status = TTrust::tNotChecked;
  std::string Reason;
  std::vector<std::string> Path;  // the subjects from the signer up to the root (RFC 4514)
  std::optional<std::time_t> At;
  std::string AtSource;  // where At comes from ("proven by the time-stamp", ...)
};

// The revocation status of each certificate of a trusted path but the anchor, first certificate
// first, at At; statuses that are unknown were accepted when SoftFail.
struct TRevocationCheck {
  bool Checked = false;
  std::vector<TRevocationStatus> Statuses;
  std::optional<std::time_t> At;
  std::string AtSource;
  bool SoftFail = false;
};

// A time-stamp whose authority's certificate was revoked at or before the time it states, or
// whose status is unknown (without SoftFail), is not valid: it proves no time, so the signature
// is not shown to be B-T at that time and its verdict is "Invalid time-stamp!".
struct TStampCheck {
  bool Valid = false;
  std::string Reason;  // why not, when not valid
  std::optional<std::time_t> GenTime;
  std::string Authority;
  TPathCheck Certificate;       // the authority's path, at its time-stamp's time
  TRevocationCheck Revocation;  // the authority's path, at its time-stamp's time
};

// What was checked of one signature: the record both renderings print, so nothing is computed
// while printing.
struct TSignatureCheck {
  std::string Verdict;
  bool Valid = false;  // valid, its time-stamps valid, unchanged, and trusted when roots are given
  int32_t Code = 0;
  std::string Signer;  // empty when unknown
  std::optional<std::time_t> SigningTime;
  std::string DigestAlgorithm, SignatureAlgorithm;
  std::string ErrorDetails;  // empty when the verdict says all
  std::string Form;
  bool HasCoverage = false;  // XML: what the data references cover is stated
  std::string Covers;        // XML: that statement, or why it is not known
  bool PartOfDocument = false;
  bool StampsChecked = false;  // false when the signature could not be checked at all
  std::vector<TStampCheck> TimeStamps;
  // The archive time-stamps, oldest first; with valid ones, the earliest expiry of the last one's
  // certificate path: the time up to which they protect the signature without a renewal (for a
  // PDF, that of its last document time-stamp, as TSignatureReport gives it).
  std::vector<TStampCheck> ArchiveTimeStamps;
  std::optional<std::time_t> ProtectedUntil;
  bool HasByteRange = false;
  std::array<uint64_t, 4> ByteRange{};
  bool CoversWholeFile = false;
  uint64_t BytesAfter = 0;  // bytes the file holds after the byte range
  size_t Revision = 0, Revisions = 0;
  std::string ChangesAfterSigning;  // PDF: "none", "later revisions add only ...", or the change
  // PDF: the signature's field, its reason, location and contact, and the certification it makes
  // ("form filling (DocMDP /P 2)"; empty for an approval signature).
  std::string Field, Reason, Location, Contact, Certification;
  TPathCheck Certificate;
  // With roots and a trusted path: the signer's path, at the time a valid time-stamp proves,
  // else the current time.
  TRevocationCheck Revocation;
};

// A signature field of a PDF, signed or not.
struct TPdfFieldLine {
  std::string Name;
  bool Signed = false;
};

struct TVerification {
  TStandard Standard = TStandard::xades;
  std::vector<TSignatureCheck> Signatures;
  std::vector<TPdfFieldLine> Fields;  // PDF: its signature fields
  bool Valid = true;
};

struct TVerifyOptions {
  std::optional<TStandard> Standard;  // recognised from the content when absent
  std::string Original;               // the signed file of a detached signature
  // The certificate paths are checked only when roots are given (an empty list trusts nothing).
  std::optional<std::vector<std::string>> Roots;
  bool PartOk = false;  // accepts an XML signature over part of the document
  // Certificates that may complete a path (not trusted themselves), DER.
  std::vector<std::string> Intermediates;
  // Revocation: no network (only what the file holds); an unknown status accepted.
  bool Offline = false;
  bool SoftFail = false;
  std::string Shown;  // the file's name in messages; the path when empty
  std::function<void(int32_t)> OnProgress;
};

TVerification VerifyFile(const std::string& Path, const TVerifyOptions& Options);

// The signature fields of the PDF at Path, in the form's order; empty when it has none or cannot
// be read.
std::vector<TPdfFieldLine> PdfSignatureFields(const std::string& Path);

// True when the verification could not be done, or a signature could not be checked, for want of
// the signed file of a detached signature: given it, another run can.
bool NeedsOriginal(const std::exception& Failure);
bool NeedsOriginal(const TVerification& V);

// One block per signature, blank lines between, each line ending with "\n"; the verdict first.
std::string TextReport(const TVerification& V);
// One JSON document; File is the name the report gives the file.
std::string JsonReport(const TVerification& V, const std::string& File);

}  // namespace kelm
