// CertExtensions: the extensions of a certificate that revocation checking reads: where its
// status is published (authorityInfoAccess OCSP and caIssuers, RFC 5280 §4.2.2.1;
// cRLDistributionPoints, §4.2.1.13), whether it may sign lists (keyUsage cRLSign, §4.2.1.3) and
// whether a responder's own status is to be checked (id-pkix-ocsp-nocheck, RFC 6960 §4.2.2.2.1).
//
// ReadRevocationExtensions throws EPalvex "Malformed DER: ..." naming the field for an extension
// it cannot read. Only URIs are kept (other GeneralName forms, and distribution points that name
// a CRL issuer or reasons, are not where we fetch from).
#pragma once

#include <string>
#include <vector>

#include "x509/CertChain.h"

namespace kelm {

struct TRevocationExtensions {
  std::vector<std::string> OcspUrls, CaIssuersUrls, CrlUrls;
  bool HasKeyUsage = false, CrlSign = false;
  bool OcspNoCheck = false;
  std::string AuthorityKeyIdentifier;  // keyIdentifier, empty when absent
};

TRevocationExtensions ReadRevocationExtensions(const TCertInfo& Cert);

// The subjectPublicKey BIT STRING's octets (without the unused-bits octet) of a
// SubjectPublicKeyInfo: what RFC 6960 §4.1.1 issuerKeyHash and §4.2.1 byKey hash.
std::string PublicKeyBits(std::string_view SpkiDer);

}  // namespace kelm
