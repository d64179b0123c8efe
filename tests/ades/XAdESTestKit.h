// XAdESTestKit: what the XML signer tests share: shell commands, the test PKI made by
// scripts/make-xades-pki.sh, the local RFC 3161 authority and the xmlsec1 verification command.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "support/VectorFile.h"

namespace kelm::xadestest {

using test::TTempDir;

inline int Shell(const std::string& Cmd) {
  return std::system(("(" + Cmd + ") >/dev/null 2>&1").c_str());
}

// The output of a command, for failure messages.
inline std::string Output(const std::string& Cmd) {
  std::string out;
  std::unique_ptr<FILE, decltype(&pclose)> p(popen((Cmd + " 2>&1").c_str(), "r"), pclose);
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p.get())) > 0) {
    out.append(buf, n);
  }
  return out;
}

inline std::string ReadFile(const std::string& Path) {
  return test::ReadFileBytes(Path);
}

inline void WriteFile(const std::string& Path, const std::string& Data) {
  std::ofstream(Path, std::ios::binary) << Data;
}

// The local authority: started on a free port, stopped by its process id.
class TLocalTsa {
 public:
  explicit TLocalTsa(const std::string& Pki) {
    int fds[2];
    if (pipe(fds) != 0) {
      return;
    }
    FPid = fork();
    if (FPid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      std::string script =
          std::string(std::getenv("KELM_SOURCE_DIR") ? std::getenv("KELM_SOURCE_DIR") : ".") +
          "/tests/interop/tsa-server.py";
      execlp("python3", "python3", script.c_str(), Pki.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The port is the first line that is a number (the interpreter's launcher may write first).
    FILE* out = fdopen(fds[0], "r");
    char line[256];
    while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
      std::string text(line);
      if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
        FUrl = "http://127.0.0.1:" + text.substr(0, text.find_first_not_of("0123456789"));
        break;
      }
    }
    FOut = out;
  }
  ~TLocalTsa() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
    if (FOut != nullptr) {
      std::fclose(FOut);
    }
  }
  const std::string& Url() const { return FUrl; }

 private:
  pid_t FPid = -1;
  FILE* FOut = nullptr;
  std::string FUrl;
};

// The test PKI, made once per run.
inline const std::string& Pki() {
  static TTempDir dir;
  static bool made = [] {
    const char* src = std::getenv("KELM_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/scripts/make-xades-pki.sh";
    return Shell(script + " " + dir.Path()) == 0;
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
