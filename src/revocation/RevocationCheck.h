// RevocationCheck: TRevocationChecker, the status of each certificate of a path at a time, from
// the revocation data a signature carries first, then from the network: OCSP (RFC 6960) at the
// addresses of the certificate's authorityInfoAccess, and CRLs (RFC 5280) at its
// cRLDistributionPoints when it names no responder or none gives an answer. Also the path itself:
// intermediates from the signature, the caller's files and the caIssuers addresses.
//
// Nothing throws for a status that cannot be established: it is "unknown", with the reasons. The
// readers' EPalvex reach the caller only for the signer's certificate itself. Every address is
// fetched at most once per checker (the answers and the failures are kept; TFetchCache shares
// them between checkers while fresh); the certificates of a path are checked concurrently. With
// Offline nothing is fetched. HTTP goes through asn1/HttpClient (http and https only, a time-out, a
// size limit).
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asn1/HttpClient.h"
#include "revocation/Crl.h"
#include "revocation/Ocsp.h"

namespace kelm {

enum class TRevocationSource { none, ocsp, crl };

struct TRevocationStatus {
  std::string Subject;  // the certificate's subject (RFC 4514)
  TCertStatus Status = TCertStatus::unknown;
  TRevocationSource Source = TRevocationSource::none;
  std::string Responder;     // the OCSP responder or the CRL issuer (RFC 4514)
  std::time_t IssuedAt = 0;  // OCSP producedAt, CRL thisUpdate
  std::time_t RevocationTime = 0;
  std::optional<TRevocationReason> Reason;
  // Why the status is unknown ("responder unreachable", ...); for a known status, what was not
  // checked (a delegated responder's own status).
  std::string Note;
  std::string Data;  // the OCSP response or CRL the status comes from (DER)
  // Whether the certificate says where its status is published (an OCSP responder or a CRL),
  // or the file carries data about it; a certificate that names neither cannot be checked.
  bool Published = true;
  bool Embedded = false;  // Data came from the signed file
  std::string Url;        // where Data was fetched from; empty when embedded
  // The certificate and its issuer (DER): what Data was checked for.
  std::string Certificate, Issuer;
};

// TFetchCache: the answers of HTTP exchanges by key (the address and what was asked of it),
// thread-safe, each exchange made once however many callers ask at the same time. Checkers that
// share one reuse each other's answers: a signer that signs many files fetches the data once.
// An answer is kept until its Until passes (an OCSP response's or a CRL's nextUpdate), then
// fetched again; 0 keeps it for the cache's life.
class TFetchCache {
 public:
  struct TEntry {
    bool Ok = false;
    std::string Body, Error, Nonce;
    std::time_t Until = 0;
  };
  TEntry Fetch(const std::string& Key, std::time_t Now, const std::function<TEntry()>& Do);

 private:
  std::mutex FLock;
  std::map<std::string, std::shared_ptr<TEntry>> FEntries;
  std::map<std::string, std::unique_ptr<std::mutex>> FKeyLocks;
};

struct TRevocationOptions {
  bool Offline = false;
  // Whether OCSP requests carry a nonce (RFC 8954); responses are then checked against it.
  bool Nonce = true;
  // The current time for the checks of freshness; the clock when 0.
  std::time_t Now = 0;
  // Bounded so that an address that never answers, or answers without end, costs little.
  THttpOptions Ocsp{5, 10, 1u << 20};
  THttpOptions Crl{5, 30, 16u << 20};
  // Shared with other checkers; the checker's own when null.
  std::shared_ptr<TFetchCache> Cache;
};

class TRevocationChecker {
 public:
  explicit TRevocationChecker(TRevocationOptions Options = TRevocationOptions());
  TRevocationChecker(const TRevocationChecker&) = delete;
  TRevocationChecker& operator=(const TRevocationChecker&) = delete;

  // Revocation data the signed file carries (DER), used before the network.
  void AddEmbedded(const std::vector<std::string>& OcspResponses,
                   const std::vector<std::string>& Crls);

  // BuildPath: Cert, then each certificate's issuer (its subject Name, and its key verifies the
  // signature) from Roots, else Pool, else the caIssuers addresses (DER or PEM), until a root of
  // Roots or a certificate whose issuer is not found; at most ten certificates, none twice.
  std::vector<std::string> BuildPath(const std::string& Cert, const std::vector<std::string>& Pool,
                                     const std::vector<std::string>& Roots);

  // Status: what is known of Cert (issued by Issuer) at At.
  TRevocationStatus Status(const std::string& Cert, const std::string& Issuer, std::time_t At);

  // CrlStatus: the status of Cert from the CRL at its distribution points alone (a signer that
  // embeds an OCSP response adds the CRL too, for verifiers that read only CRLs); nullopt when no
  // list could be fetched and checked.
  std::optional<TRevocationStatus> CrlStatus(const std::string& Cert, const std::string& Issuer,
                                             std::time_t At);

  // CheckPath: the status of every certificate of Path (each one issued by the next; the last,
  // the trust anchor, is not checked) at At, concurrently.
  std::vector<TRevocationStatus> CheckPath(const std::vector<std::string>& Path, std::time_t At);

 private:
  using TFetched = TFetchCache::TEntry;
  std::time_t Now() const;
  // One HTTP exchange per key (a certificate for OCSP, a URL for CRLs and certificates).
  TFetched Fetch(const std::string& Key, const std::function<TFetched()>& Do);
  std::optional<TRevocationStatus> FromEmbedded(const TCertInfo& Cert, const TCertInfo& Issuer,
                                                std::time_t At, std::string& Notes);
  std::optional<TRevocationStatus> FromOcsp(const TCertInfo& Cert, const TCertInfo& Issuer,
                                            const std::string& Url, std::time_t At,
                                            std::string& Notes);
  std::optional<TRevocationStatus> FromCrl(const TCertInfo& Cert, const TCertInfo& Issuer,
                                           const std::string& Url, std::time_t At,
                                           std::string& Notes);

  TRevocationOptions FOptions;
  std::vector<std::string> FEmbeddedOcsp, FEmbeddedCrls;
};

// "good, OCSP by <responder> at <time>", "revoked on <date> (keyCompromise)", "unknown:
// responder unreachable", ...: the status as the reports print it.
std::string StatusText(const TRevocationStatus& S);

}  // namespace kelm
