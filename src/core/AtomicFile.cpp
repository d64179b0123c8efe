#include "core/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/errorlist.h"

namespace kelm {

namespace {

[[noreturn]] void Fail(const std::string& Target, int Error) {
  throw Exception("Cannot write the file " + Target + ": " + std::strerror(Error));
}

}  // namespace

TAtomicFile::TAtomicFile(const std::string& Target, TFileAccess Access) : FTarget(Target) {
  std::filesystem::path target(Target);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) {
    dir = ".";
  }
  std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    Fail(Target, errno);
  }
  // mkstemp creates the file 0600, which a private key keeps; other files get the permissions a
  // new file would get.
  if (Access == TFileAccess::Shared) {
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  FTemp = tmpl;
  FFile = fdopen(fd, "wb");
  if (FFile == nullptr) {
    int e = errno;
    close(fd);
    unlink(FTemp.c_str());
    Fail(Target, e);
  }
}

TAtomicFile::~TAtomicFile() {
  if (FFile != nullptr) {
    std::fclose(FFile);
  }
  if (!FCommitted) {
    unlink(FTemp.c_str());
  }
}

void TAtomicFile::Write(std::string_view Data) {
  if (FFile == nullptr || FCommitted) {
    Fail(FTarget, EBADF);
  }
  if (!Data.empty() && std::fwrite(Data.data(), 1, Data.size(), FFile) != Data.size()) {
    Fail(FTarget, errno != 0 ? errno : EIO);
  }
}

void TAtomicFile::Commit() {
  if (FFile == nullptr || FCommitted) {
    Fail(FTarget, EBADF);
  }
  std::FILE* f = FFile;
  FFile = nullptr;
  bool ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
  int e = errno;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    Fail(FTarget, e != 0 ? e : EIO);
  }
  if (std::rename(FTemp.c_str(), FTarget.c_str()) != 0) {
    Fail(FTarget, errno);
  }
  FCommitted = true;
}

void AtomicWriteFile(const std::string& Path, std::string_view Data, TFileAccess Access) {
  TAtomicFile file(Path, Access);
  file.Write(Data);
  file.Commit();
}

bool SameFile(const std::string& A, const std::string& B) {
  struct stat a {
  }, b{};
  if (stat(A.c_str(), &a) != 0 || stat(B.c_str(), &b) != 0) {
    return false;
  }
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace kelm
