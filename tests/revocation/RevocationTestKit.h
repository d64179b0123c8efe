// RevocationTestKit: the PKI of `make-pki.sh revocation` in a temporary directory, its
// certificates as DER, and OCSP responses made by `openssl ocsp` from its index for a request
// file (the responder's file form: nothing listens).
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/Shell.h"
#include "support/VectorFile.h"
#include "x509/CertChain.h"

namespace kelm::test {

class TRevocationPki {
 public:
  // Base: the URL prefix the certificates name.
  explicit TRevocationPki(const std::string& Base = "http://127.0.0.1:9") {
    std::string out =
        ShellOutput("bash " + ShellQuote(SourceDir() + "/scripts/make-pki.sh") + " revocation " +
                    ShellQuote(FDir.Path()) + " " + ShellQuote(Base) + " 2>&1");
    EXPECT_TRUE(std::filesystem::exists(FDir.File(".complete"))) << out;
  }
  std::string Path(const std::string& Name) const { return FDir.File(Name); }
  // The certificate NAME.der.
  std::string Der(const std::string& Name) const { return ReadFileBytes(Path(Name + ".der")); }

  // The answer of `openssl ocsp` with the index of Ca ("int" or "root"), signed by Signer (its
  // NAME.pem and NAME.key), to Request (DER); Extra options are added as they are.
  std::string Respond(const std::string& Request, const std::string& Signer,
                      const std::string& Ca = "int", const std::string& Extra = "") const {
    const std::string req = Path("req.der"), resp = Path("resp.der");
    WriteFileBytes(req, Request);
    std::filesystem::remove(resp);
    int st = 0;
    std::string out = ShellOutput(
        "openssl ocsp -index " + ShellQuote(Path(Ca + "-index.txt")) + " -CA " +
            ShellQuote(Path(Ca + ".pem")) + " -rsigner " + ShellQuote(Path(Signer + ".pem")) +
            " -rkey " + ShellQuote(Path(Signer + ".key")) + " -reqin " + ShellQuote(req) +
            " -respout " + ShellQuote(resp) + " " + Extra + " 2>&1",
        &st);
    EXPECT_EQ(st, 0) << out;
    return ReadFileBytes(resp);
  }

 private:
  TTempDir FDir;
};

}  // namespace kelm::test
