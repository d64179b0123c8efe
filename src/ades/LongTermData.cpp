#include "ades/LongTermData.h"

#include <algorithm>
#include <ctime>

#include "cms/CmsReader.h"
#include "core/Oids.h"
#include "core/errorlist.h"
#include "revocation/RevocationCheck.h"
#include "x509/CertChain.h"
#include "x509/X509Obj.h"

namespace kelm {
namespace {

void AddOnce(std::vector<std::string>& List, const std::string& Der) {
  if (!Der.empty() && std::find(List.begin(), List.end(), Der) == List.end()) {
    List.push_back(Der);
  }
}

bool SelfSigned(const std::string& Der) {
  const TCertInfo c = ReadCertInfo(Der);
  return c.Issuer == c.Subject;
}

// The authority's certificate: the one of the token for id-kp-timeStamping (RFC 3161 §2.3).
std::string AuthorityCertificate(const std::vector<std::string>& Certificates) {
  for (const std::string& der : Certificates) {
    try {
      const TCertInfo c = ReadCertInfo(der);
      if (std::find(c.ExtendedKeyUsages.begin(), c.ExtendedKeyUsages.end(), oid::kKpTimeStamping) !=
          c.ExtendedKeyUsages.end()) {
        return der;
      }
    } catch (const Exception&) {
    }
  }
  return {};
}

// One path's certificates and revocation data into Out; no certificate of it may be revoked.
// Strict: the signer's path must be complete and every status known; the authority's adds what
// it can.
// Seen: the values already gathered (none added twice).
void Gather(TRevocationChecker& Checker, const std::string& Cert,
            const std::vector<std::string>& Pool, bool Strict, std::time_t Now,
            const TValidationValues& Seen, TValidationValues& Out) {
  auto AddOnce = [&Seen](std::vector<std::string>& List, const std::vector<std::string>& Known,
                         const std::string& Der) {
    if (std::find(Known.begin(), Known.end(), Der) == Known.end()) {
      kelm::AddOnce(List, Der);
    }
  };
  const std::vector<std::string> path = Checker.BuildPath(Cert, Pool, {});
  if (Strict && !SelfSigned(path.back())) {
    throw EPalvex("B-LT: no path to a trust anchor for " +
                  NameToRfc4514(ReadCertInfo(path.back()).Subject) +
                  " (its issuer is neither given nor at its caIssuers address)");
  }
  for (size_t i = 1; i < path.size(); i++) {
    AddOnce(Out.Certificates, Seen.Certificates, path[i]);
  }
  for (const TRevocationStatus& s : Checker.CheckPath(path, Now)) {
    // A revoked authority's time-stamp proves nothing either: no B-LT signature is made on it.
    if (s.Status == TCertStatus::revoked) {
      throw EPalvex("B-LT: the certificate " + s.Subject + " is " + StatusText(s));
    }
    if (Strict && s.Status == TCertStatus::unknown && s.Published) {
      throw EPalvex("B-LT: the revocation status of " + s.Subject + " is " + StatusText(s));
    }
    if (s.Source == TRevocationSource::ocsp) {
      AddOnce(Out.OcspResponses, Seen.OcspResponses, s.Data);
      // The CRL too, where there is one: some verifiers read only CRLs.
      if (std::optional<TRevocationStatus> crl = Checker.CrlStatus(s.Certificate, s.Issuer, Now)) {
        AddOnce(Out.Crls, Seen.Crls, crl->Data);
      }
    } else if (s.Source == TRevocationSource::crl) {
      AddOnce(Out.Crls, Seen.Crls, s.Data);
    }
  }
}

}  // namespace

TLongTermData GatherLongTermData(const std::string& SignerCert,
                                 const std::vector<std::string>& Chain,
                                 const std::string& TimeStampToken) {
  TRevocationChecker checker;
  const std::time_t now = std::time(nullptr);
  TLongTermData out;
  Gather(checker, SignerCert, Chain, true, now, {}, out);
  if (!TimeStampToken.empty()) {
    const cms::TSignedData token = cms::ReadSignedData(TimeStampToken, TVerifyScope::vsExtended);
    std::vector<std::string> certs(token.Certificates.begin(), token.Certificates.end());
    const std::string authority = AuthorityCertificate(certs);
    if (!authority.empty()) {
      AddOnce(out.Authority.Certificates, authority);
      Gather(checker, authority, certs, false, now, out, out.Authority);
    }
  }
  return out;
}

TValidationValues TLongTermData::All() const {
  TValidationValues all = *this;
  for (const std::string& der : Authority.Certificates) {
    AddOnce(all.Certificates, der);
  }
  for (const std::string& der : Authority.Crls) {
    AddOnce(all.Crls, der);
  }
  for (const std::string& der : Authority.OcspResponses) {
    AddOnce(all.OcspResponses, der);
  }
  return all;
}

}  // namespace kelm
