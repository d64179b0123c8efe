// Crl: reading an X.509 certificate revocation list (RFC 5280 §5) into a record, and checking
// what it says of one certificate.
//
// ReadCrl throws EPalvex "Malformed DER: ..." for a list that cannot be read, and EPalvex with a
// message that names the refused feature for a version 1 list with extensions, an indirect or
// partitioned list (issuingDistributionPoint) and a delta list. CheckCrl throws EPalvex "CRL: ..."
// when the list cannot vouch for the certificate (not its issuer's, a signature that does not
// verify, no longer current). The record owns copies of everything it holds.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "x509/CertChain.h"

namespace kelm {

// CRLReason (RFC 5280 §5.3.1); 7 is not used.
enum class TRevocationReason : int32_t {
  unspecified = 0,
  keyCompromise = 1,
  cACompromise = 2,
  affiliationChanged = 3,
  superseded = 4,
  cessationOfOperation = 5,
  certificateHold = 6,
  removeFromCRL = 8,
  privilegeWithdrawn = 9,
  aACompromise = 10,
};

// "keyCompromise", ...; "reason N" for a value the list above does not name.
std::string ReasonName(TRevocationReason Reason);

enum class TCertStatus { good, revoked, unknown };

struct TCrlEntry {
  std::string Serial;  // the userCertificate INTEGER's contents
  std::time_t RevocationDate = 0;
  std::optional<TRevocationReason> Reason;
};

struct TCrl {
  std::string Der;                 // the whole list as read
  std::string Tbs;                 // tbsCertList as encoded: what the issuer signed
  std::string SignatureAlgorithm;  // AlgorithmIdentifier as encoded
  std::string Signature;           // the signatureValue's octets
  std::string Issuer;              // Name as encoded
  std::time_t ThisUpdate = 0;
  std::optional<std::time_t> NextUpdate;
  std::vector<TCrlEntry> Entries;
  std::string AuthorityKeyIdentifier;  // keyIdentifier, empty when absent
  std::string CrlNumber;               // magnitude, empty when absent
};

TCrl ReadCrl(std::string_view Der);

struct TCrlVerdict {
  TCertStatus Status = TCertStatus::good;
  std::time_t RevocationDate = 0;
  std::optional<TRevocationReason> Reason;
};

// CheckCrl: the status List gives Cert, once it is known to be Issuer's list (its issuer Name,
// its signature under Issuer's key, and Issuer allowed to sign lists when it has keyUsage), current
// at At (nextUpdate not passed; RFC 5280 §6.3.3 (a)) and not issued after Now by more than a small
// clock skew. A certificate revoked after At is reported revoked with its date; the caller
// compares. A removeFromCRL entry (delta lists only) is not expected and counts as revoked.
TCrlVerdict CheckCrl(const TCrl& List, const TCertInfo& Cert, const TCertInfo& Issuer,
                     std::time_t At, std::time_t Now);

// The clock skew allowed between an issuer's clock and ours (a response or list stamped a few
// minutes ahead is not refused for it).
inline constexpr std::time_t kRevocationClockSkew = 5 * 60;

}  // namespace kelm
