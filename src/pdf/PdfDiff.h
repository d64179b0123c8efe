// PdfDiff: what the revisions of a PDF written after a signature change (ISO 32000-1 §7.5.6
// incremental updates, §12.8.2.2 modification detection), compared object by object through
// TPdfReader rather than byte by byte.
//
// Each later revision is read as the file that ends where it ends; every object its update lists
// is compared with the object of the revision before, and a change is allowed only when a rule
// says it is what signing adds (TPdfDiffRule; SigningRules() holds the rules for signatures and
// validation data: file structure, signature fields and their widgets, the form's field list, a
// page's annotations gaining those widgets, the catalog gaining /AcroForm or /DSS, the DSS and
// document time-stamps, objects nothing refers to). A certification level adds its rules to that
// list.
//
// TPdfRevisions throws EPalvex "The PDF is damaged: ..." (from the reader) when the file's own
// cross-reference chain cannot be followed.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/PdfReader.h"

namespace kelm::pdf {

// One object that a later revision defines anew.
struct TPdfObjectChange {
  uint64_t Num = 0;
  TPdfObject Old, New;   // the null object where the revision before had none / it is freed
  bool Existed = false;  // the revision before had the object
  bool Freed = false;
  bool Stream = false;  // the new object is a stream (its data is not compared)
};

// What the rules know of the two revisions compared.
struct TPdfDiffContext {
  TPdfReader* Before = nullptr;
  TPdfReader* After = nullptr;
  uint64_t CatalogBefore = 0, CatalogAfter = 0;
  // New objects that are signature dictionaries, document time-stamps, signature fields, their
  // widgets and the appearances those widgets draw.
  std::set<uint64_t> Signatures;
  // New or changed objects reachable from the catalog's /DSS (ETSI EN 319 142-1 §5.4).
  std::set<uint64_t> Dss;
  // New objects that nothing refers to, neither what the revision adds or changes nor any object
  // of the revision before (a reference waiting for its object would make them visible).
  std::set<uint64_t> Unreferenced;
  // New objects that the appearances and values of changed form fields reach, and new
  // annotations other than widgets with what their appearances and pop-ups reach.
  std::set<uint64_t> FormData, Annotations;
};

struct TPdfDiffRule {
  const char* Name;
  bool (*Allows)(const TPdfDiffContext& Ctx, const TPdfObjectChange& Change);
  // What a revision does when this rule allows one of its changes, for the report ("fills in
  // form fields"); nullptr for what signing itself adds.
  const char* Permits = nullptr;
};

// The rules for later revisions that add only signatures and validation data.
const std::vector<TPdfDiffRule>& SigningRules();

// The rules of a certification with the DocMDP permissions P (ISO 32000-2 §12.8.2.2): 1 allows
// only validation data; 2 also form filling and signing; 3 also annotations. 0 gives
// SigningRules().
const std::vector<TPdfDiffRule>& CertificationRules(int P);

// Deep equality of two objects: references by number and generation, dictionaries whatever the
// order of their keys.
bool SameObject(const TPdfObject& A, const TPdfObject& B);

// What the revisions after the one a signature covers change.
struct TPdfCoverage {
  size_t Revision = 0;   // 1-based; 0 when the signed range ends at no revision's end
  size_t Revisions = 0;  // revisions of the file
  // Empty when every later revision adds only what the rules allow; otherwise "revision k changes
  // objects N (Page), M (Contents)" for each revision with a change, joined by "; ".
  std::string Changes;
  // What later revisions do that Rules permit beyond signing: "revision k fills in form fields",
  // joined by "; "; empty when nothing.
  std::string Permitted;
};

class TPdfRevisions {
 public:
  // Pdf stays the caller's and must outlive this object.
  explicit TPdfRevisions(std::string_view Pdf);
  ~TPdfRevisions();
  TPdfRevisions(const TPdfRevisions&) = delete;
  TPdfRevisions& operator=(const TPdfRevisions&) = delete;

  size_t Count() const { return FEnds.size(); }
  // The revision that ends at SignedEnd (a signature's c + d) and what the later ones change
  // that Rules do not allow.
  TPdfCoverage After(uint64_t SignedEnd, const std::vector<TPdfDiffRule>& Rules = SigningRules());

 private:
  struct TRevision;
  TRevision& Revision(size_t Index);
  struct TComparison {
    std::string Changes, Permitted;
  };
  TComparison Compare(size_t Index, const std::vector<TPdfDiffRule>& Rules);

  std::string_view FPdf;
  std::vector<uint64_t> FEnds;  // where each revision ends, in file order
  std::vector<std::unique_ptr<TRevision>> FRevisions;
};

}  // namespace kelm::pdf
