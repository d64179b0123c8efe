// CertChain: a root, an intermediate CA and end entities made by openssl at test time; a path to
// the right root is trusted, and a wrong root, a time outside a certificate's validity, a broken
// issuer signature and an issuer that is no CA are not, each with its reason. The time and PEM
// readers.
#include "x509/CertChain.h"

#include <gtest/gtest.h>

#include "cms/CmsTestKit.h"
#include "core/DerReader.h"
#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

class TChainPki {
 public:
  TChainPki() {
    const std::string d = FDir.Path();
    int st = 0;
    std::string out = test::Run(
        "cd '" + d +
            "' && set -e && "
            "printf '[ca]\\nbasicConstraints=critical,CA:true\\nkeyUsage=critical,keyCertSign\\n"
            "[ee]\\nbasicConstraints=CA:false\\nkeyUsage=critical,digitalSignature\\n' > x.cnf && "
            "for r in root other; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
            "-nodes -keyout $r.key -subj /CN=Root -days 3650 -extensions ca -config x.cnf "
            "-out $r.pem 2>&1; done && "
            "openssl req -new -newkey rsa:2048 -nodes -keyout inter.key -subj /CN=Inter -out i.csr "
            "&& "
            "openssl x509 -req -in i.csr -CA root.pem -CAkey root.key -set_serial 2 -days 3000 "
            "-extfile x.cnf -extensions ca -out inter.pem && "
            "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout leaf.key "
            "-subj /CN=Leaf -out l.csr && "
            "openssl x509 -req -in l.csr -CA inter.pem -CAkey inter.key -set_serial 3 -days 30 "
            "-extfile x.cnf -extensions ee -out leaf.pem && "
            "openssl x509 -req -in l.csr -CA leaf.pem -CAkey leaf.key -set_serial 4 -days 30 "
            "-extfile x.cnf -extensions ee -out under-leaf.pem 2>&1",
        &st);
    EXPECT_EQ(st, 0) << out;
  }
  std::string Der(const std::string& Name) const {
    return ReadPemCertificates(test::ReadFileBytes(FDir.File(Name + ".pem")), Name).front();
  }

 private:
  test::TTempDir FDir;
};

TEST(CertChain, TrustsOnlyAGoodPathToAGivenRoot) {
  TChainPki pki;
  const std::string root = pki.Der("root"), other = pki.Der("other"), inter = pki.Der("inter"),
                    leaf = pki.Der("leaf"), underLeaf = pki.Der("under-leaf");
  const std::time_t now = std::time(nullptr);
  std::string brokenLeaf = leaf;
  brokenLeaf[brokenLeaf.size() - 5] ^= 1;  // inside the signature value
  struct TCase {
    const char* Name;
    std::string Signer;
    std::vector<std::string_view> Pool;
    std::vector<std::string> Roots;
    std::time_t At;
    bool Trusted;
    const char* Reason;  // how the reason starts
  };
  const TCase cases[] = {
      {"good path", leaf, {leaf, inter}, {root}, now, true, ""},
      {"several roots", leaf, {inter}, {other, root}, now, true, ""},
      {"signer is the root", root, {}, {root}, now, true, ""},
      {"wrong root",
       leaf,
       {leaf, inter},
       {other},
       now,
       false,
       "the issuer's signature on CN=Inter does not verify"},
      {"missing intermediate",
       leaf,
       {leaf},
       {root},
       now,
       false,
       "no path to a given root: the issuer CN=Inter of CN=Leaf is not among them"},
      {"expired at signing time",
       leaf,
       {inter},
       {root},
       now + 90 * 86400,
       false,
       "the certificate CN=Leaf was not valid at "},
      {"not yet valid",
       leaf,
       {inter},
       {root},
       now - 86400,
       false,
       "the certificate CN=Leaf was not valid at "},
      {"broken issuer signature",
       brokenLeaf,
       {inter},
       {root},
       now,
       false,
       "the issuer's signature on CN=Leaf does not verify"},
      {"issuer is no CA",
       underLeaf,
       {leaf, inter},
       {root},
       now,
       false,
       "the issuer CN=Leaf is not a certificate authority"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TChainResult r = CheckChain(c.Signer, c.Pool, c.Roots, c.At);
    EXPECT_EQ(r.Trusted, c.Trusted) << r.Reason;
    EXPECT_EQ(r.Reason.rfind(c.Reason, 0), 0u) << r.Reason;
    if (c.Trusted && c.Signer == leaf) {
      EXPECT_EQ(r.Path, (std::vector<std::string>{"CN=Leaf", "CN=Inter", "CN=Root"}));
    }
  }
}

// What a signature carries: the path upwards first whatever order the certificates came in,
// then the rest (or not); the signer, repeats and unreadable ones never; a root only when asked.
// "other" bears the root's name: only the key that signed tells them apart.
TEST(CertChain, ChainCertificatesOrdersThePath) {
  TChainPki pki;
  const std::string root = pki.Der("root"), other = pki.Der("other"), inter = pki.Der("inter"),
                    leaf = pki.Der("leaf");
  using V = std::vector<std::string>;
  const V given = {other, root, "\x30\x03\x02\x01\x00", leaf, inter, inter};
  EXPECT_EQ(ChainCertificates(leaf, given, true, true), (V{inter, root, other}));
  EXPECT_EQ(ChainCertificates(leaf, given, false, true), (V{inter, root}));
  EXPECT_EQ(ChainCertificates(leaf, given, false, false), (V{inter}));
  EXPECT_EQ(ChainCertificates(leaf, given, true, false), (V{inter, other}));
  EXPECT_EQ(ChainCertificates(leaf, {}, true, true), V{});
  // A self-signed signer has no issuer to carry.
  EXPECT_EQ(ChainCertificates(root, {inter, leaf}, false, false), V{});
}

TEST(CertChain, ReadsTimesAndPem) {
  struct TCase {
    uint8_t Tag;
    const char* Text;
    std::time_t Expected;  // -1: malformed
  };
  const TCase cases[] = {
      {der::kUtcTime, "491231235959Z", 2524607999},
      {der::kUtcTime, "500101000000Z", -631152000},
      {der::kGeneralizedTime, "20240229120000Z", 1709208000},
      {der::kGeneralizedTime, "20240229120000.123Z", 1709208000},
      {der::kUtcTime, "240229120000+0100", -1},
      {der::kUtcTime, "241329120000Z", -1},
      {der::kGeneralizedTime, "2024022912Z", -1},
      {der::kOctetString, "20240229120000Z", -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    std::optional<std::time_t> t = ReadAsn1Time(c.Tag, c.Text);
    EXPECT_EQ(t.value_or(-1), c.Expected);
  }
  EXPECT_EQ(UtcText(1709208000), "2024-02-29 12:00:00 UTC");
  try {
    ReadPemCertificates("no certificate here", "roots.pem");
    ADD_FAILURE();
  } catch (const EPalvex& e) {
    EXPECT_STREQ(e.what(), "No certificate in roots.pem");
  }
  EXPECT_THROW(
      ReadPemCertificates("-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n", "x"),
      EPalvex);
}

}  // namespace
}  // namespace kelm
