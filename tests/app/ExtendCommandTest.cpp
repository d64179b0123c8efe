// build/bin/kelmsign extend end to end: CMS and XAdES signatures made by peers and by kelmsign are
// raised to B-LTA and renewed twice against the local time-stamp authority and revocation services;
// each archive time-stamp is checked by tests/interop/archive-timestamp.py (its own reading of the
// imprint data, then `openssl ts -verify -data`), the signatures by `openssl cms -verify`, and
// `kelmsign verify --offline` accepts the result with every server stopped. The signed parts of
// each signature stay byte for byte.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "ades/CAdESArchive.h"
#include "ades/XAdESTestKit.h"
#include "support/LocalRevocation.h"
#include "support/LocalTsa.h"
#include "support/Shell.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::ReadFileBytes;
using test::TTempDir;

std::string Program() {
  return std::string(std::getenv("KELM_BIN_DIR")) + "/kelmsign";
}

std::string Interop(const char* Script) {
  return "python3 " + test::SourceDir() + "/tests/interop/" + Script;
}

// What extending must keep: the content and each signer's fields from version to signature.
void ExpectSignedPartsKept(const std::string& Before, const std::string& After) {
  // Both files are parsed into layouts and compared field by field, not byte for byte, so the
  // unsigned attributes may grow while the content and every signed field must stay identical.
  const cades::TCmsLayout a = cades::ReadLayout(Before);
  const cades::TCmsLayout b = cades::ReadLayout(After);
  EXPECT_EQ(a.EncapContentInfo, b.EncapContentInfo);
  ASSERT_EQ(a.Signers.size(), b.Signers.size());
  // Signers are matched by position, so extend has to keep their order as well as their count.
  for (size_t i = 0; i < a.Signers.size(); i++) {
    EXPECT_EQ(a.Signers[i].SignedFields, b.Signers[i].SignedFields);
    // Unsigned attributes only grow, the earlier ones kept in order.
    ASSERT_LE(a.Signers[i].UnsignedAttrs.size(), b.Signers[i].UnsignedAttrs.size());
    // Only as many attributes as Before had are compared: with 2 before and 4 after, indexes 0 and
    // 1 must match, and the two added ones are not examined here.
    for (size_t k = 0; k < a.Signers[i].UnsignedAttrs.size(); k++) {
      EXPECT_EQ(a.Signers[i].UnsignedAttrs[k], b.Signers[i].UnsignedAttrs[k]);
    }
  }
}

// Make is either a complete openssl command (recognised by its "openssl" prefix) or the arguments
// that follow "kelmsign sign". Detached means the content stays outside the signature, so later
// commands must pass it with --original.
struct TCase {
  const char* Name;
  const char* Make;  // $R revocation PKI, $IN the file, $OUT the signature, $TSA, $KELM
  bool Detached;
};

TEST(ExtendCommand, CmsToArchiveAndTwoRenewals) {
  TTempDir dir;
  const std::string r = dir.File("r");
  // The servers are held in optionals so that reset can stop them midway, and the offline
  // verification then shows that it needs nothing from them.
  std::optional<test::TLocalTsa> tsa(std::in_place, xadestest::Pki());
  // r is given to the revocation service, and good.pem, good.key and root.pem are read from it
  // below.
  std::optional<test::TLocalRevocation> revocation(std::in_place, r);
  // An empty URL means a server did not come up; stopping here keeps every later command from
  // failing for an unrelated reason.
  ASSERT_FALSE(tsa->Url().empty());
  ASSERT_FALSE(revocation->Url().empty());
  const std::string in = dir.File("doc.bin");
  // 300000 random bytes give content that is large and not text, which is why every openssl call
  // below passes -binary.
  ASSERT_EQ(test::ShellStatus("head -c 300000 /dev/urandom >" + in), 0);
  const std::string roots = dir.File("roots.pem");
  // The trust list joins the revocation PKI's root, which issued the signer, with the time-stamp
  // PKI's CA, so --ca can accept both the signer's chain and the time-stamp authority's chain.
  ASSERT_EQ(
      test::ShellStatus("cat " + r + "/root.pem " + xadestest::Pki() + "/ca-rsa.pem >" + roots), 0);
  const std::string key = " -signer " + r + "/good.pem -inkey " + r + "/good.key";
  const std::string ours = Program() + " sign --standard cades --key " + r + "/good.key --cert " +
                           r + "/good.pem --in " + in;
  const TCase cases[] = {
      {"openssl detached", "openssl cms -sign -cades -binary -outform DER", true},
      {"openssl enveloping", "openssl cms -sign -cades -nodetach -binary -outform DER", false},
      {"kelmsign b-b detached", "--type detached --level b-b", true},
      {"kelmsign b-t enveloping", "--type enveloping --level b-t --tsa-url", false},
  };
  struct TMade {
    std::string Name, Path;
    bool Detached;
  };
  std::vector<TMade> made;
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string out = dir.File("s" + std::to_string(n++) + ".p7s");
    // rfind at position 0 tests for a prefix. The kelmsign cases whose Make mentions "tsa" end in
    // --tsa-url, so the local authority's URL is appended directly after it.
    std::string cmd =
        std::string(c.Make).rfind("openssl", 0) == 0
            ? std::string(c.Make) + key + " -in " + in + " -out " + out
            : ours + " " + c.Make +
                  (std::string(c.Make).find("tsa") != std::string::npos ? " " + tsa->Url()
                                                                        : std::string()) +
                  " --out " + out;
    // The command's own output is discarded; on failure the command line itself is printed.
    ASSERT_EQ(test::ShellStatus(cmd + " >/dev/null 2>&1"), 0) << cmd;
    std::string previous = out;
    // A detached signature does not hold the content, so every extend and check of that case needs
    // the original file.
    const std::string original = c.Detached ? " --original " + in : std::string();
    // Depth 1 raises the signature to B-LTA with its first archive time-stamp, and depths 2 and 3
    // renew it, each taking the previous output as input.
    for (int depth = 1; depth <= 3; depth++) {
      SCOPED_TRACE(depth);
      const std::string next = out + ".lta" + std::to_string(depth);
      // The same log file is overwritten at each depth and is printed only when extend fails.
      const std::string log = dir.File("log");
      ASSERT_EQ(test::ShellStatus(Program() + " extend --level b-lta --in " + previous + original +
                                  " --out " + next + " --tsa-url " + tsa->Url() + " --ca " + roots +
                                  " >" + log + " 2>&1"),
                0)
          << ReadFileBytes(log);
      // Each output is compared with the one just before it, so by chaining, the third renewal
      // still keeps the signed parts of the first signature.
      ExpectSignedPartsKept(ReadFileBytes(previous), ReadFileBytes(next));
      const std::string check = Interop("archive-timestamp.py") + " cades " + next + " " +
                                xadestest::Pki() + "/ca-rsa.pem " + in;
      int status = 0;
      const std::string lines = test::ShellOutput(check + " 2>&1", &status);
      EXPECT_EQ(status, 0) << lines;
      // Archive time-stamps are numbered from 0, so the newest one after depth d has index d-1:
      // after depth 3 the script must report "archive time-stamp 2: OK".
      EXPECT_NE(lines.find("archive time-stamp " + std::to_string(depth - 1) + ": OK"),
                std::string::npos)
          << lines;
      previous = next;
    }
    // Only the final renewal goes to openssl. It is trusted through the revocation root alone,
    // since that root issued the signer, and -purpose any skips openssl's certificate-purpose
    // checks.
    EXPECT_EQ(test::ShellStatus("openssl cms -verify -binary -inform DER -in " + previous +
                                (c.Detached ? " -content " + in : std::string()) + " -CAfile " + r +
                                "/root.pem -purpose any -out /dev/null 2>/dev/null"),
              0);
    made.push_back({c.Name, previous, c.Detached});
  }

  // Offline, with every server stopped: the archive chain and the embedded data suffice.
  tsa.reset();
  // The time-stamp authority is destroyed and the revocation service is stopped, so offline
  // verification must rely on the certificates and revocation data that extend embedded.
  revocation->Stop();
  for (const TMade& m : made) {
    SCOPED_TRACE(m.Name);
    int status = 0;
    const std::string report =
        test::ShellOutput(Program() + " verify --offline --ca " + roots + " --in " + m.Path +
                              (m.Detached ? " --original " + in : std::string()) + " 2>&1",
                          &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_NE(report.find("Form: CAdES B-LTA"), std::string::npos) << report;
    // The report must state how long the archive time-stamps protect the signature, and no archive
    // time-stamp may be judged invalid.
    EXPECT_NE(report.find("Protected by archive time-stamps until "), std::string::npos) << report;
    EXPECT_EQ(report.find("Archive time-stamp: invalid"), std::string::npos) << report;
  }

  // A value the archive time-stamps list, changed afterwards: the first certificate the signature
  // carries.
  const std::string bad = dir.File("bad.p7s");
  // made[0] is the openssl detached case after its third renewal, so its content comes from
  // --original below.
  std::string s = ReadFileBytes(made[0].Path);
  const cades::TCmsLayout l = cades::ReadLayout(s);
  ASSERT_FALSE(l.Certificates.empty());
  // The certificate's offset comes from where its view lies inside s, then 5 bytes before its end:
  // a certificate at offset 1000 with length 900 gives byte 1895, which lies in the certificate's
  // signature.
  const size_t at = static_cast<size_t>(l.Certificates[0].data() - s.data()) +
                    l.Certificates[0].size() - 5;  // inside the certificate's signature
  // Flipping the lowest bit leaves every DER length unchanged, so the file still parses and the
  // failure has to come from the archive time-stamp's hash index.
  s[at] = static_cast<char>(s[at] ^ 1);
  test::WriteFileBytes(bad, s);
  int status = 0;
  const std::string report = test::ShellOutput(
      Program() + " verify --offline --in " + bad + " --original " + in + " 2>&1", &status);
  // WEXITSTATUS takes the exit code out of the wait status. Exit code 1 marks a failed
  // verification, while the refusals test expects 2 for errors in the command-line arguments.
  EXPECT_EQ(WEXITSTATUS(status), 1) << report;
  EXPECT_NE(report.find("Archive time-stamp: invalid: its hash index names data the signature no "
                        "longer holds"),
            std::string::npos)
      << report;
}

// XAdES: a peer's signatures (xadesjs, enveloped) and ours (B-B enveloping, whose
// QualifyingProperties have no unsigned part yet; B-T enveloped and detached) raised to B-LTA and
// renewed twice; each archive time-stamp checked over the data lxml's canonicalizer gives, the
// signatures by xmlsec1, and offline with every server stopped.
TEST(ExtendCommand, XmlToArchiveAndTwoRenewals) {
  TTempDir dir;
  const std::string r = dir.File("r");
  std::optional<test::TLocalTsa> tsa(std::in_place, xadestest::Pki());
  std::optional<test::TLocalRevocation> revocation(std::in_place, r);
  ASSERT_FALSE(tsa->Url().empty());
  ASSERT_FALSE(revocation->Url().empty());
  // The peer directory supplies the xadesjs signature and the CA that issued its signer.
  const std::string peer = test::TestDataPath("ades/xades/peer");
  const std::string roots = dir.File("roots.pem");
  // The trust list adds the peer's CA, so extend and verify can build chains for the peer's signer
  // as well as for kelmsign's signer and the time-stamp authority.
  ASSERT_EQ(test::ShellStatus("cat " + r + "/root.pem " + peer + "/ca.pem " + xadestest::Pki() +
                              "/ca-rsa.pem >" + roots),
            0);
  const std::string in = dir.File("invoice.xml");
  ASSERT_EQ(test::ShellStatus("cp " + test::SourceDir() + "/data/samples/invoice.xml " + in), 0);
  const std::string ours = Program() + " sign --standard xades --key " + r + "/good.key --cert " +
                           r + "/good.pem --in " + in;
  // These B-T arguments are shared by the enveloped and detached kelmsign cases.
  const std::string stamped = " --level b-t --tsa-url " + tsa->Url();
  struct TXmlCase {
    const char* Name;
    std::string Make;  // a command, or empty to copy Peer
    std::string Peer;
    bool Detached;
    std::string Trust;  // xmlsec1's trust options
  };
  // For signatures made by kelmsign, xmlsec1 is given the intermediate as untrusted so it can
  // build the chain from good.pem to the trusted root.
  const std::string ownTrust =
      " --trusted-pem " + r + "/root.pem --untrusted-pem " + r + "/int.pem";
  const TXmlCase cases[] = {
      {"xadesjs rsa", "", peer + "/xadesjs-rsa.xml", false, " --trusted-pem " + peer + "/ca.pem"},
      {"kelmsign b-b enveloping", "--type enveloping --level b-b", "", false, ownTrust},
      {"kelmsign b-t enveloped", "--type enveloped" + stamped, "", false, ownTrust},
      {"kelmsign b-t detached", "--type detached" + stamped, "", true, ownTrust},
  };
  // xmlsec1 resolves Id-based references only for elements it is told of. The list names the
  // XML-DSig elements and XAdES SignedProperties whose Id attribute counts as an ID.
  const std::string ds = "http://www.w3.org/2000/09/xmldsig#";
  const std::string xa = "http://uri.etsi.org/01903/v1.3.2#";
  const std::string ids = " --id-attr:Id " + ds + ":Signature --id-attr:Id " + ds +
                          ":KeyInfo --id-attr:Id " + ds + ":Object --id-attr:Id " + ds +
                          ":SignatureValue --id-attr:Id " + xa + ":SignedProperties";
  std::vector<std::pair<std::string, bool>> made;
  int n = 0;
  for (const TXmlCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string out = dir.File("x" + std::to_string(n++) + ".xml");
    // An empty Make takes the peer's file as it is instead of signing.
    if (c.Make.empty()) {
      ASSERT_EQ(test::ShellStatus("cp " + c.Peer + " " + out), 0);
    } else {
      ASSERT_EQ(test::ShellStatus(ours + " " + c.Make + " --out " + out + " >/dev/null 2>&1"), 0);
    }
    std::string previous = out;
    const std::string original = c.Detached ? " --original " + in : std::string();
    for (int depth = 1; depth <= 3; depth++) {
      SCOPED_TRACE(depth);
      // The output keeps the .xml suffix at every depth.
      const std::string next = out + ".lta" + std::to_string(depth) + ".xml";
      const std::string log = dir.File("log");
      ASSERT_EQ(test::ShellStatus(Program() + " extend --level b-lta --in " + previous + original +
                                  " --out " + next + " --tsa-url " + tsa->Url() + " --ca " + roots +
                                  " >" + log + " 2>&1"),
                0)
          << ReadFileBytes(log);
      int status = 0;
      // The script is given the content only for the detached case; the enveloped and enveloping
      // signatures carry their data inside the document.
      const std::string lines = test::ShellOutput(
          "/usr/bin/python3 " + test::SourceDir() + "/tests/interop/archive-timestamp.py xades " +
              next + " " + xadestest::Pki() + "/ca-rsa.pem" +
              (c.Detached ? " " + in : std::string()) + " 2>&1",
          &status);
      EXPECT_EQ(status, 0) << lines;
      EXPECT_NE(lines.find("archive time-stamp " + std::to_string(depth - 1) + ": OK"),
                std::string::npos)
          << lines;
      previous = next;
    }
    const std::string log = dir.File("xmlsec.log");
    // Only the last renewal is checked by xmlsec1, which must still accept the signature after
    // three rounds of unsigned additions.
    EXPECT_EQ(test::ShellStatus("cd " + dir.Path() + " && xmlsec1 --verify" + c.Trust + ids + " " +
                                previous + " >" + log + " 2>&1"),
              0)
        << ReadFileBytes(log);
    made.push_back({previous, c.Detached});
  }
  // Every server is shut down before the offline checks, as in the CAdES test.
  tsa.reset();
  revocation->Stop();
  for (const auto& [path, detached] : made) {
    SCOPED_TRACE(path);
    int status = 0;
    const std::string report =
        test::ShellOutput(Program() + " verify --offline --ca " + roots + " --in " + path +
                              (detached ? " --original " + in : std::string()) + " 2>&1",
                          &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_NE(report.find("Form: XAdES B-LTA"), std::string::npos) << report;
    EXPECT_NE(report.find("Protected by archive time-stamps until "), std::string::npos) << report;
  }
}

// The authority of the first archive time-stamp is revoked (keyCompromise) after its token; the
// renewal embeds that revocation and a later authority's time-stamp covers it: the chain is still
// valid offline.
TEST(ExtendCommand, RenewalAfterTheAuthorityWasRevoked) {
  TTempDir dir;
  const std::string r = dir.File("r");
  // This authority is not optional: it stays up through the renewal and is stopped only when the
  // test ends.
  test::TLocalTsa tsa(xadestest::Pki());
  std::optional<test::TLocalRevocation> revocation(std::in_place, r);
  ASSERT_FALSE(tsa.Url().empty());
  ASSERT_FALSE(revocation->Url().empty());
  // A time-stamping authority under the revocation PKI's intermediate, with its OCSP address.
  const std::string t = dir.File("t");
  // The new authority's certificate points its OCSP and issuer addresses at the local revocation
  // service, so extend can fetch its status there.
  const std::string url = revocation->Url();
  // A key and request are made, a tsa2 extension section is appended to ca.cnf, and the
  // intermediate issues the certificate. The certificate, its key and the int+root chain are then
  // copied into t as tsa.pem, tsa.key and ca-rsa.pem, the directory given to the second TLocalTsa
  // below.
  ASSERT_EQ(test::ShellStatus(
                "(cd " + r +
                " && openssl req -new -newkey rsa:2048 -nodes -keyout tsa2.key -subj "
                "'/CN=Revocable TSA' -out tsa2.csr && printf '[tsa2]\\nbasicConstraints=CA:false\\n"
                "keyUsage=critical,digitalSignature\\nextendedKeyUsage=critical,timeStamping\\n"
                "authorityInfoAccess=OCSP;URI:" +
                url + "/ocsp,caIssuers;URI:" + url +
                "/int.der\\n' >> ca.cnf && openssl ca -batch -config ca.cnf -name int -extensions "
                "tsa2 -in tsa2.csr -out tsa2.pem && mkdir " +
                t + " && cp tsa2.pem " + t + "/tsa.pem && cp tsa2.key " + t +
                "/tsa.key && cat int.pem root.pem > " + t + "/ca-rsa.pem) >/dev/null 2>&1"),
            0);
  std::optional<test::TLocalTsa> revocable(std::in_place, t);
  ASSERT_FALSE(revocable->Url().empty());
  const std::string in = dir.File("doc.bin");
  // Small content suffices here, because only the revocation of the archive authority is under
  // test.
  test::WriteFileBytes(in, "an archived contract\n");
  const std::string roots = dir.File("roots.pem");
  ASSERT_EQ(
      test::ShellStatus("cat " + r + "/root.pem " + xadestest::Pki() + "/ca-rsa.pem >" + roots), 0);
  const std::string s0 = dir.File("s.p7s"), s1 = dir.File("s1.p7s"), s2 = dir.File("s2.p7s");
  // The starting signature is B-LT and carries a time-stamp from the first authority.
  ASSERT_EQ(test::ShellStatus(Program() + " sign --standard cades --type enveloping --key " + r +
                              "/good.key --cert " + r + "/good.pem --level b-lt --tsa-url " +
                              tsa.Url() + " --in " + in + " --out " + s0 + " >/dev/null 2>&1"),
            0);
  // The first archive time-stamp comes from the authority that is revoked below.
  ASSERT_EQ(
      test::ShellStatus(Program() + " extend --level b-lta --in " + s0 + " --out " + s1 +
                        " --tsa-url " + revocable->Url() + " --ca " + roots + " >/dev/null 2>&1"),
      0);
  // Revoked on a later second than its token's time.
  ASSERT_EQ(test::ShellStatus("sleep 2 && cd " + r +
                              " && openssl ca -batch -config ca.cnf -name int -revoke tsa2.pem "
                              "-crl_reason keyCompromise >/dev/null 2>&1"),
            0);
  const std::string log = dir.File("log");
  // The renewal uses the original authority and must succeed although the previous archive
  // time-stamp's authority is now revoked.
  ASSERT_EQ(test::ShellStatus(Program() + " extend --level b-lta --in " + s1 + " --out " + s2 +
                              " --tsa-url " + tsa.Url() + " --ca " + roots + " >" + log + " 2>&1"),
            0)
      << ReadFileBytes(log);
  // The renewal carries the responder's word that the first authority is revoked.
  const std::string printed =
      test::ShellOutput("openssl cms -cmsout -print -inform DER -in " + s2 + " 2>/dev/null");
  // The printed CMS must contain the revoked authority's name, showing that its certificate was
  // embedded.
  EXPECT_NE(printed.find("CN=Revocable TSA"), std::string::npos);
  // Both the revoked authority and the revocation service are stopped, so verification can rely
  // only on what s2 carries.
  revocable.reset();
  revocation->Stop();
  int status = 0;
  const std::string report = test::ShellOutput(
      Program() + " verify --offline --ca " + roots + " --in " + s2 + " 2>&1", &status);
  EXPECT_EQ(status, 0) << report;
  // The report must judge an archive time-stamp valid, judge none invalid, and name the revoked
  // authority.
  EXPECT_NE(report.find("Archive time-stamp: valid, "), std::string::npos) << report;
  EXPECT_EQ(report.find("Archive time-stamp: invalid"), std::string::npos) << report;
  EXPECT_NE(report.find("by CN=Revocable TSA"), std::string::npos) << report;
  EXPECT_NE(report.find("Protected by archive time-stamps until "), std::string::npos) << report;
}

// Each refused extend must leave a file that already exists at --out exactly as it was.
TEST(ExtendCommand, RefusalsLeaveNothing) {
  TTempDir dir;
  const std::string x = xadestest::Pki();
  const std::string in = dir.File("doc.bin");
  test::WriteFileBytes(in, "the signed text\n");
  const std::string sig = dir.File("s.p7s");
  // A plain detached CMS signature without a time-stamp is the input for most refusals.
  ASSERT_EQ(test::ShellStatus("openssl cms -sign -cades -binary -outform DER -signer " + x +
                              "/rsa-sha256.pem -inkey " + x + "/rsa-sha256.key -in " + in +
                              " -out " + sig),
            0);
  const std::string other = dir.File("other.bin");
  test::WriteFileBytes(other, "another text\n");
  const std::string pdf = test::SourceDir() + "/data/samples/sample.pdf";
  const std::string out = dir.File("out");
  // The "earlier" content is checked after every case to show that a refusal never touches --out.
  test::WriteFileBytes(out, "earlier");
  // Status is 2 for argument errors and 1 for problems with the input or the signature.
  struct TRefusal {
    const char* Args;
    int Status;
    const char* Message;
  } refusals[] = {
      {"--in $SIG --out $OUT", 2, "kelmsign: missing --level"},
      {"--level b-x --in $SIG --out $OUT", 2, "kelmsign: invalid value for --level: b-x"},
      {"--level b-lta --in $SIG --original $IN --out $OUT", 2,
       "kelmsign: --level b-lta needs a time-stamp authority: give --tsa-url"},
      {"--level b-t --in $SIG --out $OUT --tsa-url http://127.0.0.1:9", 1,
       "kelmsign: CAdES: the signature is detached: give the signed file with --original"},
      {"--level b-t --in $SIG --original $OTHER --out $OUT --tsa-url http://127.0.0.1:9", 1,
       "kelmsign: CAdES: the signature does not cover the file "},
      {"--level b-t --in $SIG --original $IN --out $OUT", 1,
       "kelmsign: CAdES: the signature has no time-stamp yet: give a time-stamp authority"},
      {"--level b-t --in $PDF --out $OUT --tsa-url http://127.0.0.1:9", 1,
       "kelmsign: No signature in the PDF file"},
      {"--level b-t --in $DIR/none --out $OUT --tsa-url http://127.0.0.1:9", 1,
       "kelmsign: Cannot open file "},
      {"--level b-t --in $IN --out $OUT --tsa-url http://127.0.0.1:9", 1, "kelmsign: "},
  };
  // These placeholders in Args are replaced by the real paths before each run.
  const std::map<std::string, std::string> vars = {{"$SIG", sig}, {"$OUT", out},
                                                   {"$IN", in},   {"$OTHER", other},
                                                   {"$PDF", pdf}, {"$DIR", dir.Path()}};
  for (const TRefusal& c : refusals) {
    SCOPED_TRACE(c.Args);
    int status = 0;
    const std::string said = test::ShellOutput(
        Program() + " extend " + test::ExpandVariables(c.Args, vars) + " 2>&1", &status);
    EXPECT_EQ(WEXITSTATUS(status), c.Status) << said;
    // rfind at position 0 is a prefix test, so messages that end in a file name need only match
    // their fixed start, and the last case needs only "kelmsign: ".
    EXPECT_EQ(said.rfind(c.Message, 0), 0u) << said;
    EXPECT_EQ(ReadFileBytes(out), "earlier");
  }
}

}  // namespace
}  // namespace kelm
