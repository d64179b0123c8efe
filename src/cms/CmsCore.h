// CmsCore: the CMS SignedData writer of the CAdES and PAdES signers (RFC 5652, with the CAdES-BES
// signed attributes of ETSI EN 319 122-1 §5.2).
//
// The writer works on parts: it builds the signed attributes from a message digest, has them
// signed through a callback, and returns the ContentInfo as a prefix and a suffix around the
// encapsulated content, so that an enveloping signature of a large file is written straight from
// the file (the caller copies the content between the two) and never held in memory. All lengths
// come from TDerBuilder. Failures throw EPalvex or Exception with the signers' messages; the
// callback's own exceptions pass through.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/CryptoConst.h"
#include "core/Oids.h"
#include "primitives/HashObj.h"

namespace kelm {

// What one signer contributes to SignedData. Byte strings are DER octets.
struct TCmsSigner {
  TDigestAlg Hash = TDigestAlg::SHA256;  // SHA-256, SHA-384 or SHA-512
  std::string CertDer;                   // the signer certificate as encoded
  std::vector<std::string> Chain;        // its issuers (and what else to carry), DER
  std::string IssuerNameDer;             // the certificate's issuer Name as encoded in it
  std::string SerialMagnitude;           // serial number, unsigned big-endian
  std::string SignatureAlgorithm;        // AlgorithmIdentifier of signatureAlgorithm
  std::string Policies;                  // SigningCertificateV2 policies, appended when not empty
  bool ForPAdES = false;                 // no signing-time; DER throughout
  std::time_t SigningTime = 0;           // UTC seconds
  // Signs the DER SET encoding of the signed attributes (RFC 5652 §5.4) and returns the
  // signature value octets.
  std::function<std::string(const std::string& SignedAttrsDer)> Sign;
  // When set: the RFC 3161 TimeStampToken (DER) over the signature value octets, added as the
  // unsigned attribute id-aa-signatureTimeStampToken (RFC 3161 Appendix A, ETSI EN 319 122-1
  // §5.3: CAdES-T).
  std::function<std::string(const std::string& SignatureValue)> TimeStamp;
  // When set: what a verifier needs later to validate the signer's and the time-stamp
  // authority's certificates without the network (CAdES B-LT, ETSI EN 319 122-1 §5.5), given the
  // time-stamp token (empty without one). Certificates go into SignedData.certificates, CRLs and
  // OCSP responses into crls (RFC 5652 §10.2.1; OCSP responses as id-ri-ocsp-response other
  // revocation information, RFC 5940 §4.1).
  struct TValidationData {
    std::vector<std::string> Certificates, Crls, OcspResponses;
  };
  std::function<TValidationData(const std::string& TimeStampToken)> ValidationData;
};

// A ContentInfo split around the encapsulated content octets: Prefix, then the content (only for
// an enveloping signature), then Suffix.
struct TCmsParts {
  std::string Prefix;
  std::string Suffix;
};

namespace cms {

// AlgorithmIdentifier of a SHA-2 digest with a NULL parameter; EPalvex "Hash function not
// supported!" for anything else.
std::string DigestAlgorithmId(TDigestAlg Hash);
// AlgorithmIdentifier of the signature: PKCS#1 v1.5 and ECDSA with SHA-2 (with a NULL
// parameter), RSASSA-PSS with its parameters (RFC 4055 §3.1: the hash, MGF1 with the same hash,
// the salt length, trailer field 1). Any other algorithm fails with EPalvex "Unsupported signature
// algorithm! (<display name>)".
std::string SignatureAlgorithmId(TSignAlgo Algo, TDigestAlg Hash, int32_t SaltLen);

// SigningTime value: UTCTime YYMMDDhhmmssZ for 1950-2049, GeneralizedTime otherwise (RFC 5652
// §11.3).
std::string SigningTimeValue(std::time_t Utc);

// The signed attributes as a DER SET (tag 31) in DER order (X.690 §11.6): content-type,
// signing-time (not for PAdES), message-digest, signing-certificate-v2.
std::string SignedAttributes(const TCmsSigner& Signer, std::string_view MessageDigest);

// signedAttrs travel [0] IMPLICIT in SignerInfo but are signed as their DER SET OF
// (RFC 5652 §5.4): the same contents under the other tag. AsImplicit turns the signed SET into
// the field; AsSigned turns the field as read (Whole, and its Contents) back into the signed
// octets, keeping the original encoding when its length is definite.
std::string SignedAttributesAsImplicit(std::string_view SetDer);
std::string SignedAttributesAsSigned(std::string_view Whole, std::string_view Contents);

// Ecdsa-Sig-Value (RFC 5753 §7.2) from the plain concatenation r || s that a token returns (PKCS#11
// CKM_ECDSA): two INTEGERs in their minimal encoding. An odd or empty length throws EPalvex.
std::string EcdsaSignatureValue(std::string_view RS);

// Builds the whole ContentInfo for a content of ContentLength octets whose digest is
// MessageDigest. Enveloping puts the content in; detached leaves it out (ContentLength unused).
// Calls Signer.Sign once, then Signer.TimeStamp once when it is set. The ForPAdES form is DER
// (ISO 32000-1 §12.8.3.3.1); the other keeps indefinite lengths around the content and the
// certificates, which RFC 5652 allows and which let an enveloped content stream.
TCmsParts BuildSignedData(const TCmsSigner& Signer, std::string_view MessageDigest, bool Enveloping,
                          uint64_t ContentLength);

// Signs the whole of InPath, followed by the octets of Additional for the message digest, into
// OutPath. The file is read in chunks and never held: once for the digest and, when Enveloping,
// once more to copy it into the output (its digest is checked again on the way, so a file that
// changes meanwhile fails). OutPath is written through TAtomicFile: it appears only when complete
// and an earlier file of that name survives a failure. An input that cannot be read throws
// Exception "Cannot open file <path>".
void SignFile(const TCmsSigner& Signer, const std::string& InPath, const std::string& OutPath,
              bool Enveloping, std::string_view Additional);

// The digest of the whole of Path, read in chunks as SignFile reads it. Exception "Cannot open
// file <path>" / "Cannot read file <path>".
std::string DigestFile(TDigestAlg Hash, const std::string& Path);

// The stream form: signs everything In holds from its start (In must be seekable), writes the
// binary ContentInfo to Out and returns it.
std::string SignStream(const TCmsSigner& Signer, std::istream& In, std::ostream& Out,
                       bool Enveloping, std::string_view Additional);

}  // namespace cms
}  // namespace kelm
