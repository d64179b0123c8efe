// PdfReader: reads from a PDF what an incremental update needs, by seeking (ISO 32000-1 §7.2 to
// §7.5): tokens and objects, the cross-reference chain from the last startxref through /Prev and
// /XRefStm, classic tables and cross-reference streams (/W, /Index, the PNG predictors of
// §7.4.4.4), objects inside object streams, and the trailer.
//
// TPdfReader never holds the file: it reads the last kilobytes, each cross-reference section and
// the objects asked for, and every decoded stream is bounded. Failures throw EPalvex:
//   "The PDF is damaged: <what>"   a structure that is there and wrong (a loop in /Prev, /W that
//                                  does not fit the data, an object stream that points outside
//                                  itself, a stream that inflates past the bound, an object
//                                  numbered past /Size)
//   kEncryptedPdf                  a trailer of the chain names an /Encrypt dictionary
// and EPdfUnreadable (an EPalvex, "PDF format or version not supported") when the cross-reference
// data cannot be followed at all: no startxref, or an offset that does not lead to the section or
// object it names; its Why says what could not be followed.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errorlist.h"

namespace kelm::pdf {

inline constexpr const char* kEncryptedPdf = "Encrypted PDF files cannot be signed";
inline constexpr std::string_view kDamagedPdf = "The PDF is damaged: ";

// The longest object text and the largest stream the reader holds: past them a file is refused.
inline constexpr size_t kMaxObjectText = 8u << 20;
inline constexpr size_t kMaxDecodedStream = 16u << 20;

class EPdfUnreadable : public EPalvex {
 public:
  explicit EPdfUnreadable(std::string Why)
      : EPalvex("PDF format or version not supported"), FWhy(std::move(Why)) {}
  // What could not be followed, as the tail of "The PDF is damaged: ...".
  const std::string& Why() const { return FWhy; }

 private:
  std::string FWhy;
};

// Random access to the octets of a PDF.
class TPdfInput {
 public:
  virtual ~TPdfInput() = default;
  virtual uint64_t Size() const = 0;
  // Up to Length octets from Offset; fewer only at the end of the input.
  virtual std::string Read(uint64_t Offset, size_t Length) = 0;
  // The whole input in memory, for a reader that needs all of it at once (the signature finder);
  // kept until the input is destroyed.
  virtual std::string_view Whole() = 0;
};

class TPdfMemoryInput final : public TPdfInput {
 public:
  explicit TPdfMemoryInput(std::string_view Data) : FData(Data) {}
  uint64_t Size() const override { return FData.size(); }
  std::string Read(uint64_t Offset, size_t Length) override;
  std::string_view Whole() override { return FData; }

 private:
  std::string_view FData;
};

// An input followed by octets appended to it in memory (the updates of a file being extended,
// before they are written): the input is read where it lies, never copied, except by Whole().
class TPdfJoinedInput final : public TPdfInput {
 public:
  TPdfJoinedInput(TPdfInput& Base, const std::string& Appended) : FBase(Base), FAdded(Appended) {}
  uint64_t Size() const override { return FBase.Size() + FAdded.size(); }
  std::string Read(uint64_t Offset, size_t Length) override;
  std::string_view Whole() override;

 private:
  TPdfInput& FBase;
  const std::string& FAdded;
  std::string FCopy;
};

// A file opened for reading (O_CLOEXEC), closed when this goes; Fd is negative when it could not
// be opened (errno says why).
struct TReadOnlyFile {
  explicit TReadOnlyFile(const std::string& Path);
  ~TReadOnlyFile();
  TReadOnlyFile(const TReadOnlyFile&) = delete;
  TReadOnlyFile& operator=(const TReadOnlyFile&) = delete;
  int Fd;
};

// A file descriptor read with pread; the descriptor stays the caller's. Read failures throw
// Exception "Cannot read file <path>".
class TPdfFileInput final : public TPdfInput {
 public:
  TPdfFileInput(int Fd, uint64_t Size, std::string Path);
  ~TPdfFileInput() override;
  TPdfFileInput(const TPdfFileInput&) = delete;
  TPdfFileInput& operator=(const TPdfFileInput&) = delete;
  uint64_t Size() const override { return FSize; }
  std::string Read(uint64_t Offset, size_t Length) override;
  std::string_view Whole() override;

 private:
  int FFd;
  uint64_t FSize;
  std::string FPath;
  void* FMap = nullptr;
};

// A seekable stream; Whole reads it into memory.
class TPdfStreamInput final : public TPdfInput {
 public:
  explicit TPdfStreamInput(std::istream& In);
  uint64_t Size() const override { return FSize; }
  std::string Read(uint64_t Offset, size_t Length) override;
  std::string_view Whole() override;

 private:
  std::istream& FIn;
  uint64_t FSize = 0;
  std::string FCopy;
  bool FCopied = false;
};

enum class TPdfKind : uint8_t { null, boolean, integer, real, name, string, array, dict, ref };

// One PDF object. Names and strings keep both their decoded value and the text they were written
// as; a dictionary keeps its entries in order.
struct TPdfObject {
  TPdfKind Kind = TPdfKind::null;
  int64_t Int = 0;                // integer; boolean 0 or 1; object number of a reference
  uint32_t Gen = 0;               // generation of a reference
  std::string Text;               // name without "/" and with #xx decoded; string octets
  std::string Raw;                // name, string or number as written
  std::vector<TPdfObject> Keys;   // dictionary keys (names)
  std::vector<TPdfObject> Items;  // array elements; dictionary values (Items[i] under Keys[i])
  size_t Begin = 0, End = 0;      // where the object's text lies in the text it was parsed from

  bool Is(TPdfKind K) const { return Kind == K; }
  // The value under Key in a dictionary, nullptr when absent (or not a dictionary).
  const TPdfObject* Get(std::string_view Key) const;
  bool IsName(std::string_view Name) const { return Kind == TPdfKind::name && Text == Name; }
};

// The object as PDF text: names, strings and numbers as the input wrote them, arrays and
// dictionaries with single spaces.
std::string WritePdfObject(const TPdfObject& Object);

// One object (a direct object or a reference "n g R") at Pos of Text, which holds the whole
// object; Pos moves past it. Throws EPalvex "The PDF is damaged: ..." on a syntax error.
TPdfObject ParsePdfObject(std::string_view Text, size_t& Pos);

// The Unicode code point of a PDFDocEncoding octet (ISO 32000-2 Annex D.2), 0 for the octets it
// leaves undefined.
uint32_t PdfDocCodePoint(uint8_t Octet);

enum class TXrefForm { table, stream };

class TPdfReader {
 public:
  // Finds the header and the last startxref and reads the whole cross-reference chain.
  explicit TPdfReader(TPdfInput& Input);
  ~TPdfReader();
  TPdfReader(const TPdfReader&) = delete;
  TPdfReader& operator=(const TPdfReader&) = delete;

  // Where the file's offsets count from: the "%PDF-" header, or 0 when the offsets are absolute.
  uint64_t Origin() const { return FOrigin; }
  uint64_t StartXref() const { return FStartXref; }
  TXrefForm LastForm() const;
  // The last trailer (or cross-reference stream dictionary).
  const TPdfObject& Trailer() const;
  // The largest /Size of the chain: every object of the file is numbered below it.
  uint64_t Size() const { return FSize; }

  // Object Num as the last revision defines it; the null object when it is free or absent.
  // Text, when given, receives the object's own text (decoded when it sits in an object stream);
  // Stream, whether the object is a stream.
  TPdfObject Object(uint64_t Num, std::string* Text = nullptr, bool* Stream = nullptr);

  // Where the sections of the chain start in the input, the last first.
  std::vector<uint64_t> SectionPositions() const;
  // The objects listed by the sections that start at or after input position Since (what the
  // updates written there define, ISO 32000-1 §7.5.6), each with whether it is in use; object 0
  // left out.
  std::vector<std::pair<uint64_t, bool>> ListedSince(uint64_t Since);
  // Object itself, or the object it refers to.
  TPdfObject Resolve(const TPdfObject& Object, std::string* Text = nullptr);
  // The decoded data of stream object Num (unfiltered or /FlateDecode), at most kMaxDecodedStream
  // octets. Throws "The PDF is damaged: object <n> is not a stream" when it is not one.
  std::string StreamContents(uint64_t Num);

 private:
  struct TSection;
  struct TEntry {
    uint8_t Type = 0;  // 0 free or absent, 1 at an offset, 2 in an object stream
    uint64_t Field2 = 0;
    uint64_t Field3 = 0;
  };
  struct TObjStm;

  void FindStartXref();
  void ReadChain();
  std::unique_ptr<TSection> ReadSection(uint64_t Offset);
  // Pos: after the keyword "xref"; Offset: the section's offset, for the messages.
  void ReadTable(TSection& S, uint64_t Pos, uint64_t Offset);
  void ReadXrefStream(TSection& S, const TPdfObject& Dict, uint64_t DataPos);
  TEntry Find(uint64_t Num);
  TEntry TableEntry(const TSection& S, uint64_t Num, bool& Found);
  // The indirect object at file position Pos, which must be number Num; StreamPos receives where
  // its stream data starts (0 when it has none).
  TPdfObject ReadIndirect(uint64_t Pos, uint64_t Num, std::string* Text, uint64_t* StreamPos);
  std::string StreamData(const TPdfObject& Dict, uint64_t DataPos, size_t Bound);
  const TObjStm& ObjectStream(uint64_t Num);

  TPdfInput& FIn;
  uint64_t FOrigin = 0;
  uint64_t FStartXref = 0;
  uint64_t FSize = 0;
  std::vector<std::unique_ptr<TSection>> FSections;  // the last first
  std::unique_ptr<TObjStm> FObjStm;                  // the last object stream decoded
  int FDepth = 0;
};

}  // namespace kelm::pdf
