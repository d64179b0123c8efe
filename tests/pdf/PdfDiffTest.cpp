// PDF revision comparison: hand-made files with classic cross-reference sections, each update
// appended as a revision; what each rule allows, what it names, and the tricks that must not
// pass (an object waiting for a reference made earlier, a freed object, a rewritten signature).
#include "pdf/PdfDiff.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/errorlist.h"

namespace kelm::pdf {
namespace {

// Objects as a revision of Base (a new file when Base is empty): a classic section listing them
// (a text "free" frees the number), a trailer with Root 1 and /Prev.
std::string Revision(const std::map<uint64_t, std::string>& Objs, const std::string& Base = "",
                     const std::string& Trailer = "") {
  std::string pdf = Base.empty() ? "%PDF-1.7\n" : Base;
  std::string xref = "xref\n0 1\n0000000000 65535 f \n";
  uint64_t size = 1;
  for (const auto& [num, text] : Objs) {
    char entry[32];
    if (text == "free") {
      std::snprintf(entry, sizeof entry, "%010d 00001 f \n", 0);
    } else {
      std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
      pdf += std::to_string(num) + " 0 obj\n" + text + "\nendobj\n";
    }
    xref += std::to_string(num) + " 1\n" + entry;
    size = std::max(size, num + 1);
  }
  std::string prev;
  if (!Base.empty()) {
    size_t sx = Base.rfind("startxref\n") + 10;
    prev = " /Prev " + Base.substr(sx, Base.find('\n', sx) - sx);
    size_t sz = Base.rfind("/Size ") + 6;
    size = std::max<uint64_t>(size, std::stoull(Base.substr(sz)));
  }
  const size_t at = pdf.size();
  pdf += xref + "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R" + prev + Trailer +
         " >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
  return pdf;
}

const std::map<uint64_t, std::string> kDocument = {
    {1, "<< /Type /Catalog /Pages 2 0 R >>"},
    {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
    {3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /MediaBox [0 0 10 10] >>"},
    {4, "<< /Length 0 >>\nstream\n\nendstream"},
    {5, "<< /Producer (x) /Dangling 9 0 R >>"},
};

// The document and a signed revision: the catalog gains a form with field 6 (its widget), 7 is
// the signature dictionary.
std::string Signed() {
  return Revision({{1,
                    "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R] /SigFlags 3 "
                    ">> >>"},
                   {6,
                    "<< /FT /Sig /Type /Annot /Subtype /Widget /T (S1) /V 7 0 R /P 3 0 R "
                    "/Rect [0 0 0 0] >>"},
                   {7, "<< /Type /Sig /Contents <00> /ByteRange [0 1 2 3] >>"}},
                  Revision(kDocument));
}

TEST(PdfDiff, LaterRevisionsAgainstTheRules) {
  const std::string signedPdf = Signed();
  struct TCase {
    const char* Name;
    std::map<uint64_t, std::string> Update;
    std::string Changes;  // empty: allowed
    std::string Trailer = "";
  };
  const std::vector<TCase> cases = {
      {"second signature with a page widget",
       {{1,
         "<< /Pages 2 0 R /Type /Catalog /AcroForm << /SigFlags 3 /Fields [6 0 R 10 0 R] >> "
         ">>"},
        {3,
         "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /MediaBox [0 0 10 10] /Annots [10 0 "
         "R] >>"},
        {10, "<< /FT /Sig /Type /Annot /Subtype /Widget /V 11 0 R /AP << /N 12 0 R >> >>"},
        {11, "<< /Type /Sig /Contents <00> >>"},
        {12,
         "<< /Subtype /Form /Resources << /Font << /F 13 0 R >> >> /Length 0 >>\nstream\n\n"
         "endstream"},
        {13, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}},
       ""},
      {"DSS and a document time-stamp",
       {{1,
         "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R 10 0 R] /SigFlags 3 >> "
         "/DSS 20 0 R >>"},
        {10, "<< /FT /Sig /Subtype /Widget /V 11 0 R >>"},
        {11, "<< /Type /DocTimeStamp /Contents <00> >>"},
        {20, "<< /Certs [21 0 R] /VRI << /ABC << /Cert [21 0 R] >> >> >>"},
        {21, "<< /Length 1 >>\nstream\n0\nendstream"}},
       ""},
      {"rewritten unchanged, keys reordered", {{5, "<< /Dangling 9 0 R /Producer (x) >>"}}, ""},
      {"an unused new object", {{14, "<< /Whatever 1 >>"}}, ""},
      {"the object a reference waited for",
       {{9, "<< /Type /Action /S /JavaScript >>"}},
       "revision 3 changes object 9 (Action)"},
      {"content replaced",
       {{4, "<< /Length 1 >>\nstream\nq\nendstream"}},
       "revision 3 changes object 4 (Contents)"},
      {"object freed", {{5, "free"}}, "revision 3 changes object 5 (freed)"},
      {"signature dictionary rewritten",
       {{7, "<< /Type /Sig /Contents <01> >>"}},
       "revision 3 changes object 7 (Sig)"},
      {"form gains a text field",
       {{1,
         "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R 15 0 R] /SigFlags 3 >> "
         ">>"},
        {15, "<< /FT /Tx /T (t) /V (x) >>"}},
       "revision 3 changes objects 1 (Catalog), 15 (Field)"},
      {"info changed",
       {{5, "<< /Producer (y) /Dangling 9 0 R >>"}},
       "revision 3 changes object 5 (dictionary)"},
      {"a new object the trailer names",
       {{14, "<< /Producer (y) >>"}},
       "revision 3 changes object 14 (dictionary)",
       " /Info 14 0 R"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string pdf = Revision(c.Update, signedPdf, c.Trailer);
    TPdfRevisions revisions(pdf);
    ASSERT_EQ(revisions.Count(), 3u);
    TPdfCoverage cov = revisions.After(signedPdf.size());
    EXPECT_EQ(cov.Revision, 2u);
    EXPECT_EQ(cov.Revisions, 3u);
    EXPECT_EQ(cov.Changes, c.Changes);
    // The last revision has nothing after it.
    EXPECT_EQ(revisions.After(pdf.size()).Changes, "");
  }
}

TEST(PdfDiff, RevisionsOfTheFileAndItsSignedEnds) {
  const std::string signedPdf = Signed();
  // Line ends after %%EOF belong to the revision; a range that ends inside one is named.
  const std::string padded = signedPdf + "\r\n";
  TPdfRevisions r(padded);
  EXPECT_EQ(r.Count(), 2u);
  EXPECT_EQ(r.After(padded.size()).Revision, 2u);
  EXPECT_EQ(r.After(signedPdf.size() - 20).Changes, "the signed bytes end inside a revision");
  // Bytes appended without a section are no revision.
  const std::string appended = signedPdf + "9 0 obj\n<< >>\nendobj\n";
  TPdfRevisions a(appended);
  EXPECT_EQ(a.Count(), 2u);
  EXPECT_EQ(a.After(signedPdf.size()).Changes, "");
  // A file whose chain cannot be followed.
  std::string broken = signedPdf;
  broken[broken.rfind("startxref\n") + 10] = '9';
  EXPECT_THROW(TPdfRevisions{broken}, EPalvex);
}

}  // namespace
}  // namespace kelm::pdf
