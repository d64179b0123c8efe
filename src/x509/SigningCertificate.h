// SigningCertificate: whether a certificate can make a signature that validators accept at a
// given time. A certificate outside its validity period (RFC 5280 §4.1.2.5), or whose keyUsage
// extension allows neither digitalSignature nor nonRepudiation (§4.2.1.3), gives signatures that
// every AdES validator rejects.
//
// Throws what TX509Certificate::Decode throws for a DER that is not a certificate.
#pragma once

#include <ctime>
#include <string>

namespace kelm {

// Empty when the certificate may sign at Now; otherwise why not, naming the validity dates (UTC)
// or the key usages the certificate has.
std::string SigningCertificateProblem(const std::string& CertDer, std::time_t Now);

}  // namespace kelm
