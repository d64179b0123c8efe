// The catalog, the first page and the interactive form read through the reader from small PDFs
// written here: page trees that nest, loop or lead nowhere, and forms inline or by reference.
#include "pdf/PdfForm.h"

#include <gtest/gtest.h>

#include "pdf/PdfTestKit.h"

namespace kelm::pdf {
namespace {

// Every case goes through this wrapper, so each file is built the same way by PdfWithTable.
std::string PdfOf(const std::string& Objects) {
  return test::PdfWithTable(Objects, 10);
}

// Writes object Num with generation 0, the form that references such as 2 0 R in the cases point
// at.
std::string Obj(int Num, const std::string& Body) {
  return std::to_string(Num) + " 0 obj\n" + Body + "\nendobj\n";
}

TEST(PdfForm, PageTreesThatLeadNowhereAreDamaged) {
  const std::string catalog = Obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  // Each pair holds the objects and the text expected after kDamagedPdf in the error. The cases
  // run from a catalog without /Pages, through a missing object 2, an empty node and a two-node
  // loop, to a root that is no catalog.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Obj(1, "<< /Type /Catalog >>"), "its catalog has no page tree (/Pages)"},
      {catalog, "its page tree names object 2, which is not a dictionary"},
      {catalog + Obj(2, "<< /Type /Pages /Kids [] /Count 0 >>"),
       "page tree node 2 has no pages under it (/Kids)"},
      {catalog + Obj(2, "<< /Type /Pages /Kids [4 0 R] /Count 1 >>") +
           Obj(4, "<< /Type /Pages /Kids [2 0 R] /Count 1 >>"),
       "its page tree loops or nests more than 64 deep"},
      {Obj(1, "<< /Type /Page >>"), "its /Root names object 1, which is not a catalog"},
  };
  for (const auto& [objects, message] : cases) {
    SCOPED_TRACE(message);
    std::string pdf = PdfOf(objects);
    TPdfMemoryInput in(pdf);
    TPdfReader reader(in);
    try {
      TPdfCatalog c = ReadCatalog(reader);
      // Either call may throw, so a case passes whichever of ReadCatalog or FirstPage finds the
      // damage; reaching the next line fails it.
      FirstPage(reader, c.Dict);
      ADD_FAILURE();
    } catch (const EPalvex& e) {
      EXPECT_EQ(e.what(), std::string(kDamagedPdf) + message);
    }
  }
}

TEST(PdfForm, FirstPageAndFormAsWritten) {
  const std::string objects =
      Obj(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm 6 0 R /Lang (en) >>") +
      Obj(2, "<< /Type /Pages /Kids [4 0 R 5 0 R] /Count 2 >>") +
      Obj(4, "<< /Type /Pages /Kids [3 0 R] /Count 1 /Parent 2 0 R >>") +
      Obj(3, "<< /Type /Page /Parent 4 0 R >>") + Obj(5, "<< /Type /Page /Parent 2 0 R >>") +
      Obj(6,
          "<< /DA (/Helv 0 Tf) /Fields [7 0 R 8 0 R 9 0 R] /SigFlags 3 /NeedAppearances true >>") +
      Obj(7, "<< /FT /Sig /T <FEFF005300690067006E006100740075007200650032002020AC> >>") +
      Obj(8, "<< /FT /Tx /T (Name) >>") + Obj(9, "<< /FT /Tx >>");
  std::string pdf = PdfOf(objects);
  TPdfMemoryInput in(pdf);
  TPdfReader reader(in);
  TPdfCatalog c = ReadCatalog(reader);
  EXPECT_EQ(c.Ref.Num, 1u);
  // Object 3 comes first though it is listed under node 4, so the walk descends into nested Pages
  // nodes in order.
  TPdfRef page = FirstPage(reader, c.Dict);
  EXPECT_EQ(page.Num, 3u);
  TPdfForm f = ReadForm(reader, c);
  // CatalogDict is the catalog's text without its closing and with /AcroForm 6 0 R cut out, which
  // leaves the double space. Keep holds the form's other entries, with /Fields and /SigFlags cut.
  EXPECT_EQ(f.CatalogDict, "<< /Type /Catalog /Pages 2 0 R  /Lang (en) ");
  EXPECT_EQ(f.Fields, "7 0 R 8 0 R 9 0 R ");
  EXPECT_EQ(f.Keep, "/DA (/Helv 0 Tf)   /NeedAppearances true\n");
  // Field 9 has no /T, so it adds no title.
  EXPECT_EQ(f.Titles, (std::vector<std::string>{"Signature2 ?", "Name"}));

  // Without a form: the catalog as written, no fields.
  std::string plain = PdfOf(Obj(1, "<< /Type /Catalog /Pages 2 0 R >>") +
                            Obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>") +
                            Obj(3, "<< /Type /Page /Parent 2 0 R >>"));
  TPdfMemoryInput in2(plain);
  TPdfReader r2(in2);
  TPdfForm none = ReadForm(r2, ReadCatalog(r2));
  EXPECT_EQ(none.CatalogDict, "<< /Type /Catalog /Pages 2 0 R ");
  // With no form, Fields is a single space and Keep is empty, while the catalog text is still left
  // open.
  EXPECT_EQ(none.Fields, " ");
  EXPECT_EQ(none.Keep, "");
  EXPECT_TRUE(none.Titles.empty());
}

}  // namespace
}  // namespace kelm::pdf
