#include "ades/PAdESObj.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <set>

#include "ades/CAdESObj.h"
#include "cms/CmsObj.h"
#include "pdf/PdfDiff.h"
#include "pdf/PdfSignatures.h"
#include "core/AtomicFile.h"
#include "core/Bytes.h"
#include "core/errorlist.h"
#include "primitives/HashObj.h"

namespace kelm::pdf {
namespace {

constexpr std::string_view npos_view{};
constexpr size_t npos = std::string_view::npos;
// Object numbers and offsets are read as decimal; more than 15 digits is not a real PDF.
constexpr uint64_t kMaxObjectNumber = 999999999999999;

// Forward and backward searches over the whole file: glibc's memmem and a memrchr-driven loop,
// several times faster than the generic string_view searches on large files.
size_t Find(std::string_view s, std::string_view pat, size_t from = 0) {
  if (from > s.size() || pat.empty()) {
    return npos;
  }
  const void* r = memmem(s.data() + from, s.size() - from, pat.data(), pat.size());
  return r == nullptr ? npos : static_cast<size_t>(static_cast<const char*>(r) - s.data());
}

// Last occurrence of pat that starts at or before Limit.
size_t RFind(std::string_view s, std::string_view pat, size_t Limit = npos) {
  if (pat.empty() || pat.size() > s.size()) {
    return npos;
  }
  size_t end = std::min(Limit, s.size() - pat.size()) + 1;  // candidates start below end
  while (end > 0) {
    const void* r = memrchr(s.data(), pat[0], end);
    if (r == nullptr) {
      return npos;
    }
    size_t p = static_cast<size_t>(static_cast<const char*>(r) - s.data());
    if (s.compare(p, pat.size(), pat) == 0) {
      return p;
    }
    end = p;
  }
  return npos;
}

[[noreturn]] void NotSupported() {
  throw EPalvex("PDF format or version not supported");
}

[[noreturn]] void Damaged(const std::string& What) {
  throw EPalvex(std::string(kDamagedPdf) + What);
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

size_t SkipSpaces(std::string_view s, size_t p) {
  while (p < s.size() && IsSpace(s[p])) {
    ++p;
  }
  return p;
}

// The run of digits that ends just before End ("" when there is none).
std::string DigitsBefore(std::string_view s, size_t End) {
  size_t b = End;
  while (b > 0 && IsDigit(s[b - 1])) {
    --b;
  }
  return std::string(s.substr(b, End - b));
}

std::string DigitsAt(std::string_view s, size_t p) {
  size_t e = p;
  while (e < s.size() && IsDigit(s[e])) {
    ++e;
  }
  return std::string(s.substr(p, e - p));
}

// Object numbers and offsets are read as decimal; more than 15 digits is not a real PDF.
uint64_t Number(const std::string& Digits) {
  if (Digits.empty() || Digits.size() > 15) {
    NotSupported();
  }
  uint64_t v = 0;
  for (char c : Digits) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The last occurrence of a keyword that starts at or before a position, for positions that only
// grow: one forward scan over the file in all.
class TLastBefore {
 public:
  TLastBefore(std::string_view S, std::string_view Pat) : FS(S), FPat(Pat), FNext(Find(S, Pat)) {}
  size_t At(size_t Pos) {
    while (FNext != npos && FNext <= Pos) {
      FLast = FNext;
      FNext = Find(FS, FPat, FNext + 1);
    }
    return FLast;
  }

 private:
  std::string_view FS, FPat;
  size_t FNext, FLast = npos;
};

// Position of the header "<Num> 0 obj" that starts a token (not the tail of a longer number),
// last occurrence at or before Limit; npos when absent.
size_t FindObjectHeader(std::string_view Pdf, const std::string& Num, size_t Limit = npos) {
  std::string key = Num + " 0 obj";
  size_t p = RFind(Pdf, key, Limit);
  while (p != npos) {
    if (p == 0 || !IsDigit(Pdf[p - 1])) {
      return p;
    }
    if (p == 0) {
      break;
    }
    p = RFind(Pdf, key, p - 1);
  }
  return npos;
}

// The balanced dictionary "<< ... >>" starting at p (which must hold "<<"); returns its end
// (just after the closing ">>") or npos.
size_t DictEnd(std::string_view s, size_t p) {
  int depth = 0;
  while (p + 1 < s.size()) {
    if (s[p] == '<' && s[p + 1] == '<') {
      ++depth;
      p += 2;
    } else if (s[p] == '>' && s[p + 1] == '>') {
      --depth;
      p += 2;
      if (depth == 0) {
        return p;
      }
    } else if (s[p] == '(') {
      // A literal string may hold unbalanced brackets (ISO 32000-1 §7.3.4.2).
      int paren = 0;
      while (p < s.size()) {
        if (s[p] == '\\') {
          p += 2;
          continue;
        }
        if (s[p] == '(') {
          ++paren;
        } else if (s[p] == ')' && --paren == 0) {
          break;
        }
        ++p;
      }
      ++p;
    } else {
      ++p;
    }
  }
  return npos;
}

// The body of the last definition of object Num: from its header to "endobj" (without it).
std::string_view ObjectBody(std::string_view Pdf, const std::string& Num) {
  size_t h = FindObjectHeader(Pdf, Num);
  if (h == npos) {
    return npos_view;
  }
  size_t start = h + Num.size() + 6;
  size_t end = Find(Pdf, "endobj", start);
  if (end == npos) {
    return npos_view;
  }
  return Pdf.substr(start, end - start);
}

// Value of Key in a dictionary text: after the key and its spaces, up to the next "/" or ">>",
// without trailing line ends. Found is false when the key is absent.
std::string KeyValue(std::string_view Dict, std::string_view Key, bool& Found) {
  size_t k = Dict.find(Key);
  Found = k != npos;
  if (!Found) {
    return {};
  }
  size_t p = SkipSpaces(Dict, k + Key.size());
  size_t slash = Dict.find('/', p);
  size_t close = Dict.find(">>", p);
  size_t e = std::min({slash, close, Dict.size()});
  while (e > p && (Dict[e - 1] == '\n' || Dict[e - 1] == '\r')) {
    --e;
  }
  return std::string(Dict.substr(p, e - p));
}

// Resolves "n g R" at p to the body of object n; otherwise returns npos_view.
std::string_view IndirectAt(std::string_view Pdf, std::string_view s, size_t p, size_t& End) {
  std::string num = DigitsAt(s, p);
  if (num.empty()) {
    return npos_view;
  }
  size_t q = SkipSpaces(s, p + num.size());
  std::string gen = DigitsAt(s, q);
  q = SkipSpaces(s, q + gen.size());
  if (gen.empty() || q >= s.size() || s[q] != 'R') {
    return npos_view;
  }
  End = q + 1;
  return ObjectBody(Pdf, num);
}

// Takes an existing /AcroForm out of the catalog dictionary: its /Fields go to Fields, its other
// entries (except /SigFlags, which the new form sets) to Keep.
void TakeAcroForm(std::string_view Pdf, std::string& Dict, std::string& Fields, std::string& Keep) {
  size_t k = Dict.find("/AcroForm");
  if (k == npos) {
    return;
  }
  size_t p = SkipSpaces(Dict, k + 9);
  std::string form;
  size_t end = npos;
  if (Dict.compare(p, 2, "<<") == 0) {
    end = DictEnd(Dict, p);
    if (end != npos) {
      form = Dict.substr(p, end - p);
    }
  } else {
    std::string_view body = IndirectAt(Pdf, Dict, p, end);
    size_t d = body.find("<<");
    size_t de = d == npos ? npos : DictEnd(body, d);
    if (de != npos) {
      form = std::string(body.substr(d, de - d));
    }
  }
  if (end == npos || form.size() < 4) {
    NotSupported();
  }
  if (end < Dict.size() && Dict[end] == '\n') {
    ++end;  // the line end our own revisions write after the form
  }
  Dict.erase(k, end - k);

  std::string body = form.substr(2, form.size() - 4);
  size_t f = body.find("/Fields");
  if (f != npos) {
    size_t q = SkipSpaces(body, f + 7);
    std::string array;
    size_t fe = npos;
    if (q < body.size() && body[q] == '[') {
      fe = body.find(']', q);
      if (fe != npos) {
        array = body.substr(q + 1, fe - q - 1);
        ++fe;
      }
    } else {
      std::string_view obj = IndirectAt(Pdf, body, q, fe);
      size_t a = obj.find('[');
      size_t b = a == npos ? npos : obj.find(']', a);
      if (b != npos) {
        array = std::string(obj.substr(a + 1, b - a - 1));
      }
    }
    if (fe == npos) {
      NotSupported();
    }
    body.erase(f, fe - f);
    size_t a = array.find_first_not_of(" \r\n\t");
    size_t b = array.find_last_not_of(" \r\n\t");
    if (a != npos) {
      Fields = array.substr(a, b - a + 1) + " ";
    }
  }
  size_t s = body.find("/SigFlags");
  if (s != npos) {
    size_t q = SkipSpaces(body, s + 9);
    q += DigitsAt(body, q).size();
    body.erase(s, q - s);
  }
  size_t a = body.find_first_not_of(" \r\n\t");
  if (a != npos) {
    size_t b = body.find_last_not_of(" \r\n\t");
    Keep = body.substr(a, b - a + 1) + "\n";
  }
}

// Catalog: the first "/Type /Catalog" (or "/Type/Catalog") that sits in the dictionary of a plain
// object, not in an object stream.
void FindCatalog(std::string_view Pdf, TPdfFacts& F) {
  // The scans below move forward only, so that a file full of decoys still takes linear time.
  TLastBefore header(Pdf, " 0 obj"), endobj(Pdf, "endobj"), stream(Pdf, "stream");
  size_t k1 = Find(Pdf, "/Type /Catalog"), k2 = Find(Pdf, "/Type/Catalog");
  for (;;) {
    size_t k = std::min(k1, k2);
    if (k == npos) {
      NotSupported();
    }
    if (k == k1) {
      k1 = Find(Pdf, "/Type /Catalog", k + 1);
    } else {
      k2 = Find(Pdf, "/Type/Catalog", k + 1);
    }
    size_t h = header.At(k);
    if (h == npos) {
      continue;
    }
    size_t e = endobj.At(k), st = stream.At(k);
    if ((e != npos && e > h) || (st != npos && st > h)) {
      continue;  // a catalog inside an object stream (ISO 32000-1 §7.5.7)
    }
    std::string r = DigitsBefore(Pdf, h);
    if (r.empty() || r.size() > 15) {
      continue;
    }
    size_t start = h - r.size();
    size_t end = Find(Pdf, "endobj", k);
    if (end == npos) {
      NotSupported();
    }
    size_t gt = Pdf.rfind('>', end);
    if (gt == npos || gt < k) {
      NotSupported();
    }
    F.Root = r;
    F.Catalog = std::string(Pdf.substr(start, gt + 1 - start));
    break;
  }
  // An incremental update may have redefined the catalog (our own earlier signatures do): the
  // last definition is the one in force (ISO 32000-1 §7.5.6).
  std::string_view dictSource = F.Catalog;
  std::string_view last = ObjectBody(Pdf, F.Root);
  if (!last.empty() &&
      (last.find("/Type /Catalog") != npos || last.find("/Type/Catalog") != npos) &&
      last.find("stream") == npos) {
    size_t gt = last.rfind('>');
    if (gt != npos) {
      dictSource = last.substr(0, gt + 1);
    }
  }
  size_t lt = dictSource.find('<');
  if (lt == npos || dictSource.size() - lt < 4) {
    NotSupported();
  }
  F.CatalogDict = std::string(dictSource.substr(lt, dictSource.size() - lt - 2));
  F.Fields = " ";
  TakeAcroForm(Pdf, F.CatalogDict, F.Fields, F.AcroFormKeep);
}

// The values the update carries over from the chosen trailer text: /Size, /Root, /Info, /ID.
void TrailerValues(std::string_view Trailer, TPdfFacts& F) {
  if (Trailer.find("/Encrypt") != npos) {
    throw EPalvex(kEncryptedPdf);
  }
  size_t s = Trailer.find("/Size");
  std::string digits = s == npos ? std::string() : DigitsAt(Trailer, SkipSpaces(Trailer, s + 5));
  if (digits.empty()) {
    NotSupported();
  }
  F.Objects = Number(digits);
  bool found = false;
  F.TrailerRoot = KeyValue(Trailer, "/Root", found);
  F.TrailerInfo = KeyValue(Trailer, "/Info", found);
  F.TrailerId = KeyValue(Trailer, "/ID", found);
}

void FindTrailer(std::string_view Pdf, TPdfFacts& F) {
  bool found = false;
  uint64_t best = 0;
  std::string_view chosen;
  TLastBefore obj(Pdf, "obj"), trailer(Pdf, "trailer");
  size_t close = 0, size = 0;
  bool closeKnown = false, sizeKnown = false;
  for (size_t k = Find(Pdf, "/Root "); k != npos; k = Find(Pdf, "/Root ", k + 1)) {
    size_t o = obj.At(k);
    size_t t = trailer.At(k);
    size_t kwEnd;
    if (o == npos && t == npos) {
      continue;
    }
    if (t == npos || (o != npos && o > t)) {
      kwEnd = o + 3;
    } else {
      kwEnd = t + 7;
    }
    size_t start = kwEnd >= 6 ? kwEnd - 6 : 0;
    if (!closeKnown || (close != npos && close < k)) {
      close = Find(Pdf, ">>", k);
      closeKnown = true;
    }
    if (close == npos) {
      break;  // no dictionary end after this or any later /Root
    }
    if (!sizeKnown || (size != npos && size < start)) {
      size = Find(Pdf, "/Size", start);
      sizeKnown = true;
    }
    std::string_view cand = Pdf.substr(start, close + 2 - start);
    uint64_t value = 0;
    if (size != npos && size + 5 <= close + 2) {
      std::string digits = DigitsAt(Pdf, SkipSpaces(Pdf, size + 5));
      if (!digits.empty() && digits.size() <= 15) {
        value = Number(digits);
      }
    }
    if (!found || value > best) {
      found = true;
      best = value;
      chosen = cand;
    }
  }
  if (!found) {
    NotSupported();
  }
  TrailerValues(chosen, F);
}

void FindPage(std::string_view Pdf, TPdfFacts& F) {
  size_t k = Find(Pdf, "/Kids");
  F.Kids = k != npos;
  if (F.Kids) {
    size_t p = SkipSpaces(Pdf, k + 5);
    if (p < Pdf.size() && Pdf[p] == '[') {
      F.Page = DigitsAt(Pdf, SkipSpaces(Pdf, p + 1));
    }
  } else {
    size_t parent = Find(Pdf, "/Parent");
    if (parent != npos) {
      size_t h = RFind(Pdf, " 0 obj", parent);
      if (h != npos) {
        F.Page = DigitsBefore(Pdf, h);
      }
    } else {
      size_t h = Find(Pdf, " 0 obj");
      std::string first = h == npos ? std::string() : DigitsBefore(Pdf, h);
      if (!first.empty() && first.size() <= 15) {
        uint64_t n = Number(first);
        F.Page = std::to_string(n == 0 ? 0 : n - 1);
      }
    }
  }
  if (F.Page.empty() || F.Page.size() > 15) {
    NotSupported();
  }
}

void FindPrev(std::string_view Pdf, TPdfFacts& F) {
  std::string_view last = F.LastBytes;
  size_t s = last.rfind("startxref");
  std::string_view where = last;
  if (s == npos) {
    where = Pdf;
    s = RFind(Pdf, "startxref");
  }
  if (s == npos) {
    NotSupported();
  }
  F.Prev = DigitsAt(where, SkipSpaces(where, s + 9));
  if (F.Prev.empty() || F.Prev.size() > 15) {
    NotSupported();
  }
}

uint32_t FieldIndex(std::string_view Pdf) {
  std::set<uint64_t> used;
  const std::string_view key = "/T (Signature";
  for (size_t k = Find(Pdf, key); k != npos; k = Find(Pdf, key, k + 1)) {
    std::string d = DigitsAt(Pdf, k + key.size());
    size_t e = k + key.size() + d.size();
    if (!d.empty() && d.size() < 10 && e < Pdf.size() && Pdf[e] == ')') {
      used.insert(Number(d));
    }
  }
  uint32_t i = 1;
  while (used.count(i) != 0) {
    ++i;
  }
  return i;
}

// ---- the facts through the reader

// A field title as text: UTF-16BE with its byte-order mark (ISO 32000-1 §7.9.2.2) gives its
// ASCII letters, the only ones a title "Signature<i>" holds.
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

void TrailerFromReader(const TPdfReader& R, TPdfFacts& F) {
  const TPdfObject& t = R.Trailer();
  const TPdfObject* root = t.Get("Root");
  if (root == nullptr || !root->Is(TPdfKind::ref)) {
    Damaged("its trailer has no /Root");
  }
  F.Root = std::to_string(root->Int);
  F.RootGen = root->Gen;
  F.TrailerRoot = WritePdfObject(*root);
  const TPdfObject* info = t.Get("Info");
  if (info != nullptr && !info->Is(TPdfKind::null)) {
    F.TrailerInfo = WritePdfObject(*info);
  }
  // The first identifier stays as written; the second is replaced by the revision's own.
  const TPdfObject* id = t.Get("ID");
  if (id != nullptr && id->Is(TPdfKind::array) && id->Items.size() == 2 &&
      id->Items[0].Is(TPdfKind::string) && id->Items[1].Is(TPdfKind::string)) {
    F.TrailerId = "[" + id->Items[0].Raw + "<>]";
  }
  F.Objects = R.Size();
  F.Prev = std::to_string(R.StartXref());
  F.Form = R.LastForm();
  F.Origin = R.Origin();
}

// P: the first leaf of the page tree (ISO 32000-1 §7.7.3).
void PageFromReader(TPdfReader& R, const TPdfObject& Catalog, TPdfFacts& F) {
  const TPdfObject* pages = Catalog.Get("Pages");
  if (pages == nullptr || !pages->Is(TPdfKind::ref)) {
    Damaged("its catalog has no page tree (/Pages)");
  }
  TPdfObject ref = *pages;
  std::set<int64_t> seen;
  while (seen.insert(ref.Int).second && seen.size() <= 64) {
    TPdfObject node = R.Object(static_cast<uint64_t>(ref.Int));
    if (!node.Is(TPdfKind::dict)) {
      Damaged("its page tree names object " + std::to_string(ref.Int) +
              ", which is not a dictionary");
    }
    const TPdfObject* type = node.Get("Type");
    const TPdfObject* kids = node.Get("Kids");
    if ((type != nullptr && type->IsName("Page")) || kids == nullptr) {
      F.Page = std::to_string(ref.Int);
      F.PageGen = ref.Gen;
      return;
    }
    TPdfObject list = R.Resolve(*kids);
    if (!list.Is(TPdfKind::array) || list.Items.empty() || !list.Items[0].Is(TPdfKind::ref)) {
      Damaged("page tree node " + std::to_string(ref.Int) + " has no pages under it (/Kids)");
    }
    ref = list.Items[0];
  }
  Damaged("its page tree loops or nests more than 64 deep");
}

// The catalog without its closing ">>" and its /AcroForm, the existing form's fields and other
// entries, and the index of the new field's title.
void FormFromReader(TPdfReader& R, const TPdfObject& Catalog, const std::string& CatalogText,
                    TPdfFacts& F) {
  std::string dict = CatalogText;
  F.Fields = " ";
  std::set<uint64_t> used;
  for (size_t k = 0; k < Catalog.Keys.size(); ++k) {
    if (Catalog.Keys[k].Text != "AcroForm") {
      continue;
    }
    size_t b = Catalog.Keys[k].Begin - Catalog.Begin;
    size_t e = Catalog.Items[k].End - Catalog.Begin;
    if (e < dict.size() && dict[e] == '\n') {
      ++e;  // the line end our own revisions write after the form
    }
    dict.erase(b, e - b);
    // The form's other entries are kept as the input wrote them (between their tokens nothing
    // is touched): its text without the brackets and without /Fields and /SigFlags.
    std::string formText;
    TPdfObject form = R.Resolve(Catalog.Items[k], &formText);
    if (!Catalog.Items[k].Is(TPdfKind::ref)) {
      formText = CatalogText.substr(form.Begin - Catalog.Begin, form.End - form.Begin);
    }
    if (!form.Is(TPdfKind::dict) || formText.size() < 4) {
      break;
    }
    std::string fields;
    for (size_t i = form.Keys.size(); i-- > 0;) {
      const std::string& key = form.Keys[i].Text;
      if (key == "Fields") {
        TPdfObject list = R.Resolve(form.Items[i]);
        for (size_t j = 0; list.Is(TPdfKind::array) && j < list.Items.size(); ++j) {
          fields += WritePdfObject(list.Items[j]) + " ";
          TPdfObject field = R.Resolve(list.Items[j]);
          const TPdfObject* title = field.Get("T");
          std::string t = title != nullptr && title->Is(TPdfKind::string) ? TitleText(title->Text)
                                                                          : std::string();
          std::string d = t.compare(0, 9, "Signature") == 0 ? t.substr(9) : std::string();
          if (!d.empty() && d.size() < 10 &&
              std::all_of(d.begin(), d.end(), [](char c) { return IsDigit(c); })) {
            used.insert(Number(d));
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
      size_t b = body.find_last_not_of(" \r\n\t");
      F.AcroFormKeep = body.substr(a, b - a + 1) + "\n";
    }
    if (!fields.empty()) {
      F.Fields = fields;
    }
    break;
  }
  if (dict.size() < 4) {
    NotSupported();
  }
  F.CatalogDict = dict.substr(0, dict.size() - 2);
  F.FieldIndex = 1;
  while (used.count(F.FieldIndex) != 0) {
    ++F.FieldIndex;
  }
}

TPdfFacts FactsFromReader(TPdfReader& R, uint64_t Size) {
  TPdfFacts f;
  f.Size = Size;
  TrailerFromReader(R, f);
  std::string text;
  TPdfObject catalog = R.Object(static_cast<uint64_t>(std::stoull(f.Root)), &text);
  const TPdfObject* type = catalog.Get("Type");
  if (!catalog.Is(TPdfKind::dict) || (type != nullptr && !type->IsName("Catalog"))) {
    Damaged("its /Root names object " + f.Root + ", which is not a catalog");
  }
  PageFromReader(R, catalog, f);
  FormFromReader(R, catalog, text, f);
  return f;
}

std::string Dec(uint64_t v) {
  return std::to_string(v);
}

std::string Ten(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%010llu", static_cast<unsigned long long>(v));
  return buf;
}

struct TUtcText {
  std::string Date;  // yyyymmddhhmmss
};

TUtcText UtcText(std::time_t Now) {
  std::tm t{};
  gmtime_r(&Now, &t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return {buf};
}

std::string Compress(const std::string& Rows) {
  uLongf len = compressBound(Rows.size());
  std::string out(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                reinterpret_cast<const Bytef*>(Rows.data()), Rows.size(),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    throw Exception("Compression of the cross-reference stream failed");
  }
  out.resize(len);
  return out;
}

// The /ID value with the contents of its last "<...>" replaced by NewId.
std::string ReplaceId(const std::string& Value, const std::string& NewId) {
  size_t close = Value.find(']');
  size_t gt = Value.rfind('>', close);
  size_t lt = gt == npos ? npos : Value.rfind('<', gt);
  if (lt == npos) {
    return Value;
  }
  return Value.substr(0, lt + 1) + NewId + Value.substr(gt);
}

}  // namespace

std::string PdfTextString(const std::string& Utf8) {
  bool ascii =
      std::all_of(Utf8.begin(), Utf8.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
  if (ascii) {
    std::string out = "(";
    for (char c : Utf8) {
      if (c == '(' || c == ')' || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    return out + ")";
  }
  // UTF-8 to UTF-16BE; a malformed sequence becomes U+FFFD.
  std::string hex = "<FEFF";
  auto put16 = [&](uint32_t u) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", u);
    hex += buf;
  };
  for (size_t i = 0; i < Utf8.size();) {
    uint8_t c = static_cast<uint8_t>(Utf8[i]);
    uint32_t cp = 0xFFFD;
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > Utf8.size()) {
      ++i;
    } else {
      cp = n == 1 ? c : c & (0x7F >> n);
      bool ok = true;
      for (size_t j = 1; j < n; ++j) {
        uint8_t cc = static_cast<uint8_t>(Utf8[i + j]);
        ok = ok && (cc & 0xC0) == 0x80;
        cp = (cp << 6) | (cc & 0x3F);
      }
      if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
        n = 1;
      }
      i += n;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put16(0xD800 | (cp >> 10));
      put16(0xDC00 | (cp & 0x3FF));
    } else {
      put16(cp);
    }
  }
  return hex + ">";
}

TPdfFacts ParsePdf(std::string_view Pdf) {
  TPdfFacts f;
  f.Size = Pdf.size();
  FindCatalog(Pdf, f);
  FindTrailer(Pdf, f);
  FindPage(Pdf, f);
  f.Form = f.Kids ? TXrefForm::table : TXrefForm::stream;
  f.LastBytes = std::string(Pdf.substr(Pdf.size() > 100 ? Pdf.size() - 100 : 0));
  FindPrev(Pdf, f);
  f.FieldIndex = FieldIndex(Pdf);
  // Offsets count from the header (ISO 32000-1 Annex H), which may follow other bytes.
  size_t header = Pdf.substr(0, 1024).find("%PDF-");
  f.Origin = header == npos ? 0 : header;
  return f;
}

TPdfFacts ReadPdfFacts(TPdfInput& Input, const std::string& Name) {
  // An update is written only on top of the structure the file declares (ISO 32000-1 §7.5.6):
  // where the cross-reference data cannot be followed, a viewer reconstructs the file by its own
  // guesses, and an update over a guessed structure leaves a file other readers cannot open.
  const std::string hint = " (`qpdf " + (Name.empty() ? std::string("damaged.pdf") : Name) +
                           " repaired.pdf` rewrites it; sign the repaired file)";
  try {
    TPdfReader reader(Input);
    return FactsFromReader(reader, Input.Size());
  } catch (const EPdfUnreadable& e) {
    if (Input.Read(0, 1024).find("%PDF-") == std::string::npos) {
      NotSupported();
    }
    throw EPalvex(std::string(kDamagedPdf) + e.Why() + hint);
  } catch (const EPalvex& e) {
    if (std::string_view(e.what()).substr(0, kDamagedPdf.size()) != kDamagedPdf) {
      throw;
    }
    throw EPalvex(std::string(e.what()) + hint);
  }
}

namespace {

// What the stages of BuildRevision hand on to the tail: the input's facts, where the revision
// starts relative to the input's origin, the cross-reference stream rows and their field widths,
// and the new document ID.
struct TTailPlan {
  const TPdfFacts* F = nullptr;
  uint64_t N = 0;
  uint64_t At = 0;        // the revision's first octet, counted from the input's origin
  uint64_t HeadSize = 0;  // octets of Head
  int Width = 1;          // offset field of the cross-reference stream rows
  int GenWidth = 0;       // generation field of those rows
  std::string Rows;       // the rows, compressed
  std::string NewId;      // the trailer's /ID value, empty when the input has none
  char Gen5[8] = {};      // the root's generation as five digits for the table form
};

// The catalog with the form, the field and widget N, and object N+1 up to /Contents; the offsets
// of the three objects into R.FT1..FT3.
void WriteHead(const TPdfFacts& F, const std::string& SignerName, const TUtcText& Now, uint64_t At,
               TPdfRevision& R) {
  const uint64_t N = F.Objects;
  std::string& H = R.Head;
  H = "\r\n" + F.Root + " " + Dec(F.RootGen) + " obj\n";
  H += F.CatalogDict;
  H += "/AcroForm <<\n/Fields [" + F.Fields + Dec(N) + " 0 R]\n/SigFlags 3\n" + F.AcroFormKeep +
       ">>\n>>\nendobj\n";
  size_t posN = H.size();
  H += Dec(N) + " 0 obj\n<<\n/FT /Sig\n/Type /Annot\n/Subtype /Widget\n/F 132\n/T (Signature" +
       std::to_string(F.FieldIndex) + ")\n/V " + Dec(N + 1) + " 0 R\n/P " + F.Page + " " +
       Dec(F.PageGen) + " R\n/Rect [0.0 0.0 0.0 0.0]\n>>\nendobj\n";
  size_t posN1 = H.size();
  H += Dec(N + 1) +
       " 0 obj\n<<\n/Type /Sig\n/Filter /Adobe.PPKLite\n/SubFilter /ETSI.CAdES.detached\n/Name " +
       PdfTextString(SignerName) + "\n/M (D:" + Now.Date + "+00'00')\n/Contents ";
  R.FT1 = At + 2;
  R.FT2 = At + posN;
  R.FT3 = At + posN1;
}

// The cross-reference stream rows (ISO 32000-1 §7.5.8.3) for the free head, the three objects
// the head writes and the stream itself (§7.5.8.2: the stream lists its own object, so /Size is
// one plus the highest object number the file uses), with the narrowest offset field that holds
// the largest offset.
void PlanXrefRows(const TPdfFacts& F, const TPdfRevision& R, uint64_t FT4, TTailPlan& P) {
  uint64_t maxOffset = std::max({R.FT1, R.FT2, R.FT3, FT4});
  P.Width = 1;
  while (P.Width < 8 && (maxOffset >> (8 * P.Width)) != 0) {
    ++P.Width;
  }
  P.GenWidth = F.RootGen == 0 ? 0 : 2;
  std::string rows;
  auto row = [&](uint8_t type, uint64_t off, uint32_t gen) {
    rows += static_cast<char>(type);
    for (int i = P.Width - 1; i >= 0; --i) {
      rows += static_cast<char>((off >> (8 * i)) & 0xFF);
    }
    for (int i = P.GenWidth - 1; i >= 0; --i) {
      rows += static_cast<char>((gen >> (8 * i)) & 0xFF);
    }
  };
  row(0, 0, 0);
  row(1, R.FT1, F.RootGen);
  row(1, R.FT2, 0);
  row(1, R.FT3, 0);
  row(1, FT4, 0);
  P.Rows = Compress(rows);
}

// The trailer's new /ID: the first part kept, the second changed for the new revision
// (ISO 32000-1 §14.4) to octets 1..16 of the signing time's digest.
std::string NewDocumentId(const TPdfFacts& F, const TUtcText& Now) {
  std::string digest = TDigest::Hash(TDigestAlg::SHA256, Now.Date);
  return ReplaceId(F.TrailerId, UpperHex(std::string_view(digest).substr(1, 16)));
}

// Everything after /Contents: the end of the signature dictionary, the cross-reference stream
// (and, for an input with a table, a table and trailer as well). BRlen is the length of the
// /ByteRange text written before it; the offset of the stream object goes to FT4.
std::string BuildTail(TTailPlan& P, const TPdfRevision& R, uint64_t BRlen, uint64_t& FT4) {
  const TPdfFacts& F = *P.F;
  const uint64_t N = P.N;
  const bool hasInfo = !F.TrailerInfo.empty(), hasId = !F.TrailerId.empty();
  const uint64_t base = P.At + P.HeadSize + R.ContentsHexDigits + 2 + BRlen;
  std::string T = ">>\nendobj\n";
  FT4 = base + T.size();
  PlanXrefRows(F, R, FT4, P);
  T += Dec(N + 2) + " 0 obj\n<<\n/Length " + Dec(P.Rows.size()) + "\n";
  if (hasInfo) {
    T += "/Info " + F.TrailerInfo + "\n";
  }
  T += "/Root " + F.TrailerRoot + "\n";
  if (hasId) {
    T += "/ID " + P.NewId;
  }
  T += "/Prev " + F.Prev;
  T += "/Type /XRef\n/Size " + Dec(N + 3) + " /Index [0 1 " + F.Root + " 1 " + Dec(N) + " 3]/W [1 ";
  T += std::to_string(P.Width) + " " + std::to_string(P.GenWidth) + "] /Filter /FlateDecode\n>>\n";
  T += "stream\r\n" + P.Rows + "\r\nendstream\nendobj\n";
  if (F.Form == TXrefForm::stream) {
    T += "startxref\n" + Dec(FT4) + "\n%%EOF\n";
    return T;
  }
  uint64_t xrefAt = base + T.size();
  T += "xref\n";
  if (F.Root == "1") {
    T += "0 2\n0000000000 65535 f\r\n" + Ten(R.FT1) + " " + P.Gen5 + " n\r\n";
  } else {
    T += "0 1\n0000000000 65535 f\r\n" + F.Root + " 1\n" + Ten(R.FT1) + " " + P.Gen5 + " n\r\n";
  }
  T += Dec(N) + " 3\n" + Ten(R.FT2) + " 00000 n\r\n" + Ten(R.FT3) + " 00000 n\r\n" + Ten(FT4) +
       " 00000 n\r\n";
  T += "trailer\n<<\n/Size " + Dec(N + 3) + "\n/Root " + F.TrailerRoot + "\n";
  if (hasInfo) {
    T += "/Info " + F.TrailerInfo + "\n";
  }
  if (hasId) {
    T += "/ID " + P.NewId;
  }
  T += "/Prev " + F.Prev + "\n>>\n";
  T += "startxref\n" + Dec(xrefAt) + "\n%%EOF\n";
  return T;
}

// The tail depends on the length of the byte range written before it, and the byte range on the
// length of the tail: rebuild both until the length no longer changes.
void SettleByteRange(TTailPlan& P, TPdfRevision& R) {
  R.A = P.F->Size + P.HeadSize;
  R.B = R.A + R.ContentsHexDigits + 2;
  uint64_t brLen = 0;
  for (;;) {
    std::string T = BuildTail(P, R, brLen, R.FT4);
    // c counts the byte range text itself, whose digits count too: settle its own length first.
    uint64_t c = T.size();
    std::string br;
    for (;;) {
      br = "/ByteRange [0 " + Dec(R.A) + " " + Dec(R.B) + " " + Dec(c) + "]\n";
      if (T.size() + br.size() == c) {
        break;
      }
      c = T.size() + br.size();
    }
    if (br.size() == brLen) {
      R.ByteRange = br;
      R.Tail = T;
      R.C = c;
      return;
    }
    brLen = br.size();
  }
}

}  // namespace

TPdfRevision BuildRevision(const TPdfFacts& F, const std::string& SignerName, std::time_t Now,
                           size_t ContentsHexDigits) {
  TPdfRevision r;
  r.ContentsHexDigits = ContentsHexDigits;
  if (F.Objects == 0 || F.Objects > kMaxObjectNumber || F.Origin > F.Size ||
      F.TrailerRoot.empty()) {
    NotSupported();
  }
  r.N = F.Objects;
  const TUtcText now = UtcText(Now);
  TTailPlan plan;
  plan.F = &F;
  plan.N = F.Objects;
  // Cross-reference offsets count from the input's origin; the byte range from the file's start.
  plan.At = F.Size - F.Origin;
  WriteHead(F, SignerName, now, plan.At, r);
  plan.HeadSize = r.Head.size();
  if (!F.TrailerId.empty()) {
    plan.NewId = NewDocumentId(F, now);
  }
  std::snprintf(plan.Gen5, sizeof plan.Gen5, "%05u", static_cast<unsigned>(F.RootGen % 100000));
  SettleByteRange(plan, r);
  return r;
}

std::string ContentsText(const std::string& Cms, size_t HexDigits) {
  if (Cms.size() * 2 > HexDigits) {
    throw EPalvex("The signature is larger than the space reserved for it in the PDF");
  }
  static const char* hexd = "0123456789ABCDEF";
  std::string out;
  out.reserve(HexDigits + 2);
  out += '<';
  for (char c : Cms) {
    out += hexd[static_cast<uint8_t>(c) >> 4];
    out += hexd[static_cast<uint8_t>(c) & 15];
  }
  out.append(HexDigits - Cms.size() * 2, '0');
  out += '>';
  return out;
}

namespace {

// The revision for an input whose octets InputDigest has hashed, and the octets to append: head,
// contents, byte range, tail. The placeholder is fixed before the CMS exists; a CMS that outgrows
// it (a time-stamp authority that sends a long chain) is made once more with room for it.
std::string FinishRevision(const TPdfFacts& F, const TDigest& InputDigest,
                           const std::string& SignerName, std::time_t Now, const TPdfSigner& S,
                           TPdfRevision& Rev) {
  size_t digits = S.ContentsHexDigits;
  for (int attempt = 0;; ++attempt) {
    Rev = BuildRevision(F, SignerName, Now, digits);
    TDigest d = InputDigest;
    d.Update(Rev.Head);
    d.Update(Rev.ByteRange);
    d.Update(Rev.Tail);
    std::string cms = S.MakeCms(d.Final());
    if (cms.size() * 2 <= digits || attempt > 0) {
      return Rev.Head + ContentsText(cms, digits) + Rev.ByteRange + Rev.Tail;
    }
    digits = (cms.size() * 2 + 4096 + 1023) / 1024 * 1024;
  }
}

constexpr size_t kChunk = 1 << 20;

void Changed() {
  throw Exception("The input file changed while it was being signed");
}

}  // namespace

std::string SignedRevision(std::string_view Input, const std::string& SignerName, std::time_t Now,
                           const TPdfSigner& Signer, TPdfRevision* Rev) {
  TPdfMemoryInput in(Input);
  TPdfFacts facts = ReadPdfFacts(in, "");
  TDigest d(Signer.Hash);
  d.Update(Input);
  TPdfRevision r;
  std::string out = FinishRevision(facts, d, SignerName, Now, Signer, r);
  if (Rev != nullptr) {
    *Rev = std::move(r);
  }
  return out;
}

std::string ReadPdfFile(const std::string& Path) {
  std::string data;
  if (!kelm::ReadWholeFile(Path, data)) {
    // A path that names something (a directory, a file that fails mid-read) was opened; only a
    // missing or forbidden one was not.
    std::error_code ec;
    throw Exception((std::filesystem::exists(Path, ec) && access(Path.c_str(), R_OK) == 0
                         ? "Cannot read file "
                         : "Cannot open file ") +
                    Path);
  }
  return data;
}

void SignPdfFile(const std::string& InPath, const std::string& OutPath,
                 const std::string& SignerName, std::time_t Now, const TPdfSigner& Signer,
                 TPdfRevision* Rev) {
  struct TFd {
    int Fd;
    ~TFd() {
      if (Fd >= 0) {
        close(Fd);
      }
    }
  } in{open(InPath.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat before {};
  if (in.Fd < 0 || fstat(in.Fd, &before) != 0) {
    throw Exception("Cannot open file " + InPath);
  }
  if (!S_ISREG(before.st_mode)) {
    // A pipe or a device: read once into memory.
    std::string input = ReadPdfFile(InPath);
    std::string appended = SignedRevision(input, SignerName, Now, Signer, Rev);
    TAtomicFile out(OutPath);
    out.Write(input);
    out.Write(appended);
    out.Commit();
    return;
  }
  const uint64_t size = static_cast<uint64_t>(before.st_size);
  TPdfFileInput input(in.Fd, size, InPath);
  TPdfFacts facts = ReadPdfFacts(input, InPath);

  // One pass over the input: each chunk is hashed from a buffer while the kernel copies the same
  // octets into the output (copy_file_range), so the file is never held.
#ifdef POSIX_FADV_SEQUENTIAL
  posix_fadvise(in.Fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  TAtomicFile out(OutPath);
  TDigest d(Signer.Hash);
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (uint64_t off = 0; off < size;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, size - off));
    ssize_t n = pread(in.Fd, buf.get(), want, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw Exception("Cannot read file " + InPath);
    }
    if (n == 0) {
      Changed();
    }
    d.Update(buf.get(), static_cast<size_t>(n));
    out.CopyFrom(in.Fd, off, static_cast<uint64_t>(n));
    off += static_cast<uint64_t>(n);
    if (Signer.Progress) {
      Signer.Progress(static_cast<int32_t>(10 + 50 * off / size));
    }
  }
  TPdfRevision r;
  std::string appended = FinishRevision(facts, d, SignerName, Now, Signer, r);
  out.Write(appended);
  struct stat after {};
  if (fstat(in.Fd, &after) != 0 || after.st_size != before.st_size ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    Changed();
  }
  out.Commit();
  if (Rev != nullptr) {
    *Rev = std::move(r);
  }
}

void SignPdfStream(std::istream& In, std::ostream& Out, const std::string& SignerName,
                   std::time_t Now, const TPdfSigner& Signer, TPdfRevision* Rev) {
  TPdfStreamInput input(In);
  TPdfFacts facts = ReadPdfFacts(input, "");
  // Two passes, so that Out receives nothing unless the signature was made: the first hashes, the
  // second copies and hashes again to see that the input did not change meanwhile.
  const uint64_t size = input.Size();
  auto pass = [&](TDigest& D, bool Copy) {
    for (uint64_t off = 0; off < size;) {
      std::string chunk = input.Read(off, kChunk);
      if (chunk.empty()) {
        Changed();
      }
      D.Update(chunk);
      if (Copy) {
        Out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
      off += chunk.size();
    }
    TDigest copy = D;
    return copy.Final();
  };
  TDigest d(Signer.Hash);
  std::string digest = pass(d, false);
  TPdfRevision r;
  std::string appended = FinishRevision(facts, d, SignerName, Now, Signer, r);
  TDigest again(Signer.Hash);
  if (pass(again, true) != digest) {
    Changed();
  }
  Out.write(appended.data(), static_cast<std::streamsize>(appended.size()));
  if (!Out) {
    throw Exception("Cannot write the output stream");
  }
  if (Rev != nullptr) {
    *Rev = std::move(r);
  }
}

}  // namespace kelm::pdf

namespace kelm {

TPAdES::TPAdES() = default;
TPAdES::TPAdES(const std::string& KeyFilePath, const std::string& CertPath)
    : TAdES(KeyFilePath, CertPath) {}
TPAdES::~TPAdES() = default;

template <class Body>
void TPAdES::WithCmsSigner(Body&& B) {
  // The CMS signer borrows this signer's certificate object and hands it back, also when it
  // fails. It is prepared first: its checks (and a token's certificate) come before the input is
  // read, and its digest is the one the input is hashed with.
  if (!PKCS11Param().isToken) {
    RequireSoftwareKey();
  }
  TCAdES cms(std::move(FCert), true);
  struct TGiveBack {
    TCAdES& Cms;
    std::unique_ptr<TX509Certificate>& Cert;
    ~TGiveBack() { Cert = Cms.ReleaseCertificate(); }
  } giveBack{cms, FCert};
  if (PKCS11Param().isToken) {
    cms.SetPKCS11Param(PKCS11Param());
  }
  cms.SetTsaUrl(FTsaUrl);
  cms.SetSignatureDigest(SignatureDigest());
  cms.SetChain(FChain);
  pdf::TPdfSigner s;
  s.Hash = cms.PrepareDetached();
  SetProgress(10);
  s.ContentsHexDigits =
      FTsaUrl.empty() ? pdf::kContentsHexDigits : pdf::kContentsHexDigitsTimeStamped;
  // The placeholder is sized for the signer's certificate; its issuers come on top.
  for (const std::string& der : cms.SigningChain()) {
    s.ContentsHexDigits += 2 * der.size();
  }
  s.MakeCms = [this, &cms](const std::string& Digest) {
    SetProgress(70);
    std::string der = cms.SignDigest(Digest);
    SetProgress(90);
    return der;
  };
  s.Progress = [this](int32_t P) { SetProgress(P); };
  B(s, cms.Certificate().SubjectCommonName());
}

void TPAdES::GenerateSignature(const std::string& FilePath, const std::string& OutputFilePath) {
  if (GetFileMIMEType(FilePath) != "application/pdf") {
    throw EPalvex("The file to sign must be a PDF file");
  }
  if (FilePath == OutputFilePath || SameFile(FilePath, OutputFilePath)) {
    throw EPalvex("Please provide an output file different from the input file");
  }
  SetProgress(0);
  pdf::TPdfRevision rev;
  WithCmsSigner([&](const pdf::TPdfSigner& S, const std::string& Name) {
    pdf::SignPdfFile(FilePath, OutputFilePath, Name, std::time(nullptr), S, &rev);
  });
  FRevision = std::move(rev);
  SetProgress(100);
}

void TPAdES::GenerateSignature(std::istream& InStream, std::ostream& OutStream) {
  SetProgress(0);
  pdf::TPdfRevision rev;
  WithCmsSigner([&](const pdf::TPdfSigner& S, const std::string& Name) {
    pdf::SignPdfStream(InStream, OutStream, Name, std::time(nullptr), S, &rev);
  });
  FRevision = std::move(rev);
  SetProgress(100);
}

namespace {

// A document time-stamp (ISO 32000-2 §12.8.5): the /Contents is the authority's RFC 3161 token,
// whose message imprint is over the byte range. It is reported as a signature of the authority.
TSignatureReport DocumentTimeStampReport(const std::string& Token,
                                         const cms::TContentDigest& Content) {
  TSignatureReport r;
  r.DocumentTimeStamp = true;
  r.Form = "PAdES document time-stamp";
  TTimeStampReport t = cms::VerifyTimeStampToken(Token, Content);
  r.Subject = t.Authority;
  r.SigningTime = t.GenTime;
  r.SignerCertificate = t.AuthorityCertificate;
  r.Certificates = t.Certificates;
  if (!t.Valid) {
    r.Code = cms::kInvalidSignature;
    r.ErrorDetails = t.Reason;
  }
  r.TimeStamps.push_back(std::move(t));
  return r;
}

// The digest of each signature's two signed parts. The first parts all start at the file's start,
// so one digest runs over the file once and each signature takes a copy of it where its first
// part ends, adding only its own second part (which holds its revision's tail): a file with n
// signatures is hashed once, not n times.
std::vector<std::string> RangeDigests(std::string_view Pdf,
                                      const std::vector<pdf::TPdfSignature>& Signatures,
                                      TDigestAlg Alg) {
  std::vector<size_t> order(Signatures.size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    return Signatures[x].ByteRange[1] < Signatures[y].ByteRange[1];
  });
  std::vector<std::string> out(Signatures.size());
  TDigest running(Alg);
  uint64_t done = 0;
  for (size_t i : order) {
    const pdf::TPdfSignature& sig = Signatures[i];
    std::string_view first = sig.First(Pdf);
    running.Update(first.substr(done));
    done = first.size();
    TDigest d = running;
    d.Update(sig.Second(Pdf));
    out[i] = d.Final();
  }
  return out;
}

// Each report's revision, and what the later revisions change (ISO 32000-1 §12.8.2.2): a file
// whose revisions cannot be read fails every signature that does not reach its end.
void CompareRevisions(std::string_view Pdf, std::vector<TSignatureReport>& Reports) {
  std::unique_ptr<pdf::TPdfRevisions> revisions;
  std::string unreadable;
  try {
    revisions = std::make_unique<pdf::TPdfRevisions>(Pdf);
  } catch (const EPalvex& e) {
    unreadable = e.what();
  }
  for (TSignatureReport& r : Reports) {
    const uint64_t end = r.ByteRange[2] + r.ByteRange[3];
    if (!revisions) {
      if (!r.CoversWholeFile) {
        r.ChangedAfterSigning = "the revisions after it cannot be read: " + unreadable;
      }
      continue;
    }
    try {
      pdf::TPdfCoverage cov = revisions->After(end);
      r.Revision = cov.Revision;
      r.Revisions = cov.Revisions;
      r.ChangedAfterSigning = cov.Changes;
    } catch (const EPalvex& e) {
      r.ChangedAfterSigning = std::string("the revisions after it cannot be read: ") + e.what();
    }
  }
}

}  // namespace

int32_t TPAdES::VerifySignature(const std::string& FilePath) {
  SetProgress(0);
  // The component knows a PDF by its name; the extended scope was given one by its content.
  if (VerifyScope() == TVerifyScope::vsComponent &&
      GetFileMIMEType(FilePath) != "application/pdf") {
    throw EPalvex("The signed file must be a PDF file");
  }
  if (!std::filesystem::exists(FilePath)) {
    throw EPalvex(FilePath + " does not exist!");
  }
  // A regular file is mapped (its pages come from the page cache, never copied); anything else
  // is read into memory.
  std::string file;
  std::string_view pdfBytes;
  struct TFd {
    int Fd;
    ~TFd() {
      if (Fd >= 0) {
        close(Fd);
      }
    }
  } fd{open(FilePath.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  std::unique_ptr<pdf::TPdfFileInput> mapped;
  if (fd.Fd >= 0 && fstat(fd.Fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    mapped =
        std::make_unique<pdf::TPdfFileInput>(fd.Fd, static_cast<uint64_t>(st.st_size), FilePath);
    pdfBytes = mapped->Whole();
  } else {
    file = pdf::ReadPdfFile(FilePath);
    pdfBytes = file;
  }
  SetProgress(20);
  const bool component = VerifyScope() == TVerifyScope::vsComponent;
  std::vector<pdf::TPdfSignature> signatures;
  if (component) {
    signatures.push_back(pdf::FirstSignature(pdfBytes));
  } else {
    signatures = pdf::FindSignatures(pdfBytes);
  }
  SetProgress(40);
  FReports.clear();
  FErrorDetails.clear();
  int32_t result = cms::kValid;
  // The digests of every signature's range with one algorithm, made on first demand in one pass.
  std::map<TDigestAlg, std::vector<std::string>> digests;
  for (size_t i = 0; i < signatures.size(); ++i) {
    const pdf::TPdfSignature& sig = signatures[i];
    cms::TContentDigest content = [&, i](TDigestAlg Alg) {
      auto it = digests.find(Alg);
      if (it == digests.end()) {
        it = digests.emplace(Alg, RangeDigests(pdfBytes, signatures, Alg)).first;
      }
      return it->second[i];
    };
    std::vector<TSignatureReport> reports;
    if (!component && sig.DocumentTimeStamp) {
      reports.push_back(DocumentTimeStampReport(sig.Cms, content));
    } else {
      try {
        TCms cms;
        cms.SetVerifyScope(VerifyScope());
        cms.DecodeOctets(sig.Cms);
        SetProgress(60);
        TCAdES checker(true);
        checker.SetPackaging(TPackaging::detached);
        checker.SetVerifyScope(VerifyScope());
        checker.VerifyDecoded(cms, content);
        reports = checker.Reports();
      } catch (const Exception& e) {
        if (component) {
          throw;
        }
        TSignatureReport r;
        r.Failure = e.what();
        r.Code = cms::kInvalidSignature;
        r.ErrorDetails = e.what();
        reports.push_back(std::move(r));
      }
    }
    for (TSignatureReport& r : reports) {
      r.HasByteRange = true;
      r.ByteRange = sig.ByteRange;
      r.CoversWholeFile = sig.CoversWholeFile;
      if (!r.SigningTime) {
        r.SigningTime = sig.SigningTime;
      }
      if (r.Code != cms::kValid && result == cms::kValid) {
        result = r.Code;
        FErrorDetails = r.ErrorDetails;
      }
      FReports.push_back(std::move(r));
    }
  }
  SetProgress(90);
  if (!component) {
    CompareRevisions(pdfBytes, FReports);
  }
  SetProgress(100);
  return result;
}

std::string TPAdES::VerifyError(int32_t Err) {
  return TCAdES::VerifyError(Err);
}

}  // namespace kelm
