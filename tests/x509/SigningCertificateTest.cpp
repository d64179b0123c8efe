// SigningCertificateProblem over certificates made by openssl (scripts/make-signing-certs.sh) at
// the signing times of tests/data/x509/signing-certificate.vec.
#include "x509/SigningCertificate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/VectorFile.h"

namespace kelm {
namespace {

// The certificate's DER, through openssl rather than our own decoder.
std::string Der(const std::string& Path) {
  const std::string der = Path + ".der";
  EXPECT_EQ(std::system(("openssl x509 -in " + Path + " -outform DER -out " + der).c_str()), 0);
  return test::ReadFileBytes(der);
}

std::time_t TimeOf(const std::string& Text) {
  if (Text == "now") {
    return std::time(nullptr);
  }
  std::tm t{};
  EXPECT_NE(strptime(Text.c_str(), "%Y-%m-%d %H:%M:%S", &t), nullptr) << Text;
  return timegm(&t);
}

TEST(SigningCertificateProblem, Table) {
  test::TTempDir dir;
  const std::string script = std::string(std::getenv("KELM_SOURCE_DIR")) +
                             "/scripts/make-signing-certs.sh " + dir.Path() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(script.c_str()), 0);
  test::TVectorFile("x509/signing-certificate.vec").ForEach([&](const test::TVectorCase& c) {
    SCOPED_TRACE(c.Where());
    const std::string problem =
        SigningCertificateProblem(Der(dir.File(c.Text("File"))), TimeOf(c.Text("Now")));
    if (c.Has("ProblemEnd")) {
      const std::string end = c.Text("ProblemEnd");
      ASSERT_GE(problem.size(), end.size()) << problem;
      EXPECT_EQ(problem.substr(problem.size() - end.size()), end);
    } else {
      EXPECT_EQ(problem, c.Has("Problem") ? c.Text("Problem") : std::string());
    }
  });
}

}  // namespace
}  // namespace kelm
