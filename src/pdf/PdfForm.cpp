/*
 * Reads document structure through TPdfReader for a revision that adds form fields. ReadCatalog
 * finds the catalog named by the trailer's /Root, and FirstPage follows the first /Kids entry down
 * the page tree to a leaf. ReadForm cuts the catalog and its /AcroForm text apart so both can be
 * written again with more fields. ReadFormFields walks the /Fields tree recursively through
 * WalkField, which shares a TFieldWalk holding the output and the object numbers visited, while a
 * TInherited carries each branch's name and type downward. DocMdpPermissions and CertificationOf
 * read DocMDP levels, and TextStringUtf8 with PutUtf8 turns text strings into UTF-8.
 */
#include "pdf/PdfForm.h"

#include <cstdlib>
#include <set>
#include <utility>

#include "core/errorlist.h"

namespace kelm::pdf {
namespace {

constexpr size_t npos = std::string::npos;

// Always throws, prefixing What with kDamagedPdf.
[[noreturn]] void Damaged(const std::string& What) {
  throw EPalvex(std::string(kDamagedPdf) + What);
}

// A text string's letters (ISO 32000-1 §7.9.2.2): UTF-16BE with its byte-order mark gives its
// ASCII letters and "?" for the others; PDFDocEncoding is kept as it is.
std::string TitleText(const std::string& S) {
  // A UTF-16 unit whose first octet is zero keeps its second octet, and any other unit becomes
  // '?': FE FF 00 41 04 10 gives "A?". A trailing odd octet is dropped.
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
  // The root must be an indirect reference; Object then fills c.Text with the catalog as written.
  if (root == nullptr || !root->Is(TPdfKind::ref)) {
    Damaged("its trailer has no /Root");
  }
  TPdfCatalog c;
  c.Ref = {static_cast<uint64_t>(root->Int), root->Gen};
  c.Dict = Reader.Object(c.Ref.Num, &c.Text);
  const TPdfObject* type = c.Dict.Get("Type");
  // A catalog without /Type is accepted; one whose /Type is another name is refused.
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
  // seen holds object numbers, so revisiting a node ends the loop. It also ends once a 65th node
  // would be entered, after which Damaged is reached.
  while (seen.insert(ref.Int).second && seen.size() <= 64) {
    TPdfObject node = Reader.Object(static_cast<uint64_t>(ref.Int));
    if (!node.Is(TPdfKind::dict)) {
      Damaged("its page tree names object " + std::to_string(ref.Int) +
              ", which is not a dictionary");
    }
    const TPdfObject* type = node.Get("Type");
    const TPdfObject* kids = node.Get("Kids");
    // A node with /Type /Page, or with no /Kids, counts as the leaf. Its generation is taken from
    // the reference that led to it.
    if ((type != nullptr && type->IsName("Page")) || kids == nullptr) {
      return {static_cast<uint64_t>(ref.Int), ref.Gen};
    }
    // /Kids may itself be an indirect array, and only its first entry is followed, which must be a
    // reference.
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
    // Begin and End are input offsets. Subtracting the catalog's Begin turns them into positions
    // within Catalog.Text, assuming that text starts at the catalog's Begin.
    size_t b = cat.Keys[k].Begin - cat.Begin;
    size_t e = cat.Items[k].End - cat.Begin;
    if (e < dict.size() && dict[e] == '\n') {
      ++e;  // the line end our own revisions write after the form
    }
    dict.erase(b, e - b);
    // The form's other entries are kept as the input wrote them (between their tokens nothing
    // is touched): its text without the brackets and without /Fields and /SigFlags.
    std::string formText;
    // Resolve fills formText for an indirect form. A direct form's text is instead cut out of the
    // catalog text using the same offset arithmetic.
    TPdfObject form = Reader.Resolve(cat.Items[k], &formText);
    if (!cat.Items[k].Is(TPdfKind::ref)) {
      formText = Catalog.Text.substr(form.Begin - cat.Begin, form.End - form.Begin);
    }
    // Fewer than 4 characters cannot hold "<<" and ">>". f then keeps its defaults, although
    // /AcroForm has already been erased from dict.
    if (!form.Is(TPdfKind::dict) || formText.size() < 4) {
      break;
    }
    std::string fields;
    // Keys are visited from last to first, so erasing an entry does not shift the offsets of
    // earlier entries still to be erased.
    for (size_t i = form.Keys.size(); i-- > 0;) {
      const std::string& key = form.Keys[i].Text;
      if (key == "Fields") {
        TPdfObject list = Reader.Resolve(form.Items[i]);
        for (size_t j = 0; list.Is(TPdfKind::array) && j < list.Items.size(); ++j) {
          // Each reference is written back followed by one space. A title is collected only when
          // /T is a string.
          fields += WritePdfObject(list.Items[j]) + " ";
          TPdfObject field = Reader.Resolve(list.Items[j]);
          const TPdfObject* title = field.Get("T");
          if (title != nullptr && title->Is(TPdfKind::string)) {
            f.Titles.push_back(TitleText(title->Text));
          }
        }
      }
      if (key == "Fields" || key == "SigFlags") {
        // Erases from the start of the key to the end of its value, leaving the whitespace around
        // them.
        formText.erase(form.Keys[i].Begin - form.Begin, form.Items[i].End - form.Keys[i].Begin);
      }
    }
    // Strips the two-character brackets at each end, then trims whitespace. If only whitespace
    // remains, Keep stays empty.
    std::string body = formText.substr(2, formText.size() - 4);
    size_t a = body.find_first_not_of(" \r\n\t");
    if (a != npos) {
      size_t z = body.find_last_not_of(" \r\n\t");
      f.Keep = body.substr(a, z - a + 1) + "\n";
    }
    if (!fields.empty()) {
      f.Fields = fields;
    }
    // Only the first /AcroForm key is handled.
    break;
  }
  if (dict.size() < 4) {
    throw EPalvex("PDF format or version not supported");
  }
  // Drops the final two characters, the closing ">>", so the caller can append entries before
  // closing it again.
  f.CatalogDict = dict.substr(0, dict.size() - 2);
  return f;
}

namespace {

void PutUtf8(uint32_t Cp, std::string& Out) {
  // One to four octets by range: U+00E9 gives C3 A9, U+20AC gives E2 82 AC.
  if (Cp < 0x80) {
    Out += static_cast<char>(Cp);
  } else if (Cp < 0x800) {
    Out += static_cast<char>(0xC0 | (Cp >> 6));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  } else if (Cp < 0x10000) {
    Out += static_cast<char>(0xE0 | (Cp >> 12));
    Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (Cp >> 18));
    Out += static_cast<char>(0x80 | ((Cp >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  }
}

constexpr size_t kMaxFields = 10000;
constexpr int kMaxFieldDepth = 32;

// Shared across the whole walk. Seen holds object numbers, so a field reached through two parents
// is emitted once.
struct TFieldWalk {
  TPdfReader& Reader;
  std::vector<TPdfFormField>& Out;
  std::set<uint64_t> Seen;
};

// The inheritable entries a field takes from its ancestors (ISO 32000-2 §12.7.4.1).
struct TInherited {
  std::string Name;
  bool Signature = false;
};

void WalkField(TFieldWalk& W, const TPdfObject& Ref, const TInherited& Up, int Depth) {
  // Only indirect references are walked, so a direct dictionary in /Fields or /Kids is skipped.
  // Depth, count and repeat limits end the branch silently.
  if (!Ref.Is(TPdfKind::ref) || Depth > kMaxFieldDepth || W.Out.size() >= kMaxFields ||
      !W.Seen.insert(static_cast<uint64_t>(Ref.Int)).second) {
    return;
  }
  std::string text;
  TPdfObject field = W.Reader.Object(static_cast<uint64_t>(Ref.Int), &text);
  if (!field.Is(TPdfKind::dict)) {
    return;
  }
  TInherited here = Up;
  const TPdfObject* t = field.Get("T");
  if (t != nullptr && t->Is(TPdfKind::string)) {
    // A parent named "a" and a /T of "b" give "a.b". A field without /T keeps its parent's full
    // name.
    here.Name = (Up.Name.empty() ? "" : Up.Name + ".") + TextStringUtf8(t->Text);
  }
  const TPdfObject* ft = field.Get("FT");
  if (ft != nullptr && ft->Is(TPdfKind::name)) {
    here.Signature = ft->Text == "Sig";
  }
  // Kids with a partial name are fields; kids without one are the field's widgets.
  std::vector<TPdfObject> kids;
  if (const TPdfObject* k = field.Get("Kids"); k != nullptr) {
    TPdfObject list = W.Reader.Resolve(*k);
    if (list.Is(TPdfKind::array)) {
      kids = list.Items;
    }
  }
  std::vector<TPdfObject> widgets;
  bool hasFieldKids = false;
  for (const TPdfObject& kid : kids) {
    TPdfObject k = W.Reader.Resolve(kid);
    // Any kid with /T, even a direct one, makes this field non-terminal, and its widget kids are
    // then ignored. A kid without /T is kept as a widget only when it is a reference.
    if (k.Get("T") != nullptr) {
      hasFieldKids = true;
      WalkField(W, kid, here, Depth + 1);
    } else if (kid.Is(TPdfKind::ref)) {
      widgets.push_back(kid);
    }
  }
  if (hasFieldKids) {
    return;
  }
  TPdfFormField f;
  f.Name = here.Name;
  f.Ref = {static_cast<uint64_t>(Ref.Int), Ref.Gen};
  f.Signature = here.Signature;
  const TPdfObject* v = field.Get("V");
  // Any /V that is not null counts as signed, but Value is set only when /V is a reference and
  // otherwise stays 0 0.
  f.Signed = v != nullptr && !v->Is(TPdfKind::null);
  if (v != nullptr && v->Is(TPdfKind::ref)) {
    f.Value = {static_cast<uint64_t>(v->Int), v->Gen};
  }
  if (const TPdfObject* lock = field.Get("Lock"); lock != nullptr) {
    f.Lock = W.Reader.Resolve(*lock);
  }
  TPdfObject widget = field;
  f.Widget = f.Ref;
  // A field with its own /Rect is taken as merged with its widget; otherwise the first widget kid
  // draws it.
  if (field.Get("Rect") == nullptr && !widgets.empty()) {
    f.Widget = {static_cast<uint64_t>(widgets[0].Int), widgets[0].Gen};
    widget = W.Reader.Resolve(widgets[0]);
  }
  if (const TPdfObject* rect = widget.Get("Rect"); rect != nullptr) {
    TPdfObject r = W.Reader.Resolve(*rect);
    // Integers come from Int and reals are parsed from their raw text; other items are skipped.
    // Anything but exactly four numbers leaves Rect empty.
    for (const TPdfObject& n : r.Items) {
      if (n.Is(TPdfKind::integer)) {
        f.Rect.push_back(static_cast<double>(n.Int));
      } else if (n.Is(TPdfKind::real)) {
        f.Rect.push_back(std::strtod(n.Raw.c_str(), nullptr));
      }
    }
    if (f.Rect.size() != 4) {
      f.Rect.clear();
    }
  }
  if (const TPdfObject* p = widget.Get("P"); p != nullptr && p->Is(TPdfKind::ref)) {
    f.Page = {static_cast<uint64_t>(p->Int), p->Gen};
  }
  // Moved last, because widget may still be a copy of field until this point.
  f.Dict = std::move(field);
  f.Text = std::move(text);
  W.Out.push_back(std::move(f));
}

}  // namespace

std::string TextStringUtf8(const std::string& S) {
  std::string out;
  if (S.size() >= 2 && S[0] == '\xFE' && S[1] == '\xFF') {
    for (size_t i = 2; i + 1 < S.size(); i += 2) {
      uint32_t u = (static_cast<uint8_t>(S[i]) << 8) | static_cast<uint8_t>(S[i + 1]);
      // A high surrogate joins with a following low one: D8 3D DE 00 gives U+1F600, written as F0
      // 9F 98 80. A surrogate that is not paired becomes U+FFFD.
      if (u >= 0xD800 && u < 0xDC00 && i + 3 < S.size()) {
        uint32_t lo = (static_cast<uint8_t>(S[i + 2]) << 8) | static_cast<uint8_t>(S[i + 3]);
        if (lo >= 0xDC00 && lo < 0xE000) {
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          i += 2;
        }
      }
      PutUtf8(u >= 0xD800 && u < 0xE000 ? 0xFFFD : u, out);
    }
    return out;
  }
  // After a UTF-8 byte-order mark, the rest is returned unchanged.
  if (S.size() >= 3 && S.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    return S.substr(3);
  }
  for (char c : S) {
    uint32_t u = PdfDocCodePoint(static_cast<uint8_t>(c));
    // A PDFDocEncoding octet that PdfDocCodePoint maps to 0 becomes U+FFFD.
    PutUtf8(u == 0 ? 0xFFFD : u, out);
  }
  return out;
}

std::vector<TPdfFormField> ReadFormFields(TPdfReader& Reader, const TPdfCatalog& Catalog) {
  std::vector<TPdfFormField> out;
  const TPdfObject* formRef = Catalog.Dict.Get("AcroForm");
  // No /AcroForm or no /Fields gives an empty list. A /Fields that is not an array has no Items,
  // so it gives none either.
  if (formRef == nullptr) {
    return out;
  }
  TPdfObject form = Reader.Resolve(*formRef);
  const TPdfObject* fields = form.Get("Fields");
  if (fields == nullptr) {
    return out;
  }
  TPdfObject list = Reader.Resolve(*fields);
  TFieldWalk w{Reader, out, {}};
  for (const TPdfObject& f : list.Items) {
    WalkField(w, f, {}, 0);
  }
  return out;
}

int DocMdpPermissions(TPdfReader& Reader, const TPdfObject& Signature) {
  const TPdfObject* refs = Signature.Get("Reference");
  if (refs == nullptr) {
    return 0;
  }
  TPdfObject list = Reader.Resolve(*refs);
  // The first reference whose TransformMethod is DocMDP decides. A /P missing, not an integer or
  // outside 1 to 3 gives 2.
  for (const TPdfObject& item : list.Items) {
    TPdfObject ref = Reader.Resolve(item);
    const TPdfObject* method = ref.Get("TransformMethod");
    if (method == nullptr || !method->IsName("DocMDP")) {
      continue;
    }
    const TPdfObject* params = ref.Get("TransformParams");
    TPdfObject p = params != nullptr ? Reader.Resolve(*params) : TPdfObject();
    const TPdfObject* level = p.Get("P");
    if (level != nullptr && level->Is(TPdfKind::integer) && level->Int >= 1 && level->Int <= 3) {
      return static_cast<int>(level->Int);
    }
    return 2;
  }
  return 0;
}

int CertificationOf(TPdfReader& Reader, const TPdfObject& Catalog) {
  const TPdfObject* perms = Catalog.Get("Perms");
  if (perms == nullptr) {
    return 0;
  }
  const TPdfObject permsDict = Reader.Resolve(*perms);
  const TPdfObject* docMdp = permsDict.Get("DocMDP");
  if (docMdp == nullptr) {
    return 0;
  }
  // Follows /Perms to /DocMDP, which resolves to a signature dictionary, and reads its level.
  return DocMdpPermissions(Reader, Reader.Resolve(*docMdp));
}

}  // namespace kelm::pdf
