#include "core/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  EXPECT_EQ(mode(dir.File("cert.pem")), 0644u);
  EXPECT_EQ(test::ReadFileBytes(key), "secret");
}

TEST(TAtomicFile, ReportsAFolderThatCannotBeWritten) {
  test::TTempDir dir;
  EXPECT_THROW(AtomicWriteFile(dir.File("no/such/folder/out.bin"), "x"), Exception);
  EXPECT_THROW(AtomicWriteFile(dir.Path(), "x"), Exception);  // a folder of that name exists
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path()));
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
