#include "pdf/PdfDiff.h"

#include <algorithm>
#include <map>
#include <optional>

#include "core/errorlist.h"

namespace kelm::pdf {
namespace {

constexpr size_t npos = std::string_view::npos;
// How deep the walks from a widget's appearance or from the DSS go, and how many page-tree
// nodes the walk that names content streams visits.
constexpr int kReachDepth = 4;
constexpr size_t kMaxPageNodes = 100000;
// How many changed objects a revision's line names.
constexpr size_t kNamedChanges = 8;
// The most objects read to see that nothing refers to an unused new object.
constexpr uint64_t kMaxScannedObjects = 200000;

const TPdfObject kNull;

const TPdfObject& Entry(const TPdfObject& Dict, std::string_view Key) {
  const TPdfObject* v = Dict.Get(Key);
  return v != nullptr ? *v : kNull;
}

bool HasName(const TPdfObject& Dict, std::string_view Key, std::string_view Name) {
  return Entry(Dict, Key).IsName(Name);
}

uint64_t RootOf(const TPdfReader& R) {
  const TPdfObject& root = Entry(R.Trailer(), "Root");
  return root.Is(TPdfKind::ref) ? static_cast<uint64_t>(root.Int) : 0;
}

// The dictionaries equal but for the keys in Except.
bool SameExcept(const TPdfObject& A, const TPdfObject& B,
                std::initializer_list<std::string_view> Except) {
  if (!A.Is(TPdfKind::dict) || !B.Is(TPdfKind::dict)) {
    return false;
  }
  auto skip = [&](const std::string& K) {
    return std::find(Except.begin(), Except.end(), K) != Except.end();
  };
  for (const TPdfObject* d : {&A, &B}) {
    const TPdfObject& other = d == &A ? B : A;
    for (size_t i = 0; i < d->Keys.size(); ++i) {
      const std::string& k = d->Keys[i].Text;
      if (!skip(k) && !SameObject(d->Items[i], Entry(other, k))) {
        return false;
      }
    }
  }
  return true;
}

// The items of an array (resolved when indirect) in revision R; empty when absent.
std::vector<TPdfObject> Items(TPdfReader& R, const TPdfObject& Value) {
  if (Value.Is(TPdfKind::null)) {
    return {};
  }
  TPdfObject list = R.Resolve(Value);
  return list.Is(TPdfKind::array) ? list.Items : std::vector<TPdfObject>{};
}

// New keeps every item of Old, in order, and adds only references to objects of Added.
bool GainsOnly(const std::vector<TPdfObject>& Old, const std::vector<TPdfObject>& New,
               const std::set<uint64_t>& Added) {
  if (New.size() < Old.size()) {
    return false;
  }
  for (size_t i = 0; i < Old.size(); ++i) {
    if (!SameObject(Old[i], New[i])) {
      return false;
    }
  }
  for (size_t i = Old.size(); i < New.size(); ++i) {
    if (!New[i].Is(TPdfKind::ref) || Added.count(static_cast<uint64_t>(New[i].Int)) == 0) {
      return false;
    }
  }
  return true;
}

// The interactive form (ISO 32000-1 §12.7.2) may gain signature fields in /Fields and change
// /SigFlags; nothing else.
bool FormGainsSignatures(const TPdfDiffContext& Ctx, const TPdfObject& Old, const TPdfObject& New) {
  const TPdfObject empty = [] {
    TPdfObject d;
    d.Kind = TPdfKind::dict;
    return d;
  }();
  const TPdfObject& o = Old.Is(TPdfKind::dict) ? Old : empty;
  if (!New.Is(TPdfKind::dict) || !SameExcept(o, New, {"Fields", "SigFlags"})) {
    return false;
  }
  return GainsOnly(Items(*Ctx.Before, Entry(o, "Fields")), Items(*Ctx.After, Entry(New, "Fields")),
                   Ctx.Signatures);
}

bool FileStructure(const TPdfDiffContext&, const TPdfObjectChange& C) {
  // Cross-reference streams and object streams hold the update itself (§7.5.7, §7.5.8); the
  // objects inside them are compared one by one.
  return !C.Existed && !C.Freed &&
         (HasName(C.New, "Type", "XRef") || HasName(C.New, "Type", "ObjStm"));
}

// A signature field by its own /FT or the one it inherits (ISO 32000-2 §12.7.4.1).
bool IsSignatureField(TPdfReader& R, const TPdfObject& Field) {
  TPdfObject f = Field;
  for (int depth = 0; depth < 32 && f.Is(TPdfKind::dict); ++depth) {
    if (const TPdfObject* ft = f.Get("FT"); ft != nullptr) {
      return ft->IsName("Sig");
    }
    const TPdfObject parent = Entry(f, "Parent");
    if (!parent.Is(TPdfKind::ref)) {
      return false;
    }
    f = R.Object(static_cast<uint64_t>(parent.Int));
  }
  return false;
}

bool SignatureFields(const TPdfDiffContext& Ctx, const TPdfObjectChange& C) {
  if (C.Freed) {
    return false;
  }
  if (!C.Existed) {
    return Ctx.Signatures.count(C.Num) != 0;
  }
  // An empty signature field that is signed gains its value (§12.7.4.5).
  return IsSignatureField(*Ctx.Before, C.Old) && Entry(C.Old, "V").Is(TPdfKind::null) &&
         !Entry(C.New, "V").Is(TPdfKind::null) && SameExcept(C.Old, C.New, {"V"});
}

bool ValidationData(const TPdfDiffContext& Ctx, const TPdfObjectChange& C) {
  return !C.Freed && Ctx.Dss.count(C.Num) != 0;
}

bool Unreferenced(const TPdfDiffContext& Ctx, const TPdfObjectChange& C) {
  return !C.Existed && !C.Freed && Ctx.Unreferenced.count(C.Num) != 0;
}

bool Catalog(const TPdfDiffContext& Ctx, const TPdfObjectChange& C) {
  if (C.Freed || C.Num != Ctx.CatalogAfter) {
    return false;
  }
  TPdfObject old = Ctx.Before->Object(Ctx.CatalogBefore);
  if (!SameExcept(old, C.New, {"AcroForm", "DSS"})) {
    return false;
  }
  const TPdfObject& newForm = Entry(C.New, "AcroForm");
  const TPdfObject& oldForm = Entry(old, "AcroForm");
  if (newForm.Is(TPdfKind::ref) && SameObject(oldForm, newForm)) {
    return true;  // the form object itself, when changed, is compared on its own
  }
  if (newForm.Is(TPdfKind::null)) {
    return oldForm.Is(TPdfKind::null);
  }
  return FormGainsSignatures(Ctx, Ctx.Before->Resolve(oldForm), Ctx.After->Resolve(newForm));
}

bool FormObject(const TPdfDiffContext& Ctx, const TPdfObjectChange& C) {
  if (C.Freed) {
    return false;
  }
  // Entry returns a reference into the catalog, which must outlive it.
  const TPdfObject catalog = Ctx.After->Object(Ctx.CatalogAfter);
  const TPdfObject& ref = Entry(catalog, "AcroForm");
  if (!ref.Is(TPdfKind::ref) || static_cast<uint64_t>(ref.Int) != C.Num) {
    return false;
  }
  TPdfObject old = Ctx.Before->Resolve(Entry(Ctx.Before->Object(Ctx.CatalogBefore), "AcroForm"));
  return FormGainsSignatures(Ctx, old, C.New);
}

bool PageAnnotations(const TPdfDiffContext& Ctx, const TPdfObjectChange& C) {
  if (C.Freed || !C.Existed) {
    return false;
  }
  if (C.Old.Is(TPdfKind::array) && C.New.Is(TPdfKind::array)) {
    // An indirect /Annots (or /Fields) array gaining signature widgets (fields).
    return C.New.Items.size() > C.Old.Items.size() &&
           GainsOnly(C.Old.Items, C.New.Items, Ctx.Signatures);
  }
  if (!HasName(C.Old, "Type", "Page") || !SameExcept(C.Old, C.New, {"Annots"})) {
    return false;
  }
  const TPdfObject& newAnnots = Entry(C.New, "Annots");
  if (newAnnots.Is(TPdfKind::ref) && SameObject(newAnnots, Entry(C.Old, "Annots"))) {
    return true;
  }
  return GainsOnly(Items(*Ctx.Before, Entry(C.Old, "Annots")), Items(*Ctx.After, newAnnots),
                   Ctx.Signatures);
}

// A field other than a signature field, or a widget of one (ISO 32000-2 §12.7.4).
bool IsFormField(TPdfReader& R, const TPdfObject& O) {
  if (!O.Is(TPdfKind::dict) || IsSignatureField(R, O)) {
    return false;
  }
  return O.Get("FT") != nullptr || O.Get("T") != nullptr || O.Get("Parent") != nullptr ||
         HasName(O, "Subtype", "Widget");
}

// An annotation other than a widget (ISO 32000-2 §12.5).
bool IsAnnotation(const TPdfObject& O) {
  const TPdfObject& subtype = Entry(O, "Subtype");
  return O.Is(TPdfKind::dict) && subtype.Is(TPdfKind::name) && subtype.Text != "Widget" &&
         (HasName(O, "Type", "Annot") || O.Get("Rect") != nullptr) && O.Get("FT") == nullptr;
}

// Form filling (§12.8.2.2, /P 2): a field's value and the appearance that shows it, and what
// they bring.
bool FormFilling(const TPdfDiffContext& Ctx, const TPdfObjectChange& C) {
  if (C.Freed) {
    return false;
  }
  if (!C.Existed) {
    return Ctx.FormData.count(C.Num) != 0;
  }
  return IsFormField(*Ctx.Before, C.Old) && SameExcept(C.Old, C.New, {"V", "AS", "AP"});
}

// Annotations (/P 3): created, changed or deleted, and the pages' lists of them.
bool Annotations(const TPdfDiffContext& Ctx, const TPdfObjectChange& C) {
  if (!C.Existed) {
    return !C.Freed && Ctx.Annotations.count(C.Num) != 0;
  }
  if (IsAnnotation(C.Old)) {
    return C.Freed || IsAnnotation(C.New);
  }
  return !C.Freed && HasName(C.Old, "Type", "Page") && SameExcept(C.Old, C.New, {"Annots"});
}

// The catalog of a certification that permits no changes: only the document security store.
bool ValidationCatalog(const TPdfDiffContext& Ctx, const TPdfObjectChange& C) {
  return !C.Freed && C.Num == Ctx.CatalogAfter &&
         SameExcept(Ctx.Before->Object(Ctx.CatalogBefore), C.New, {"DSS"});
}

// Removes from Set every object number O refers to.
void Unmark(const TPdfObject& O, std::set<uint64_t>& Set) {
  if (O.Is(TPdfKind::ref)) {
    Set.erase(static_cast<uint64_t>(O.Int));
  }
  for (const TPdfObject& item : O.Items) {
    Unmark(item, Set);
  }
}

// Every object reachable from O within Depth references that the revision lists as new.
void Reach(TPdfReader& R, const TPdfObject& O, int Depth, const std::set<uint64_t>& New,
           std::set<uint64_t>& Out) {
  if (Depth < 0) {
    return;
  }
  if (O.Is(TPdfKind::ref)) {
    uint64_t n = static_cast<uint64_t>(O.Int);
    if (New.count(n) != 0 && Out.insert(n).second) {
      Reach(R, R.Object(n), Depth - 1, New, Out);
    }
    return;
  }
  for (const TPdfObject& item : O.Items) {
    Reach(R, item, Depth, New, Out);
  }
}

bool IsSignatureObject(TPdfReader& R, const TPdfObject& O) {
  if (HasName(O, "Type", "Sig") || HasName(O, "Type", "DocTimeStamp") || HasName(O, "FT", "Sig")) {
    return true;
  }
  if (!HasName(O, "Subtype", "Widget")) {
    return false;
  }
  const TPdfObject& parent = Entry(O, "Parent");
  return parent.Is(TPdfKind::ref) && HasName(R.Resolve(parent), "FT", "Sig");
}

// What a changed object is, for the report: its /Type, "Field", "Contents" for a page's content
// stream, or its kind.
std::string Label(const TPdfObjectChange& C, const std::set<uint64_t>& Contents) {
  if (C.Freed) {
    return "freed";
  }
  const TPdfObject& o = C.New;
  if (o.Get("FT") != nullptr) {
    return "Field";
  }
  const TPdfObject& type = Entry(o, "Type");
  if (type.Is(TPdfKind::name)) {
    return type.Text;
  }
  if (Contents.count(C.Num) != 0) {
    return "Contents";
  }
  if (C.Stream) {
    return "stream";
  }
  switch (o.Kind) {
    case TPdfKind::dict:
      return "dictionary";
    case TPdfKind::array:
      return "array";
    default:
      return "object";
  }
}

// The content streams of the pages of revision R (§7.7.3.3).
std::set<uint64_t> ContentStreams(TPdfReader& R, uint64_t Catalog) {
  std::set<uint64_t> out;
  std::set<uint64_t> seen;
  std::vector<TPdfObject> todo{Entry(R.Object(Catalog), "Pages")};
  while (!todo.empty() && seen.size() < kMaxPageNodes) {
    TPdfObject ref = todo.back();
    todo.pop_back();
    if (!ref.Is(TPdfKind::ref) || !seen.insert(static_cast<uint64_t>(ref.Int)).second) {
      continue;
    }
    TPdfObject node = R.Object(static_cast<uint64_t>(ref.Int));
    for (const TPdfObject& kid : Items(R, Entry(node, "Kids"))) {
      todo.push_back(kid);
    }
    const TPdfObject& contents = Entry(node, "Contents");
    if (contents.Is(TPdfKind::ref)) {
      out.insert(static_cast<uint64_t>(contents.Int));
      TPdfObject list = R.Object(static_cast<uint64_t>(contents.Int));
      for (const TPdfObject& c : list.Items) {
        if (list.Is(TPdfKind::array) && c.Is(TPdfKind::ref)) {
          out.insert(static_cast<uint64_t>(c.Int));
        }
      }
    }
    for (const TPdfObject& c : contents.Items) {
      if (contents.Is(TPdfKind::array) && c.Is(TPdfKind::ref)) {
        out.insert(static_cast<uint64_t>(c.Int));
      }
    }
  }
  return out;
}

}  // namespace

bool SameObject(const TPdfObject& A, const TPdfObject& B) {
  if (A.Kind != B.Kind) {
    return false;
  }
  switch (A.Kind) {
    case TPdfKind::null:
      return true;
    case TPdfKind::boolean:
    case TPdfKind::integer:
      return A.Int == B.Int;
    case TPdfKind::ref:
      return A.Int == B.Int && A.Gen == B.Gen;
    case TPdfKind::real:
      return A.Raw == B.Raw;
    case TPdfKind::name:
    case TPdfKind::string:
      return A.Text == B.Text;
    case TPdfKind::array:
      if (A.Items.size() != B.Items.size()) {
        return false;
      }
      for (size_t i = 0; i < A.Items.size(); ++i) {
        if (!SameObject(A.Items[i], B.Items[i])) {
          return false;
        }
      }
      return true;
    case TPdfKind::dict:
      return A.Keys.size() == B.Keys.size() && SameExcept(A, B, {});
  }
  return false;
}

const std::vector<TPdfDiffRule>& CertificationRules(int P) {
  static const std::vector<TPdfDiffRule> none = {
      {"file structure", FileStructure},
      {"validation data", ValidationData},
      {"catalog", ValidationCatalog},
      {"unreferenced objects", Unreferenced},
  };
  static const std::vector<TPdfDiffRule> forms = [] {
    std::vector<TPdfDiffRule> r = SigningRules();
    r.push_back({"form filling", FormFilling, "fills in form fields"});
    return r;
  }();
  static const std::vector<TPdfDiffRule> annotations = [] {
    std::vector<TPdfDiffRule> r = forms;
    r.push_back({"annotations", Annotations, "changes annotations"});
    return r;
  }();
  switch (P) {
    case 1:
      return none;
    case 2:
      return forms;
    case 3:
      return annotations;
    default:
      return SigningRules();
  }
}

const std::vector<TPdfDiffRule>& SigningRules() {
  static const std::vector<TPdfDiffRule> rules = {
      {"file structure", FileStructure},
      {"signature fields", SignatureFields},
      {"validation data", ValidationData},
      {"catalog", Catalog},
      {"form", FormObject},
      {"page annotations", PageAnnotations},
      {"unreferenced objects", Unreferenced},
  };
  return rules;
}

struct TPdfRevisions::TRevision {
  TPdfMemoryInput In;
  TPdfReader Reader;
  explicit TRevision(std::string_view Bytes) : In(Bytes), Reader(In) {}
  // What this revision changes, once compared under a list of rules.
  std::map<const std::vector<TPdfDiffRule>*, TComparison> Compared;
};

TPdfRevisions::TPdfRevisions(std::string_view Pdf) : FPdf(Pdf) {
  TPdfMemoryInput whole(Pdf);
  std::unique_ptr<TPdfReader> last;
  try {
    last = std::make_unique<TPdfReader>(whole);
  } catch (const EPdfUnreadable& e) {
    throw EPalvex(std::string(kDamagedPdf) + e.Why());
  }
  TPdfReader& reader = *last;
  // A revision ends after the %%EOF that follows its cross-reference section (§7.5.5); a
  // section that is not the last of its own file (a linearized file's first-page section, whose
  // /Prev points further on) ends no revision, which the reader of that prefix tells.
  std::set<uint64_t> ends;
  for (uint64_t at : reader.SectionPositions()) {
    size_t e = Pdf.find("%%EOF", at);
    if (e == npos) {
      continue;
    }
    e += 5;
    if (e < Pdf.size() && Pdf[e] == '\r') {
      ++e;
    }
    if (e < Pdf.size() && Pdf[e] == '\n') {
      ++e;
    }
    ends.insert(e);
  }
  for (uint64_t e : ends) {
    try {
      auto r = std::make_unique<TRevision>(Pdf.substr(0, e));
      FEnds.push_back(e);
      FRevisions.push_back(std::move(r));
    } catch (const EPalvex&) {
      // not the end of a revision
    }
  }
  if (FEnds.empty()) {
    throw EPalvex(std::string(kDamagedPdf) + "none of its revisions can be read on its own");
  }
}

TPdfRevisions::~TPdfRevisions() = default;

TPdfRevisions::TRevision& TPdfRevisions::Revision(size_t Index) {
  return *FRevisions[Index];
}

TPdfRevisions::TComparison TPdfRevisions::Compare(size_t Index,
                                                  const std::vector<TPdfDiffRule>& Rules) {
  TRevision& before = Revision(Index - 1);
  TRevision& after = Revision(Index);
  TPdfDiffContext ctx;
  ctx.Before = &before.Reader;
  ctx.After = &after.Reader;
  ctx.CatalogBefore = RootOf(before.Reader);
  ctx.CatalogAfter = RootOf(after.Reader);

  std::vector<TPdfObjectChange> changes;
  std::set<uint64_t> added;
  for (const auto& [num, inUse] : after.Reader.ListedSince(FEnds[Index - 1])) {
    TPdfObjectChange c;
    c.Num = num;
    bool oldStream = false;
    c.Old = before.Reader.Object(num, nullptr, &oldStream);
    c.Existed = !c.Old.Is(TPdfKind::null);
    if (!inUse) {
      if (!c.Existed) {
        continue;
      }
      c.Freed = true;
    } else {
      c.New = after.Reader.Object(num, nullptr, &c.Stream);
      // Rewritten as it was: no change. A stream's data is not compared, so a rewritten stream
      // counts as changed.
      if (c.Existed && !c.Stream && !oldStream && SameObject(c.Old, c.New)) {
        continue;
      }
      if (!c.Existed) {
        added.insert(num);
      }
    }
    changes.push_back(std::move(c));
  }
  // The signature objects the revision adds, with the appearances their widgets draw, and the
  // validation data its DSS reaches.
  for (const TPdfObjectChange& c : changes) {
    if (!c.Existed && !c.Freed && IsSignatureObject(after.Reader, c.New)) {
      ctx.Signatures.insert(c.Num);
      Reach(after.Reader, Entry(c.New, "AP"), kReachDepth, added, ctx.Signatures);
    }
  }
  std::set<uint64_t> listed = added;
  for (const TPdfObjectChange& c : changes) {
    if (c.Existed && !c.Freed) {
      listed.insert(c.Num);
    }
  }
  Reach(after.Reader, Entry(after.Reader.Object(ctx.CatalogAfter), "DSS"), kReachDepth, listed,
        ctx.Dss);

  // Objects a signer wrote and left unused (poppler's earlier appearance streams): new, and
  // referred to by nothing. Only looked for when no other rule allows them, since it reads every
  // object of the revision before.
  std::set<uint64_t> orphans;
  for (const TPdfObjectChange& c : changes) {
    if (!c.Existed && !c.Freed && ctx.Signatures.count(c.Num) == 0 && ctx.Dss.count(c.Num) == 0 &&
        !FileStructure(ctx, c)) {
      orphans.insert(c.Num);
    }
  }
  for (const TPdfObjectChange& c : changes) {
    Unmark(c.New, orphans);
  }
  Unmark(after.Reader.Trailer(), orphans);
  if (!orphans.empty() && before.Reader.Size() <= kMaxScannedObjects) {
    for (uint64_t n = 1; n < before.Reader.Size() && !orphans.empty(); ++n) {
      Unmark(before.Reader.Object(n), orphans);
    }
    ctx.Unreferenced = std::move(orphans);
  }

  // What changed form fields and new annotations bring with them.
  for (const TPdfObjectChange& c : changes) {
    if (c.Freed) {
      continue;
    }
    if (c.Existed && IsFormField(before.Reader, c.Old)) {
      Reach(after.Reader, Entry(c.New, "AP"), kReachDepth, added, ctx.FormData);
      Reach(after.Reader, Entry(c.New, "V"), kReachDepth, added, ctx.FormData);
    }
    if (!c.Existed && IsAnnotation(c.New)) {
      ctx.Annotations.insert(c.Num);
      Reach(after.Reader, Entry(c.New, "AP"), kReachDepth, added, ctx.Annotations);
      Reach(after.Reader, Entry(c.New, "Popup"), kReachDepth, added, ctx.Annotations);
    }
  }

  std::vector<const TPdfObjectChange*> refused;
  std::vector<const char*> permitted;
  for (const TPdfObjectChange& c : changes) {
    const TPdfDiffRule* rule = nullptr;
    for (const TPdfDiffRule& r : Rules) {
      if (r.Allows(ctx, c)) {
        rule = &r;
        break;
      }
    }
    if (rule == nullptr) {
      refused.push_back(&c);
    } else if (rule->Permits != nullptr &&
               std::find(permitted.begin(), permitted.end(), rule->Permits) == permitted.end()) {
      permitted.push_back(rule->Permits);
    }
  }
  TComparison result;
  if (!permitted.empty()) {
    result.Permitted = "revision " + std::to_string(Index + 1) + " ";
    for (size_t i = 0; i < permitted.size(); ++i) {
      result.Permitted += (i > 0 ? " and " : "") + std::string(permitted[i]);
    }
  }
  if (refused.empty()) {
    return result;
  }
  const std::set<uint64_t> contents = ContentStreams(before.Reader, ctx.CatalogBefore);
  std::string out = "revision " + std::to_string(Index + 1) + " changes object" +
                    (refused.size() > 1 ? "s " : " ");
  for (size_t i = 0; i < refused.size() && i < kNamedChanges; ++i) {
    out += (i > 0 ? ", " : "") + std::to_string(refused[i]->Num) + " (" +
           Label(*refused[i], contents) + ")";
  }
  if (refused.size() > kNamedChanges) {
    out += " and " + std::to_string(refused.size() - kNamedChanges) + " more";
  }
  result.Changes = std::move(out);
  return result;
}

TPdfCoverage TPdfRevisions::After(uint64_t SignedEnd, const std::vector<TPdfDiffRule>& Rules) {
  TPdfCoverage cov;
  cov.Revisions = FEnds.size();
  // The signed range ends with its revision, or with line ends after it.
  size_t k = FEnds.size();
  for (size_t i = 0; i < FEnds.size() && k == FEnds.size(); ++i) {
    uint64_t lo = std::min(FEnds[i], SignedEnd), hi = std::max(FEnds[i], SignedEnd);
    if (hi <= FPdf.size() && FPdf.substr(lo, hi - lo).find_first_not_of("\r\n \t\f") == npos) {
      k = i;
    }
  }
  if (k == FEnds.size()) {
    cov.Changes = "the signed bytes end inside a revision";
    return cov;
  }
  cov.Revision = k + 1;
  for (size_t i = k + 1; i < FEnds.size(); ++i) {
    TRevision& r = Revision(i);
    auto it = r.Compared.find(&Rules);
    if (it == r.Compared.end()) {
      it = r.Compared.emplace(&Rules, Compare(i, Rules)).first;
    }
    if (!it->second.Changes.empty()) {
      cov.Changes += (cov.Changes.empty() ? "" : "; ") + it->second.Changes;
    }
    if (!it->second.Permitted.empty()) {
      cov.Permitted += (cov.Permitted.empty() ? "" : "; ") + it->second.Permitted;
    }
  }
  return cov;
}

}  // namespace kelm::pdf
