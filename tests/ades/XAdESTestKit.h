// XAdESTestKit: what the XML signer tests share: shell commands, the test PKI made by
// scripts/make-pki.sh xades, the local RFC 3161 authority and the xmlsec1 verification command.
#pragma once

#include <fstream>
#include <string>

#include "support/LocalTsa.h"
#include "support/Shell.h"
#include "support/VectorFile.h"

namespace kelm::xadestest {

using test::TTempDir;

using test::TLocalTsa;

// Quiet: the peers' chatter would bury the test's own messages.
inline int Shell(const std::string& Cmd) {
  return test::ShellStatus("(" + Cmd + ") >/dev/null 2>&1");
}

// The output of a command, for failure messages.
inline std::string Output(const std::string& Cmd) {
  return test::ShellOutput(Cmd + " 2>&1");
}

inline std::string ReadFile(const std::string& Path) {
  return test::ReadFileBytes(Path);
}

inline void WriteFile(const std::string& Path, const std::string& Data) {
  std::ofstream(Path, std::ios::binary) << Data;
}

// The test PKI, made once per run.
inline const std::string& Pki() {
  static TTempDir dir;
  static bool made = [] {
    return Shell(test::SourceDir() + "/scripts/make-pki.sh xades " + dir.Path()) == 0;
  }();
  EXPECT_TRUE(made);
  return dir.Path();
}

inline std::string DataFile(const std::string& Name) {
  return test::TestDataPath("ades/xades/" + Name);
}

// xmlsec1 with every Id attribute the layouts use declared.
inline std::string VerifyCommand(const std::string& Signed, const std::string& RootName,
                                 const std::string& RootIdAttr = "ID") {
  const std::string ds = "http://www.w3.org/2000/09/xmldsig#";
  const std::string xa = "http://uri.etsi.org/01903/v1.3.2#";
  // A detached reference is resolved from the current directory.
  std::string cmd = "cd " + Signed.substr(0, Signed.rfind('/')) +
                    " && xmlsec1 --verify --trusted-pem " + Pki() + "/ca-rsa.pem --trusted-pem " +
                    Pki() + "/ca-ec.pem --id-attr:Id " + ds + ":Signature --id-attr:Id " + ds +
                    ":KeyInfo --id-attr:Id " + ds + ":Object --id-attr:Id " + ds +
                    ":SignatureValue --id-attr:Id " + xa + ":SignedProperties";
  if (!RootName.empty()) {
    cmd += " --id-attr:" + RootIdAttr + " " + RootName;
  }
  return cmd + " " + Signed;
}

}  // namespace kelm::xadestest
