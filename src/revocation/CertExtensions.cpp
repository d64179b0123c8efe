/*
 * Walks a certificate's TBSCertificate down to its extensions and collects what revocation
 * checking needs into one TRevocationExtensions record. ReadRevocationExtensions skips the fixed
 * TBSCertificate fields by tag. It then passes each recognised extension's octet-string value to a
 * helper that parses it with its own TDerReader and appends to the shared record. Extensions with
 * other identifiers are passed over whatever their criticality. PublicKeyBits separately reduces a
 * SubjectPublicKeyInfo to its key octets.
 */
#include "revocation/CertExtensions.h"

#include "core/DerReader.h"
#include "core/Oids.h"

namespace kelm {
namespace {

// GeneralName uniformResourceIdentifier [6] IA5String (RFC 5280 §4.2.1.6).
constexpr uint8_t kUri = der::Context(6, false);

// The outer reader must hold nothing after the SEQUENCE. Each accessLocation is taken with Next
// whatever its tag, so non-URI names are dropped without being parsed. URIs under an accessMethod
// other than OCSP or caIssuers are dropped too.
void ReadAccess(std::string_view Value, TRevocationExtensions& Out) {
  TDerReader v(Value);
  TDerReader list = v.Enter(der::kSequence, "AuthorityInfoAccessSyntax");
  v.ExpectEnd("AuthorityInfoAccessSyntax");
  while (!list.Empty()) {
    TDerReader ad = list.Enter(der::kSequence, "AccessDescription");
    const std::string method = ad.ReadOid("accessMethod");
    TDerElement location = ad.Next();
    if (location.Tag != kUri) {
      continue;
    }
    if (method == oid::kAdOcsp) {
      Out.OcspUrls.emplace_back(location.Contents);
    } else if (method == oid::kAdCaIssuers) {
      Out.CaIssuersUrls.emplace_back(location.Contents);
    }
  }
}

void ReadDistributionPoints(std::string_view Value, TRevocationExtensions& Out) {
  TDerReader v(Value);
  TDerReader list = v.Enter(der::kSequence, "CRLDistributionPoints");
  v.ExpectEnd("CRLDistributionPoints");
  while (!list.Empty()) {
    TDerReader dp = list.Enter(der::kSequence, "DistributionPoint");
    TDerElement name, reasons, issuer;
    // The three optional fields are read in the order [0], [1], [2]; anything left over makes
    // ExpectEnd throw.
    const bool hasName = dp.Optional(der::Context(0, true), name);
    dp.Optional(der::Context(1, false), reasons);
    dp.Optional(der::Context(2, true), issuer);
    dp.ExpectEnd("DistributionPoint");
    // A point limited to some reasons or naming another CRL issuer is not the complete list of
    // the certificate's issuer, which is the only one we check (RFC 5280 §6.3.3 (b)).
    if (!hasName || !reasons.Whole.empty() || !issuer.Whole.empty()) {
      continue;
    }
    // Only the [0] fullName choice holds GeneralNames from which a URI can be taken.
    TDerReader n(name.Contents);
    TDerElement fullName;
    if (!n.Optional(der::Context(0, true), fullName)) {
      continue;  // nameRelativeToCRLIssuer
    }
    TDerReader names(fullName.Contents);
    while (!names.Empty()) {
      TDerElement gn = names.Next();
      if (gn.Tag == kUri) {
        Out.CrlUrls.emplace_back(gn.Contents);
      }
    }
  }
}

}  // namespace

// A version [0], issuerUniqueID [1] and subjectUniqueID [2] may each be absent. Without [3] there
// are no extensions, and the record keeps all its defaults.
TRevocationExtensions ReadRevocationExtensions(const TCertInfo& Cert) {
  TRevocationExtensions out;
  TDerReader top(Cert.Tbs);
  TDerReader t = top.Enter(der::kSequence, "TBSCertificate");
  TDerElement e;
  t.Optional(der::Context(0, true), e);
  t.Expect(der::kInteger, "serialNumber");
  t.Expect(der::kSequence, "signature");
  t.Expect(der::kSequence, "issuer");
  t.Expect(der::kSequence, "validity");
  t.Expect(der::kSequence, "subject");
  t.Expect(der::kSequence, "subjectPublicKeyInfo");
  t.Optional(der::Context(1, false), e);
  t.Optional(der::Context(2, false), e);
  if (!t.Optional(der::Context(3, true), e)) {
    return out;
  }
  TDerReader wrap(e.Contents);
  TDerReader list = wrap.Enter(der::kSequence, "extensions");
  while (!list.Empty()) {
    TDerReader ext = list.Enter(der::kSequence, "Extension");
    const std::string id = ext.ReadOid("extnID");
    TDerElement critical;
    // The critical flag is read only to get past it, so an extension is handled the same whether
    // critical or not.
    ext.Optional(der::kBoolean, critical);
    const std::string value = ext.ReadOctetString("extnValue");
    if (id == oid::kAuthorityInfoAccess) {
      ReadAccess(value, out);
    } else if (id == oid::kCrlDistributionPoints) {
      ReadDistributionPoints(value, out);
    } else if (id == oid::kKeyUsage) {
      TDerReader v(value);
      std::string_view bits = v.Expect(der::kBitString, "KeyUsage").Contents;
      out.HasKeyUsage = true;
      // cRLSign is bit 6: 0x02 of the first octet after the unused-bits count.
      out.CrlSign = bits.size() >= 2 && (static_cast<uint8_t>(bits[1]) & 0x02) != 0;
    } else if (id == oid::kPkixOcspNocheck) {
      // Only the extension's presence matters; its value is not parsed.
      out.OcspNoCheck = true;
    } else if (id == oid::kAuthorityKeyIdentifier) {
      TDerReader v(value);
      TDerReader aki = v.Enter(der::kSequence, "AuthorityKeyIdentifier");
      TDerElement keyId;
      if (aki.Optional(der::Context(0, false), keyId)) {
        out.AuthorityKeyIdentifier = std::string(keyId.Contents);
      }
    }
  }
  return out;
}

// The first BIT STRING octet counts unused bits and is dropped, so 5 content octets yield the last
// 4. An empty BIT STRING lacks that octet and is refused.
std::string PublicKeyBits(std::string_view SpkiDer) {
  TDerReader top(SpkiDer);
  TDerReader spki = top.Enter(der::kSequence, "SubjectPublicKeyInfo");
  spki.Expect(der::kSequence, "algorithm");
  std::string_view bits = spki.Expect(der::kBitString, "subjectPublicKey").Contents;
  if (bits.empty()) {
    TDerReader::Fail("subjectPublicKey: empty BIT STRING");
  }
  return std::string(bits.substr(1));
}

}  // namespace kelm
