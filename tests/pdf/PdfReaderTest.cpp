// PDF reader: objects from a table of texts; cross-reference tables and streams, object streams,
// predictors, hybrid files and revisions from small PDFs written here to the letter of ISO 32000-1
// (each one accepted by qpdf --check first); and the damaged files the reader refuses.
#include "pdf/PdfReader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <sstream>

#include "cms/CmsTestKit.h"
#include "support/VectorFile.h"

namespace kelm::pdf {
namespace {

// Each vector case supplies the object either as hex octets or as text. A case with an Error key
// must throw exactly that message. A case without one must parse, and its optional Written and
// Decoded keys check the rewritten form and the hex of the object's Text.
TEST(PdfReader, ObjectsAreReadAndWrittenBack) {
  test::TVectorFile("ades/pdfobjects.vec").ForEach([](const test::TVectorCase& c) {
    // Hex is used when the case has it; otherwise Text is used.
    std::string text = c.Has("Hex") ? c.Bytes("Hex") : c.Text("Text");
    SCOPED_TRACE(c.Where());
    size_t pos = 0;
    try {
      TPdfObject o = ParsePdfObject(text, pos);
      // If parsing succeeds where the case expects an error, this fails and prints the expected
      // message.
      EXPECT_FALSE(c.Has("Error")) << c.Text("Error");
      if (c.Has("Written")) {
        EXPECT_EQ(WritePdfObject(o), c.Text("Written"));
      }
      if (c.Has("Decoded")) {
        EXPECT_EQ(test::HexEncode(o.Text), c.Text("Decoded"));
      }
    } catch (const EPalvex& e) {
      // An ASSERT inside the lambda returns only from this case, so the message comparison below
      // is skipped for it while the remaining cases still run.
      ASSERT_TRUE(c.Has("Error")) << e.what();
      EXPECT_EQ(e.what(), c.Text("Error"));
    }
  });
}

// ---- PDFs written here

struct TObj {
  // The object number; the highest one sets the default /Size in MakePdf.
  uint64_t Num;
  std::string Text;
  // True moves Text into object stream 20 instead of writing it as an indirect object in the file
  // body.
  bool Packed = false;
};

// Options for MakePdf. The defaults give a cross-reference stream with /W [1 2 1], no predictor
// and one /Index range from 0 to /Size.
struct TLayout {
  TXrefForm Form = TXrefForm::stream;
  // Widths of the type field, field 2 and field 3. A W[0] of 0 leaves the type column out of every
  // row. A field-2 width of 2 holds offsets up to 65535.
  int W[3] = {1, 2, 1};
  int Predictor = -1;       // PNG filter type of every row (/Predictor 12), -1 for none
  std::string Trailer;      // more trailer entries
  std::string Index;        // the /Index numbers written, empty for none
  uint64_t Size = 0;        // the /Size written; 0 for one past the highest object
  bool LoneLf = false;      // classic entries of 19 octets
  std::string Prefix;       // octets before the header
  bool Absolute = false;    // offsets from the file's start although a prefix is there
  std::string ObjStmExtra;  // appended to the object stream's decoded data
  std::string ObjStmDict;   // more object stream entries
  bool Hybrid = false;      // a classic table, the packed objects in its /XRefStm stream
};

// Because highest starts at kXrefNum, the default /Size is at least 22, which the reader test
// expects from r.Size().
constexpr uint64_t kObjStm = 20, kXrefNum = 21;

// compress writes a zlib stream, the format /FlateDecode reads. compressBound sizes the buffer,
// and len shrinks to the octets actually written.
std::string Deflate(const std::string& Data) {
  uLongf len = compressBound(Data.size());
  std::string out(len, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(Data.data()),
           Data.size());
  out.resize(len);
  return out;
}

// RFC 2083 §6 filters, each row filtered by Type.
std::string PngEncode(const std::string& Rows, size_t Width, int Type) {
  // The row above the first row counts as all zeros.
  std::string out, prev(Width, '\0');
  for (size_t p = 0; p < Rows.size(); p += Width) {
    std::string cur = Rows.substr(p, Width);
    // Each encoded row starts with its filter type octet, so the output is one octet per row
    // longer than Rows.
    out += static_cast<char>(Type);
    for (size_t i = 0; i < Width; ++i) {
      int x = static_cast<uint8_t>(cur[i]), up = static_cast<uint8_t>(prev[i]);
      int left = i > 0 ? static_cast<uint8_t>(cur[i - 1]) : 0;
      int ul = i > 0 ? static_cast<uint8_t>(prev[i - 1]) : 0;
      int pa = std::abs(up - ul), pb = std::abs(left - ul), pc = std::abs(left + up - 2 * ul);
      // Paeth example: left 10, up 20, ul 15 gives pa 5, pb 5, pc 0. Neither of the first two
      // tests holds, so ul (15) is the prediction.
      int paeth = pa <= pb && pa <= pc ? left : pb <= pc ? up : ul;
      int pred = Type == 1   ? left
                 : Type == 2 ? up
                 : Type == 3 ? (left + up) / 2
                 : Type == 4 ? paeth
                             : 0;
      // The difference wraps modulo 256. For example, x 3 with a prediction of 10 writes 249.
      out += static_cast<char>((x - pred) & 0xFF);
    }
    prev = cur;
  }
  return out;
}

// Writes V as W big-endian octets, highest first. For example, Be(0x1234, 2) gives 0x12 0x34. Bits
// above 8*W are dropped, and W 0 gives an empty string.
std::string Be(uint64_t V, int W) {
  std::string s;
  for (int i = W - 1; i >= 0; --i) {
    s += static_cast<char>((V >> (8 * i)) & 0xFF);
  }
  return s;
}

// Objects, an object stream (number 20) for the packed ones, and a cross-reference section
// (a stream is number 21), appended to Base as a new revision when Base is given.
std::string MakePdf(const std::vector<TObj>& Objs, const TLayout& L, const std::string& Base = "") {
  // A new file is Prefix followed by the header. A new revision appends to Base and leaves it
  // untouched.
  std::string pdf = Base.empty() ? L.Prefix + "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n" : Base;
  // Offsets are counted from origin. For a new revision, origin is wherever "%PDF-" first occurs
  // in Base.
  uint64_t origin = Base.empty() ? (L.Absolute ? 0 : L.Prefix.size()) : Base.find("%PDF-");
  std::string prev;
  if (!Base.empty()) {
    // The /Prev value is the text between the last "startxref\n" (10 octets) and the next newline,
    // which is the previous section's offset.
    prev = " /Prev " + Base.substr(Base.rfind("startxref\n") + 10,
                                   Base.find('\n', Base.rfind("startxref\n") + 10) -
                                       Base.rfind("startxref\n") - 10);
  }
  // Type 2 entries keep their field-3 index in the index map below.
  std::map<uint64_t, std::pair<int, uint64_t>> entry;  // number -> type, field 2 (field 3 below)
  std::map<uint64_t, uint64_t> index;
  std::string header, body;
  uint64_t packed = 0, highest = kXrefNum;
  for (const TObj& o : Objs) {
    highest = std::max(highest, o.Num);
    if (o.Packed) {
      // Object stream header pairs are "number offset", with the offset relative to /First. If the
      // first packed text is 34 octets, the next one starts at 35 because of the newline.
      header += std::to_string(o.Num) + " " + std::to_string(body.size()) + " ";
      body += o.Text + "\n";
      entry[o.Num] = {2, kObjStm};
      index[o.Num] = packed++;
    } else {
      // The offset is taken before the object is appended, so it points at "N 0 obj".
      entry[o.Num] = {1, pdf.size() - origin};
      pdf += std::to_string(o.Num) + " 0 obj\n" + o.Text + "\nendobj\n";
    }
  }
  if (packed > 0) {
    // ObjStmExtra is compressed together with the objects but counted neither in /N nor in /First.
    std::string data = Deflate(header + body + L.ObjStmExtra);
    entry[kObjStm] = {1, pdf.size() - origin};
    pdf += std::to_string(kObjStm) + " 0 obj\n<< /Type /ObjStm /N " + std::to_string(packed) +
           " /First " + std::to_string(header.size()) + L.ObjStmDict + " /Length " +
           std::to_string(data.size()) + " /Filter /FlateDecode >>\nstream\n" + data +
           "\nendstream\nendobj\n";
  }
  // For Document objects 1 to 4, highest stays 21, so /Size is 22.
  const uint64_t size = L.Size != 0 ? L.Size : highest + 1;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::istringstream ix(L.Index);
  // L.Index is read as number pairs; a trailing odd number is dropped.
  for (uint64_t a, b; ix >> a >> b;) {
    ranges.emplace_back(a, b);
  }
  if (ranges.empty()) {
    ranges.emplace_back(0, size);
  }
  // Writes cross-reference stream 21 at the current end and returns its offset as text. With
  // PackedOnly, every entry that is not type 2 is written as free.
  auto streamSection = [&](const std::vector<std::pair<uint64_t, uint64_t>>& Ranges,
                           bool PackedOnly, const std::string& More) {
    // This entry is recorded before the rows are built, so when object 21 falls in a range, its
    // row points at the stream itself.
    entry[kXrefNum] = {1, pdf.size() - origin};
    std::string rows, indexText;
    for (auto [first, count] : Ranges) {
      indexText += std::to_string(first) + " " + std::to_string(count) + " ";
      for (uint64_t n = first; n < first + count; ++n) {
        auto it = entry.find(n);
        // A number with no entry becomes a free row with zero fields.
        int type =
            it == entry.end() || (PackedOnly && it->second.first != 2) ? 0 : it->second.first;
        uint64_t f2 = type == 0 ? 0 : it->second.second;
        uint64_t f3 = type == 2 ? index[n] : 0;
        // With the default widths each row is 4 octets. For example, object 3 at offset 300 gives
        // 01 01 2C 00.
        rows += (L.W[0] > 0 ? Be(type, L.W[0]) : "") + Be(f2, L.W[1]) + Be(f3, L.W[2]);
      }
    }
    const size_t width = L.W[0] + L.W[1] + L.W[2];
    // The PNG filters are applied before deflating, so a reader has to inflate first and then undo
    // the predictor.
    std::string data = Deflate(L.Predictor >= 0 ? PngEncode(rows, width, L.Predictor) : rows);
    // Under ISO 32000-1, any /Predictor of 10 or more means each row carries its own PNG filter
    // octet, so 12 serves for every Type written here.
    std::string parms = L.Predictor >= 0 ? " /DecodeParms << /Predictor 12 /Columns " +
                                               std::to_string(width) + " >>"
                                         : "";
    std::string at = std::to_string(pdf.size() - origin);
    pdf += std::to_string(kXrefNum) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(size) +
           " /W [" + std::to_string(L.W[0]) + " " + std::to_string(L.W[1]) + " " +
           std::to_string(L.W[2]) + "]" +
           (L.Index.empty() && !PackedOnly ? "" : " /Index [" + indexText + "]") + More +
           " /Length " + std::to_string(data.size()) + " /Filter /FlateDecode" + parms +
           " >>\nstream\n" + data + "\nendstream\nendobj\n";
    return at;
  };
  // In the plain stream form, the trailer entries go into the stream dictionary and startxref
  // points at that stream.
  if (L.Form == TXrefForm::stream && !L.Hybrid) {
    std::string at = streamSection(ranges, false, prev + " /Root 1 0 R" + L.Trailer);
    return pdf + "startxref\n" + at + "\n%%EOF\n";
  }
  std::string xrefStm;
  // In a hybrid file, the stream of packed entries is written before the classic table, and its
  // offset becomes /XRefStm in the table's trailer.
  if (L.Hybrid) {
    std::vector<std::pair<uint64_t, uint64_t>> packedRanges;
    for (const auto& [n, e] : entry) {
      if (e.first == 2) {
        // One range of count 1 per packed number. For Document(true), this gives /Index [1 1 2 1 4
        // 1 ].
        packedRanges.emplace_back(n, 1);
      }
    }
    xrefStm = " /XRefStm " + streamSection(packedRanges, true, "");
  }
  std::string at = std::to_string(pdf.size() - origin);
  pdf += "xref\n";
  for (auto [first, count] : ranges) {
    pdf += std::to_string(first) + " " + std::to_string(count) + "\n";
    for (uint64_t n = first; n < first + count; ++n) {
      auto it = entry.find(n);
      // Only type 1 entries are marked in use. Packed objects appear free in the table and are
      // found only through /XRefStm.
      bool used = it != entry.end() && it->second.first == 1;
      char line[32];
      // Each line has a 10-digit offset, a 5-digit generation and a type letter. Object 0 heads
      // the free list with generation 65535. With CRLF a line is 20 octets; with LoneLf it is 19.
      std::snprintf(line, sizeof line, "%010llu %05d %c",
                    used ? static_cast<unsigned long long>(it->second.second) : 0ULL,
                    n == 0 ? 65535 : 0, used ? 'n' : 'f');
      pdf += std::string(line) + (L.LoneLf ? "\n" : "\r\n");
    }
  }
  pdf += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R" + prev + xrefStm + L.Trailer +
         " >>\nstartxref\n" + at + "\n%%EOF\n";
  return pdf;
}

// Catalog 1, pages 2, page 3, information 4 (packed where asked).
std::vector<TObj> Document(bool Packed) {
  // Page 3 is always written as an indirect object; Packed applies only to objects 1, 2 and 4. The
  // escaped parentheses in /Producer must come back unescaped from the reader.
  return {{1, "<< /Type /Catalog /Pages 2 0 R >>", Packed},
          {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", Packed},
          {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>", false},
          {4, "<< /Producer (Kelm \\(test\\)) >>", Packed}};
}

// Returns an empty string when qpdf exits with status 0; otherwise it returns qpdf's combined
// stdout and stderr.
std::string QpdfCheck(const std::string& Pdf) {
  test::TTempDir d;
  test::WriteFileBytes(d.File("x.pdf"), Pdf);
  int st = 0;
  std::string out = test::Run("qpdf --check '" + d.File("x.pdf") + "' 2>&1", &st);
  return st == 0 ? std::string() : out;
}

TEST(PdfReader, CrossReferenceFormsAndObjectStreams) {
  struct TCase {
    const char* Name;
    TLayout L;
    bool Packed;
  };
  // Two classic-table cases; the second writes 19-octet entries.
  std::vector<TCase> cases = {{"table", {}, false}, {"table, 19-octet entries", {}, false}};
  cases[0].L.Form = cases[1].L.Form = TXrefForm::table;
  cases[1].L.LoneLf = true;
  // Covers no predictor (-1) and PNG filter types 0 to 4, each with objects 1, 2 and 4 in the
  // object stream.
  for (int type = -1; type <= 4; ++type) {
    TCase c{"stream", {}, true};
    c.L.Predictor = type;
    cases.push_back(c);
  }
  TCase wide{"stream, /W [1 4 2] and /Index", {}, true};
  wide.L.W[1] = 4;
  wide.L.W[2] = 2;
  // Index "0 5 20 2" lists objects 0 to 4, 20 and 21. Since nothing is packed, 20 is free and 5 is
  // outside every range.
  wide.L.Index = "0 5 20 2";
  wide.Packed = false;
  cases.push_back(wide);
  TCase hybrid{"hybrid", {}, true};
  hybrid.L.Hybrid = true;
  cases.push_back(hybrid);
  TCase prefix{"bytes before the header", {}, true};
  // Eight octets come before the header, so every offset is counted from the header.
  prefix.L.Prefix = "%% junk\n";
  cases.push_back(prefix);
  // The copy keeps the prefix but switches to an unpacked table whose offsets count from the
  // file's first octet.
  TCase absolute = prefix;
  absolute.Name = "bytes before the header, absolute offsets";
  absolute.L.Absolute = true;
  absolute.L.Form = TXrefForm::table;
  absolute.Packed = false;
  cases.push_back(absolute);

  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(c.L.Predictor));
    std::vector<TObj> objs = Document(c.Packed);
    std::string pdf = MakePdf(objs, c.L);
    if (!c.L.Absolute) {
      EXPECT_EQ(QpdfCheck(pdf), "");  // qpdf takes offsets from the header
    }
    TPdfMemoryInput in(pdf);
    TPdfReader r(in);
    // A hybrid file reads as table form, because its last section is the classic table.
    EXPECT_EQ(r.LastForm(), c.L.Hybrid ? TXrefForm::table : c.L.Form);
    EXPECT_EQ(r.Origin(), c.L.Absolute ? 0 : c.L.Prefix.size());
    // Every case has /Size 22, since the highest number is always 21.
    EXPECT_EQ(r.Size(), kXrefNum + 1);
    std::string text;
    // text receives the object's source between "obj" and "endobj", which must equal what MakePdf
    // wrote. A null object is passed when /Root is missing.
    TPdfObject catalog =
        r.Resolve(r.Trailer().Get("Root") ? *r.Trailer().Get("Root") : TPdfObject(), &text);
    EXPECT_EQ(text, objs[0].Text);
    // The rewritten form drops the blanks just inside the dictionary delimiters.
    EXPECT_EQ(WritePdfObject(catalog), "<</Type /Catalog /Pages 2 0 R>>");
    EXPECT_EQ(r.Object(4).Get("Producer")->Text, "Kelm (test)");
    // Object 5 lies below /Size but has no entry, so it is free. Object 999 lies past /Size.
    EXPECT_TRUE(r.Object(5).Is(TPdfKind::null));    // free
    EXPECT_TRUE(r.Object(999).Is(TPdfKind::null));  // absent
  }

  // A second revision redefines the catalog; a third in the other form adds object 5.
  std::string one = MakePdf(Document(true), {});
  TLayout table;
  table.Form = TXrefForm::table;
  // The second revision's table lists only objects 0 and 1, and 1 points at the new catalog.
  table.Index = "0 2";
  table.Size = kXrefNum + 1;
  std::string two = MakePdf({{1, "<< /Type /Catalog /Pages 2 0 R /Lang (de) >>"}}, table, one);
  TLayout stream;
  // The third revision's stream lists only object 5.
  stream.Index = "5 1";
  stream.Size = kXrefNum + 1;
  std::string three = MakePdf({{5, "(five)"}}, stream, two);
  EXPECT_EQ(QpdfCheck(three), "");
  TPdfMemoryInput in(three);
  TPdfReader r(in);
  EXPECT_EQ(r.LastForm(), TXrefForm::stream);
  EXPECT_EQ(r.Object(1).Get("Lang")->Text, "de");
  EXPECT_EQ(r.Object(4).Get("Producer")->Text, "Kelm (test)");
  EXPECT_EQ(r.Object(5).Text, "five");
  // Object 2 appears in no later section, so the reader follows /Prev back to the first revision's
  // type 2 entry.
  EXPECT_EQ(r.Object(2).Get("Count")->Int, 1);  // still in the first revision's object stream

  // The same through a file descriptor and a stream.
  test::TTempDir d;
  test::WriteFileBytes(d.File("x.pdf"), three);
  std::istringstream s(three);
  TPdfStreamInput sin(s);
  EXPECT_EQ(TPdfReader(sin).Object(5).Text, "five");
  FILE* f = std::fopen(d.File("x.pdf").c_str(), "rb");
  // The file input is given the descriptor, the length and the path; Whole must return every octet
  // of the file.
  TPdfFileInput fin(fileno(f), three.size(), d.File("x.pdf"));
  EXPECT_EQ(TPdfReader(fin).Object(1).Get("Lang")->Text, "de");
  EXPECT_EQ(fin.Whole(), three);
  std::fclose(f);
}

TEST(PdfReader, DamagedFilesAreRefused) {
  const std::string damaged = "The PDF is damaged: ";
  struct TCase {
    std::string Name, Pdf, Message;
  };
  std::vector<TCase> cases;
  auto add = [&](const std::string& Name, const std::string& Pdf, const std::string& Message) {
    cases.push_back({Name, Pdf, Message});
  };
  // Edits the last occurrence, which is the newest section in a multi-revision file. If From is
  // missing, this records a failure and returns S unchanged.
  auto replaced = [](std::string S, const std::string& From, const std::string& To) {
    size_t at = S.rfind(From);
    EXPECT_NE(at, std::string::npos) << From;
    return at == std::string::npos ? S : S.replace(at, From.size(), To);
  };
  const std::string good = MakePdf(Document(true), {});
  // stoull stops at the newline after the number, which gives the offset of good's only
  // cross-reference stream.
  const uint64_t xrefAt = std::stoull(good.substr(good.rfind("startxref\n") + 10));

  // Rows grow from 4 to 5 octets, and 22 rows of data (88 octets) do not split into 5-octet rows.
  add("/W does not fit the data", replaced(good, "/W [1 2 1]", "/W [1 2 2]"),
      damaged + "a cross-reference stream's /W does not match its data");
  add("/W wider than 8", replaced(good, "/W [1 2 1]", "/W [1 9 1]"),
      damaged + "a cross-reference stream's /W is not three widths of 0 to 8 bytes");
  // Swapping /Root for /Prev makes the only section name itself as its predecessor.
  add("/Prev to itself", replaced(good, "/Root 1 0 R", "/Prev " + std::to_string(xrefAt)),
      damaged + "its cross-reference sections loop (/Prev)");
  {
    // The first section's /Prev names the second, whose /Prev names the first.
    TLayout again;
    again.Index = "4 1";
    std::string two = MakePdf({{4, "<< >>"}}, again, good);
    std::string at = two.substr(two.rfind("startxref\n") + 10);
    std::string prev = "/Prev " + at.substr(0, at.find('\n'));
    // Padding to 11 octets, the length of "/Root 1 0 R", lets the in-place replacement below leave
    // every offset valid.
    prev.resize(11, ' ');
    // find edits the first revision's stream dictionary, so its /Prev points forward to the second
    // section, whose /Prev points back to it.
    add("/Prev back to a later section", two.replace(two.find("/Root 1 0 R"), 11, prev),
        damaged + "its cross-reference sections loop (/Prev)");
  }
  TLayout l;
  // /Size 6 while /Index lists objects up to 21.
  l.Size = 6;
  l.Index = "0 22";
  add("stream lists objects past /Size", MakePdf(Document(true), l),
      damaged + "object 21 is numbered past /Size 6");
  // The same layout as a classic table, with nothing packed.
  l.Form = TXrefForm::table;
  add("table lists objects past /Size", MakePdf(Document(false), l),
      damaged + "object 21 is numbered past /Size 6");
  // Resetting to {} clears every option set for the previous case.
  l = {};
  l.Index = "0 22";
  l.Size = 22;
  // Object 30 exists only in the object stream header, beyond the /Size 22 of the cross-reference
  // stream.
  add("object stream holds an object past /Size",
      MakePdf({{1, "<< /Type /Catalog /Pages 2 0 R >>", true}, {30, "1", true}}, l),
      damaged + "object 30 is numbered past /Size 22");
  // Inserting a 9 before /First's digits makes it far larger than the decoded data, for example 21
  // becomes 921.
  add("object stream points outside itself", replaced(good, "/First ", "/First 9"),
      damaged + "object stream 20 points outside itself");
  l = {};
  // 17 MiB of spaces compress to very little but inflate past the 16 MiB limit named in the
  // message.
  l.ObjStmExtra = std::string(17u << 20, ' ');
  add("object stream inflates to 17 MiB", MakePdf(Document(true), l),
      damaged + "a compressed stream inflates past 16777216 bytes");
  l = {};
  l.Trailer = " /Encrypt 9 0 R";
  add("encrypted", MakePdf(Document(true), l), kEncryptedPdf);
  {
    TLayout later;
    later.Index = "4 1";
    // Only the earlier revision carries /Encrypt, and the file is still refused.
    add("encrypted in an earlier revision",
        MakePdf({{4, "<< >>"}}, later, MakePdf(Document(true), l)), kEncryptedPdf);
  }
  {
    l = {};
    l.Predictor = 0;
    std::string p = MakePdf(Document(true), l);
    // Every row's filter type becomes 5 in a re-made stream.
    std::string body = p.substr(p.rfind(">>\nstream\n") + 10);
    body = body.substr(0, body.rfind("\nendstream"));
    // Each row is 5 octets (one filter octet and 4 columns), so 4096 octets hold the 22 rows.
    std::string raw(4096, '\0');
    uLongf len = raw.size();
    uncompress(reinterpret_cast<Bytef*>(raw.data()), &len,
               reinterpret_cast<const Bytef*>(body.data()), body.size());
    raw.resize(len);
    for (size_t i = 0; i < raw.size(); i += 5) {
      raw[i] = 5;
    }
    std::string again = Deflate(raw);
    // The new file keeps everything up to the stream keyword and everything from startxref on. The
    // stream's offset is unchanged, so startxref stays correct.
    std::string made = p.substr(0, p.rfind(">>\nstream\n") + 10) + again + "\nendstream\nendobj\n" +
                       p.substr(p.rfind("startxref"));
    // /Length must follow the new compressed size, or the stream would end in the wrong place.
    made = replaced(
        made, "/Length " + std::to_string(body.size()) + " /Filter /FlateDecode /DecodeParms",
        "/Length " + std::to_string(again.size()) + " /Filter /FlateDecode /DecodeParms");
    add("PNG filter type 5", made, damaged + "a predicted stream names an unknown PNG filter type");
  }
  // An unsupported filter gets its own message, without the damaged prefix.
  add("unsupported filter",
      replaced(good, "/Filter /FlateDecode >>\nstream", "/Filter /LZWDecode >>\nstream"),
      "The PDF compresses its cross-reference data with a filter this signer does not read: "
      "/LZWDecode");
  // Seventy nested arrays go past the nesting limit of 64 named in the message.
  add("nested 70 deep",
      MakePdf({{1, "<< /Type /Catalog /Pages 2 0 R /X " + std::string(70, '[') +
                       std::string(70, ']') + " >>"},
               {2, "<< /Type /Pages /Kids [] /Count 0 >>"}},
              {}),
      damaged + "objects nest more than 64 deep");
  // A 9 MiB string makes the catalog longer than the 8 MiB limit.
  add("catalog longer than 8 MiB",
      MakePdf({{1, "<< /Type /Catalog /X (" + std::string(9u << 20, 'x') + ") >>"}}, {}),
      damaged + "an object is longer than 8 MiB");

  // Each case must throw while the reader is built or while objects 1, 2 and 4 are read. If none
  // throws, the empty-message check below fails and shows "read".
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPdfMemoryInput in(c.Pdf);
    try {
      TPdfReader r(in);
      r.Object(1);
      r.Object(2);
      r.Object(4);
      EXPECT_EQ(c.Message, "") << "read";
    } catch (const EPalvex& e) {
      EXPECT_EQ(e.what(), c.Message);
    }
  }
}

}  // namespace
}  // namespace kelm::pdf
