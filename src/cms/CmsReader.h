// CmsReader: turns a CMS ContentInfo of type signed-data (RFC 5652 §5, in DER or with the BER
// indefinite lengths that streaming writers use) into a record. Nothing is checked here beyond
// the structure: the signature checks are in CmsVerify.
//
// The record holds views into the bytes it was read from: the caller keeps them alive while the
// record is used. Failures throw EPalvex with the message of the field that failed, numbered as
// the CMS component documents them ("Error: not a valid SignerInfos sequence [16]", ...). With
// TVerifyScope::vsComponent the reader also refuses what the component does not cover (a digest
// other than SHA-256, content other than id-data, issuer name attributes and signed attributes
// it does not know, a signature algorithm that differs from the certificate's) at the field where
// it meets it; vsExtended reads every signer, attribute and algorithm.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cms/SignatureReport.h"
#include "core/Oids.h"

namespace kelm::cms {

struct TAttribute {
  std::string Oid;
  std::vector<std::string_view> Values;  // each AttributeValue as encoded
};

struct TSignerInfo {
  int64_t Version = 0;
  // sid: issuerAndSerialNumber, or subjectKeyIdentifier (version 3).
  std::string_view IssuerNameDer;
  std::string_view SerialContents;  // the INTEGER's contents octets
  std::string_view SubjectKeyIdentifier;
  // The issuer name attributes the component records (UTF8String or PrintableString values).
  std::string CountryName, OrganizationName, OrganizationalUnitName, OrganizationIdentifier,
      CommonName;
  std::string DigestAlgorithmOid;
  // signedAttrs as encoded, from its [0] tag to its end (empty when absent), and its contents.
  std::string_view SignedAttrsWhole, SignedAttrsContents;
  std::vector<TAttribute> SignedAttributes, UnsignedAttributes;
  std::string_view SignatureAlgorithmDer;  // the AlgorithmIdentifier as encoded
  std::string SignatureAlgorithmOid;
  std::string_view Signature;

  // The first value of a signed attribute; empty when the attribute is absent.
  std::string_view SignedValue(const char* Oid) const;
  // The octets the signature covers: the DER SET OF the signed attributes (RFC 5652 §5.4).
  std::string SignedAttributesForSignature() const;
};

struct TSignedData {
  std::string_view Whole;  // the ContentInfo as encoded (trailing octets excluded)
  int64_t Version = 0;
  std::vector<std::string> DigestAlgorithmOids;
  std::string ContentType;
  bool HasContent = false;
  std::vector<std::string_view> Content;       // the encapsulated content, in its chunks
  std::string_view CertificatesContents;       // the certificates field's contents as encoded
  std::vector<std::string_view> Certificates;  // each X.509 certificate as encoded
  // Revocation data the crls field carries (RFC 5652 §10.2.1): each CertificateList, and each
  // OCSPResponse of an id-ri-ocsp-response other revocation information (RFC 5940 §4.1), as
  // encoded; choices of other forms are left out.
  std::vector<std::string_view> Crls, OcspResponses;
  std::vector<TSignerInfo> Signers;
};

// Reads the ContentInfo at the start of Der; octets after it are ignored (a PDF pads the
// signature with zeros).
TSignedData ReadSignedData(std::string_view Der, TVerifyScope Scope);

// The dotted OID of a DER OBJECT IDENTIFIER's contents, or "" when it is malformed.
std::string OidText(std::string_view Contents);

}  // namespace kelm::cms
