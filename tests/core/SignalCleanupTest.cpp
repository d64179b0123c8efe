// The cleanup seen from outside: a child process that a signal ends in the middle of writing an
// output leaves no temporary file, and ends by that signal; a signal its parent ignored stays
// ignored.
#include "core/SignalCleanup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "core/AtomicFile.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

// Runs Body in a child process; returns its wait status.
template <typename F>
int InChild(F&& Body) {
  pid_t pid = fork();
  if (pid == 0) {
    Body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(SignalCleanup, RemovesUnfinishedOutputs) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    test::TTempDir dir;
    int status = InChild([&] {
      InstallSignalCleanup();
      TAtomicFile a(dir.File("a.out")), b(dir.File("b.out"));
      a.Write(std::string(1 << 20, 'x'));
      b.Write("y");
      raise(sig);
      _exit(7);  // not reached: the signal ends the process
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << sig;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 0) << sig;
  }
  // A committed output stays; the signal only takes what is unfinished.
  test::TTempDir dir;
  int status = InChild([&] {
    InstallSignalCleanup();
    AtomicWriteFile(dir.File("done.out"), "done");
    TAtomicFile open(dir.File("open.out"));
    raise(SIGTERM);
  });
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(test::ReadFileBytes(dir.File("done.out")), "done");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST(SignalCleanup, KeepsWhatTheParentIgnored) {
  int status = InChild([] {
    signal(SIGHUP, SIG_IGN);  // as nohup leaves it
    InstallSignalCleanup();
    raise(SIGHUP);
    _exit(3);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
}  // namespace kelm
