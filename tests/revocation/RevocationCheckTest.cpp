// RevocationCheck: against the local revocation server (OCSP from `openssl ocsp -index`, CRLs
// from `openssl ca -gencrl`, caIssuers certificates), each certificate's status comes from the
// responder, from the CRL when there is no responder or it is down, and is unknown with the
// reason otherwise; paths are completed from caIssuers; what was fetched is fetched once and
// serves as embedded data offline.
#include "revocation/RevocationCheck.h"

#include <gtest/gtest.h>

#include "support/LocalRevocation.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

struct TServer {
  test::TTempDir Dir;
  test::TLocalRevocation Server{Dir.Path()};
  std::string Der(const std::string& Name) const {
    return test::ReadFileBytes(Dir.File(Name + ".der"));
  }
};

TServer& Server() {
  static TServer s;
  return s;
}

TEST(RevocationCheck, EachCertificateFromTheResponderOrTheList) {
  ASSERT_FALSE(Server().Server.Url().empty());
  const std::time_t now = std::time(nullptr);
  const std::string issuer = Server().Der("int");
  struct TCase {
    const char* Name;
    TCertStatus Status;
    TRevocationSource Source;
    const char* Text;  // what the report says, from its start
  } cases[] = {
      {"good", TCertStatus::good, TRevocationSource::ocsp, "good, OCSP by CN=Revocation ocsp at "},
      {"revoked", TCertStatus::revoked, TRevocationSource::ocsp, "revoked on "},
      {"unknown", TCertStatus::unknown, TRevocationSource::ocsp,
       "unknown: the responder does not know the certificate"},
      {"crlonly", TCertStatus::good, TRevocationSource::crl,
       "good, CRL of CN=Kelm Revocation CA at "},
      {"down", TCertStatus::good, TRevocationSource::crl, "good, CRL of CN=Kelm Revocation CA"},
      {"bigcrl", TCertStatus::unknown, TRevocationSource::none,
       "unknown: CRL unreachable (HTTP request failed: the response is larger than"},
  };
  TRevocationChecker checker;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRevocationStatus s = checker.Status(Server().Der(c.Name), issuer, now);
    EXPECT_EQ(s.Status, c.Status);
    EXPECT_EQ(s.Source, c.Source);
    EXPECT_EQ(StatusText(s).rfind(c.Text, 0), 0u) << StatusText(s);
    EXPECT_EQ(s.Subject.rfind(std::string("CN=Revocation ") + c.Name, 0), 0u) << s.Subject;
    if (c.Status == TCertStatus::revoked) {
      EXPECT_NE(StatusText(s).find("(keyCompromise), OCSP by CN=Revocation ocsp"),
                std::string::npos)
          << StatusText(s);
    }
  }
  // Asked again, the checker answers from what it fetched: the responder would have signed a new
  // response (another nonce).
  const TRevocationStatus first = checker.Status(Server().Der("good"), issuer, now);
  EXPECT_EQ(checker.Status(Server().Der("good"), issuer, now).Data, first.Data);
  EXPECT_EQ(TRevocationChecker().Status(Server().Der("good"), issuer, now).Data == first.Data,
            false);
}

TEST(RevocationCheck, PathFromCaIssuersThenEveryCertificateAndOfflineFromWhatWasFetched) {
  ASSERT_FALSE(Server().Server.Url().empty());
  const std::time_t now = std::time(nullptr);
  const std::string root = Server().Der("root"), inter = Server().Der("int"),
                    good = Server().Der("good");
  TRevocationChecker checker;
  const std::vector<std::string> path = checker.BuildPath(good, {}, {root});
  ASSERT_EQ(path.size(), 3u);
  EXPECT_EQ(path[1], inter);
  EXPECT_EQ(path[2], root);
  const std::vector<TRevocationStatus> statuses = checker.CheckPath(path, now);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(StatusText(statuses[0]).rfind("good, OCSP by CN=Revocation ocsp", 0), 0u);
  EXPECT_EQ(
      StatusText(statuses[1]).rfind("good, OCSP by CN=Kelm Revocation Root,O=Kelm Test,C=ES", 0),
      0u)
      << StatusText(statuses[1]);

  // Offline: nothing is fetched, so only the path the caller holds and the data it embeds count.
  TRevocationOptions offline;
  offline.Offline = true;
  TRevocationChecker none(offline);
  EXPECT_EQ(none.BuildPath(good, {}, {root}).size(), 1u);
  const TRevocationStatus unknown = none.Status(good, inter, now);
  EXPECT_EQ(unknown.Status, TCertStatus::unknown);
  EXPECT_NE(StatusText(unknown).find("no revocation data in the file"), std::string::npos);
  TRevocationChecker embedded(offline);
  embedded.AddEmbedded({statuses[0].Data}, {test::ReadFileBytes(Server().Dir.File("root.crl"))});
  const std::vector<TRevocationStatus> again = embedded.CheckPath(path, now);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(again[0].Embedded);
  EXPECT_EQ(again[0].Source, TRevocationSource::ocsp);
  EXPECT_EQ(again[1].Source, TRevocationSource::crl);
  EXPECT_EQ(again[1].Status, TCertStatus::good);
  // Embedded data past its nextUpdate at the validation time does not count.
  EXPECT_EQ(embedded.Status(good, inter, now + 7200).Status, TCertStatus::unknown);
}

}  // namespace
}  // namespace kelm
