// Ocsp: the Online Certificate Status Protocol (RFC 6960): building a request for one
// certificate, reading a response into a record, and checking that record for the certificate
// asked about.
//
// ReadOcspResponse throws EPalvex "Malformed DER: ..." naming the field for a response it cannot
// read. CheckOcspResponse throws EPalvex "OCSP: ..." when the response cannot vouch for the
// certificate (an unsuccessful status, another certificate, a signer the issuer did not
// authorise, a signature that does not verify, out of date, another nonce); a response that it
// accepts gives the status, unknown included. Records own copies of what they hold.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "primitives/HashObj.h"
#include "revocation/Crl.h"
#include "x509/CertChain.h"

namespace kelm {

// CertID (RFC 6960 §4.1.1): the issuer's Name and key hashed with Hash, and the serial number.
struct TOcspCertId {
  TDigestAlg Hash = TDigestAlg::SHA1;
  std::string IssuerNameHash, IssuerKeyHash;
  std::string Serial;  // the INTEGER's contents, as the certificate writes them

  bool operator==(const TOcspCertId&) const = default;
};

// The CertID of Cert under Issuer; SHA-1 is what every responder answers (RFC 5019 §2.1.1).
TOcspCertId MakeCertId(const TCertInfo& Cert, const TCertInfo& Issuer,
                       TDigestAlg Hash = TDigestAlg::SHA1);

// An OCSPRequest for Id, unsigned; with a nonce extension (RFC 8954: 1 to 32 octets) when Nonce
// is not empty.
std::string BuildOcspRequest(const TOcspCertId& Id, std::string_view Nonce = {});

// OCSPResponseStatus (RFC 6960 §4.2.1).
enum class TOcspResponseStatus : int32_t {
  successful = 0,
  malformedRequest = 1,
  internalError = 2,
  tryLater = 3,
  sigRequired = 5,
  unauthorized = 6,
};

std::string ResponseStatusName(TOcspResponseStatus Status);

struct TOcspSingleResponse {
  TOcspCertId Id;
  TCertStatus Status = TCertStatus::unknown;
  std::time_t RevocationTime = 0;
  std::optional<TRevocationReason> Reason;
  std::time_t ThisUpdate = 0;
  std::optional<std::time_t> NextUpdate;
};

struct TOcspResponse {
  std::string Der;  // the whole OCSPResponse as read
  TOcspResponseStatus Status = TOcspResponseStatus::successful;
  // The BasicOCSPResponse (empty unless successful): what is signed, how, and by whom.
  std::string TbsResponseData, SignatureAlgorithm, Signature;
  std::string ResponderName;     // byName: the Name as encoded
  std::string ResponderKeyHash;  // byKey: SHA-1 of the responder's public key bits
  std::time_t ProducedAt = 0;
  std::vector<TOcspSingleResponse> Responses;
  std::optional<std::string> Nonce;
  std::vector<std::string> Certificates;  // DER, as the response carries them
};

TOcspResponse ReadOcspResponse(std::string_view Der);

struct TOcspVerdict {
  TCertStatus Status = TCertStatus::unknown;
  std::time_t RevocationTime = 0;
  std::optional<TRevocationReason> Reason;
  std::string Responder;   // the subject of the certificate that signed (RFC 4514)
  bool Delegated = false;  // signed by a responder certificate rather than by the issuer
  // The delegated responder's certificate carries id-pkix-ocsp-nocheck: its own status is not
  // to be checked (RFC 6960 §4.2.2.2.1). Without it, the caller should check it.
  bool ResponderNoCheck = false;
  std::string ResponderCertificate;  // DER of the delegated responder; empty when the issuer
  std::time_t ProducedAt = 0, ThisUpdate = 0;
  std::optional<std::time_t> NextUpdate;
};

// CheckOcspResponse: what Response says of Cert, once it is known to be a successful response
// about Cert (its CertID under Issuer), signed by Issuer or by a responder certificate Issuer
// issued for id-kp-OCSPSigning (RFC 6960 §4.2.2.2), current at At (nextUpdate not passed) and
// not produced after Now by more than a small clock skew. When Nonce is not empty it is the one
// sent, and a response carrying another is refused; a responder may leave it out (RFC 8954 §2.1:
// pre-produced responses carry none).
TOcspVerdict CheckOcspResponse(const TOcspResponse& Response, const TCertInfo& Cert,
                               const TCertInfo& Issuer, std::time_t At, std::time_t Now,
                               std::string_view Nonce = {});

}  // namespace kelm
