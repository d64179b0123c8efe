// Incremental updates: a changed catalog and new objects appended to small PDFs with a classic
// table, with object streams (written by qpdf) and with bytes before the header, each result
// accepted by qpdf --check and shown by qpdf as the update defines it; the signature's placeholder
// and byte range; PDF text strings and the /Contents text.
#include "pdf/PdfUpdate.h"

#include <gtest/gtest.h>

#include "cms/CmsTestKit.h"

namespace kelm::pdf {
namespace {

const std::string kObjects =
    "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
    "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
    "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>\nendobj\n";

std::string TablePdf() {
  std::string pdf = "%PDF-1.4\n" + kObjects;
  std::string table = "xref\n0 4\n0000000000 65535 f\r\n";
  for (const char* obj : {"1 0 obj", "2 0 obj", "3 0 obj"}) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", pdf.find(obj));
    table += entry;
  }
  return pdf + table + "trailer\n<< /Size 4 /Root 1 0 R /ID [<AA01><BB02>] >>\nstartxref\n" +
         std::to_string(pdf.size()) + "\n%%EOF\n";
}

bool At(const std::string& Pdf, uint64_t Offset, const std::string& What) {
  return Offset < Pdf.size() && Pdf.compare(Offset, What.size(), What) == 0;
}

// qpdf --check's complaints about Pdf ("" when it finds none), and what --show-object prints of
// object Num.
std::string QpdfCheck(const std::string& Pdf, uint64_t Num, std::string* Shown) {
  test::TTempDir d;
  test::WriteFileBytes(d.File("x.pdf"), Pdf);
  int st = 0;
  std::string out = test::Run("qpdf --check '" + d.File("x.pdf") + "' 2>&1", &st);
  *Shown =
      test::Run("qpdf --show-object=" + std::to_string(Num) + " '" + d.File("x.pdf") + "' 2>&1");
  return st == 0 && out.find("No syntax or stream encoding errors") != std::string::npos ? "" : out;
}

TEST(PdfUpdate, ChangedAndNewObjectsInTheInputsForm) {
  test::TTempDir d;
  test::WriteFileBytes(d.File("table.pdf"), TablePdf());
  test::Run("qpdf --object-streams=generate '" + d.File("table.pdf") + "' '" +
            d.File("objstm.pdf") + "' 2>&1");
  const std::string objstm = test::ReadFileBytes(d.File("objstm.pdf"));
  ASSERT_NE(objstm.find("/ObjStm"), std::string::npos);
  struct TCase {
    const char* Name;
    std::string Pdf;
    TXrefForm Form;
  };
  const std::vector<TCase> cases = {
      {"table", TablePdf(), TXrefForm::table},
      {"object streams", objstm, TXrefForm::stream},
      {"bytes before the header", "% a line first\n" + objstm, TXrefForm::stream},
      {"table after bytes", "% a line first\n" + TablePdf(), TXrefForm::table},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPdfMemoryInput in(c.Pdf);
    TPdfReader reader(in);
    TPdfUpdateBase base = ReadUpdateBase(reader, c.Pdf.size());
    EXPECT_EQ(base.Form, c.Form);
    const TPdfObject root = *reader.Trailer().Get("Root");
    const TPdfObject catalog = reader.Object(static_cast<uint64_t>(root.Int));
    const uint64_t n = base.Objects;
    std::vector<TPdfUpdateObject> objects = {
        {n, 0, "<< /Type /Metadata /Note (new) >>\n"},
        {static_cast<uint64_t>(root.Int), root.Gen,
         "<< /Type /Catalog /Pages " + WritePdfObject(*catalog.Get("Pages")) + " /Lang (en-GB) " +
             "/Metadata " + std::to_string(n) + " 0 R >>\n"},
        {n + 1, 0, "[1 2 3]\n"},
    };
    TPdfUpdateText u = WriteUpdate(base, objects, "0123456789ABCDEF");
    const std::string out = c.Pdf + u.Text;
    ASSERT_EQ(u.Offsets.size(), 4u);
    for (size_t i = 0; i < objects.size(); ++i) {
      EXPECT_TRUE(
          At(out, base.Origin + u.Offsets[i],
             std::to_string(objects[i].Num) + " " + std::to_string(objects[i].Gen) + " obj\n"));
    }
    EXPECT_TRUE(At(out, base.Origin + u.Offsets[3], std::to_string(n + 2) + " 0 obj\n"));
    std::string shown;
    EXPECT_EQ(QpdfCheck(out, static_cast<uint64_t>(root.Int), &shown), "");
    EXPECT_NE(shown.find("/Lang (en-GB)"), std::string::npos) << shown;

    // Our reader sees the update as the last revision, in the input's form, with /Prev and /ID.
    TPdfMemoryInput again(out);
    TPdfReader r(again);
    EXPECT_EQ(r.LastForm(), c.Form);
    EXPECT_EQ(r.Size(), n + 3);
    std::string text;
    r.Object(n + 1, &text);
    EXPECT_EQ(text, "[1 2 3]");
    EXPECT_TRUE(r.Object(static_cast<uint64_t>(root.Int)).Get("Lang") != nullptr);
    EXPECT_EQ(WritePdfObject(*r.Trailer().Get("Prev")), std::to_string(base.Prev));
    EXPECT_EQ(WritePdfObject(*r.Trailer().Get("ID")),
              "[" + base.TrailerId + " <0123456789ABCDEF>]");
  }
}

TEST(PdfUpdate, SignatureLeavesOnlyItsPlaceholderOut) {
  const std::string pdf = TablePdf();
  TPdfMemoryInput in(pdf);
  TPdfReader reader(in);
  TPdfUpdateBase base = ReadUpdateBase(reader, pdf.size());
  // Inputs around a change in the number of digits of the byte range still settle.
  for (size_t pad : {0, 9000, 9050, 9100}) {
    SCOPED_TRACE(pad);
    std::vector<TPdfUpdateObject> objects = {
        {4, 0, "<< /Type /Sig /Note (" + std::string(pad, 'x') + ") /Contents "}};
    TPdfSignedUpdate s = WriteSignedUpdate(base, objects, 0, 64, "00");
    const std::string out =
        pdf + s.Head + ContentsText(std::string(32, '\x5A'), 64) + s.ByteRange + s.Tail;
    EXPECT_EQ(s.A, pdf.size() + s.Head.size());
    EXPECT_EQ(s.B, s.A + 66);
    EXPECT_EQ(s.B + s.C, out.size());
    EXPECT_TRUE(At(out, s.A, "<"));
    EXPECT_TRUE(At(out, s.B - 1, ">/ByteRange [0 "));
    EXPECT_EQ(s.ByteRange, "/ByteRange [0 " + std::to_string(s.A) + " " + std::to_string(s.B) +
                               " " + std::to_string(s.C) + "]\n");
    EXPECT_TRUE(At(s.Tail, 0, ">>\nendobj\n"));
    std::string shown;
    EXPECT_EQ(QpdfCheck(out, 4, &shown), "");
    EXPECT_NE(shown.find("/Contents (" + std::string(32, 'Z') + ")"), std::string::npos) << shown;
  }
  // A base that cannot be written on.
  TPdfUpdateBase bad = base;
  bad.Origin = bad.Size + 1;
  EXPECT_THROW(WriteUpdate(bad, {}, ""), EPalvex);
}

// The first identifier is kept as written, whatever string form it has; the second is the
// revision's own (ISO 32000-1 §14.4).
TEST(PdfUpdate, SecondIdentifierIsTheRevisionsOwn) {
  for (const std::string first : {"<AA01>", "(a]b)", "(x>y<)"}) {
    SCOPED_TRACE(first);
    std::string pdf = TablePdf();
    pdf.replace(pdf.find("[<AA01><BB02>]"), 14, "[" + first + " " + first + "]");
    TPdfMemoryInput in(pdf);
    TPdfReader reader(in);
    const std::string out =
        pdf + WriteUpdate(ReadUpdateBase(reader, pdf.size()), {}, "0123456789ABCDEF").Text;
    TPdfMemoryInput again(out);
    TPdfReader r(again);
    const TPdfObject* id = r.Trailer().Get("ID");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(WritePdfObject(*id), "[" + first + " <0123456789ABCDEF>]");
  }
}

TEST(PdfUpdate, TextStringsAndContents) {
  EXPECT_EQ(PdfTextString("Ana (CA) \\ x"), "(Ana \\(CA\\) \\\\ x)");
  EXPECT_EQ(PdfTextString("Jos\xC3\xA9 \xF0\x9F\x98\x80"), "<FEFF004A006F007300E90020D83DDE00>");
  // PDFDocEncoding where every character has an octet there (ISO 32000-2 Annex D.2): Latin-1 as
  // is, the euro sign, dashes and quotes at their own octets; octal escapes keep the text 7-bit.
  struct TCase {
    const char* Utf8;
    const char* Pdf;
  };
  for (const TCase& c : {
           TCase{"", "()"},
           TCase{"Jos\xC3\xA9 Z\xC3\xBCrich", "(Jos\\351 Z\\374rich)"},
           TCase{"\xE2\x82\xAC 5 \xE2\x80\x94 \xE2\x80\x9Cok\xE2\x80\x9D",
                 "(\\240 5 \\204 \\215ok\\216)"},
           TCase{"a\tb\nc", "(a\\011b\\nc)"},
           TCase{"\xC5\x81\xC3\xB3" "d\xC5\xBA", "<FEFF014100F30064017A>"},  // ź has no octet
           TCase{"\xC2\xAD", "<FEFF00AD>"},  // the soft hyphen is undefined there
           TCase{"\xCE\xA9", "<FEFF03A9>"},
       }) {
    EXPECT_EQ(PdfTextString(c.Utf8), c.Pdf) << c.Utf8;
  }
  EXPECT_EQ(PdfDate(1767323045), "D:20260102030405+00'00'");
  // A CMS larger than the placeholder is refused before anything is returned.
  EXPECT_THROW(ContentsText(std::string(10001, 'x'), 20000), EPalvex);
  EXPECT_EQ(ContentsText(std::string(10000, '\xAB'), 20000).size(), 20002u);
  EXPECT_EQ(ContentsText("\x01\xFE", 8), "<01FE0000>");
}

}  // namespace
}  // namespace kelm::pdf
