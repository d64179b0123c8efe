// Crl: the lists `openssl ca -gencrl` makes are read (entries, reasons, times, number) and
// checked for the certificates of their issuer; lists that cannot vouch for a certificate, and
// the kinds we refuse (issuing distribution point, delta), are refused each with its reason.
#include "revocation/Crl.h"

#include <gtest/gtest.h>

#include "core/errorlist.h"
#include "revocation/RevocationTestKit.h"

namespace kelm {
namespace {

const test::TRevocationPki& Pki() {
  static test::TRevocationPki pki;
  return pki;
}

// A list of the intermediate with the extensions of Section (written into a copy of the PKI's
// configuration).
std::string GenCrl(const std::string& Section, const std::string& Config) {
  test::WriteFileBytes(Pki().Path("ca-extra.cnf"),
                       test::ReadFileBytes(Pki().Path("ca.cnf")) + Config);
  int st = 0;
  std::string out = test::ShellOutput(
      "cd " + test::ShellQuote(Pki().Path("")) + " && openssl ca -batch -config ca-extra.cnf " +
          "-name int -gencrl -crlexts " + Section + " -out extra.pem 2>&1 && openssl crl -in " +
          "extra.pem -outform DER -out extra.crl 2>&1",
      &st);
  EXPECT_EQ(st, 0) << out;
  return test::ReadFileBytes(Pki().Path("extra.crl"));
}

TEST(Crl, ReadsAndChecksTheListsOfOpenSslCa) {
  const std::time_t now = std::time(nullptr);
  const std::string intDer = Pki().Der("int"), rootDer = Pki().Der("root");
  const TCertInfo issuer = ReadCertInfo(intDer), root = ReadCertInfo(rootDer);
  const TCrl list = ReadCrl(test::ReadFileBytes(Pki().Path("int.crl")));
  EXPECT_EQ(list.Issuer, issuer.Subject);
  // The revoked signer (serial 1001) and the revoked time-stamp authority (serial 1007).
  ASSERT_EQ(list.Entries.size(), 2u);
  EXPECT_EQ(list.Entries[0].Serial, std::string("\x10\x01", 2));
  EXPECT_EQ(list.Entries[1].Serial, std::string("\x10\x07", 2));
  for (const auto& e : list.Entries) {
    ASSERT_TRUE(e.Reason.has_value());
    EXPECT_EQ(*e.Reason, TRevocationReason::keyCompromise);
  }
  EXPECT_EQ(list.CrlNumber, std::string("\x01", 1));
  ASSERT_TRUE(list.NextUpdate.has_value());
  EXPECT_NEAR(static_cast<double>(*list.NextUpdate - list.ThisUpdate), 30 * 86400, 2);

  const std::string goodDer = Pki().Der("good"), revokedDer = Pki().Der("revoked");
  EXPECT_EQ(CheckCrl(list, ReadCertInfo(goodDer), issuer, now, now).Status, TCertStatus::good);
  const TCrlVerdict v = CheckCrl(list, ReadCertInfo(revokedDer), issuer, now, now);
  EXPECT_EQ(v.Status, TCertStatus::revoked);
  EXPECT_EQ(v.RevocationDate, list.Entries[0].RevocationDate);
  EXPECT_EQ(ReasonName(*v.Reason), "keyCompromise");
  const TCrl rootList = ReadCrl(test::ReadFileBytes(Pki().Path("root.crl")));
  EXPECT_TRUE(rootList.Entries.empty());
  EXPECT_EQ(CheckCrl(rootList, issuer, root, now, now).Status, TCertStatus::good);
}

TEST(Crl, RefusesListsThatCannotVouchForTheCertificate) {
  const std::time_t now = std::time(nullptr);
  const std::string intDer = Pki().Der("int"), rootDer = Pki().Der("root"),
                    goodDer = Pki().Der("good"), otherRootDer = Pki().Der("otherroot");
  const TCertInfo issuer = ReadCertInfo(intDer), good = ReadCertInfo(goodDer),
                  otherRoot = ReadCertInfo(otherRootDer), root = ReadCertInfo(rootDer);
  const std::string fine = test::ReadFileBytes(Pki().Path("int.crl"));
  const std::string rootCrl = test::ReadFileBytes(Pki().Path("root.crl"));
  std::string altered = fine;
  altered[altered.size() - 20] ^= 1;  // inside the signature value
  const std::string idp = GenCrl("idp",
                                 "[idp]\nissuingDistributionPoint = critical, @idpsec\n[idpsec]\n"
                                 "fullname = URI:http://127.0.0.1:9/int.crl\n");
  const std::string delta = GenCrl("delta", "[delta]\n2.5.29.27 = critical, DER:02:01:01\n");
  struct TCase {
    const char* Name;
    std::string List;
    const TCertInfo* Cert;
    const TCertInfo* Issuer;
    std::time_t At, Now;
    const char* Message;
  } cases[] = {
      {"another issuer's list", rootCrl, &good, &issuer, now, now, "is not from the issuer"},
      {"a root of the same name but another key", rootCrl, &issuer, &otherRoot, now, now,
       "does not verify"},
      {"signature altered", altered, &good, &issuer, now, now, "does not verify"},
      {"past nextUpdate", fine, &good, &issuer, now + 31 * 86400, now + 31 * 86400, "out of date"},
      {"issued in the future", fine, &good, &issuer, now - 3600, now - 3600, "in the future"},
      {"truncated DER", fine.substr(0, fine.size() - 3), &good, &issuer, now, now, "Malformed DER"},
      {"issuing distribution point", idp, &good, &issuer, now, now, "issuing distribution point"},
      {"delta CRL", delta, &good, &issuer, now, now, "delta CRLs are not supported"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      CheckCrl(ReadCrl(c.List), *c.Cert, *c.Issuer, c.At, c.Now);
      ADD_FAILURE() << "accepted";
    } catch (const EPalvex& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(CheckCrl(ReadCrl(rootCrl), issuer, root, now, now).Status, TCertStatus::good);
}

}  // namespace
}  // namespace kelm
