#include "core/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/errorlist.h"
#include "support/VectorFile.h"

namespace kelm {
namespace {

TEST(TAtomicFile, ReplacesOnlyWhenComplete) {
  test::TTempDir dir;
  const std::string target = dir.File("out.bin");
  test::WriteFileBytes(target, "earlier");
  {
    TAtomicFile file(target);
    file.Write("half of it");
    EXPECT_EQ(test::ReadFileBytes(target), "earlier");
    // Destroyed without Commit, as when signing fails midway.
  }
  EXPECT_EQ(test::ReadFileBytes(target), "earlier");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);

  AtomicWriteFile(target, std::string("new\0content", 11));
  EXPECT_EQ(test::ReadFileBytes(target), std::string("new\0content", 11));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

// Refusing to replace is decided again at the rename: a file that appears while the output is
// being written (another process, a second run) is kept, and no temporary file stays behind.
TEST(TAtomicFile, NeverReplacesWhenTold) {
  test::TTempDir dir;
  const std::string target = dir.File("ca.key");
  const std::string link = dir.File("dangling.key");
  std::filesystem::create_symlink(dir.File("nowhere"), link);
  for (const std::string& existing : {target, link}) {
    if (existing == target) {
      test::WriteFileBytes(target, "earlier");
    }
    try {
      TAtomicFile file(existing, TFileAccess::OwnerOnly, TReplace::Refuse);
      ADD_FAILURE() << existing;
    } catch (const EFileExists& e) {
      EXPECT_EQ(e.Target(), existing);
    }
  }
  std::filesystem::remove(target);
  {
    TAtomicFile file(target, TFileAccess::OwnerOnly, TReplace::Refuse);
    file.Write("new key");
    test::WriteFileBytes(target, "made meanwhile");
    EXPECT_THROW(file.Commit(), EFileExists);
  }
  EXPECT_EQ(test::ReadFileBytes(target), "made meanwhile");
  std::filesystem::remove(target);
  AtomicWriteFile(target, "new key", TFileAccess::OwnerOnly, TReplace::Refuse);
  EXPECT_EQ(test::ReadFileBytes(target), "new key");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 2);
}

TEST(TAtomicFile, OwnerOnlyFilesAreNeverReadableByOthers) {
  test::TTempDir dir;
  const mode_t saved = umask(022);
  const std::string key = dir.File("key.pem");
  test::WriteFileBytes(key, "an earlier, readable file");
  std::filesystem::permissions(key, std::filesystem::perms(0644));
  AtomicWriteFile(key, "secret", TFileAccess::OwnerOnly);
  AtomicWriteFile(dir.File("cert.pem"), "public");
  umask(saved);
  auto mode = [](const std::string& Path) {
    return static_cast<unsigned>(std::filesystem::status(Path).permissions()) & 0777u;
  };
  EXPECT_EQ(mode(key), 0600u);
  // Other files follow the umask the process started with, not the one of the moment.
  EXPECT_EQ(mode(dir.File("cert.pem")), 0666u & ~saved);
  EXPECT_EQ(test::ReadFileBytes(key), "secret");
}

TEST(TAtomicFile, ReportsAFolderThatCannotBeWritten) {
  test::TTempDir dir;
  EXPECT_THROW(AtomicWriteFile(dir.File("no/such/folder/out.bin"), "x"), Exception);
  EXPECT_THROW(AtomicWriteFile(dir.Path(), "x"), Exception);  // a folder of that name exists
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path()));
}

// What is not a regular file is never replaced by one (as root, /dev/null would be); the checks
// come before anything is written.
TEST(TAtomicFile, RefusesWhatIsNotARegularFile) {
  test::TTempDir dir;
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0644), 0);
  std::filesystem::create_directory(dir.File("folder"));
  std::filesystem::create_symlink("/dev/null", dir.File("to-null"));
  std::filesystem::create_symlink("nowhere", dir.File("dangling"));
  struct {
    std::string Target, Why;
  } const cases[] = {
      {dir.File("fifo"), "it is not a regular file"},
      {dir.File("folder"), "it is a directory"},
      {"/dev/null", "it is not a regular file"},
      {dir.File("to-null"), "it is not a regular file"},
      {dir.File("dangling"), "it is a symbolic link to a file that does not exist"},
  };
  for (const auto& c : cases) {
    for (bool early : {true, false}) {
      try {
        if (early) {
          CheckOutputFile(c.Target);
        } else {
          AtomicWriteFile(c.Target, "x");
        }
        ADD_FAILURE() << c.Target << " accepted";
      } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write the file " + c.Target + ": " + c.Why);
      }
    }
  }
  EXPECT_TRUE(std::filesystem::is_fifo(dir.File("fifo")));
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 4);
}

// A symbolic link is followed: its target is replaced, through a temporary file in the target's
// folder, and keeps its permissions; the link stays a link.
TEST(TAtomicFile, FollowsLinksAndKeepsPermissions) {
  test::TTempDir dir;
  std::filesystem::create_directory(dir.File("here"));
  std::filesystem::create_directory(dir.File("there"));
  test::WriteFileBytes(dir.File("there/target"), "earlier");
  chmod(dir.File("there/target").c_str(), 0640);
  std::filesystem::create_symlink("../there/target", dir.File("here/link"));
  AtomicWriteFile(dir.File("here/link"), "new");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("here/link")));
  EXPECT_EQ(test::ReadFileBytes(dir.File("there/target")), "new");
  struct stat st {};
  ASSERT_EQ(stat(dir.File("there/target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("here")), {}), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("there")), {}), 1);
  // A new file gets 0666 less the umask the process started with.
  const mode_t mask = umask(077);
  AtomicWriteFile(dir.File("fresh"), "x");
  umask(mask);
  ASSERT_EQ(stat(dir.File("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

// A file the user may not write is refused as cp refuses it. Root may write it (as with cp), so
// the check runs as nobody when the test runs as root.
TEST(TAtomicFile, RefusesAReadOnlyFile) {
  test::TTempDir dir;
  chmod(dir.Path().c_str(), 0777);
  test::WriteFileBytes(dir.File("ro"), "earlier");
  chmod(dir.File("ro").c_str(), 0444);
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(3);
    }
    try {
      AtomicWriteFile(dir.File("ro"), "new");
    } catch (const Exception& e) {
      _exit(std::string(e.what()) ==
                    "Cannot write the file " + dir.File("ro") + ": Permission denied"
                ? 0
                : 2);
    }
    _exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::ReadFileBytes(dir.File("ro")), "earlier");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST(SameFile, SeesThroughSpellingsAndLinks) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("a"), "x");
  std::filesystem::create_hard_link(dir.File("a"), dir.File("b"));
  EXPECT_TRUE(SameFile(dir.File("a"), dir.Path() + "/./a"));
  EXPECT_TRUE(SameFile(dir.File("a"), dir.File("b")));
  EXPECT_FALSE(SameFile(dir.File("a"), dir.File("missing")));
}

}  // namespace
}  // namespace kelm
