// AtomicFile: output files that appear only when complete.
//
// TAtomicFile writes to a hidden temporary file beside the target (same folder, so the final
// rename stays on one file system) and renames it over the target in Commit. Until then an earlier
// file of the target's name is untouched; destroying an uncommitted TAtomicFile, or a signal that
// ends the program (SignalCleanup), removes the temporary file.
//
// The target must be a regular file or not exist yet: a directory, a device, a FIFO or a socket of
// that name is refused, as is an existing file the user may not write (the refusal cp gives). A
// symbolic link is followed: its final target is replaced, through a temporary file in that
// target's folder. A replaced file keeps its permission bits; a new one gets 0666 less the umask
// the process had at start-up; a file opened OwnerOnly (private keys) is readable by its owner
// alone from its creation on, whatever the umask or the replaced file's mode. Failures throw
// Exception naming the target. Opened with TReplace::Refuse, an existing file of the target's
// name is never replaced: the constructor and Commit throw EFileExists instead, Commit deciding
// at the rename itself, so that a file made meanwhile by another process is kept too. Not
// copyable.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/errorlist.h"

namespace kelm {

enum class TFileAccess { Shared, OwnerOnly };
enum class TReplace { Allow, Refuse };

// An output that would replace an existing file when told not to: "The file <Target> exists".
class EFileExists : public Exception {
 public:
  explicit EFileExists(const std::string& Target)
      : Exception("The file " + Target + " exists"), FTarget(Target) {}
  const std::string& Target() const { return FTarget; }

 private:
  std::string FTarget;
};

class TAtomicFile {
 public:
  explicit TAtomicFile(const std::string& Target, TFileAccess Access = TFileAccess::Shared,
                       TReplace Replace = TReplace::Allow);
  ~TAtomicFile();
  TAtomicFile(const TAtomicFile&) = delete;
  TAtomicFile& operator=(const TAtomicFile&) = delete;

  void Write(std::string_view Data);
  // Appends Length octets of the file Fd from Offset, copied by the kernel where it can
  // (copy_file_range: no pass through this process, a shared extent on file systems that clone).
  // Throws Exception when Fd holds fewer octets.
  void CopyFrom(int Fd, uint64_t Offset, uint64_t Length);
  // Flushes and renames the temporary file into place; syncs it first when it replaces a file.
  void Commit();
  const std::string& Target() const { return FTarget; }

 private:
  // The rename of Commit when the target must not exist; EFileExists when it does.
  void MoveWithoutReplacing();

  std::string FTarget;  // as the user named it, for messages
  std::string FFinal;   // the file replaced: the target, or the end of its symbolic links
  std::string FTemp;
  std::FILE* FFile = nullptr;
  int FSlot = -1;
  bool FCommitted = false;
  TReplace FReplace = TReplace::Allow;
};

// Writes Data to Path through a TAtomicFile.
void AtomicWriteFile(const std::string& Path, std::string_view Data,
                     TFileAccess Access = TFileAccess::Shared, TReplace Replace = TReplace::Allow);

// Throws the refusal TAtomicFile would give for Path (not a regular file, dangling link, not
// writable), so that a long signature is not made for an output that cannot be written.
void CheckOutputFile(const std::string& Path);

// True when both paths name the same existing file (hard links and different spellings included).
bool SameFile(const std::string& A, const std::string& B);

}  // namespace kelm
