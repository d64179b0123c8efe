// LocalRevocation: the local revocation services of the tests (tests/interop/revocation-server.py:
// OCSP answered by `openssl ocsp` from the index of the PKI of make-pki.sh revocation, CRLs and
// caIssuers certificates), started on a free port of 127.0.0.1 with the PKI made in Dir for that
// port, and stopped by its process id when the object goes. Url() is empty when it could not be
// started.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelm::test {

class TLocalRevocation {
 public:
  explicit TLocalRevocation(const std::string& Dir) {
    int fds[2];
    if (pipe(fds) != 0) {
      return;
    }
    FPid = fork();
    if (FPid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      const char* src = std::getenv("KELM_SOURCE_DIR");
      std::string script = std::string(src ? src : ".") + "/tests/interop/revocation-server.py";
      execlp("python3", "python3", script.c_str(), Dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The port is the first line that is a number, written once the PKI is made.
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
  ~TLocalRevocation() { Stop(); }
  TLocalRevocation(const TLocalRevocation&) = delete;
  TLocalRevocation& operator=(const TLocalRevocation&) = delete;
  const std::string& Url() const { return FUrl; }
  // Stops the server now (a test of what happens when nothing answers).
  void Stop() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
      FPid = -1;
    }
    if (FOut != nullptr) {
      std::fclose(FOut);
      FOut = nullptr;
    }
  }

 private:
  pid_t FPid = -1;
  FILE* FOut = nullptr;
  std::string FUrl;
};

}  // namespace kelm::test
