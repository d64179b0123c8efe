// PdfForm: what a revision that adds a form field reads of the input's document structure
// through TPdfReader: the catalog the trailer names (ISO 32000-1 §7.7.2), the first page of the
// page tree (§7.7.3) and the interactive form (§12.7.2) with its fields' references and titles.
//
// Failures throw EPalvex "The PDF is damaged: <what>" for a structure that is there and wrong (a
// /Root that is not a catalog, a page tree without pages, that loops or nests more than 64 deep)
// and "PDF format or version not supported" for a catalog text too short to be a dictionary;
// the reader's own failures pass through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdf/PdfReader.h"

namespace kelm::pdf {

struct TPdfRef {
  uint64_t Num = 0;
  uint32_t Gen = 0;
};

// The catalog: its reference, its dictionary and its text as the input wrote it.
struct TPdfCatalog {
  TPdfRef Ref;
  TPdfObject Dict;
  std::string Text;
};

// The catalog the last trailer's /Root names. Throws "The PDF is damaged: its trailer has no
// /Root" and "The PDF is damaged: its /Root names object <n>, which is not a catalog".
TPdfCatalog ReadCatalog(TPdfReader& Reader);

// The first leaf of the page tree (a node of /Type /Page, or one without /Kids).
TPdfRef FirstPage(TPdfReader& Reader, const TPdfObject& Catalog);

// The catalog and its interactive form, ready to be written again with a form that has more
// fields: the catalog's text without its closing ">>" and without /AcroForm (with the line end
// after it), the existing fields' references each followed by one space (" " when there are
// none), the form's other entries as written except /Fields and /SigFlags (followed by a line
// end; empty when there are none), and the titles (/T) of the fields, UTF-16BE titles as their
// ASCII letters (other characters as "?").
struct TPdfForm {
  std::string CatalogDict;
  std::string Fields = " ";
  std::string Keep;
  std::vector<std::string> Titles;
};

TPdfForm ReadForm(TPdfReader& Reader, const TPdfCatalog& Catalog);

// A terminal field of the interactive form (ISO 32000-2 §12.7.4): its fully qualified name (the
// partial names of its ancestors and its own joined by ".", as UTF-8), its type and value with
// inheritance (§12.7.4.1), and for a signature field the widget it is drawn by (the field itself
// when merged with its widget, else its first kid) and its /Lock dictionary (§12.7.5.5).
struct TPdfFormField {
  std::string Name;
  TPdfRef Ref;
  TPdfObject Dict;
  std::string Text;  // the field dictionary's text as the input wrote it
  bool Signature = false;
  bool Signed = false;
  TPdfRef Value;  // the signature dictionary of a signed signature field
  TPdfRef Widget;
  std::vector<double> Rect;  // the widget's /Rect, empty when it has none
  TPdfRef Page;              // the widget's /P, 0 when it has none
  TPdfObject Lock;           // null when the field has none
};

// The terminal fields of the catalog's form, in the order of /Fields, at most 10,000, walked at
// most 32 levels deep (a loop ends the walk of its branch).
std::vector<TPdfFormField> ReadFormFields(TPdfReader& Reader, const TPdfCatalog& Catalog);

// A text string (ISO 32000-2 §7.9.2.2) as UTF-8: UTF-16BE with its byte-order mark, UTF-8 with
// its mark, or PDFDocEncoding.
std::string TextStringUtf8(const std::string& S);

// The DocMDP permissions of a signature dictionary (ISO 32000-2 §12.8.2.2): /P of the
// TransformParams of its DocMDP reference (2 when absent), 0 when it has none.
int DocMdpPermissions(TPdfReader& Reader, const TPdfObject& Signature);

// The DocMDP permissions the catalog's /Perms names (0 when the document is not certified).
int CertificationOf(TPdfReader& Reader, const TPdfObject& Catalog);

}  // namespace kelm::pdf
