#include "ades/LongTermData.h"

#include <algorithm>
#include <ctime>
#include <future>
#include <memory>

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

// The values of List that Known does not hold.
std::vector<std::string> Besides(const std::vector<std::string>& List,
                                 const std::vector<std::string>& Known) {
  std::vector<std::string> out;
  for (const std::string& der : List) {
    if (std::find(Known.begin(), Known.end(), der) == Known.end()) {
      out.push_back(der);
    }
  }
  return out;
}

// What a path must show to be gathered: the signer's must be complete with every status known,
// and neither it nor a fresh time-stamp's authority may be revoked; the authority of an earlier
// time-stamp may have been revoked since (the archive time-stamp added now proves its token came
// first), so its path adds what it can.
enum class TGatherRule { signer, authority, earlierAuthority };

// One path's certificates (Cert's own left out) and revocation data, by Rule. The statuses and the
// CRLs are fetched at once (each address once).
TValidationValues Gather(TRevocationChecker& Checker, const std::string& Cert,
                         const std::vector<std::string>& Pool, TGatherRule Rule, std::time_t Now) {
  const bool strict = Rule == TGatherRule::signer;
  const std::vector<std::string> path = Checker.BuildPath(Cert, Pool, {});
  if (strict && !SelfSigned(path.back())) {
    throw EPalvex("B-LT: no path to a trust anchor for " +
                  NameToRfc4514(ReadCertInfo(path.back()).Subject) +
                  " (its issuer is neither given nor at its caIssuers address)");
  }
  TValidationValues out;
  for (size_t i = 1; i < path.size(); i++) {
    AddOnce(out.Certificates, path[i]);
  }
  // The CRL too where the status comes from OCSP: some verifiers read only CRLs.
  std::vector<std::future<std::optional<TRevocationStatus>>> crls;
  for (size_t i = 0; i + 1 < path.size(); i++) {
    crls.push_back(std::async(std::launch::async,
                              [&Checker, &path, i, Now]() -> std::optional<TRevocationStatus> {
                                try {
                                  return Checker.CrlStatus(path[i], path[i + 1], Now);
                                } catch (const Exception&) {
                                  return std::nullopt;
                                }
                              }));
  }
  const std::vector<TRevocationStatus> statuses = Checker.CheckPath(path, Now);
  for (size_t i = 0; i < statuses.size(); i++) {
    const TRevocationStatus& s = statuses[i];
    std::optional<TRevocationStatus> crl = crls[i].get();
    // A revoked authority's time-stamp proves nothing either: no B-LT signature is made on it.
    if (s.Status == TCertStatus::revoked && Rule != TGatherRule::earlierAuthority) {
      throw EPalvex("B-LT: the certificate " + s.Subject + " is " + StatusText(s));
    }
    if (strict && s.Status == TCertStatus::unknown && s.Published) {
      throw EPalvex("B-LT: the revocation status of " + s.Subject + " is " + StatusText(s));
    }
    if (s.Source == TRevocationSource::ocsp) {
      AddOnce(out.OcspResponses, s.Data);
      if (crl) {
        AddOnce(out.Crls, crl->Data);
      }
    } else if (s.Source == TRevocationSource::crl) {
      AddOnce(out.Crls, s.Data);
    }
  }
  return out;
}

// Every signing of the process shares what was fetched while it is fresh: a batch of files asks
// each responder once.
TRevocationOptions SharedOptions() {
  static const std::shared_ptr<TFetchCache> cache = std::make_shared<TFetchCache>();
  TRevocationOptions options;
  options.Cache = cache;
  return options;
}

}  // namespace

TLongTermData GatherLongTermData(const std::string& SignerCert,
                                 const std::vector<std::string>& Chain,
                                 const std::string& TimeStampToken) {
  TRevocationChecker checker(SharedOptions());
  const std::time_t now = std::time(nullptr);
  // The authority's path is gathered while the signer's is.
  std::string authority;
  std::future<TValidationValues> authorityValues;
  if (!TimeStampToken.empty()) {
    const cms::TSignedData token = cms::ReadSignedData(TimeStampToken, TVerifyScope::vsExtended);
    std::vector<std::string> certs(token.Certificates.begin(), token.Certificates.end());
    authority = AuthorityCertificate(certs);
    if (!authority.empty()) {
      authorityValues = std::async(std::launch::async, [&checker, authority, certs, now] {
        return Gather(checker, authority, certs, TGatherRule::authority, now);
      });
    }
  }
  TLongTermData out;
  static_cast<TValidationValues&>(out) =
      Gather(checker, SignerCert, Chain, TGatherRule::signer, now);
  if (authorityValues.valid()) {
    const TValidationValues a = authorityValues.get();
    out.Authority.Certificates.push_back(authority);
    for (const std::string& der : Besides(a.Certificates, out.Certificates)) {
      AddOnce(out.Authority.Certificates, der);
    }
    out.Authority.Crls = Besides(a.Crls, out.Crls);
    out.Authority.OcspResponses = Besides(a.OcspResponses, out.OcspResponses);
  }
  return out;
}

TLongTermData GatherTimeStampData(const std::string& Token, const std::vector<std::string>& Pool) {
  const cms::TSignedData token = cms::ReadSignedData(Token, TVerifyScope::vsExtended);
  std::vector<std::string> certs(token.Certificates.begin(), token.Certificates.end());
  const std::string authority = AuthorityCertificate(certs);
  TLongTermData out;
  if (!authority.empty()) {
    TRevocationChecker checker(SharedOptions());
    certs.insert(certs.end(), Pool.begin(), Pool.end());
    static_cast<TValidationValues&>(out) =
        Gather(checker, authority, certs, TGatherRule::earlierAuthority, std::time(nullptr));
    out.Certificates.insert(out.Certificates.begin(), authority);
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
