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

#include "cms/CmsReader.h"
#include "cms/SignatureReport.h"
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

// Whether the signer has a signing-certificate-v2 or signing-certificate attribute.
bool HasSigningCertificate(const TSignerInfo& Signer);

// The signature of a signer without signed attributes, which covers the content itself (RFC 5652
// §5.4): 0 or kInvalidSignature.
int32_t CheckContentSignature(const TSignerInfo& Signer, const TPublicKey& Key,
                              const TSignatureAlgorithm& Algorithm, const TContentDigest& Content,
                              std::string& Details);

// The form of a signer's attributes. Profile ("CAdES-BES", "PAdES B-B") when it has the signed
// attributes that form asks for (content-type, message-digest, a signing-certificate attribute;
// ETSI EN 319 122-1 §5.2), TimeStamped ("CAdES-T", "PAdES B-T") when it also has a
// signature-time-stamp; otherwise "CMS signature; not <Profile>: " and what it lacks.
std::string SignerForm(const TSignerInfo& Signer, const std::string& Profile,
                       const std::string& TimeStamped);

// The signature-time-stamp tokens of the signer's unsigned attributes (RFC 5126 §6.1.1), as
// encoded.
std::vector<std::string_view> SignatureTimeStampTokens(const TSignerInfo& Signer);

// Checks an RFC 3161 time-stamp token, itself a SignedData over a TSTInfo: one signer, the
// authority's, whose signature and signing-certificate attribute hold (RFC 3161 §2.4.1), a
// message imprint that is the digest Imprinted gives with its algorithm, and an authority
// certificate whose critical extended key usage is timeStamping alone (RFC 3161 §2.3). Throws
// nothing: what fails is the report's Reason. The token's path is not checked here.
TTimeStampReport VerifyTimeStampToken(std::string_view Token, const TContentDigest& Imprinted);

// The signing-time attribute (UTC seconds), when there is a readable one.
std::optional<std::time_t> SigningTime(const TSignerInfo& Signer);

// The encapsulated content's digest.
std::string DigestOfContent(const TSignedData& Sd, TDigestAlg Alg);

}  // namespace kelm::cms
