// Oids: the object identifiers the library compares and writes, each named once: a constant of
// its dotted text for comparisons (a parser's DecodeOid gives dotted text), and one table that
// maps the constant's standard name, its dotted text and its DER (tag, length and contents).
//
// Nothing throws except on allocation.
#pragma once

#include <string>
#include <string_view>

namespace kelm::oid {

// Keys and parameters (RFC 8017 App. A, RFC 5480 §2.1.1, RFC 8410 §3, RFC 3279 §2.3.2)
inline constexpr const char* kRsaEncryption = "1.2.840.113549.1.1.1";
inline constexpr const char* kRsaPss = "1.2.840.113549.1.1.10";
inline constexpr const char* kMgf1 = "1.2.840.113549.1.1.8";
inline constexpr const char* kEcPublicKey = "1.2.840.10045.2.1";
inline constexpr const char* kDsa = "1.2.840.10040.4.1";
inline constexpr const char* kP256 = "1.2.840.10045.3.1.7";
inline constexpr const char* kP384 = "1.3.132.0.34";
inline constexpr const char* kP521 = "1.3.132.0.35";
inline constexpr const char* kX25519 = "1.3.101.110";
inline constexpr const char* kX448 = "1.3.101.111";
inline constexpr const char* kEd25519 = "1.3.101.112";
inline constexpr const char* kEd448 = "1.3.101.113";

// Digests (RFC 5754 §2, RFC 3279 §2.2.1)
inline constexpr const char* kSha1 = "1.3.14.3.2.26";
inline constexpr const char* kSha224 = "2.16.840.1.101.3.4.2.4";
inline constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";
inline constexpr const char* kSha384 = "2.16.840.1.101.3.4.2.2";
inline constexpr const char* kSha512 = "2.16.840.1.101.3.4.2.3";

// Signature schemes (RFC 8017 App. A.2.4, RFC 5758 §3, RFC 3279 §2.2.2)
inline constexpr const char* kMd2WithRsa = "1.2.840.113549.1.1.2";
inline constexpr const char* kMd4WithRsa = "1.2.840.113549.1.1.3";
inline constexpr const char* kMd5WithRsa = "1.2.840.113549.1.1.4";
inline constexpr const char* kSha1WithRsa = "1.2.840.113549.1.1.5";
inline constexpr const char* kSha256WithRsa = "1.2.840.113549.1.1.11";
inline constexpr const char* kSha384WithRsa = "1.2.840.113549.1.1.12";
inline constexpr const char* kSha512WithRsa = "1.2.840.113549.1.1.13";
inline constexpr const char* kSha224WithRsa = "1.2.840.113549.1.1.14";
inline constexpr const char* kSha512_224WithRsa = "1.2.840.113549.1.1.15";
inline constexpr const char* kSha512_256WithRsa = "1.2.840.113549.1.1.16";
inline constexpr const char* kEcdsaWithSha1 = "1.2.840.10045.4.1";
inline constexpr const char* kEcdsaWithSha224 = "1.2.840.10045.4.3.1";
inline constexpr const char* kEcdsaWithSha256 = "1.2.840.10045.4.3.2";
inline constexpr const char* kEcdsaWithSha384 = "1.2.840.10045.4.3.3";
inline constexpr const char* kEcdsaWithSha512 = "1.2.840.10045.4.3.4";
inline constexpr const char* kDsaWithSha1 = "1.2.840.10040.4.3";
inline constexpr const char* kDsaWithSha224 = "2.16.840.1.101.3.4.3.1";
inline constexpr const char* kDsaWithSha256 = "2.16.840.1.101.3.4.3.2";
inline constexpr const char* kDsaWithSha384 = "2.16.840.1.101.3.4.3.3";
inline constexpr const char* kDsaWithSha512 = "2.16.840.1.101.3.4.3.4";

// Password-based encryption (RFC 8018 App. A and B, RFC 3565 §4.1)
inline constexpr const char* kPbes2 = "1.2.840.113549.1.5.13";
inline constexpr const char* kPbkdf2 = "1.2.840.113549.1.5.12";
inline constexpr const char* kHmacSha256 = "1.2.840.113549.2.9";
inline constexpr const char* kHmacSha384 = "1.2.840.113549.2.10";
inline constexpr const char* kHmacSha512 = "1.2.840.113549.2.11";
inline constexpr const char* kAes128Cbc = "2.16.840.1.101.3.4.1.2";
inline constexpr const char* kAes192Cbc = "2.16.840.1.101.3.4.1.22";
inline constexpr const char* kAes256Cbc = "2.16.840.1.101.3.4.1.42";
inline constexpr const char* kDesEde3Cbc = "1.2.840.113549.3.7";
inline constexpr const char* kHmacSha1 = "1.2.840.113549.2.7";

// Content types and attributes (RFC 5652 §4-§11, RFC 5035 §5.4, RFC 3161 §2.4.2, RFC 6211 §2, RFC
// 2985 §5.4.2, Adobe's PDF profile)
inline constexpr const char* kIdData = "1.2.840.113549.1.7.1";
inline constexpr const char* kIdSignedData = "1.2.840.113549.1.7.2";
inline constexpr const char* kIdEncryptedData = "1.2.840.113549.1.7.6";
inline constexpr const char* kTstInfo = "1.2.840.113549.1.9.16.1.4";
inline constexpr const char* kContentType = "1.2.840.113549.1.9.3";
inline constexpr const char* kMessageDigest = "1.2.840.113549.1.9.4";
inline constexpr const char* kSigningTime = "1.2.840.113549.1.9.5";
inline constexpr const char* kSigningCertificate = "1.2.840.113549.1.9.16.2.12";
inline constexpr const char* kSigningCertificateV2 = "1.2.840.113549.1.9.16.2.47";
inline constexpr const char* kTimeStampToken = "1.2.840.113549.1.9.16.2.14";
// CAdES archive time-stamp (ETSI EN 319 122-1 §5.5.3) and the hash index its token carries.
inline constexpr const char* kArchiveTimeStampV3 = "0.4.0.1733.2.4";
inline constexpr const char* kAtsHashIndexV3 = "0.4.0.19122.1.5";
inline constexpr const char* kAlgorithmProtection = "1.2.840.113549.1.9.52";
inline constexpr const char* kRevocationInfoArchival = "1.2.840.113583.1.1.8";
inline constexpr const char* kExtensionRequest = "1.2.840.113549.1.9.14";

// PKCS#12 bags and bag attributes (RFC 7292 §4.2, App. D)
inline constexpr const char* kKeyBag = "1.2.840.113549.1.12.10.1.1";
inline constexpr const char* kShroudedKeyBag = "1.2.840.113549.1.12.10.1.2";
inline constexpr const char* kCertBag = "1.2.840.113549.1.12.10.1.3";
inline constexpr const char* kCrlBag = "1.2.840.113549.1.12.10.1.4";
inline constexpr const char* kSecretBag = "1.2.840.113549.1.12.10.1.5";
inline constexpr const char* kSafeContentsBag = "1.2.840.113549.1.12.10.1.6";
inline constexpr const char* kX509Certificate = "1.2.840.113549.1.9.22.1";
inline constexpr const char* kSdsiCertificate = "1.2.840.113549.1.9.22.2";
inline constexpr const char* kFriendlyName = "1.2.840.113549.1.9.20";
inline constexpr const char* kLocalKeyId = "1.2.840.113549.1.9.21";

// Certificate extensions (RFC 5280 §4.2.1)
inline constexpr const char* kSubjectKeyIdentifier = "2.5.29.14";
inline constexpr const char* kKeyUsage = "2.5.29.15";
inline constexpr const char* kSubjectAltName = "2.5.29.17";
inline constexpr const char* kBasicConstraints = "2.5.29.19";
inline constexpr const char* kAuthorityKeyIdentifier = "2.5.29.35";

// Name attributes (X.520 §6, RFC 5280 App. A.1, RFC 4519 §2, ETSI EN 319 412-1 §5.1.4)
inline constexpr const char* kCommonName = "2.5.4.3";
inline constexpr const char* kSurname = "2.5.4.4";
inline constexpr const char* kSerialNumber = "2.5.4.5";
inline constexpr const char* kCountryName = "2.5.4.6";
inline constexpr const char* kLocalityName = "2.5.4.7";
inline constexpr const char* kStateOrProvinceName = "2.5.4.8";
inline constexpr const char* kStreetAddress = "2.5.4.9";
inline constexpr const char* kOrganizationName = "2.5.4.10";
inline constexpr const char* kOrganizationalUnitName = "2.5.4.11";
inline constexpr const char* kTitle = "2.5.4.12";
inline constexpr const char* kDescription = "2.5.4.13";
inline constexpr const char* kGivenName = "2.5.4.42";
inline constexpr const char* kInitials = "2.5.4.43";
inline constexpr const char* kDnQualifier = "2.5.4.46";
inline constexpr const char* kOrganizationIdentifier = "2.5.4.97";
inline constexpr const char* kEmailAddress = "1.2.840.113549.1.9.1";
inline constexpr const char* kDomainComponent = "0.9.2342.19200300.100.1.25";
inline constexpr const char* kUserId = "0.9.2342.19200300.100.1.1";
inline constexpr const char* kBusinessCategory = "2.5.4.15";
inline constexpr const char* kPostalCode = "2.5.4.17";
inline constexpr const char* kName = "2.5.4.41";
inline constexpr const char* kGenerationQualifier = "2.5.4.44";
inline constexpr const char* kUniqueIdentifier = "2.5.4.45";
inline constexpr const char* kPseudonym = "2.5.4.65";
inline constexpr const char* kRole = "2.5.4.72";
inline constexpr const char* kJurisdictionLocality = "1.3.6.1.4.1.311.60.2.1.1";
inline constexpr const char* kJurisdictionState = "1.3.6.1.4.1.311.60.2.1.2";
inline constexpr const char* kJurisdictionCountry = "1.3.6.1.4.1.311.60.2.1.3";

// Certificate extensions and policy qualifiers beyond RFC 5280's core (RFC 5280 §4.2, §4.2.1.4,
// §4.2.2.1; RFC 3739 §3.2.6; RFC 3709; RFC 6962 §3.3; Netscape, Microsoft, Entrust and Apple
// private extensions)
inline constexpr const char* kAuthorityKeyIdentifierOld = "2.5.29.1";
inline constexpr const char* kBasicConstraintsOld = "2.5.29.10";
inline constexpr const char* kPrivateKeyUsagePeriod = "2.5.29.16";
inline constexpr const char* kIssuerAltName = "2.5.29.18";
inline constexpr const char* kNameConstraints = "2.5.29.30";
inline constexpr const char* kCrlDistributionPoints = "2.5.29.31";
inline constexpr const char* kCertificatePolicies = "2.5.29.32";
inline constexpr const char* kAnyPolicy = "2.5.29.32.0";
inline constexpr const char* kExtKeyUsage = "2.5.29.37";
inline constexpr const char* kKpTimeStamping = "1.3.6.1.5.5.7.3.8";
inline constexpr const char* kAuthorityInfoAccess = "1.3.6.1.5.5.7.1.1";
inline constexpr const char* kQcStatements = "1.3.6.1.5.5.7.1.3";
inline constexpr const char* kLogotype = "1.3.6.1.5.5.7.1.12";
inline constexpr const char* kQtCps = "1.3.6.1.5.5.7.2.1";
inline constexpr const char* kQtUnotice = "1.3.6.1.5.5.7.2.2";
inline constexpr const char* kNetscapeCertType = "2.16.840.1.113730.1.1";
inline constexpr const char* kNetscapeComment = "2.16.840.1.113730.1.13";
inline constexpr const char* kMsCertificateTemplate = "1.3.6.1.4.1.311.21.7";
inline constexpr const char* kMsEnrollCertTypeExtension = "1.3.6.1.4.1.311.20.2";
inline constexpr const char* kMsCertSrvCaVersion = "1.3.6.1.4.1.311.21.1";
inline constexpr const char* kCtPrecertScts = "1.3.6.1.4.1.11129.2.4.2";
inline constexpr const char* kEntrustVersion = "1.2.840.113533.7.65.0";
inline constexpr const char* kAppleTimeStamping = "1.2.840.113635.100.6.2.9";
inline constexpr const char* kCabfDomainValidated = "2.23.140.1.2.1";
inline constexpr const char* kCabfOrganizationValidated = "2.23.140.1.2.2";

// Qualified certificate statements (ETSI EN 319 412-5 §4)
inline constexpr const char* kQcCompliance = "0.4.0.1862.1.1";
inline constexpr const char* kQcLimitValue = "0.4.0.1862.1.2";
inline constexpr const char* kQcRetentionPeriod = "0.4.0.1862.1.3";
inline constexpr const char* kQcSscd = "0.4.0.1862.1.4";
inline constexpr const char* kQcPds = "0.4.0.1862.1.5";
inline constexpr const char* kQcType = "0.4.0.1862.1.6";
inline constexpr const char* kQcTypeESign = "0.4.0.1862.1.6.1";
inline constexpr const char* kQcTypeESeal = "0.4.0.1862.1.6.2";
inline constexpr const char* kQcTypeWeb = "0.4.0.1862.1.6.3";
inline constexpr const char* kQcCClegislation = "0.4.0.1862.1.7";

// Revocation: OCSP (RFC 6960 §4.2.1, §4.4.1, §4.2.2.2.1), access methods (RFC 5280 §4.2.2.1),
// CRL and CRL entry extensions (RFC 5280 §5.2, §5.3) and other revocation information in CMS
// (RFC 5940 §4.1)
inline constexpr const char* kPkixOcspBasic = "1.3.6.1.5.5.7.48.1.1";
inline constexpr const char* kPkixOcspNonce = "1.3.6.1.5.5.7.48.1.2";
inline constexpr const char* kPkixOcspNocheck = "1.3.6.1.5.5.7.48.1.5";
inline constexpr const char* kAdOcsp = "1.3.6.1.5.5.7.48.1";
inline constexpr const char* kAdCaIssuers = "1.3.6.1.5.5.7.48.2";
inline constexpr const char* kKpOcspSigning = "1.3.6.1.5.5.7.3.9";
inline constexpr const char* kCrlNumber = "2.5.29.20";
inline constexpr const char* kCrlReason = "2.5.29.21";
inline constexpr const char* kInvalidityDate = "2.5.29.24";
inline constexpr const char* kDeltaCrlIndicator = "2.5.29.27";
inline constexpr const char* kIssuingDistributionPoint = "2.5.29.28";
inline constexpr const char* kCertificateIssuer = "2.5.29.29";
inline constexpr const char* kFreshestCrl = "2.5.29.46";
inline constexpr const char* kRiOcspResponse = "1.3.6.1.5.5.7.16.2";

struct TOid {
  const char* Name;    // the name its module gives it ("id-sha256")
  const char* Dotted;  // "2.16.840.1.101.3.4.2.1"
  // A name attribute's short name as OpenSSL prints it in a Name ("serialNumber", "GN"); the
  // keywords of RFC 4514 §3 where it has one. nullptr for every other identifier.
  const char* NameKeyword = nullptr;
};

// Find: the table entry for Dotted, or nullptr for an identifier the table does not hold.
const TOid* Find(std::string_view Dotted);
// Name: the standard name of Dotted, or Dotted itself for one the table does not hold.
std::string Name(std::string_view Dotted);
// Der: the whole DER encoding (06, length, contents) of a table entry's identifier.
std::string Der(const TOid& Oid);

}  // namespace kelm::oid
