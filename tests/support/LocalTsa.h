// LocalTsa: the local RFC 3161 authority of the tests (tests/interop/tsa-server.py, answering with
// `openssl ts -reply` from the PKI of make-pki.sh xades), started on a free port and stopped by
// its process id when the object goes. Url() is empty when it could not be started.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelm::test {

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
      const char* src = std::getenv("KELM_SOURCE_DIR");
      std::string script = std::string(src ? src : ".") + "/tests/interop/tsa-server.py";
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
  TLocalTsa(const TLocalTsa&) = delete;
  TLocalTsa& operator=(const TLocalTsa&) = delete;
  const std::string& Url() const { return FUrl; }

 private:
  pid_t FPid = -1;
  FILE* FOut = nullptr;
  std::string FUrl;
};

}  // namespace kelm::test
