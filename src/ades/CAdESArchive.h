// CAdESArchive: the archive time-stamp of CAdES B-LTA (ETSI EN 319 122-1 §5.5.2-5.5.3) and the
// rewriting of a SignedData that adds unsigned attributes, certificates and revocation data to it
// while every signed octet stays as it was.
//
// An archive-time-stamp-v3 attribute holds a time-stamp token whose imprint covers the
// eContentType, the hash of the signed content, the signer's fields from version to signature and
// an ATSHashIndexV3; that index (an unsigned attribute of the token's own signer, which its
// signature does not cover) lists the hashes of every certificate, every revocation value and every
// unsigned attribute value the time-stamp protects. Failures throw EPalvex (the DER reader's
// messages, "CAdES: ...") or the time-stamp client's Exception. Everything returned is built anew;
// the views of a TCmsLayout point into the bytes it was read from.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ades/ExtendRequest.h"
#include "cms/SignatureReport.h"
#include "primitives/HashObj.h"

namespace kelm::cades {

// A ContentInfo of type signed-data as the pieces extending keeps or grows.
struct TCmsLayout {
  std::string_view Version;                    // the SignedData version INTEGER as encoded
  std::string_view DigestAlgorithms;           // as encoded
  std::string_view EncapContentInfo;           // as encoded (BER indefinite lengths kept)
  std::string_view ContentTypeDer;             // eContentType, the OBJECT IDENTIFIER as encoded
  std::vector<std::string_view> Certificates;  // each CertificateChoices
  std::vector<std::string_view> Crls;          // each RevocationInfoChoice
  struct TSigner {
    std::string_view SignedFields;                // version through signature, as encoded
    std::string_view Signature;                   // the signature value octets
    std::vector<std::string_view> UnsignedAttrs;  // each Attribute as encoded
  };
  std::vector<TSigner> Signers;
};
TCmsLayout ReadLayout(std::string_view ContentInfo);

// What to add: certificates (DER), CRLs (CertificateList DER), OCSP responses (OCSPResponse DER,
// carried as RFC 5940 other revocation information) and, per signer in order, whole Attributes.
// Values already present (same octets) are not added twice.
struct TCmsAdditions {
  std::vector<std::string> Certificates, Crls, OcspResponses;
  std::vector<std::vector<std::string>> UnsignedAttrs;
};
// The ContentInfo with the additions, in DER lengths around the original pieces.
std::string AddToSignedData(std::string_view ContentInfo, const TCmsAdditions& Add);

// Attribute ::= SEQUENCE { attrType, attrValues SET OF } with one value.
std::string Attribute(const char* Oid, std::string_view ValueDer);

// The ATSHashIndexV3 (DER) of signer Index of Layout with Hash.
std::string AtsHashIndexV3(const TCmsLayout& Layout, size_t Index, TDigestAlg Hash);
// The octets the archive time-stamp's imprint is the hash of: eContentType, ContentHash, the
// signer's fields, the index.
std::string ArchiveImprintInput(const TCmsLayout& Layout, size_t Index,
                                std::string_view ContentHash, std::string_view IndexDer);

// An archive-time-stamp-v3 attribute for every signer of ContentInfo from the authority at
// TsaUrl; ContentSha256 is the SHA-256 of the signed content (the encapsulated one or the
// detached file). Returns the ContentInfo with them.
std::string AddArchiveTimeStamps(std::string_view ContentInfo, std::string_view ContentSha256,
                                 const std::string& TsaUrl);

// The archive time-stamp tokens of signer Index, in the order of the file.
std::vector<std::string_view> ArchiveTimeStampTokens(const TCmsLayout& Layout, size_t Index);

// Checks each archive time-stamp of signer Index: its index names only values the signature
// holds, and its token verifies over the imprint input. Content gives the signed content's hash.
std::vector<TTimeStampReport> CheckArchiveTimeStamps(
    const TCmsLayout& Layout, size_t Index, const std::function<std::string(TDigestAlg)>& Content);

// Raises every signer of the CMS signature Cms (DER or BER) to Request.Level and returns the new
// ContentInfo. Only what is missing is added: a signature time-stamp (B-T); the certificates and
// revocation data of the signer's and the authority's paths (B-LT, when the signature holds no
// revocation data yet); an archive time-stamp (B-LTA), after the validation data of the last
// archive time-stamp when there is one already (renewal). A detached signature needs
// Request.OriginalPath, read once in chunks; the signed octets of each signer stay as they are.
// EPalvex "CAdES: ..." for a file given that the signature does not cover, the time-stamp
// client's and B-LT's own failures.
std::string ExtendCms(std::string_view Cms, const TExtendRequest& Request);

}  // namespace kelm::cades
