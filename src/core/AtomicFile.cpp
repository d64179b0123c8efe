#include "core/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/SignalCleanup.h"
#include "core/errorlist.h"

namespace kelm {

namespace {

// The process's umask, read during start-up while only one thread runs: reading it means setting
// it, and a file another thread created in between would get mode 0666.
const mode_t kStartUmask = [] {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}();

[[noreturn]] void Fail(const std::string& Target, int Error) {
  throw Exception("Cannot write the file " + Target + ": " + std::strerror(Error));
}

[[noreturn]] void Refuse(const std::string& Target, const std::string& Why) {
  throw Exception("Cannot write the file " + Target + ": " + Why);
}

// Where an output named Target goes.
struct TOutputPlace {
  std::string Final;  // the file to replace or create
  bool Exists = false;
  mode_t Mode = 0;  // permission bits of the existing file
};

TOutputPlace PlaceOf(const std::string& Target, TReplace Replace) {
  TOutputPlace place;
  place.Final = Target;
  struct stat st {};
  if (lstat(Target.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      Fail(Target, errno);
    }
    return place;
  }
  if (Replace == TReplace::Refuse) {
    // Any entry of that name, a dangling link included, is the user's.
    throw EFileExists(Target);
  }
  if (S_ISLNK(st.st_mode)) {
    char* real = realpath(Target.c_str(), nullptr);
    if (real == nullptr) {
      if (errno == ENOENT) {
        Refuse(Target, "it is a symbolic link to a file that does not exist");
      }
      Fail(Target, errno);
    }
    place.Final = real;
    std::free(real);
    if (stat(place.Final.c_str(), &st) != 0) {
      Fail(Target, errno);
    }
  }
  if (S_ISDIR(st.st_mode)) {
    Refuse(Target, "it is a directory");
  }
  if (!S_ISREG(st.st_mode)) {
    // A device, a FIFO or a socket would be replaced by a plain file (as root, /dev/null too).
    Refuse(Target, "it is not a regular file");
  }
  if (access(place.Final.c_str(), W_OK) != 0) {
    Fail(Target, errno);
  }
  place.Exists = true;
  place.Mode = st.st_mode & 07777;
  return place;
}

std::string FolderOf(const std::string& Path) {
  std::string dir = std::filesystem::path(Path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

TAtomicFile::TAtomicFile(const std::string& Target, TFileAccess Access, TReplace Replace)
    : FTarget(Target), FReplace(Replace) {
  const TOutputPlace place = PlaceOf(Target, Replace);
  FFinal = place.Final;
  // A hidden name beside the final file, short enough for any file system's name limit.
  std::string name = std::filesystem::path(FFinal).filename().string().substr(0, 200);
  std::string tmpl = FolderOf(FFinal) + "/." + name + ".XXXXXX";
  TSignalBlock block;
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    Fail(Target, errno);
  }
  FTemp = tmpl;
  FSlot = RegisterTempFile(FTemp.c_str());
  // mkstemp creates the file 0600, which a private key keeps; another file gets the mode the
  // replaced file had, or a new file's.
  if (Access == TFileAccess::Shared) {
    fchmod(fd, place.Exists ? place.Mode : (0666 & ~kStartUmask));
  }
  FFile = fdopen(fd, "wb");
  if (FFile == nullptr) {
    int e = errno;
    close(fd);
    unlink(FTemp.c_str());
    ForgetTempFile(FSlot);
    Fail(Target, e);
  }
}

TAtomicFile::~TAtomicFile() {
  if (FFile != nullptr) {
    std::fclose(FFile);
  }
  if (!FCommitted) {
    TSignalBlock block;
    unlink(FTemp.c_str());
    ForgetTempFile(FSlot);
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
  // The sync guards an earlier file of the target's name: without it, a crash just after the
  // rename may leave that name on blocks never written (file systems that delay allocation), and
  // the earlier file is gone. A new name has nothing to lose, and the sync (tens of milliseconds
  // on a disk) would cost more than a whole small signature.
  struct stat earlier {};
  const bool replacing = stat(FTarget.c_str(), &earlier) == 0;
  bool ok = std::fflush(f) == 0 && (!replacing || fsync(fileno(f)) == 0);
  int e = errno;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    Fail(FTarget, e != 0 ? e : EIO);
  }
  TSignalBlock block;
  if (FReplace == TReplace::Refuse) {
    MoveWithoutReplacing();
  } else if (std::rename(FTemp.c_str(), FFinal.c_str()) != 0) {
    Fail(FTarget, errno);
  }
  FCommitted = true;
  ForgetTempFile(FSlot);
}

void TAtomicFile::MoveWithoutReplacing() {
  // The kernel decides whether the name is free in the same step that gives it (renameat2
  // RENAME_NOREPLACE); a file system without it gets a hard link, which fails with EEXIST as
  // well, and the temporary name goes.
  if (renameat2(AT_FDCWD, FTemp.c_str(), AT_FDCWD, FFinal.c_str(), RENAME_NOREPLACE) == 0) {
    return;
  }
  if (errno == EEXIST) {
    throw EFileExists(FTarget);
  }
  if (errno != EINVAL && errno != ENOSYS) {
    Fail(FTarget, errno);
  }
  if (link(FTemp.c_str(), FFinal.c_str()) != 0) {
    if (errno == EEXIST) {
      throw EFileExists(FTarget);
    }
    Fail(FTarget, errno);
  }
  unlink(FTemp.c_str());
}

void AtomicWriteFile(const std::string& Path, std::string_view Data, TFileAccess Access,
                     TReplace Replace) {
  TAtomicFile file(Path, Access, Replace);
  file.Write(Data);
  file.Commit();
}

void CheckOutputFile(const std::string& Path) {
  const TOutputPlace place = PlaceOf(Path, TReplace::Allow);
  const std::string dir = FolderOf(place.Final);
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    Fail(Path, errno);
  }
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
