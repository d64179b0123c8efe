// AtomicFile: output files that appear only when complete.
//
// TAtomicFile writes to a temporary file beside the target (same folder, so the final rename
// stays on one file system) and renames it over the target in Commit. Until then an earlier file
// of the target's name is untouched; destroying an uncommitted TAtomicFile removes the temporary
// file. Write failures throw Exception naming the target. Not copyable.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace kelm {

class TAtomicFile {
 public:
  explicit TAtomicFile(const std::string& Target);
  ~TAtomicFile();
  TAtomicFile(const TAtomicFile&) = delete;
  TAtomicFile& operator=(const TAtomicFile&) = delete;

  void Write(std::string_view Data);
  // Appends Length octets of the file Fd from Offset, copied by the kernel where it can
  // (copy_file_range: no pass through this process, a shared extent on file systems that clone).
  // Throws Exception when Fd holds fewer octets.
  void CopyFrom(int Fd, uint64_t Offset, uint64_t Length);
  // Flushes, syncs and renames the temporary file into place.
  void Commit();
  const std::string& Target() const { return FTarget; }

 private:
  std::string FTarget;
  std::string FTemp;
  std::FILE* FFile = nullptr;
  bool FCommitted = false;
};

// Writes Data to Path through a TAtomicFile.
void AtomicWriteFile(const std::string& Path, std::string_view Data);

// True when both paths name the same existing file (hard links and different spellings included).
bool SameFile(const std::string& A, const std::string& B);

}  // namespace kelm
