#include "core/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

TAtomicFile::TAtomicFile(const std::string& Target) : FTarget(Target) {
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
  // Keep the permissions a new file would get (mkstemp creates it 0600).
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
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

void TAtomicFile::CopyFrom(int Fd, uint64_t Offset, uint64_t Length) {
  if (FFile == nullptr || FCommitted) {
    Fail(FTarget, EBADF);
  }
  if (std::fflush(FFile) != 0) {
    Fail(FTarget, errno);
  }
  const int out = fileno(FFile);
  loff_t in = static_cast<loff_t>(Offset);
  bool kernel = true;
  char buf[1 << 16];
  while (Length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(Length, 1u << 30));
    ssize_t n = -1;
    if (kernel) {
      n = copy_file_range(Fd, &in, out, nullptr, want, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                    errno == EBADF)) {
        kernel = false;  // a file system or kernel without it: copy through a buffer
        continue;
      }
    } else {
      n = pread(Fd, buf, std::min(want, sizeof buf), static_cast<off_t>(in));
      if (n > 0) {
        if (std::fwrite(buf, 1, static_cast<size_t>(n), FFile) != static_cast<size_t>(n) ||
            std::fflush(FFile) != 0) {
          Fail(FTarget, errno != 0 ? errno : EIO);
        }
        in += n;
      }
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      Fail(FTarget, errno);
    }
    if (n == 0) {
      throw Exception("The input file changed while it was being signed");
    }
    Length -= static_cast<uint64_t>(n);
  }
  // The stream's idea of its position follows the descriptor again.
  if (fseeko(FFile, 0, SEEK_END) != 0) {
    Fail(FTarget, errno);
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

void AtomicWriteFile(const std::string& Path, std::string_view Data) {
  TAtomicFile file(Path);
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
