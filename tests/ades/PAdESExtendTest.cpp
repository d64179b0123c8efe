// PAdESExtend: signed PDFs (another producer's, made by openssl over a byte range; ours at B-B and
// B-T) raised to B-T, B-LT and B-LTA, and renewed once and twice. Each output keeps its input as
// its first octets, every revision passes `qpdf --check`, `openssl ts -verify` accepts every
// document time-stamp over its byte range, pdfsig lists them, and `kelmsign verify --offline`
// accepts every signature with only the roots trusted and every server stopped.
#include "ades/PAdESExtend.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ades/XAdESTestKit.h"
#include "core/errorlist.h"
#include "support/LocalRevocation.h"
#include "support/Shell.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

using test::ReadFileBytes;
using test::ShellOutput;
using test::ShellStatus;
using test::TTempDir;

std::string Kelmsign() {
  const char* bin = std::getenv("KELM_BIN_DIR");
  return std::string(bin != nullptr ? bin : "build/bin") + "/kelmsign";
}

std::string Der(const std::string& Pem) {
  return ShellOutput("openssl x509 -in " + Pem + " -outform DER");
}

struct TCase {
  const char* Input;  // other.pdf, ours-bb.pdf or ours-bt.pdf
  TExtendLevel Level;
  int Times;          // extensions in a row: 2 and 3 at B-LTA are one and two renewals
  const char* Form;   // of the signature, as kelmsign verify reports it
  const char* Check;  // pdf-revisions.py's line
};

TEST(PAdESExtend, RaisesSignaturesOfAnyProducerAndRenews) {
  TTempDir dir;
  const std::string x = xadestest::Pki();
  const std::string r = dir.File("r");
  auto tsa = std::make_unique<xadestest::TLocalTsa>(x);
  test::TLocalRevocation revocation(r);
  ASSERT_FALSE(tsa->Url().empty());
  ASSERT_FALSE(revocation.Url().empty());
  const std::string interop = test::SourceDir() + "/tests/interop/";
  const std::string sample = test::SourceDir() + "/data/samples/sample.pdf";
  const std::string key = " --key " + r + "/good.key --cert " + r + "/good.pem";
  ASSERT_EQ(
      ShellStatus("python3 " + interop + "pdf-cms-sign.py " + sample + " " + dir.File("other.pdf") +
                  " " + r + "/good.key " + r + "/good.pem " + r + "/int.pem"),
      0);
  ASSERT_EQ(ShellStatus(Kelmsign() + " sign --standard pades" + key + " --in " + sample +
                        " --out " + dir.File("ours-bb.pdf") + " >/dev/null"),
            0);
  ASSERT_EQ(ShellStatus(Kelmsign() + " sign --standard pades" + key + " --tsa-url " + tsa->Url() +
                        " --in " + sample + " --out " + dir.File("ours-bt.pdf") + " >/dev/null"),
            0);

  TExtendRequest request;
  request.TsaUrl = tsa->Url();
  request.Roots = {Der(r + "/root.pem"), Der(x + "/ca-rsa.pem")};
  const std::vector<TCase> cases = {
      {"other.pdf", TExtendLevel::bT, 1, "PAdES B-T", "revisions=3 stamps=1"},
      {"other.pdf", TExtendLevel::bLT, 1, "PAdES B-LT", "revisions=4 stamps=1"},
      {"other.pdf", TExtendLevel::bLTA, 1, "PAdES B-LTA", "revisions=5 stamps=2"},
      {"other.pdf", TExtendLevel::bLTA, 3, "PAdES B-LTA", "revisions=9 stamps=4"},
      {"ours-bb.pdf", TExtendLevel::bLTA, 2, "PAdES B-LTA", "revisions=7 stamps=3"},
      // A time-stamped signature needs no document time-stamp for B-T, and a B-LT file extended
      // to B-LT again gains nothing.
      {"ours-bt.pdf", TExtendLevel::bT, 1, "PAdES B-T", "revisions=2 stamps=0"},
      {"ours-bt.pdf", TExtendLevel::bLT, 2, "PAdES B-LT", "revisions=3 stamps=0"},
      {"ours-bt.pdf", TExtendLevel::bLTA, 2, "PAdES B-LTA", "revisions=6 stamps=2"},
  };
  std::vector<std::string> outputs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(std::to_string(i) + " " + c.Input);
    std::string in = dir.File(c.Input);
    for (int k = 0; k < c.Times; ++k) {
      const std::string out =
          dir.File("case" + std::to_string(i) + "-" + std::to_string(k) + ".pdf");
      request.Level = c.Level;
      ASSERT_NO_THROW(ExtendPdfFile(in, out, request));
      const std::string before = ReadFileBytes(in), after = ReadFileBytes(out);
      ASSERT_GE(after.size(), before.size());
      EXPECT_EQ(after.substr(0, before.size()), before) << "an earlier revision changed";
      in = out;
    }
    const std::string work = dir.File("check" + std::to_string(i));
    ASSERT_EQ(ShellStatus("mkdir " + work), 0);
    EXPECT_EQ(ShellOutput("python3 " + interop + "pdf-revisions.py " + in + " " + work + " " + x +
                          "/ca-rsa.pem"),
              std::string(c.Check) + "\n");
    const std::string stamps = ShellOutput("pdfsig " + in +
                                           " 2>/dev/null | grep -c "
                                           "'Signer Certificate Common Name: Kelm Test TSA'");
    EXPECT_EQ(stamps, std::string(c.Check).substr(std::string(c.Check).find("stamps=") + 7) + "\n");
    outputs.push_back(in);
  }

  // Offline, with every server stopped: the file's own data must do.
  tsa.reset();
  revocation.Stop();
  const std::string expiry = ShellOutput(
      "for c in " + x + "/tsa.pem " + x +
      "/ca-rsa.pem; do date -u -d \"$(openssl x509 -in $c -noout -enddate | cut -d= -f2)\" "
      "'+%s %Y-%m-%d %H:%M:%S UTC'; done | sort -n | sed -n 1p | cut -d' ' -f2-");
  ASSERT_FALSE(expiry.empty());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + cases[i].Input);
    // B-T adds no validation data: its signatures are checked without a root.
    const bool longTerm = cases[i].Level != TExtendLevel::bT;
    int status = 0;
    const std::string report = ShellOutput(
        Kelmsign() + " verify --in " + outputs[i] +
            (longTerm ? " --ca " + r + "/root.pem --ca " + x + "/ca-rsa.pem --offline" : ""),
        &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_NE(report.find("Form: " + std::string(cases[i].Form) + "\n"), std::string::npos)
        << report;
    EXPECT_EQ(report.find("Revocation: good, OCSP by CN=Revocation ocsp at ") != std::string::npos,
              longTerm)
        << report;
    const bool archived = cases[i].Level == TExtendLevel::bLTA;
    EXPECT_EQ(report.find("Protected by archive time-stamps until " + expiry) != std::string::npos,
              archived)
        << report;
  }
}

TEST(PAdESExtend, RefusesWhatItCannotRaiseAndWritesNothing) {
  TTempDir dir;
  const std::string sample = test::SourceDir() + "/data/samples/sample.pdf";
  TExtendRequest request;
  request.Level = TExtendLevel::bLTA;
  const struct {
    std::string In;
    const char* Message;
  } cases[] = {
      {sample, "No signature in the PDF file"},
      {dir.File("missing.pdf"), "Cannot open file "},
  };
  for (const auto& c : cases) {
    try {
      ExtendPdfFile(c.In, dir.File("out.pdf"), request);
      ADD_FAILURE() << c.In;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.Message, 0), 0u) << e.what();
    }
    EXPECT_NE(ShellStatus("test -e " + dir.File("out.pdf")), 0);
  }
  // A signature without a time-stamp cannot be raised without an authority.
  const std::string x = xadestest::Pki();
  ASSERT_EQ(ShellStatus(Kelmsign() + " sign --standard pades --key " + x +
                        "/rsa-sha256.key --cert " + x + "/rsa-sha256.pem --in " + sample +
                        " --out " + dir.File("bb.pdf") + " >/dev/null"),
            0);
  try {
    ExtendPdfFile(dir.File("bb.pdf"), dir.File("out.pdf"), request);
    ADD_FAILURE();
  } catch (const EPalvex& e) {
    EXPECT_STREQ(e.what(), "A time-stamp authority is needed to add a document time-stamp");
  }
  EXPECT_NE(ShellStatus("test -e " + dir.File("out.pdf")), 0);
}

}  // namespace
}  // namespace kelm
