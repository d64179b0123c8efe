// VectorFile: the one table-driven reader of tests/data/**/*.vec.
//
// Format: '#' comments, "[Section]" headers, "Key = value" lines, a blank line between cases.
// Hex values are read with Bytes(); text values with Text(). Every key a test does not read makes
// the test fail, so a misspelt key cannot silently skip a check.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kelm::test {

class TVectorCase {
 public:
  std::string Section() const { return FSection; }
  int Line() const { return FLine; }
  bool Has(const std::string& Key) const;
  std::string Text(const std::string& Key) const;   // the value as written
  std::string Bytes(const std::string& Key) const;  // the value decoded from hexadecimal
  int64_t Int(const std::string& Key) const;
  // "Section line N" for failure messages.
  std::string Where() const;
  std::vector<std::string> UnreadKeys() const;

 private:
  friend class TVectorFile;
  std::string FSection;
  int FLine = 0;
  std::map<std::string, std::string> FValues;
  mutable std::set<std::string> FRead;
};

class TVectorFile {
 public:
  // Path relative to tests/data (the KELM_TEST_DATA directory). Fails the test if unreadable.
  explicit TVectorFile(const std::string& RelativePath);
  const std::vector<TVectorCase>& Cases() const { return FCases; }
  // Runs Body for each case and then fails for every key the body did not read.
  void ForEach(const std::function<void(const TVectorCase&)>& Body) const;

 private:
  std::string FPath;
  std::vector<TVectorCase> FCases;
};

// Absolute path of a file under tests/data.
std::string TestDataPath(const std::string& RelativePath);
std::string HexDecode(const std::string& Hex);
std::string HexEncode(const std::string& Bytes);  // lower case
// Runs Body once with every CPU feature and once more for each way the dispatchers can fall back
// (each accelerated feature off, then all off). The name says which path ran.
void ForEachCpuPath(const std::function<void(const std::string& PathName)>& Body);
// Deterministic pseudo-random bytes for cross-checks.
std::string PseudoRandomBytes(size_t Len, uint32_t Seed);

// A scratch directory removed at destruction.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& Name) const { return FPath + "/" + Name; }

 private:
  std::string FPath;
};

// ExpandVariables: Text with every "$NAME" of Vars replaced by its value, longer names first (so
// $OUT2 is not read as $OUT followed by 2).
std::string ExpandVariables(std::string Text, const std::map<std::string, std::string>& Vars);

std::string ReadFileBytes(const std::string& Path);
void WriteFileBytes(const std::string& Path, const std::string& Data);

// Runs Body with KELM_DEBUG set, inside an empty scratch working directory, and returns what it
// wrote to standard error; fails the test if Body left any file in that directory.
std::string DebugOutputOf(const std::function<void()>& Body);

}  // namespace kelm::test
