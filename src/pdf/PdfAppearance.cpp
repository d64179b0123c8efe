/*
 * Locates a signature stamp's page and rectangle, and builds the widget's appearance objects.
 * FindPage walks the page tree by /Count to one page, gathering the inherited media box, crop box
 * and rotation. PlaceStamp turns the caller's rectangle, given in the page's visible and rotated
 * frame, into default user space and keeps the page dictionary and its annotation references.
 * BuildAppearance then lays out a picture and wrapped text, searches for the font size, and emits
 * the form XObject, image, mask, font and rewritten page as numbered objects. PlaceStamp must run
 * first, because BuildAppearance reads everything it knows about the page from the TPdfStampPlace.
 */
#include "pdf/PdfAppearance.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "core/errorlist.h"
#include "pdf/PdfFont.h"
#include "pdf/PdfImage.h"

namespace kelm::pdf {
namespace {

// Marked noreturn so that callers such as NumberOf can end on it without a return value; the
// message is kDamagedPdf followed by What.
[[noreturn]] void Damaged(const std::string& What) {
  throw EPalvex(std::string(kDamagedPdf) + What);
}

// A number as PDF text: at most three decimals, no trailing zeros.
std::string Num(double V) {
  // Anything that would print as zero returns early, so a tiny negative value never becomes "-0".
  if (std::fabs(V) < 0.0005) {
    return "0";
  }
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.3f", V);
  std::string s = buf;
  // Trailing zeros are trimmed, then a bare point: 1.5 prints "1.500" and becomes "1.5", while 2.0
  // goes from "2.000" to "2." to "2".
  while (s.back() == '0') {
    s.pop_back();
  }
  if (s.back() == '.') {
    s.pop_back();
  }
  return s;
}

// Integers come from Int and reals are parsed from their source text Raw; any other kind throws,
// so a box holding a name or a string ends the whole lookup.
double NumberOf(const TPdfObject& O) {
  if (O.Is(TPdfKind::integer)) {
    return static_cast<double>(O.Int);
  }
  if (O.Is(TPdfKind::real)) {
    return std::strtod(O.Raw.c_str(), nullptr);
  }
  Damaged("a page's box holds something other than numbers");
}

// A rectangle [x0 y0 x1 y1] with its corners ordered (ISO 32000-1 §7.9.5).
bool Box(TPdfReader& R, const TPdfObject* O, double Out[4]) {
  // An absent box returns false rather than throwing, so FindPage can treat a missing /CropBox as
  // "use the media box".
  if (O == nullptr) {
    return false;
  }
  // The array itself and each of its four items may be indirect, so all of them are resolved.
  TPdfObject a = R.Resolve(*O);
  if (!a.Is(TPdfKind::array) || a.Items.size() != 4) {
    return false;
  }
  double v[4];
  for (size_t i = 0; i < 4; ++i) {
    v[i] = NumberOf(R.Resolve(a.Items[i]));
  }
  // Corners may be given in either order; [100 200 0 0] becomes [0 0 100 200].
  Out[0] = std::min(v[0], v[2]);
  Out[1] = std::min(v[1], v[3]);
  Out[2] = std::max(v[0], v[2]);
  Out[3] = std::max(v[1], v[3]);
  return true;
}

// The page tree's attributes a page inherits (ISO 32000-1 §7.7.3.4, Table 30).
struct TInherited {
  // These point into nodes kept alive by Nodes, never into temporaries.
  const TPdfObject* Media = nullptr;
  const TPdfObject* Crop = nullptr;
  const TPdfObject* Rotate = nullptr;
  std::vector<TPdfObject> Nodes;  // keeps the pointers' objects
};

// The 612 by 792 defaults are overwritten: FindPage throws when no /MediaBox is found, and always
// sets Crop from Media.
struct TFoundPage {
  TPdfRef Ref;
  TPdfObject Dict;
  double Media[4] = {0, 0, 612, 792};
  double Crop[4] = {0, 0, 612, 792};
  int Rotate = 0;
  int64_t Count = 0;
};

// A node counts as a leaf when it says /Type /Page, or when it has no /Kids even without a /Type,
// so a malformed node ends the descent instead of being followed.
bool IsLeaf(const TPdfObject& Node) {
  const TPdfObject* type = Node.Get("Type");
  return (type != nullptr && type->IsName("Page")) || Node.Get("Kids") == nullptr;
}

// The page of index Wanted (from 0), found by the nodes' /Count so that only the nodes on its
// path and their children are read.
TFoundPage FindPage(TPdfReader& R, const TPdfObject& Catalog, int Page) {
  // Only an indirect /Pages is accepted, since its object number is needed to detect loops.
  const TPdfObject* pages = Catalog.Get("Pages");
  if (pages == nullptr || !pages->Is(TPdfKind::ref)) {
    Damaged("its catalog has no page tree (/Pages)");
  }
  TFoundPage f;
  f.Ref = {static_cast<uint64_t>(pages->Int), pages->Gen};
  f.Dict = R.Object(f.Ref.Num);
  const TPdfObject* count = f.Dict.Get("Count");
  // A root that is itself a page counts as one page; a missing or non-integer /Count gives 0,
  // which makes every page number out of range.
  f.Count = IsLeaf(f.Dict) ? 1 : count != nullptr && count->Is(TPdfKind::integer) ? count->Int : 0;
  // Page 0 is rejected. With Count 5, pages 1 to 5 and -1 to -5 pass, while 6 and -6 throw.
  if (Page == 0 || Page > f.Count || -static_cast<int64_t>(Page) > f.Count) {
    throw EPalvex("The PDF has " + std::to_string(f.Count) + " page" + (f.Count == 1 ? "" : "s") +
                  ": page " + std::to_string(Page) + " does not exist");
  }
  // Negative numbers count from the end: with Count 5, page -1 gives wanted 4 and page 2 gives
  // wanted 1.
  int64_t wanted = Page > 0 ? Page - 1 : f.Count + Page;
  // The nodes on the path stay in place: the inherited attributes point into them.
  std::vector<TPdfObject> path;
  // At most 64 nodes are pushed before the depth check throws, so this reserve means path never
  // reallocates and the media, crop and rotate pointers stay valid.
  path.reserve(66);
  const TPdfObject *media = nullptr, *crop = nullptr, *rotate = nullptr;
  std::set<uint64_t> seen;
  for (;;) {
    // A repeated object number means a loop; both this and excessive depth end the walk with a
    // damaged-file error.
    if (!seen.insert(f.Ref.Num).second || seen.size() > 64) {
      Damaged("its page tree loops or nests more than 64 deep");
    }
    if (!f.Dict.Is(TPdfKind::dict)) {
      Damaged("its page tree names object " + std::to_string(f.Ref.Num) +
              ", which is not a dictionary");
    }
    path.push_back(f.Dict);
    const TPdfObject& node = path.back();
    // A nearer node's entry replaces the inherited one, so the deepest value on the path wins.
    media = node.Get("MediaBox") != nullptr ? node.Get("MediaBox") : media;
    crop = node.Get("CropBox") != nullptr ? node.Get("CropBox") : crop;
    rotate = node.Get("Rotate") != nullptr ? node.Get("Rotate") : rotate;
    if (IsLeaf(node)) {
      break;
    }
    // /Kids is not checked for presence here, because IsLeaf has already returned true whenever it
    // is absent.
    TPdfObject kids = R.Resolve(*node.Get("Kids"));
    bool found = false;
    // Kids that are not references are skipped and add nothing to the running index.
    for (const TPdfObject& k : kids.Items) {
      if (!k.Is(TPdfKind::ref)) {
        continue;
      }
      TPdfObject kid = R.Object(static_cast<uint64_t>(k.Int));
      int64_t n = 1;
      // A leaf kid counts as one page and an intermediate node by its /Count. For example, wanted
      // 4 with kids counting 3 and 2 skips the first (wanted becomes 1) and descends into the
      // second.
      if (!IsLeaf(kid)) {
        const TPdfObject* c = kid.Get("Count");
        n = c != nullptr && c->Is(TPdfKind::integer) ? c->Int : 0;
      }
      // Kids are read only until the one holding the page is found, so the siblings after it are
      // never loaded.
      if (wanted < n) {
        f.Ref = {static_cast<uint64_t>(k.Int), k.Gen};
        f.Dict = std::move(kid);
        found = true;
        break;
      }
      wanted -= n;
    }
    if (!found) {
      Damaged("its page tree counts more pages (/Count) than it holds");
    }
  }
  // The media box is required, whether it sits on the page itself or on an ancestor.
  if (!Box(R, media, f.Media)) {
    Damaged("page object " + std::to_string(f.Ref.Num) + " has no /MediaBox");
  }
  // Without a usable /CropBox the visible area is the whole media box.
  std::copy(f.Media, f.Media + 4, f.Crop);
  double c[4];
  // A crop box lying entirely outside the media box leaves Crop with min greater than max, which
  // is not checked here.
  if (Box(R, crop, c)) {
    // The crop box is clipped to the media box (ISO 32000-1 §14.11.2).
    f.Crop[0] = std::max(c[0], f.Media[0]);
    f.Crop[1] = std::max(c[1], f.Media[1]);
    f.Crop[2] = std::min(c[2], f.Media[2]);
    f.Crop[3] = std::min(c[3], f.Media[3]);
  }
  // A /Rotate that is not a multiple of 90, or not an integer, is ignored and leaves 0.
  if (rotate != nullptr) {
    TPdfObject r = R.Resolve(*rotate);
    // The angle is brought into 0 to 359: -90 becomes 270 and 450 becomes 90.
    if (r.Is(TPdfKind::integer) && r.Int % 90 == 0) {
      f.Rotate = static_cast<int>((r.Int % 360 + 360) % 360);
    }
  }
  return f;
}

// The Helvetica widths of WinAnsiEncoding's codes 32 to 255 in thousandths of the em (Adobe's
// font metrics for the standard 14 fonts); 0 for a code the encoding leaves undefined.
constexpr uint16_t kHelvetica[224] = {
    278,  278, 355, 556, 556, 889,  667,  191,  333, 333,  389, 584, 278,  333, 278, 278,   // 32
    556,  556, 556, 556, 556, 556,  556,  556,  556, 556,  278, 278, 584,  584, 584, 556,   // 48
    1015, 667, 667, 722, 722, 667,  611,  778,  722, 278,  500, 667, 556,  833, 722, 778,   // 64
    667,  778, 722, 667, 611, 722,  667,  944,  667, 667,  611, 278, 278,  278, 469, 556,   // 80
    333,  556, 556, 500, 556, 556,  278,  556,  556, 222,  222, 500, 222,  833, 556, 556,   // 96
    556,  556, 333, 500, 278, 556,  500,  722,  500, 500,  500, 334, 260,  334, 584, 0,     // 112
    556,  0,   222, 556, 333, 1000, 556,  556,  333, 1000, 667, 333, 1000, 0,   611, 0,     // 128
    0,    222, 222, 333, 333, 350,  556,  1000, 333, 1000, 500, 333, 944,  0,   500, 667,   // 144
    278,  333, 556, 556, 556, 556,  260,  556,  333, 737,  370, 556, 584,  333, 737, 333,   // 160
    400,  584, 333, 333, 333, 556,  537,  278,  333, 333,  365, 556, 834,  834, 834, 611,   // 176
    667,  667, 667, 667, 667, 667,  1000, 722,  667, 667,  667, 667, 278,  278, 278, 278,   // 192
    722,  722, 778, 778, 778, 778,  778,  584,  778, 722,  722, 722, 722,  667, 667, 611,   // 208
    556,  556, 556, 556, 556, 556,  889,  500,  556, 556,  556, 556, 278,  278, 278, 278,   // 224
    556,  556, 556, 556, 556, 556,  556,  584,  611, 556,  556, 556, 556,  500, 556, 500};  // 240

// The Unicode characters of WinAnsiEncoding's codes 128 to 159 (ISO 32000-1 Annex D.2).
constexpr uint16_t kWinAnsi80[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The WinAnsiEncoding code of a character, '?' when it has none.
unsigned char WinAnsi(uint32_t C) {
  // Printable ASCII and Latin-1 from 0xA0 map to themselves; 127 and the C0 and C1 controls do
  // not.
  if ((C >= 32 && C < 127) || (C >= 0xA0 && C <= 0xFF)) {
    return static_cast<unsigned char>(C);
  }
  // Codes 128 to 159 are found by searching the table, and its zero entries never match.
  for (size_t i = 0; i < 32; ++i) {
    if (kWinAnsi80[i] != 0 && kWinAnsi80[i] == C) {
      return static_cast<unsigned char>(0x80 + i);
    }
  }
  return '?';
}

// Decodes UTF-8 into code points; a bad lead byte or continuation byte, or a truncated sequence,
// yields U+FFFD and advances a single byte.
std::vector<uint32_t> Utf8Chars(const std::string& S) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < S.size();) {
    const auto c = static_cast<unsigned char>(S[i]);
    // The length is taken from the lead byte's high bits: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx
    // is 3, 11110xxx is 4, and anything else is invalid.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    uint32_t v = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    // For "é", encoded as C3 A9, n is 2 and v starts at 0x03; the loop then gives 0x03<<6 | 0x29 =
    // 0xE9.
    bool ok = n != 0 && i + n <= S.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto d = static_cast<unsigned char>(S[i + k]);
      ok = (d & 0xC0) == 0x80;
      v = v << 6 | (d & 0x3F);
    }
    out.push_back(ok ? v : 0xFFFD);
    i += ok ? n : 1;
  }
  return out;
}

// How the text is shown: Helvetica's codes, or the embedded font's glyphs.
struct TTextFont {
  // When set, glyphs come from this font; when null, Helvetica with WinAnsiEncoding is used.
  const TPdfFont* Font = nullptr;
  // Maps each glyph shown to the first character that produced it; emplace keeps that first
  // pairing. Objects later receives this map to build the embedded subset.
  std::map<uint16_t, uint32_t> Used;

  double Width(uint32_t C) const {
    if (Font != nullptr) {
      return Font->Advance(Font->Glyph(C));
    }
    // WinAnsi returns a code of at least 32 (or '?'), so the index stays within 0 to 223.
    return kHelvetica[WinAnsi(C) - 32];
  }
  double Width(const std::vector<uint32_t>& Cs) const {
    double w = 0;
    for (uint32_t c : Cs) {
      w += Width(c);
    }
    return w;
  }
  // The string operand of Tj (ISO 32000-1 §7.3.4).
  std::string Show(const std::vector<uint32_t>& Cs) {
    std::string s;
    if (Font != nullptr) {
      static const char* kHex = "0123456789ABCDEF";
      s = "<";
      for (uint32_t c : Cs) {
        const uint16_t g = Font->Glyph(c);
        // Every glyph drawn is recorded, so a Show call must come before the font's objects are
        // written.
        Used.emplace(g, c);
        // Each glyph id is written as four hex digits, a two-byte code.
        for (int shift = 12; shift >= 0; shift -= 4) {
          s += kHex[(g >> shift) & 15];
        }
      }
      return s + ">";
    }
    // In the literal form, parentheses and backslash are escaped and bytes from 0x80 are written
    // as three-digit octal; 'é' becomes \351.
    s = "(";
    for (uint32_t c : Cs) {
      const unsigned char b = WinAnsi(c);
      if (b == '(' || b == ')' || b == '\\') {
        s += '\\';
        s += static_cast<char>(b);
      } else if (b >= 0x80) {
        char buf[8];
        std::snprintf(buf, sizeof(buf), "\\%03o", b);
        s += buf;
      } else {
        s += static_cast<char>(b);
      }
    }
    return s + ")";
  }
};

// The lines wrapped at spaces to Width (in thousandths of the font size); a word longer than a
// line is broken where it must be.
std::vector<std::vector<uint32_t>> Wrap(const TTextFont& F,
                                        const std::vector<std::vector<uint32_t>>& Lines,
                                        double Width) {
  // Each input paragraph produces at least one output line, and an empty paragraph produces one
  // empty line.
  std::vector<std::vector<uint32_t>> out;
  for (const std::vector<uint32_t>& line : Lines) {
    std::vector<uint32_t> cur;
    double w = 0;
    size_t i = 0;
    while (i < line.size()) {
      size_t j = i;
      // A word runs up to the next space; consecutive spaces yield empty words, each of which adds
      // one space.
      while (j < line.size() && line[j] != ' ') {
        ++j;
      }
      std::vector<uint32_t> word(line.begin() + static_cast<std::ptrdiff_t>(i),
                                 line.begin() + static_cast<std::ptrdiff_t>(j));
      // A space is counted only between words, never at the start of a line.
      const double space = cur.empty() ? 0 : F.Width(' ');
      const double ww = F.Width(word);
      // At width 2000 in Helvetica, "ab cd" gives ab = 1112, space = 278 and cd = 1056; the total
      // of 2446 overflows, so "cd" starts a new line.
      if (!cur.empty() && w + space + ww > Width) {
        out.push_back(std::move(cur));
        cur.clear();
        w = 0;
      }
      if (!cur.empty()) {
        cur.push_back(' ');
        w += space;
      }
      for (uint32_t c : word) {
        // A word still too wide for an empty line is broken between characters; w > 0 ensures that
        // each line takes at least one character.
        if (!cur.empty() && w + F.Width(c) > Width && w > 0 && cur.back() != ' ') {
          out.push_back(std::move(cur));
          cur.clear();
          w = 0;
        }
        cur.push_back(c);
        w += F.Width(c);
      }
      // Skips the single space that ended the word.
      i = j + 1;
    }
    // The last line of each paragraph is always kept, even when it is empty.
    out.push_back(std::move(cur));
  }
  return out;
}

// Formats the time in UTC as year-month-day hours:minutes:seconds, followed by "UTC".
std::string UtcText(std::time_t Now) {
  std::tm t{};
  gmtime_r(&Now, &t);
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d UTC", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

// /Length is the byte size of Data exactly as given, so any compressed data must already be
// compressed when passed in.
std::string StreamObject(const std::string& Entries, const std::string& Data) {
  std::string s = "<<" + Entries + " /Length " + std::to_string(Data.size()) + ">>\nstream\n";
  s.reserve(s.size() + Data.size() + 12);
  s += Data;
  s += "\nendstream\n";
  return s;
}

}  // namespace

// Checks the rectangle against the visible page size, maps it into user space, and gathers the
// page's existing annotations.
TPdfStampPlace PlaceStamp(TPdfReader& Reader, const TPdfObject& Catalog, const TPdfVisible& V) {
  TFoundPage page = FindPage(Reader, Catalog, V.Page);
  const double* c = page.Crop;
  // The visible size swaps width and height for a quarter turn.
  const double cw = c[2] - c[0], ch = c[3] - c[1];
  const bool turned = page.Rotate == 90 || page.Rotate == 270;
  const double vw = turned ? ch : cw, vh = turned ? cw : ch;
  // The tolerance of 0.001 lets a rectangle that touches an edge pass despite rounding.
  const double eps = 0.001;
  // The comparisons are negated so that a NaN anywhere fails the check.
  if (!(V.Width > 0) || !(V.Height > 0) || !(V.X >= -eps) || !(V.Y >= -eps) ||
      !(V.X + V.Width <= vw + eps) || !(V.Y + V.Height <= vh + eps)) {
    throw EPalvex("The rectangle " + Num(V.X) + "," + Num(V.Y) + "," + Num(V.Width) + "," +
                  Num(V.Height) + " does not lie within page " + std::to_string(V.Page) + " (" +
                  Num(vw) + " x " + Num(vh) + ")");
  }
  // The visible corner (u, v) in the page's default user space: the page is shown turned
  // clockwise by /Rotate (ISO 32000-1 §7.7.3.3).
  auto toUser = [&](double u, double v, double& x, double& y) {
    // Consider crop 0 0 612 792 with Rotate 90: the visible corner (10, 20) maps to x = 612 - 20 =
    // 592 and y = 10.
    switch (page.Rotate) {
      case 90:
        x = c[0] + cw - v;
        y = c[1] + u;
        break;
      case 180:
        x = c[0] + cw - u;
        y = c[1] + ch - v;
        break;
      case 270:
        x = c[0] + v;
        y = c[1] + ch - u;
        break;
      default:
        x = c[0] + u;
        y = c[1] + v;
    }
  };
  double x0, y0, x1, y1;
  toUser(V.X, V.Y, x0, y0);
  toUser(V.X + V.Width, V.Y + V.Height, x1, y1);
  TPdfStampPlace p;
  p.Page = page.Ref;
  // Rotation can swap which mapped corner is the lower one, so Rect is built from minimum and
  // maximum values.
  p.Rect[0] = std::min(x0, x1);
  p.Rect[1] = std::min(y0, y1);
  p.Rect[2] = std::max(x0, x1);
  p.Rect[3] = std::max(y0, y1);
  p.Rotate = page.Rotate;
  p.Visible = V;
  // The /Annots array is resolved when indirect, and its items, usually references, are kept as
  // text for the rewritten page.
  if (const TPdfObject* annots = page.Dict.Get("Annots")) {
    TPdfObject list = Reader.Resolve(*annots);
    for (const TPdfObject& a : list.Items) {
      p.Annots += WritePdfObject(a) + " ";
    }
  }
  p.PageDict = std::move(page.Dict);
  return p;
}

// Opens its own reader and catalog, so this can be called without a prior PlaceStamp.
TPdfPageSize VisiblePageSize(TPdfInput& Input, int Page) {
  TPdfReader reader(Input);
  TPdfCatalog catalog = ReadCatalog(reader);
  TFoundPage page = FindPage(reader, catalog.Dict, Page);
  const double cw = page.Crop[2] - page.Crop[0], ch = page.Crop[3] - page.Crop[1];
  const bool turned = page.Rotate == 90 || page.Rotate == 270;
  return {turned ? ch : cw, turned ? cw : ch, page.Count};
}

std::vector<std::string> StampLines(const TPdfVisible& V, const std::string& SignerName,
                                    std::time_t Now) {
  std::vector<std::string> lines;
  // The caller's Name, when set, replaces the signer's name in the first line.
  lines.push_back("Digitally signed by " + (V.Name.empty() ? SignerName : V.Name));
  lines.push_back("Date: " + UtcText(Now));
  if (!V.Reason.empty()) {
    lines.push_back("Reason: " + V.Reason);
  }
  if (!V.Location.empty()) {
    lines.push_back("Location: " + V.Location);
  }
  return lines;
}

TPdfWidgetAppearance BuildAppearance(const TPdfStampPlace& P, const std::string& SignerName,
                                     std::time_t Now, uint64_t WidgetNum, uint64_t FirstNum) {
  const TPdfVisible& v = P.Visible;
  const double w = v.Width, h = v.Height;
  const TPdfImage* image = v.Image.get();
  TTextFont font;
  font.Font = v.Font.get();

  // The picture beside the text when the box leaves the text at least half its width, else
  // behind it, scaled to fit and centred.
  const double pad = std::min(2.0, std::min(w, h) / 10);
  // pad is the smaller of 2 and a tenth of the shorter side; for a box of 200 by 50 that is 2.
  double tx = pad, tw = w - 2 * pad;
  std::string content = "q\n0 0 " + Num(w) + " " + Num(h) + " re W n\n";
  if (image != nullptr) {
    // The picture takes the full inner height. A 100 by 100 image in that box gives iw = 46, which
    // is at most 100, so it goes left, and the text gets tx = 50 and tw = 148.
    const double aspect = static_cast<double>(image->Width) / image->Height;
    double iw = (h - 2 * pad) * aspect, ih = h - 2 * pad;
    double ix, iy;
    if (iw <= w / 2) {
      ix = pad;
      iy = pad;
      tx = ix + iw + pad;
      tw = w - tx - pad;
    } else {
      // A picture placed behind the text is shrunk to the inner width when needed, keeping its
      // aspect ratio.
      if (iw > w - 2 * pad) {
        iw = w - 2 * pad;
        ih = iw / aspect;
      }
      ix = (w - iw) / 2;
      iy = (h - ih) / 2;
    }
    content +=
        "q " + Num(iw) + " 0 0 " + Num(ih) + " " + Num(ix) + " " + Num(iy) + " cm /Im1 Do Q\n";
  }

  std::vector<std::vector<uint32_t>> paragraphs;
  for (const std::string& l : StampLines(v, SignerName, Now)) {
    paragraphs.push_back(Utf8Chars(l));
  }
  // The largest size (to 0.25 pt) at which the wrapped lines fit, lines 1.2 sizes apart.
  const double th = h - 2 * pad;
  // Line spacing is 1.2 times the font size.
  const double leading = 1.2;
  // The first size tried gives each line an equal share of the height, capped at 24; for th = 46
  // and two lines that is 46 / 2.4 ≈ 19.17.
  double size = std::min(24.0, th / (leading * static_cast<double>(paragraphs.size())));
  std::vector<std::vector<uint32_t>> lines;
  // Shrinks by 0.25 each time and rewraps, since a smaller size fits more characters per line and
  // can reduce the line count.
  for (;; size -= 0.25) {
    // Dividing tw by size and multiplying by 1000 turns points into the thousandths of the font
    // size that Wrap measures.
    lines = Wrap(font, paragraphs, tw * 1000 / size);
    double widest = 0;
    for (const auto& l : lines) {
      widest = std::max(widest, font.Width(l) * size / 1000);
    }
    // Stops at the first size where both height and width fit, or gives up at 1 pt.
    if (size <= 1 ||
        (static_cast<double>(lines.size()) * size * leading <= th && widest <= tw + 0.01)) {
      break;
    }
  }
  // The loop can step below 1, for example from 1.1 to 0.85, so the size is clamped back to 1.
  size = std::max(size, 1.0);
  content += "BT\n0 g\n/F1 " + Num(size) + " Tf\n";
  // The first baseline sits 0.9 sizes below the top of the text area.
  double y = pad + th - size * 0.9;
  for (const auto& l : lines) {
    content += "1 0 0 1 " + Num(tx) + " " + Num(y) + " Tm " + font.Show(l) + " Tj\n";
    y -= size * leading;
  }
  content += "ET\nQ\n";

  TPdfWidgetAppearance a;
  // The form is turned against the page's rotation; a viewer fits the turned box into /Rect
  // (ISO 32000-1 §12.5.5, Algorithm 8.1).
  std::string matrix;
  // For 90 the matrix maps (x, y) to (h - y, x), so the w-by-h box becomes h wide and w tall,
  // matching the rotated /Rect.
  switch (P.Rotate) {
    case 90:
      matrix = "[0 1 -1 0 " + Num(h) + " 0]";
      break;
    case 180:
      matrix = "[-1 0 0 -1 " + Num(w) + " " + Num(h) + "]";
      break;
    case 270:
      matrix = "[0 -1 1 0 0 " + Num(w) + "]";
      break;
    default:
      matrix = "[1 0 0 1 0 0]";
  }
  a.Entries = "/Rect [" + Num(P.Rect[0]) + " " + Num(P.Rect[1]) + " " + Num(P.Rect[2]) + " " +
              Num(P.Rect[3]) + "]\n/AP << /N " + std::to_string(FirstNum) + " 0 R >>\n";
  // Numbers after the form are given in order: image, then mask, then font. With FirstNum 20, an
  // image and a mask, that is 21, 22 and 23; with no image, the font is 21.
  uint64_t next = FirstNum + 1;
  const uint64_t imageNum = image != nullptr ? next++ : 0;
  const uint64_t maskNum = image != nullptr && !image->Mask.empty() ? next++ : 0;
  const uint64_t fontNum = next;
  std::string resources = "/Font << /F1 " + std::to_string(fontNum) + " 0 R >>";
  if (image != nullptr) {
    resources += " /XObject << /Im1 " + std::to_string(imageNum) + " 0 R >>";
  }
  // The form's content is deflated here, while the image and mask data are written as already
  // encoded.
  a.Objects.push_back({FirstNum, 0,
                       StreamObject(" /Type /XObject /Subtype /Form /BBox [0 0 " + Num(w) + " " +
                                        Num(h) + "] /Matrix " + matrix + " /Resources << " +
                                        resources + " >> /Filter /FlateDecode",
                                    Deflate(content))});
  // The image dictionary text comes from the image itself; only the /SMask reference is added
  // here.
  if (image != nullptr) {
    std::string entries = " " + image->Entries;
    if (maskNum != 0) {
      entries += " /SMask " + std::to_string(maskNum) + " 0 R";
    }
    a.Objects.push_back({imageNum, 0, StreamObject(entries, image->Data)});
    if (maskNum != 0) {
      a.Objects.push_back(
          {maskNum, 0,
           StreamObject(" /Type /XObject /Subtype /Image /Width " + std::to_string(image->Width) +
                            " /Height " + std::to_string(image->Height) +
                            " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
                        image->Mask)});
    }
  }
  // The embedded font writes its own objects, starting at fontNum, from the glyphs that Show
  // recorded.
  if (font.Font != nullptr) {
    for (TPdfUpdateObject& o : font.Font->Objects(font.Used, fontNum)) {
      a.Objects.push_back(std::move(o));
    }
  } else {
    a.Objects.push_back(
        {fontNum, 0,
         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>\n"});
  }

  // The page with the widget among its annotations (ISO 32000-1 §12.5.2).
  std::string page = "<<";
  const TPdfObject& d = P.PageDict;
  // Every key except /Annots is copied in its original spelling, with its value written back.
  for (size_t i = 0; i < d.Keys.size(); ++i) {
    if (d.Keys[i].Text != "Annots") {
      page += d.Keys[i].Raw + " " + WritePdfObject(d.Items[i]) + "\n";
    }
  }
  // The new /Annots lists the earlier annotations and then the widget, so the earlier ones keep
  // their order.
  page += "/Annots [" + P.Annots + std::to_string(WidgetNum) + " 0 R]\n>>\n";
  // Written under the page's own number and generation, so this object replaces the page in the
  // update.
  a.Objects.push_back({P.Page.Num, P.Page.Gen, page});
  return a;
}

}  // namespace kelm::pdf
