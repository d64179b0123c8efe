/*
 * Holds one static table tying each listed object identifier's standard name to its dotted text,
 * and for name attributes also the short keyword, and answers lookups on it by dotted text. Find
 * scans the table, Name falls back to the dotted text when Find has nothing, and Der encodes an
 * entry's dotted text through the DER builder.
 */
#include "core/Oids.h"

#include "core/DerReader.h"

namespace kelm::oid {

namespace {

// Each entry takes its dotted text from the header's constant, so that text is written only once.
// Entries given two fields leave NameKeyword nullptr; the name attributes add a third field with
// the keyword a Name is printed with, e.g. CN for 2.5.4.3. A header constant not listed here, such
// as the archive time-stamp or revocation ones, still compares by value, but Find does not find it
// and Name returns its dotted text.
const TOid kTable[] = {
    {"rsaEncryption", kRsaEncryption},
    {"id-RSASSA-PSS", kRsaPss},
    {"id-mgf1", kMgf1},
    {"id-ecPublicKey", kEcPublicKey},
    {"id-dsa", kDsa},
    {"prime256v1", kP256},
    {"secp384r1", kP384},
    {"secp521r1", kP521},
    {"id-X25519", kX25519},
    {"id-X448", kX448},
    {"id-Ed25519", kEd25519},
    {"id-Ed448", kEd448},
    {"id-sha1", kSha1},
    {"id-sha224", kSha224},
    {"id-sha256", kSha256},
    {"id-sha384", kSha384},
    {"id-sha512", kSha512},
    {"md2WithRSAEncryption", kMd2WithRsa},
    {"md4WithRSAEncryption", kMd4WithRsa},
    {"md5WithRSAEncryption", kMd5WithRsa},
    {"sha1WithRSAEncryption", kSha1WithRsa},
    {"sha256WithRSAEncryption", kSha256WithRsa},
    {"sha384WithRSAEncryption", kSha384WithRsa},
    {"sha512WithRSAEncryption", kSha512WithRsa},
    {"sha224WithRSAEncryption", kSha224WithRsa},
    {"sha512-224WithRSAEncryption", kSha512_224WithRsa},
    {"sha512-256WithRSAEncryption", kSha512_256WithRsa},
    {"ecdsa-with-SHA1", kEcdsaWithSha1},
    {"ecdsa-with-SHA224", kEcdsaWithSha224},
    {"ecdsa-with-SHA256", kEcdsaWithSha256},
    {"ecdsa-with-SHA384", kEcdsaWithSha384},
    {"ecdsa-with-SHA512", kEcdsaWithSha512},
    {"id-dsa-with-sha1", kDsaWithSha1},
    {"id-dsa-with-sha224", kDsaWithSha224},
    {"id-dsa-with-sha256", kDsaWithSha256},
    {"id-dsa-with-sha384", kDsaWithSha384},
    {"id-dsa-with-sha512", kDsaWithSha512},
    {"id-PBES2", kPbes2},
    {"id-PBKDF2", kPbkdf2},
    {"id-hmacWithSHA256", kHmacSha256},
    {"id-hmacWithSHA384", kHmacSha384},
    {"id-hmacWithSHA512", kHmacSha512},
    {"id-aes128-CBC", kAes128Cbc},
    {"des-ede3-cbc", kDesEde3Cbc},
    {"id-hmacWithSHA1", kHmacSha1},
    {"id-aes192-CBC", kAes192Cbc},
    {"id-aes256-CBC", kAes256Cbc},
    {"id-data", kIdData},
    {"id-signedData", kIdSignedData},
    {"id-encryptedData", kIdEncryptedData},
    {"id-ct-TSTInfo", kTstInfo},
    {"id-contentType", kContentType},
    {"id-messageDigest", kMessageDigest},
    {"id-signingTime", kSigningTime},
    {"id-aa-signingCertificate", kSigningCertificate},
    {"id-aa-signingCertificateV2", kSigningCertificateV2},
    {"id-aa-timeStampToken", kTimeStampToken},
    {"id-kp-timeStamping", kKpTimeStamping},
    {"id-aa-CMSAlgorithmProtection", kAlgorithmProtection},
    {"adbe-revocationInfoArchival", kRevocationInfoArchival},
    {"extensionRequest", kExtensionRequest},
    {"keyBag", kKeyBag},
    {"pkcs8ShroudedKeyBag", kShroudedKeyBag},
    {"certBag", kCertBag},
    {"crlBag", kCrlBag},
    {"secretBag", kSecretBag},
    {"safeContentsBag", kSafeContentsBag},
    {"x509Certificate", kX509Certificate},
    {"sdsiCertificate", kSdsiCertificate},
    {"friendlyName", kFriendlyName},
    {"localKeyId", kLocalKeyId},
    {"id-ce-subjectKeyIdentifier", kSubjectKeyIdentifier},
    {"id-ce-keyUsage", kKeyUsage},
    {"id-ce-subjectAltName", kSubjectAltName},
    {"id-ce-basicConstraints", kBasicConstraints},
    {"id-ce-authorityKeyIdentifier", kAuthorityKeyIdentifier},
    {"id-at-commonName", kCommonName, "CN"},
    {"id-at-surname", kSurname, "SN"},
    {"id-at-serialNumber", kSerialNumber, "serialNumber"},
    {"id-at-countryName", kCountryName, "C"},
    {"id-at-localityName", kLocalityName, "L"},
    {"id-at-stateOrProvinceName", kStateOrProvinceName, "ST"},
    {"id-at-streetAddress", kStreetAddress, "street"},
    {"id-at-organizationName", kOrganizationName, "O"},
    {"id-at-organizationalUnitName", kOrganizationalUnitName, "OU"},
    {"id-at-title", kTitle, "title"},
    {"id-at-description", kDescription, "description"},
    {"id-at-givenName", kGivenName, "GN"},
    {"id-at-initials", kInitials, "initials"},
    {"id-at-dnQualifier", kDnQualifier, "dnQualifier"},
    {"id-at-organizationIdentifier", kOrganizationIdentifier, "organizationIdentifier"},
    {"id-emailAddress", kEmailAddress, "emailAddress"},
    {"domainComponent", kDomainComponent, "DC"},
    {"userId", kUserId, "UID"},
    {"id-at-businessCategory", kBusinessCategory, "businessCategory"},
    {"id-at-postalCode", kPostalCode, "postalCode"},
    {"id-at-name", kName, "name"},
    {"id-at-generationQualifier", kGenerationQualifier, "generationQualifier"},
    {"id-at-uniqueIdentifier", kUniqueIdentifier, "x500UniqueIdentifier"},
    {"id-at-pseudonym", kPseudonym, "pseudonym"},
    {"id-at-role", kRole, "role"},
    {"jurisdictionOfIncorporationLocalityName", kJurisdictionLocality, "jurisdictionL"},
    {"jurisdictionOfIncorporationStateOrProvinceName", kJurisdictionState, "jurisdictionST"},
    {"jurisdictionOfIncorporationCountryName", kJurisdictionCountry, "jurisdictionC"},
    {"id-ce-authorityKeyIdentifier-old", kAuthorityKeyIdentifierOld},
    {"id-ce-basicConstraints-old", kBasicConstraintsOld},
    {"id-ce-privateKeyUsagePeriod", kPrivateKeyUsagePeriod},
    {"id-ce-issuerAltName", kIssuerAltName},
    {"id-ce-nameConstraints", kNameConstraints},
    {"id-ce-cRLDistributionPoints", kCrlDistributionPoints},
    {"id-ce-certificatePolicies", kCertificatePolicies},
    {"anyPolicy", kAnyPolicy},
    {"id-ce-extKeyUsage", kExtKeyUsage},
    {"id-pe-authorityInfoAccess", kAuthorityInfoAccess},
    {"id-pe-qcStatements", kQcStatements},
    {"id-pe-logotype", kLogotype},
    {"id-qt-cps", kQtCps},
    {"id-qt-unotice", kQtUnotice},
    {"netscape-cert-type", kNetscapeCertType},
    {"netscape-comment", kNetscapeComment},
    {"szOID_CERTIFICATE_TEMPLATE", kMsCertificateTemplate},
    {"szOID_ENROLL_CERTTYPE_EXTENSION", kMsEnrollCertTypeExtension},
    {"szOID_CERTSRV_CA_VERSION", kMsCertSrvCaVersion},
    {"id-ct-precertScts", kCtPrecertScts},
    {"entrustVersInfo", kEntrustVersion},
    {"apple-time-stamping", kAppleTimeStamping},
    {"domain-validated", kCabfDomainValidated},
    {"organization-validated", kCabfOrganizationValidated},
    {"id-etsi-qcs-QcCompliance", kQcCompliance},
    {"id-etsi-qcs-QcLimitValue", kQcLimitValue},
    {"id-etsi-qcs-QcRetentionPeriod", kQcRetentionPeriod},
    {"id-etsi-qcs-QcSSCD", kQcSscd},
    {"id-etsi-qcs-QcPDS", kQcPds},
    {"id-etsi-qcs-QcType", kQcType},
    {"id-etsi-qct-esign", kQcTypeESign},
    {"id-etsi-qct-eseal", kQcTypeESeal},
    {"id-etsi-qct-web", kQcTypeWeb},
    {"id-etsi-qcs-QcCClegislation", kQcCClegislation},
};

}  // namespace

// Linear scan in table order that compares text, not pointers, so a dotted string built at run
// time, such as a parser's output, matches. The pointer returned points into the static table and
// stays valid for the program's life.
const TOid* Find(std::string_view Dotted) {
  for (const TOid& o : kTable) {
    if (Dotted == o.Dotted) {
      return &o;
    }
  }
  // An identifier the table lacks ends here; Name relies on this to fall back.
  return nullptr;
}

// Returns a new string either way: Name("2.16.840.1.101.3.4.2.1") gives "id-sha256", while
// Name("1.2.3") gives "1.2.3" unchanged, so a report shows something for every identifier.
std::string Name(std::string_view Dotted) {
  const TOid* o = Find(Dotted);
  return o != nullptr ? std::string(o->Name) : std::string(Dotted);
}

// Uses only Oid.Dotted, which must not be null, so a TOid built by hand encodes as well as a table
// entry; the result is the builder's bytes, tag and length included.
std::string Der(const TOid& Oid) {
  TDerBuilder b;
  b.AddOid(Oid.Dotted);
  return b.Bytes();
}

}  // namespace kelm::oid
