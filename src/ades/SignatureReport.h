// SignatureReport: TSignatureReport, what a verifier found out about one signature, beside the
// component's result code: who signed, when, with which algorithms, the certificates the
// signature carries (for a chain check), and for a PDF the byte range it covers. A plain record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace kelm {

struct TSignatureReport {
  int32_t Code = 0;
  // Why the signature could not be checked at all (a malformed structure, an unsupported
  // algorithm); empty when it was checked.
  std::string Failure;
  std::string ErrorDetails;
  std::string SignerCertificate;          // DER; empty when the signature carries none
  std::vector<std::string> Certificates;  // every certificate the signature carries, DER
  std::string Subject;                    // the signer's subject (RFC 4514)
  std::optional<std::time_t> SigningTime;
  std::string DigestAlgorithm, SignatureAlgorithm;
  // PDF: the byte range [a b c d] and whether it ends where the file ends.
  bool HasByteRange = false;
  std::array<uint64_t, 4> ByteRange{};
  bool CoversWholeFile = false;
  // PDF: the revision the signature signed, of how many (0 when not determined), and what later
  // revisions change beyond signatures and validation data ("revision k changes objects N
  // (Page), ..."); empty when they add only those. A change makes the signature fail.
  size_t Revision = 0, Revisions = 0;
  std::string ChangedAfterSigning;
};

}  // namespace kelm
