// CmsVerify: the checks of one CMS signer over a record read by CmsReader, one function per
// check, shared by the CAdES and PAdES verifiers: the signer's certificate, the message digest
// against the signed content, the signing-certificate attribute against the certificate, and the
// signature over the signed attributes.
//
// A check returns 0 or the verifier's code of its failure (-1, -5, -4) with Details describing
// it; what cannot be checked at all (an unknown algorithm, a key the engines do not take) throws
// EPalvex. Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ades/CmsReader.h"
#include "primitives/HashObj.h"
#include "x509/SignatureCheck.h"

namespace kelm::cms {

// Result codes of a CMS signer's checks.
inline constexpr int32_t kValid = 0;
inline constexpr int32_t kDigestMismatch = -1;
inline constexpr int32_t kInvalidSignature = -4;
inline constexpr int32_t kCertificateDigestMismatch = -5;

// The digest of the signed content with the given algorithm (the file, the encapsulated content
// or a PDF's byte ranges).
using TContentDigest = std::function<std::string(TDigestAlg)>;

// The digest algorithm of the signer; EPalvex "Hash function not supported" for one we do not
// compute.
TDigestAlg SignerDigest(const TSignerInfo& Signer);

// The certificate the signer identifier names (issuer and serial number, or subject key
// identifier, RFC 5652 §5.3); empty when the signature carries none.
std::string_view FindSignerCertificate(const TSignedData& Sd, const TSignerInfo& Signer);

// The message-digest attribute against the digest of the content: 0 or kDigestMismatch.
int32_t CheckMessageDigest(const TSignerInfo& Signer, std::string_view ContentDigest,
                           std::string& Details);

// The signing-certificate-v2 (or signing-certificate) attribute's first certificate hash against
// the signer's certificate (RFC 5035 §5.4): 0 or kCertificateDigestMismatch.
int32_t CheckSigningCertificate(const TSignerInfo& Signer, std::string_view CertificateDer,
                                std::string& Details);

// The signature over the signed attributes with the certificate's key: 0 or kInvalidSignature.
int32_t CheckSignatureValue(const TSignerInfo& Signer, const TPublicKey& Key,
                            const TSignatureAlgorithm& Algorithm, std::string& Details);

// The signing-time attribute (UTC seconds), when there is a readable one.
std::optional<std::time_t> SigningTime(const TSignerInfo& Signer);

// The encapsulated content's digest.
std::string DigestOfContent(const TSignedData& Sd, TDigestAlg Alg);

}  // namespace kelm::cms
