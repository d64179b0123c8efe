// LocalServer: a test server script of tests/interop (python3 SCRIPT ARG), started on a free port
// of 127.0.0.1 and stopped by its process id when the object goes. The script writes the port as
// the first line that is a number once it listens; Url() is empty when it could not be started.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelm::test {

class TLocalServer {
 public:
  // Script: its path under tests/interop; Arg: its one argument (the PKI it serves).
  TLocalServer(const std::string& Script, const std::string& Arg) {
    int fds[2];
    if (pipe(fds) != 0) {
      return;
    }
    FPid = fork();
    if (FPid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      const char* src = std::getenv("KELM_SOURCE_DIR");
      std::string script = std::string(src ? src : ".") + "/tests/interop/" + Script;
      execlp("python3", "python3", script.c_str(), Arg.c_str(), static_cast<char*>(nullptr));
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
  ~TLocalServer() { Stop(); }
  TLocalServer(const TLocalServer&) = delete;
  TLocalServer& operator=(const TLocalServer&) = delete;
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
