#include "pdf/PdfForm.h"

#include <set>

#include "core/errorlist.h"

namespace kelm::pdf {
namespace {

constexpr size_t npos = std::string::npos;

[[noreturn]] void Damaged(const std::string& What) {
  throw EPalvex(std::string(kDamagedPdf) + What);
}

// A text string's letters (ISO 32000-1 §7.9.2.2): UTF-16BE with its byte-order mark gives its
// ASCII letters and "?" for the others; PDFDocEncoding is kept as it is.
std::string TitleText(const std::string& S) {
  if (S.size() < 2 || S[0] != '\xFE' || S[1] != '\xFF') {
    return S;
  }
  std::string out;
  for (size_t i = 2; i + 1 < S.size(); i += 2) {
    out += S[i] == '\0' ? S[i + 1] : '?';
  }
  return out;
}

}  // namespace

TPdfCatalog ReadCatalog(TPdfReader& Reader) {
  const TPdfObject* root = Reader.Trailer().Get("Root");
  if (root == nullptr || !root->Is(TPdfKind::ref)) {
    Damaged("its trailer has no /Root");
  }
  TPdfCatalog c;
  c.Ref = {static_cast<uint64_t>(root->Int), root->Gen};
  c.Dict = Reader.Object(c.Ref.Num, &c.Text);
  const TPdfObject* type = c.Dict.Get("Type");
  if (!c.Dict.Is(TPdfKind::dict) || (type != nullptr && !type->IsName("Catalog"))) {
    Damaged("its /Root names object " + std::to_string(c.Ref.Num) + ", which is not a catalog");
  }
  return c;
}

TPdfRef FirstPage(TPdfReader& Reader, const TPdfObject& Catalog) {
  const TPdfObject* pages = Catalog.Get("Pages");
  if (pages == nullptr || !pages->Is(TPdfKind::ref)) {
    Damaged("its catalog has no page tree (/Pages)");
  }
  TPdfObject ref = *pages;
  std::set<int64_t> seen;
  while (seen.insert(ref.Int).second && seen.size() <= 64) {
    TPdfObject node = Reader.Object(static_cast<uint64_t>(ref.Int));
    if (!node.Is(TPdfKind::dict)) {
      Damaged("its page tree names object " + std::to_string(ref.Int) +
              ", which is not a dictionary");
    }
    const TPdfObject* type = node.Get("Type");
    const TPdfObject* kids = node.Get("Kids");
    if ((type != nullptr && type->IsName("Page")) || kids == nullptr) {
      return {static_cast<uint64_t>(ref.Int), ref.Gen};
    }
    TPdfObject list = Reader.Resolve(*kids);
    if (!list.Is(TPdfKind::array) || list.Items.empty() || !list.Items[0].Is(TPdfKind::ref)) {
      Damaged("page tree node " + std::to_string(ref.Int) + " has no pages under it (/Kids)");
    }
    ref = list.Items[0];
  }
  Damaged("its page tree loops or nests more than 64 deep");
}

TPdfForm ReadForm(TPdfReader& Reader, const TPdfCatalog& Catalog) {
  const TPdfObject& cat = Catalog.Dict;
  std::string dict = Catalog.Text;
  TPdfForm f;
  for (size_t k = 0; k < cat.Keys.size(); ++k) {
    if (cat.Keys[k].Text != "AcroForm") {
      continue;
    }
    size_t b = cat.Keys[k].Begin - cat.Begin;
    size_t e = cat.Items[k].End - cat.Begin;
    if (e < dict.size() && dict[e] == '\n') {
      ++e;  // the line end our own revisions write after the form
    }
    dict.erase(b, e - b);
    // The form's other entries are kept as the input wrote them (between their tokens nothing
    // is touched): its text without the brackets and without /Fields and /SigFlags.
    std::string formText;
    TPdfObject form = Reader.Resolve(cat.Items[k], &formText);
    if (!cat.Items[k].Is(TPdfKind::ref)) {
      formText = Catalog.Text.substr(form.Begin - cat.Begin, form.End - form.Begin);
    }
    if (!form.Is(TPdfKind::dict) || formText.size() < 4) {
      break;
    }
    std::string fields;
    for (size_t i = form.Keys.size(); i-- > 0;) {
      const std::string& key = form.Keys[i].Text;
      if (key == "Fields") {
        TPdfObject list = Reader.Resolve(form.Items[i]);
        for (size_t j = 0; list.Is(TPdfKind::array) && j < list.Items.size(); ++j) {
          fields += WritePdfObject(list.Items[j]) + " ";
          TPdfObject field = Reader.Resolve(list.Items[j]);
          const TPdfObject* title = field.Get("T");
          if (title != nullptr && title->Is(TPdfKind::string)) {
            f.Titles.push_back(TitleText(title->Text));
          }
        }
      }
      if (key == "Fields" || key == "SigFlags") {
        formText.erase(form.Keys[i].Begin - form.Begin, form.Items[i].End - form.Keys[i].Begin);
      }
    }
    std::string body = formText.substr(2, formText.size() - 4);
    size_t a = body.find_first_not_of(" \r\n\t");
    if (a != npos) {
      size_t z = body.find_last_not_of(" \r\n\t");
      f.Keep = body.substr(a, z - a + 1) + "\n";
    }
    if (!fields.empty()) {
      f.Fields = fields;
    }
    break;
  }
  if (dict.size() < 4) {
    throw EPalvex("PDF format or version not supported");
  }
  f.CatalogDict = dict.substr(0, dict.size() - 2);
  return f;
}

}  // namespace kelm::pdf
