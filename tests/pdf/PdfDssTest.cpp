// The document security store: validation data added by an update to a file without a store and
// to one whose store another producer wrote (indirect arrays, an indirect /VRI, a /VRI entry of
// another signature and a stale one under the same key); each result accepted by qpdf --check,
// the old entries kept, data already stored not written again.
#include "pdf/PdfDss.h"

#include <gtest/gtest.h>

#include <set>

#include "cms/CmsTestKit.h"
#include "pdf/PdfForm.h"
#include "pdf/PdfTestKit.h"

namespace kelm::pdf {
namespace {

const std::string kKey = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string kOther = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";
const std::string kThird = "00112233445566778899AABBCCDDEEFF00112233";

std::string Stream(int Num, const std::string& Data) {
  return std::to_string(Num) + " 0 obj\n<< /Length " + std::to_string(Data.size()) +
         " >>\nstream\n" + Data + "\nendstream\nendobj\n";
}

const std::string kPages =
    "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
    "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>\nendobj\n";

// The store's /VRI dictionary.
TPdfObject Vri(TPdfReader& Reader) {
  TPdfCatalog c = ReadCatalog(Reader);
  TPdfObject dss = Reader.Resolve(*c.Dict.Get("DSS"));
  return Reader.Resolve(*dss.Get("VRI"));
}

TEST(PdfDss, AddedAndMerged) {
  struct TCase {
    const char* Name;
    std::string Pdf;
    TPdfValidationData Want;  // what the store holds after the update
    std::set<std::string> Keys;
  };
  const std::vector<TCase> cases = {
      {"no store",
       test::PdfWithTable("1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n" + kPages, 4),
       {{"CERT-A", "CERT-B"}, {"OCSP-1"}, {}},
       {kKey}},
      {"a store of another producer",
       test::PdfWithTable(
           "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /DSS 4 0 R >>\nendobj\n" + kPages +
               "4 0 obj\n<< /Certs 5 0 R /CRLs [6 0 R] /VRI 7 0 R >>\nendobj\n"
               "5 0 obj\n[8 0 R]\nendobj\n" +
               Stream(6, "CRL-OLD") + "7 0 obj\n<< /" + kOther + " << /Cert [8 0 R] >> /" + kKey +
               " << /CRL [6 0 R] >> >>\nendobj\n" + Stream(8, "CERT-A"),
           9),
       {{"CERT-A", "CERT-B"}, {"OCSP-1"}, {"CRL-OLD"}},
       {kOther, kKey}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string out =
        c.Pdf + DssUpdate(c.Pdf, kKey, {{"CERT-A", "CERT-B", "CERT-A"}, {"OCSP-1"}, {}});
    test::TTempDir d;
    test::WriteFileBytes(d.File("x.pdf"), out);
    int st = 0;
    std::string check = test::Run("qpdf --check '" + d.File("x.pdf") + "' 2>&1", &st);
    EXPECT_EQ(st, 0) << check;
    EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;

    TPdfMemoryInput in(out);
    TPdfReader reader(in);
    TPdfValidationData got = ReadDss(reader);
    EXPECT_EQ(got.Certificates, c.Want.Certificates);
    EXPECT_EQ(got.OcspResponses, c.Want.OcspResponses);
    EXPECT_EQ(got.Crls, c.Want.Crls);
    TPdfObject vri = Vri(reader);
    std::set<std::string> keys;
    for (const TPdfObject& k : vri.Keys) {
      keys.insert(k.Text);
    }
    EXPECT_EQ(keys, c.Keys);
    // This signature's entry names its own data only: the stale /CRL under its key is gone.
    const TPdfObject* own = vri.Get(kKey);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->Get("CRL"), nullptr);
    ASSERT_NE(own->Get("Cert"), nullptr);
    EXPECT_EQ(own->Get("Cert")->Items.size(), 2u);
    EXPECT_EQ(own->Get("OCSP")->Items.size(), 1u);
  }
}

// Several entries in one update, over a file whose last update is still in memory (the joined
// input of an extension): shared data are stored once, each entry names its own, and the keys of
// the earlier update stay.
TEST(PdfDss, SeveralEntriesOverAnUpdateInMemory) {
  const std::string pdf =
      test::PdfWithTable("1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n" + kPages, 4);
  const std::string first = DssUpdate(pdf, kOther, {{"CERT-A"}, {}, {"CRL-1"}});
  TPdfMemoryInput base(pdf);
  TPdfJoinedInput joined(base, first);
  const std::string second = DssUpdate(
      joined, {{kKey, {{"CERT-A", "CERT-B"}, {"OCSP-1"}, {}}}, {kThird, {{"CERT-B"}, {}, {}}}});
  const std::string out = pdf + first + second;
  test::TTempDir d;
  test::WriteFileBytes(d.File("x.pdf"), out);
  int st = 0;
  std::string check = test::Run("qpdf --check '" + d.File("x.pdf") + "' 2>&1", &st);
  EXPECT_EQ(st, 0) << check;

  TPdfMemoryInput in(out);
  TPdfReader reader(in);
  TPdfValidationData got = ReadDss(reader);
  EXPECT_EQ(got.Certificates, (std::vector<std::string>{"CERT-A", "CERT-B"}));
  EXPECT_EQ(got.OcspResponses, std::vector<std::string>{"OCSP-1"});
  EXPECT_EQ(got.Crls, std::vector<std::string>{"CRL-1"});
  std::vector<std::string> keys = ReadVriKeys(reader);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
            (std::set<std::string>{kOther, kKey, kThird}));
  TPdfObject vri = Vri(reader);
  ASSERT_NE(vri.Get(kThird), nullptr);
  ASSERT_NE(vri.Get(kThird)->Get("Cert"), nullptr);
  EXPECT_EQ(vri.Get(kThird)->Get("Cert")->Items.size(), 1u);
  EXPECT_EQ(vri.Get(kKey)->Get("Cert")->Items.size(), 2u);
}

TEST(PdfDss, NoStoreReadsEmpty) {
  const std::string pdf =
      test::PdfWithTable("1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n" + kPages, 4);
  TPdfMemoryInput in(pdf);
  TPdfReader reader(in);
  TPdfValidationData got = ReadDss(reader);
  EXPECT_TRUE(got.Certificates.empty() && got.OcspResponses.empty() && got.Crls.empty());
}

}  // namespace
}  // namespace kelm::pdf
