/*
 * Runs test commands through /bin/sh with std::system or popen and finds the source tree from
 * KELM_SOURCE_DIR; ShellQuote keeps each path one word.
 */
#include "support/Shell.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace kelm::test {

std::string SourceDir() {
  const char* src = std::getenv("KELM_SOURCE_DIR");
  return src != nullptr ? src : ".";
}

int ShellStatus(const std::string& Cmd) {
  int status = std::system(Cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ShellOutput(const std::string& Cmd, int* Status) {
  std::string out;
  FILE* p = popen(Cmd.c_str(), "r");
  if (p == nullptr) {
    if (Status != nullptr) {
      *Status = -1;
    }
    return out;
  }
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
    out.append(buf, n);
  }
  // pclose gives the raw wait status, not the exit code that ShellStatus returns.
  const int status = pclose(p);
  if (Status != nullptr) {
    *Status = status;
  }
  return out;
}

std::string ShellQuote(const std::string& Text) {
  std::string out = "'";
  for (char c : Text) {
    // A quote ends the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

}  // namespace kelm::test
