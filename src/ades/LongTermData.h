// LongTermData: what a B-LT signature carries so that it can still be validated when the
// certificate authorities no longer answer (ETSI EN 319 122-1 §5.5, EN 319 132-1 §5.5): the
// certificates of the signer's path and of the time-stamp authority's, and the revocation data of
// each certificate but the roots, gathered at signing time.
//
// GatherLongTermData throws EPalvex "B-LT: ..." when the signer's path does not reach a
// self-signed root, its certificates are revoked or of unknown status, or a certificate of the
// time-stamp authority's path is revoked (the reason follows);
// a certificate that names no OCSP responder and no CRL adds no data. It fetches over HTTP
// (caIssuers, OCSP, CRLs), each address once.
#pragma once

#include <string>
#include <vector>

namespace kelm {

struct TValidationValues {
  std::vector<std::string> Certificates;  // DER
  std::vector<std::string> Crls, OcspResponses;
};

// The signer's path's values (its own certificate left out), and the time-stamp authority's that
// the signer's do not hold already: XAdES keeps the two apart, the others store them together.
struct TLongTermData : TValidationValues {
  TValidationValues Authority;
  // Both, the signer's first.
  TValidationValues All() const;
};

// SignerCert and Chain (its issuers as the key source gives them), and the signature's
// time-stamp token (empty when none).
TLongTermData GatherLongTermData(const std::string& SignerCert,
                                 const std::vector<std::string>& Chain,
                                 const std::string& TimeStampToken);
// The certificates (its own first) and revocation data of the path of the authority that issued
// Token (a time-stamp already in a signature, whose archive time-stamp is renewed), with Pool as
// further issuers, in the values themselves (Authority stays empty); what cannot be found adds
// nothing, and a certificate revoked since the token was made is no refusal.
TLongTermData GatherTimeStampData(const std::string& Token, const std::vector<std::string>& Pool);

}  // namespace kelm
