/*
 * Reads .vec tables into cases and holds the other test helpers: hex coding, CPU path runs,
 * scratch directories, file bytes and debug capture. The TVectorFile constructor collects Key =
 * value lines into a case and pushes it at each blank line, section header or end of file. Text
 * records each key it returns in the case's mutable FRead set, and Bytes and Int go through Text,
 * so ForEach can fail afterwards on every key that UnreadKeys reports.
 */
#include "support/VectorFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/CpuFeatures.h"

namespace kelm::test {

namespace {

std::string Trim(const std::string& s) {
  // Carriage returns are stripped too, so files with CRLF endings read the same; an all-blank line
  // gives "".
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) {
    return "";
  }
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

bool TVectorCase::Has(const std::string& Key) const {
  return FValues.count(Key) != 0;
}

std::string TVectorCase::Text(const std::string& Key) const {
  auto it = FValues.find(Key);
  if (it == FValues.end()) {
    ADD_FAILURE() << Where() << ": no key " << Key;
    return "";
  }
  FRead.insert(Key);
  return it->second;
}

std::string TVectorCase::Bytes(const std::string& Key) const {
  return HexDecode(Text(Key));
}

int64_t TVectorCase::Int(const std::string& Key) const {
  // Base 0 reads "0x1f" as 31 and "017" as 15; text that is no number gives 0.
  return std::strtoll(Text(Key).c_str(), nullptr, 0);
}

std::string TVectorCase::Where() const {
  return "[" + FSection + "] line " + std::to_string(FLine);
}

std::vector<std::string> TVectorCase::UnreadKeys() const {
  std::vector<std::string> result;
  for (const auto& [key, value] : FValues) {
    if (FRead.count(key) == 0) {
      result.push_back(key);
    }
  }
  return result;
}

TVectorFile::TVectorFile(const std::string& RelativePath) : FPath(TestDataPath(RelativePath)) {
  std::ifstream in(FPath);
  if (!in) {
    ADD_FAILURE() << "cannot read " << FPath;
    return;
  }
  std::string line, section;
  TVectorCase current;
  int lineNo = 0;
  // Only a case with at least one key is kept, so runs of blank lines or a header after a blank
  // line add no empty case.
  auto flush = [&] {
    if (!current.FValues.empty()) {
      FCases.push_back(current);
    }
    current = TVectorCase();
  };
  while (std::getline(in, line)) {
    lineNo++;
    std::string t = Trim(line);
    // Only a # at the start of the trimmed line makes a comment; a # after an = stays in the
    // value.
    if (!t.empty() && t[0] == '#') {
      continue;
    }
    if (t.empty()) {
      flush();
      continue;
    }
    if (t.front() == '[' && t.back() == ']') {
      flush();
      section = t.substr(1, t.size() - 2);
      continue;
    }
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      ADD_FAILURE() << FPath << ":" << lineNo << ": not a Key = value line";
      continue;
    }
    // A case takes its section and line from its first key, so Where() points at that line.
    if (current.FValues.empty()) {
      current.FSection = section;
      current.FLine = lineNo;
    }
    // A repeated key in one case keeps its last value.
    current.FValues[Trim(t.substr(0, eq))] = Trim(t.substr(eq + 1));
  }
  // The last case needs no blank line after it.
  flush();
  if (FCases.empty()) {
    ADD_FAILURE() << FPath << " has no cases";
  }
}

void TVectorFile::ForEach(const std::function<void(const TVectorCase&)>& Body) const {
  for (const TVectorCase& c : FCases) {
    SCOPED_TRACE(FPath + " " + c.Where());
    Body(c);
    // Checked after Body and inside the trace, so each failure names the file and case.
    for (const std::string& key : c.UnreadKeys()) {
      ADD_FAILURE() << "key " << key << " was never read";
    }
  }
}

std::string TestDataPath(const std::string& RelativePath) {
  const char* root = std::getenv("KELM_TEST_DATA");
  return std::string(root != nullptr ? root : "tests/data") + "/" + RelativePath;
}

std::string HexDecode(const std::string& Hex) {
  std::string out;
  int nibbles = 0;
  unsigned acc = 0;
  for (char ch : Hex) {
    int v;
    if (ch >= '0' && ch <= '9') {
      v = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      v = ch - 'a' + 10;
    } else if (ch >= 'A' && ch <= 'F') {
      v = ch - 'A' + 10;
    } else {
      // Any other character is skipped, so spaces or colons may separate bytes; "0a 1" gives one
      // byte and drops the lone last nibble.
      continue;
    }
    acc = (acc << 4) | static_cast<unsigned>(v);
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(acc));
      nibbles = 0;
      acc = 0;
    }
  }
  return out;
}

std::string HexEncode(const std::string& Bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(Bytes.size() * 2);
  for (char c : Bytes) {
    uint8_t b = static_cast<uint8_t>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

void ForEachCpuPath(const std::function<void(const std::string& PathName)>& Body) {
  const uint32_t all = ~0u;
  const uint32_t detected = CpuFeatureMask();
  {
    SCOPED_TRACE("cpu path: " + CpuFeatureNames());
    Body(CpuFeatureNames());
  }
  // With detected 0b101, Body runs with all features, without 1, without 4, then portable; the
  // limit is set back to all at the end.
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((detected & bit) == 0) {
      continue;
    }
    SetCpuFeatureLimit(all & ~bit);
    std::string name = "without " + std::to_string(bit) + ": " + CpuFeatureNames();
    SCOPED_TRACE("cpu path: " + name);
    Body(name);
  }
  if (detected != 0) {
    SetCpuFeatureLimit(0);
    SCOPED_TRACE("cpu path: portable");
    Body("portable");
  }
  SetCpuFeatureLimit(all);
}

std::string PseudoRandomBytes(size_t Len, uint32_t Seed) {
  std::mt19937 gen(Seed);
  std::string out(Len, '\0');
  for (char& c : out) {
    c = static_cast<char>(gen() & 0xFF);
  }
  return out;
}

TTempDir::TTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelm-test-XXXXXX").string();
  // mkdtemp writes the made name into tmpl's buffer, which is why FPath is taken from tmpl.
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  FPath = tmpl;
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing.
  std::filesystem::remove_all(FPath, ec);
}

std::string ExpandVariables(std::string Text, const std::map<std::string, std::string>& Vars) {
  std::vector<std::pair<std::string, std::string>> ordered(Vars.begin(), Vars.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& A, const auto& B) { return A.first.size() > B.first.size(); });
  for (const auto& [k, v] : ordered) {
    // The search resumes after the inserted value, so a value holding its own name is not expanded
    // again; with $OUT2=b and $OUT=a, "$OUT2 $OUT" becomes "b a".
    for (size_t p = Text.find(k); p != std::string::npos; p = Text.find(k, p + v.size())) {
      Text.replace(p, k.size(), v);
    }
  }
  return Text;
}

std::string ReadFileBytes(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileBytes(const std::string& Path, const std::string& Data) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out.write(Data.data(), static_cast<std::streamsize>(Data.size()));
}

std::string DebugOutputOf(const std::function<void()>& Body) {
  TTempDir dir;
  const std::filesystem::path previous = std::filesystem::current_path();
  // dir is declared before the working directory changes, so it is removed only after the previous
  // directory is restored.
  std::filesystem::current_path(dir.Path());
  setenv("KELM_DEBUG", "1", 1);
  testing::internal::CaptureStderr();
  Body();
  std::string said = testing::internal::GetCapturedStderr();
  unsetenv("KELM_DEBUG");
  std::filesystem::current_path(previous);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 0)
      << "a file was written in the working directory";
  return said;
}

}  // namespace kelm::test
