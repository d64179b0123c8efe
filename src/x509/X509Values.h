// X509Values: the records a certificate's extensions fill, the extension reader, and the small
// DER walking helpers shared by the certificate parser.
//
// ProcessExtensionData throws EPalvex with the message of the check that failed; fields filled
// before a failure stay filled. Nothing here owns memory beyond the records themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Bytes.h"
#include "core/DerReader.h"

namespace kelm {

using TStringList = std::vector<std::string>;

enum class TEuQCTypes {
  qcpNatural,
  qcpLegal,
  qcpNaturalQCSD,
  qcpLegalQCSD,
  qcpQEVCPw,
  qcpQNCPw,
  qcpQNCPwgen,
  qcpNone
};

enum class TEtsiPolicyTypes {
  cpNCP,
  cpNCPplus,
  cpLCP,
  cpEVCP,
  cpEVCPplus,
  cpDVCP,
  cpOVCP,
  cpIVCP,
  cpNone
};

// Access descriptions of authorityInfoAccess (RFC 5280 §4.2.2.1, RFC 6487, RFC 8226), by method.
struct TPkixAccessDescriptors {
  std::string OCSP, CAIssuers, TimeStamping, AuthorityDVCS, CertificateAuthorityRepository,
      IdAdHttpCerts, IdAdHttpCRLs, IdAdSignedObject, IdAdCmc, IdAdRpkiNotify, IdAdStirTNList;
};

struct TPrivateKeyPeriod {
  std::string Start, Stop;
};

struct TEdiPartyName {
  std::string nameAssigner, partyName;
};

// ETSI EN 319 412-5 statements.
struct TEtsiQualifiedCertificateStatement {
  bool Compliance = false;
  bool QcLimitValue = false;
  int32_t RetentionPeriod = -1;
  bool QcSSCD = false;
  uint8_t QcType = 0;  // 0 none, 1 esign, 2 eseal, 3 web
  bool QcCClegislation = false;
};

struct TPSSParams {
  int32_t MGFType = 0;
  int32_t SaltLen = 0;
};

// Everything the extension reader fills.
struct TX509Extensions {
  bool isCA = false;
  uint32_t KeyUsage = 0;
  bool KeyUsagePresent = false;
  bool KeyUsageCritical = false;
  std::string SubjectKeyIdentifier, AuthorityKeyIdentifier;
  TStringList SubjectAltName, IssuerAltName, CRLDistributionPoint, PKIDisclosureStatementList,
      ExtendedKeyUsage;
  TPkixAccessDescriptors PkixAccessDescriptors;
  TPrivateKeyPeriod PrivateKeyPeriod;
  TEdiPartyName EdiPartyName;
  TEuQCTypes EuCertificatePractice = TEuQCTypes::qcpNone;
  TEtsiPolicyTypes NormalisedCertificatePolicy = TEtsiPolicyTypes::cpNone;
  bool AnyPolicy = false, DomainValidated = false, IdentityValidated = false, CodeSigning = false,
       PKIDisclosureStatements = false;
  std::string CertificatePolicies, CertificateUnotice, CertificateTextNotice, PKIPolicyIssuer;
  TEtsiQualifiedCertificateStatement EtsiQcs;
  bool SubjectIdentityAsserted = false;
  std::string InfoData;
};

// What the extension reader compares against: the certificate's already decoded names.
struct TExtensionContext {
  std::string IssuerCommonName, IssuerCountryName, IssuerLocalityName, IssuerStateName,
      IssuerOrganizationName, IssuerOrganizationUnitName, IssuerOrganizationIdentifier;
  std::string SubjectCommonName;
  bool HashKnown = false;
  // Start of the certificate DER, so that positions in messages count from its first octet.
  const char* CertStart = nullptr;
};

// ProcessExtensionData: reads the contents of the Extensions SEQUENCE (RFC 5280 §4.1.2.9).
void ProcessExtensionData(std::string_view Contents, TX509Extensions& Ext,
                          const TExtensionContext& Ctx);

// ExtKeyUsageName: display text of a KeyPurposeId; the OID text itself when unknown.
std::string ExtKeyUsageName(const std::string& Oid);

// True for the string types a name attribute may carry (X.520 DirectoryString and its relatives).
bool IsNameStringTag(uint8_t Tag);
// The value of a string-typed attribute as UTF-8: UTF8String, PrintableString, IA5String and
// VisibleString as they are, TeletexString read as Latin-1 (as the common readers do),
// BMPString (UCS-2) and UniversalString (UCS-4) converted.
std::string NameValueToUtf8(uint8_t Tag, std::string_view Contents);

// TCertWalker: a TDerReader whose failures carry the message of the check being made. A wrong
// tag, a missing element, and an element whose length runs past its container all raise
// EPalvex(Msg).
class TCertWalker {
 public:
  TCertWalker() = default;
  explicit TCertWalker(std::string_view Data) : FReader(Data) {}
  bool Empty() const { return FReader.Empty(); }
  bool PeekIs(uint8_t Tag) const { return FReader.PeekIs(Tag); }
  // Tag of the next element; Msg when nothing remains.
  uint8_t Peek(const std::string& Msg) const;
  std::string_view Rest() const { return FReader.Rest(); }
  TDerElement Need(uint8_t Tag, const std::string& Msg);
  TDerElement Any(const std::string& Msg);

 private:
  TDerReader FReader;
};

}  // namespace kelm
