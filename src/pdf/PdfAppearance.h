// PdfAppearance: a visible signature (ISO 32000-1 §12.7.4.5, §12.5.5): where on which page its
// widget lies, and the appearance stream that shows the signer's name, the signing time and the
// reason and location, with a picture beside or behind them.
//
// The rectangle is given as the user sees the page: in PDF units from the lower-left corner of
// the visible area (the /CropBox within the /MediaBox, ISO 32000-1 §14.11.2) after the page's
// /Rotate, attributes a page may inherit from its page tree nodes (§7.7.3.4). The widget's /Rect
// is that rectangle in the page's default user space, and the appearance form's /Matrix turns
// its content against the page's rotation, so that the stamp stands upright where it was asked.
//
// The text is set in the standard Helvetica (§9.6.2.2, no font program embedded) in
// WinAnsiEncoding, where characters outside the encoding become "?", or in a TrueType font the
// caller gives (pdf/PdfFont), embedded as a subset. The font size is the largest at which the
// lines, wrapped at spaces, fit the rectangle.
//
// Failures throw EPalvex: "The PDF has <n> pages: page <p> does not exist", "The rectangle ...
// does not lie within page <p> (<w> x <h>)", "The PDF is damaged: ..." for a page tree that does
// not lead to the page.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "pdf/PdfForm.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfUpdate.h"

namespace kelm::pdf {

struct TPdfImage;
class TPdfFont;

// What a visible signature shows and where. Texts are UTF-8; an empty Name shows the signer's.
struct TPdfVisible {
  int Page = 0;  // 1 the first, -1 the last
  double X = 0, Y = 0, Width = 0, Height = 0;
  std::string Name, Reason, Location;
  std::shared_ptr<const TPdfImage> Image;
  std::shared_ptr<const TPdfFont> Font;
};

// Where the stamp lands: the page, its dictionary to write again with the widget among its
// annotations, the widget's rectangle in default user space, and the page's rotation.
struct TPdfStampPlace {
  TPdfRef Page;
  TPdfObject PageDict;
  std::string Annots;  // the page's annotation references, each followed by one space
  double Rect[4] = {0, 0, 0, 0};
  int Rotate = 0;  // 0, 90, 180 or 270
  TPdfVisible Visible;
};

TPdfStampPlace PlaceStamp(TPdfReader& Reader, const TPdfObject& Catalog, const TPdfVisible& V);

// The widget's entries (/Rect, /AP) and the objects the appearance adds: the page written
// again with the widget WidgetNum in its /Annots, the form XObject (number FirstNum, which /AP
// names), its font and images (FirstNum + 1 on).
struct TPdfWidgetAppearance {
  std::string Entries;
  std::vector<TPdfUpdateObject> Objects;
};

TPdfWidgetAppearance BuildAppearance(const TPdfStampPlace& Place, const std::string& SignerName,
                                     std::time_t Now, uint64_t WidgetNum, uint64_t FirstNum);

// The size of page Page (1 the first, -1 the last) as a viewer shows it: its crop box turned by
// its rotation, in PDF units; and how many pages the file has. Throws as PlaceStamp and the reader.
struct TPdfPageSize {
  double Width = 0, Height = 0;
  int64_t Pages = 0;
};
TPdfPageSize VisiblePageSize(TPdfInput& Input, int Page);

// The lines a stamp shows: the name, the time (UTC) and the reason and location when given.
std::vector<std::string> StampLines(const TPdfVisible& V, const std::string& SignerName,
                                    std::time_t Now);

}  // namespace kelm::pdf
