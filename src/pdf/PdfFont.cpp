/*
 * Reads a TrueType font file into memory, checks its table directory and the 'head', 'maxp',
 * 'hhea', 'hmtx', 'loca', 'glyf' and 'cmap' tables, and records where each table lies in FTables.
 * Load must run first: Glyph, Advance and Objects use the fields it sets and read the raw octets
 * in FData through U16 and U32, which throw on any read past the end of the file. Glyph maps a
 * Unicode character through the chosen cmap subtable. Objects builds the PDF objects for a set of
 * used glyphs. It calls Subset to write a new font file that keeps the glyph numbering but empties
 * unused glyphs, then Deflate to compress it.
 */
#include "pdf/PdfFont.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/Bytes.h"
#include "core/errorlist.h"
#include "pdf/PdfImage.h"

namespace kelm::pdf {
namespace {

// 64u << 20 is 67,108,864 octets (64 MiB). Load checks it only after the whole file has been read.
constexpr size_t kMaxFontFile = 64u << 20;

// Appends the low 16 bits of V big-endian and ignores the higher bits, so 0x12345 appends 0x23
// 0x45.
void Put16(std::string& S, uint32_t V) {
  S += static_cast<char>((V >> 8) & 0xFF);
  S += static_cast<char>(V & 0xFF);
}

void Put32(std::string& S, uint32_t V) {
  Put16(S, V >> 16);
  Put16(S, V & 0xFFFF);
}

// Overwrites four octets in place, so At + 4 must already lie within S. Subset uses it to patch
// checkSumAdjustment once the whole font is built.
void Set32(std::string& S, size_t At, uint32_t V) {
  for (int i = 0; i < 4; ++i) {
    S[At + static_cast<size_t>(i)] = static_cast<char>((V >> (24 - 8 * i)) & 0xFF);
  }
}

// The table checksum of ISO/IEC 14496-22 §5.2.1: the sum of its big-endian 32-bit words.
uint32_t CheckSum(const std::string& Data) {
  uint32_t sum = 0;
  // A final partial word is padded with zeros: for 5 octets the second word is the fifth octet
  // followed by three zero octets. The sum wraps modulo 2^32.
  for (size_t i = 0; i < Data.size(); i += 4) {
    uint32_t w = 0;
    for (size_t k = 0; k < 4; ++k) {
      w = w << 8 | (i + k < Data.size() ? static_cast<unsigned char>(Data[i + k]) : 0);
    }
    sum += w;
  }
  return sum;
}

std::string Hex4(uint32_t V) {
  char buf[8];
  // Eight characters hold the four digits and the terminating NUL; for example 0x41 gives "0041".
  std::snprintf(buf, sizeof(buf), "%04X", V & 0xFFFF);
  return buf;
}

// A character as UTF-16BE hexadecimal digits (a surrogate pair above the BMP).
std::string Utf16Hex(uint32_t C) {
  if (C < 0x10000) {
    return Hex4(C);
  }
  // For U+1F600: C becomes 0xF600, 0xF600 >> 10 = 0x3D and 0xF600 & 0x3FF = 0x200, which gives
  // "D83DDE00".
  C -= 0x10000;
  return Hex4(0xD800 + (C >> 10)) + Hex4(0xDC00 + (C & 0x3FF));
}

}  // namespace

// Always throws, which is why it is declared noreturn and callers need no return value after
// calling it.
void TPdfFont::Refuse(const std::string& What) const {
  throw EPalvex("The font " + FPath + " " + What);
}

uint32_t TPdfFont::U16(uint64_t At) const {
  // Checks against the whole file, not against one table. At is 64-bit, so a 32-bit offset plus a
  // small addend cannot wrap.
  if (At + 2 > FData.size()) {
    Refuse("is damaged: a table runs past the end of the file");
  }
  const auto* d = reinterpret_cast<const unsigned char*>(FData.data()) + At;
  return static_cast<uint32_t>(d[0]) << 8 | d[1];
}

uint32_t TPdfFont::U32(uint64_t At) const {
  return U16(At) << 16 | U16(At + 2);
}

// Load has already checked that each table's offset plus length fits in the file, so a table's
// first Need octets are readable.
uint32_t TPdfFont::Table(const char* Tag, uint32_t Need) const {
  auto it = FTables.find(Tag);
  if (it == FTables.end()) {
    Refuse(std::string("has no '") + Tag + "' table");
  }
  if (it->second.second < Need) {
    Refuse(std::string("is damaged: its '") + Tag + "' table is too short");
  }
  return it->second.first;
}

std::shared_ptr<const TPdfFont> TPdfFont::Load(const std::string& Path) {
  auto f = std::make_shared<TPdfFont>();
  f->FPath = Path;
  if (!ReadWholeFile(Path, f->FData)) {
    throw Exception("Cannot open file " + Path);
  }
  if (f->FData.size() > kMaxFontFile) {
    f->Refuse("is too large (at most " + std::to_string(kMaxFontFile >> 20) + " MiB)");
  }
  // 12 octets is the offset table header: the sfnt version, numTables and the three search fields.
  if (f->FData.size() < 12) {
    f->Refuse("is not a TrueType or OpenType font");
  }
  const uint32_t version = f->U32(0);
  if (version == 0x4F54544F) {  // 'OTTO'
    f->Refuse("has CFF outlines: give a font with TrueType outlines (a .ttf file)");
  }
  if (version != 0x00010000 && version != 0x74727565) {  // 'true'
    f->Refuse("is not a TrueType or OpenType font");
  }
  // Each directory record is 16 octets (tag, checksum, offset, length) starting at 12. U32 throws
  // if the directory itself runs past the file.
  const uint32_t tables = f->U16(4);
  for (uint32_t i = 0; i < tables; ++i) {
    const uint64_t rec = 12 + 16ull * i;
    std::string tag = f->FData.substr(rec, 4);
    const uint32_t off = f->U32(rec + 8), len = f->U32(rec + 12);
    // The sum is taken in 64 bits so that offset + length cannot wrap. A repeated tag replaces the
    // earlier record.
    if (static_cast<uint64_t>(off) + len > f->FData.size()) {
      f->Refuse("is damaged: its '" + tag + "' table runs past the end of the file");
    }
    f->FTables[tag] = {off, len};
  }
  // 54 octets reach glyphDataFormat. unitsPerEm is at 18, the bounding box xMin, yMin, xMax, yMax
  // at 36 to 43, and indexToLocFormat at 50.
  const uint32_t head = f->Table("head", 54);
  f->FUnitsPerEm = static_cast<uint16_t>(f->U16(head + 18));
  // Advance and Objects divide by FUnitsPerEm, so zero is refused here.
  if (f->FUnitsPerEm == 0) {
    f->Refuse("is damaged: its em has no units");
  }
  for (int i = 0; i < 4; ++i) {
    f->FBox[i] = static_cast<int16_t>(f->U16(head + 36 + 2 * static_cast<uint32_t>(i)));
  }
  f->FLongLoca = f->U16(head + 50) != 0;
  // numGlyphs sits at offset 4 of 'maxp'.
  f->FGlyphs = static_cast<uint16_t>(f->U16(f->Table("maxp", 6) + 4));
  const uint32_t hhea = f->Table("hhea", 36);
  // ascender is at 4, descender at 6 and numberOfHMetrics at 34 of 'hhea'; hence the 36 octets
  // required.
  f->FAscent = static_cast<int16_t>(f->U16(hhea + 4));
  f->FDescent = static_cast<int16_t>(f->U16(hhea + 6));
  const uint32_t metrics = f->U16(hhea + 34);
  // Zero would make metrics - 1 below wrap around, and more metrics than glyphs is refused.
  if (metrics == 0 || metrics > f->FGlyphs) {
    f->Refuse("is damaged: its horizontal metrics do not fit its glyphs");
  }
  const uint32_t hmtx = f->Table("hmtx", 4 * metrics);
  for (uint32_t g = 0; g < f->FGlyphs; ++g) {
    // Glyphs past the last long metric reuse its advance: with 3 metrics, glyph 7 reads entry 2 at
    // hmtx + 8.
    f->FAdvance.push_back(static_cast<uint16_t>(f->U16(hmtx + 4 * std::min(g, metrics - 1))));
  }
  // 'loca' needs one entry more than there are glyphs; for example 100 glyphs with short offsets
  // need 202 octets.
  f->Table("loca", (f->FGlyphs + 1u) * (f->FLongLoca ? 4u : 2u));
  f->Table("glyf", 0);
  // The Unicode subtable (ISO/IEC 14496-22 §5.2.1.3): the full repertoire (format 12) when the
  // font has one, else the BMP (format 4).
  const uint32_t cmap = f->Table("cmap", 4);
  // Encoding records of 8 octets start at cmap + 4: platformID, encodingID, then an offset
  // relative to the start of 'cmap'.
  const uint32_t subtables = f->U16(cmap + 2);
  const auto cmapLen = f->FTables["cmap"].second;
  for (uint32_t i = 0; i < subtables; ++i) {
    const uint32_t platform = f->U16(cmap + 4 + 8 * i), encoding = f->U16(cmap + 6 + 8 * i);
    const uint32_t at = cmap + f->U32(cmap + 8 + 8 * i);
    // A subtable offset beyond the 'cmap' table is skipped rather than refused.
    if (at >= cmap + cmapLen) {
      continue;
    }
    const uint16_t format = static_cast<uint16_t>(f->U16(at));
    // Platform 0 is accepted with any encoding, platform 3 only with encoding 1 or 10. A format 12
    // subtable replaces any earlier choice; a format 4 one is taken only while no format 12 has
    // been chosen; and a later subtable of the same format replaces an earlier one.
    const bool unicode = platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10));
    if (unicode && (format == 12 || (format == 4 && f->FCmapFormat != 12))) {
      f->FCmapAt = at;
      f->FCmapFormat = format;
    }
  }
  if (f->FCmapFormat == 0) {
    f->Refuse("has no Unicode character map");
  }
  // With no '/', npos + 1 wraps to 0 and the whole path is the stem. Only ASCII letters, digits
  // and '-' are kept, so the name needs no escapes in a PDF name: "/fonts/My Font_1.ttf" gives
  // "MyFont1".
  std::string stem = Path.substr(Path.find_last_of('/') + 1);
  stem = stem.substr(0, stem.find('.'));
  for (char c : stem) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      f->FName += c;
    }
  }
  if (f->FName.empty()) {
    f->FName = "Font";
  }
  return f;
}

uint16_t TPdfFont::Glyph(uint32_t Code) const {
  uint32_t g = 0;
  if (FCmapFormat == 12) {
    // Groups of 12 octets (startCharCode, endCharCode, startGlyphID) start at offset 16. The
    // binary search relies on the groups being sorted. For a group 0x41..0x5A starting at glyph
    // 36, 'C' (0x43) gives 38.
    const uint32_t groups = U32(FCmapAt + 12);
    uint32_t lo = 0, hi = groups;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      const uint64_t at = FCmapAt + 16ull + 12ull * mid;
      const uint32_t start = U32(at), end = U32(at + 4);
      if (Code < start) {
        hi = mid;
      } else if (Code > end) {
        lo = mid + 1;
      } else {
        g = U32(at + 8) + (Code - start);
        break;
      }
    }
  } else if (Code < 0x10000) {
    // segCountX2 is at +6, and endCode starts at +14. After a 2-octet pad come the startCode,
    // idDelta and idRangeOffset arrays, each seg2 octets. The loop takes the first segment whose
    // end is at least Code.
    const uint32_t seg2 = U16(FCmapAt + 6);
    for (uint32_t i = 0; i < seg2; i += 2) {
      const uint64_t endAt = FCmapAt + 14ull + i;
      if (U16(endAt) < Code) {
        continue;
      }
      const uint64_t startAt = endAt + seg2 + 2, deltaAt = startAt + seg2, rangeAt = deltaAt + seg2;
      const uint32_t start = U16(startAt);
      // Code falls in the gap before this segment, so no later segment can hold it.
      if (Code < start) {
        break;
      }
      const uint32_t range = U16(rangeAt);
      if (range == 0) {
        // idDelta is added modulo 65536: Code 0x41 with delta 0xFFE3 gives 0x10024 & 0xFFFF =
        // 0x24, glyph 36.
        g = (Code + U16(deltaAt)) & 0xFFFF;
      } else {
        // idRangeOffset counts from its own position, so the glyph index is read at rangeAt +
        // range + 2 × (Code - start). A zero there means no glyph, and the delta is not added to
        // it.
        g = U16(rangeAt + range + 2ull * (Code - start));
        if (g != 0) {
          g = (g + U16(deltaAt)) & 0xFFFF;
        }
      }
      break;
    }
  }
  // A number at or beyond numGlyphs becomes .notdef, as does any Code from 0x10000 up when the
  // subtable is format 4.
  return g < FGlyphs ? static_cast<uint16_t>(g) : 0;
}

double TPdfFont::Advance(uint16_t Glyph) const {
  // For example, an advance of 1229 with 2048 units per em gives about 600.1.
  return Glyph < FAdvance.size() ? FAdvance[Glyph] * 1000.0 / FUnitsPerEm : 0;
}

std::string TPdfFont::Subset(const std::map<uint16_t, uint32_t>& Used) const {
  const uint32_t loca = Table("loca", 0), glyf = Table("glyf", 0);
  const uint32_t glyfLen = FTables.at("glyf").second;
  auto where = [&](uint32_t G, uint32_t& Off, uint32_t& Len) {
    // Short offsets are stored halved, so they are doubled here. Entry G + 1 is the end of glyph
    // G, and an empty glyph has a == b.
    const uint32_t a = FLongLoca ? U32(loca + 4ull * G) : 2 * U16(loca + 2ull * G);
    const uint32_t b = FLongLoca ? U32(loca + 4ull * G + 4) : 2 * U16(loca + 2ull * G + 2);
    if (a > b || b > glyfLen) {
      Refuse("is damaged: a glyph lies outside its 'glyf' table");
    }
    Off = glyf + a;
    Len = b - a;
  };
  // The glyphs kept: .notdef, those used, and the parts of composite glyphs (§5.3.3.2).
  std::set<uint32_t> keep = {0};
  std::vector<uint32_t> todo;
  for (const auto& [g, c] : Used) {
    todo.push_back(g);
  }
  while (!todo.empty()) {
    const uint32_t g = todo.back();
    todo.pop_back();
    if (g >= FGlyphs || !keep.insert(g).second) {
      continue;
    }
    uint32_t off, len;
    where(g, off, len);
    // The 10-octet header holds numberOfContours, which is negative for a composite, and the
    // bounding box. Simple and empty glyphs have no components to follow.
    if (len < 10 || static_cast<int16_t>(U16(off)) >= 0) {
      continue;
    }
    // Each component record has flags and glyphIndex, then arguments of 2 or 4 octets (flag 0x1),
    // then a scale of 2 (0x8), 4 (0x40) or 8 octets (0x80). Flags 0x21, for example, advance 4 + 4
    // + 0 = 8. The walk stops when flag 0x20 is clear or when the next record would pass the
    // glyph's end.
    for (uint64_t p = off + 10; p + 4 <= off + len;) {
      const uint32_t flags = U16(p);
      todo.push_back(U16(p + 2));
      p += 4 + ((flags & 0x1) ? 4 : 2) +
           ((flags & 0x8)    ? 2
            : (flags & 0x40) ? 4
            : (flags & 0x80) ? 8
                             : 0);
      if ((flags & 0x20) == 0) {
        break;
      }
    }
  }
  keep.insert(0);
  std::string glyphs, locaOut;
  // 'loca' is rebuilt for every original glyph so that the numbering stays the same. A dropped
  // glyph gets the same offset as the next one, which makes it empty. Each kept glyph is padded to
  // four octets.
  for (uint32_t g = 0; g < FGlyphs; ++g) {
    Put32(locaOut, static_cast<uint32_t>(glyphs.size()));
    if (keep.count(g) != 0) {
      uint32_t off, len;
      where(g, off, len);
      glyphs.append(FData, off, len);
      glyphs.resize((glyphs.size() + 3) & ~size_t{3});
    }
  }
  Put32(locaOut, static_cast<uint32_t>(glyphs.size()));
  std::map<std::string, std::string> out;
  // These tables are copied unchanged; 'cvt ', 'fpgm' and 'prep' only when the font has them. The
  // first four are present because Load required them.
  for (const char* tag : {"head", "hhea", "maxp", "hmtx", "cvt ", "fpgm", "prep"}) {
    auto it = FTables.find(tag);
    if (it != FTables.end()) {
      out[tag] = FData.substr(it->second.first, it->second.second);
    }
  }
  // The head checksum is computed with this field at zero, so it is cleared before any checksum is
  // taken.
  Set32(out["head"], 8, 0);                  // checkSumAdjustment, set below
  // indexToLocFormat is set to 1 because locaOut holds 32-bit offsets.
  out["head"][50] = 0, out["head"][51] = 1;  // long offsets in 'loca'
  out["loca"] = locaOut;
  out["glyf"] = glyphs;
  // The table directory (§5.1.2), the tables in tag order, each on a four-octet boundary.
  const uint32_t n = static_cast<uint32_t>(out.size());
  // searchRange is 16 times the largest power of two not above n, entrySelector is its log2, and
  // rangeShift is the rest: for n = 9, power 8 and log 3 give 128, 3 and 16.
  uint32_t power = 1, log = 0;
  while (power * 2 <= n) {
    power *= 2;
    ++log;
  }
  std::string font;
  Put32(font, 0x00010000);
  Put16(font, n);
  Put16(font, power * 16);
  Put16(font, log);
  Put16(font, n * 16 - power * 16);
  // The first table starts after the 12-octet header and n records of 16 octets. std::map iterates
  // the tags in byte order, as the directory requires.
  uint32_t at = 12 + 16 * n;
  std::string body;
  size_t headAt = 0;
  for (const auto& [tag, data] : out) {
    font += tag;
    Put32(font, CheckSum(data));
    Put32(font, at + static_cast<uint32_t>(body.size()));
    Put32(font, static_cast<uint32_t>(data.size()));
    if (tag == "head") {
      headAt = at + body.size();
    }
    body += data;
    body.resize((body.size() + 3) & ~size_t{3});
  }
  font += body;
  // The font is summed with the field still zero, so after the subtraction the whole file sums to
  // the constant modulo 2^32.
  Set32(font, headAt + 8, 0xB1B0AFBA - CheckSum(font));
  return font;
}

std::vector<TPdfUpdateObject> TPdfFont::Objects(const std::map<uint16_t, uint32_t>& Used,
                                                uint64_t FirstNum) const {
  // The subset's tag (ISO 32000-1 §9.6.4): six capitals that follow from the glyphs kept.
  uint32_t h = 2166136261u;
  // Xor-then-multiply over the glyph numbers in ascending order, so the same glyph set always
  // gives the same tag; the characters do not enter it.
  for (const auto& [g, c] : Used) {
    h = (h ^ g) * 16777619u;
  }
  std::string name;
  // Six base-26 digits of h, least significant first, each mapped to 'A' to 'Z'.
  for (int i = 0; i < 6; ++i, h /= 26) {
    name += static_cast<char>('A' + h % 26);
  }
  name += "+" + FName;
  // Object k after FirstNum: 0 the Type0 font, 1 the CIDFont, 2 the descriptor, 3 the ToUnicode
  // stream, 4 the font program. All objects have generation 0.
  auto ref = [&](uint64_t k) { return std::to_string(FirstNum + k) + " 0 R"; };
  std::string widths;
  for (const auto& [g, c] : Used) {
    // With /CIDToGIDMap /Identity, CIDs are glyph numbers. Each width is rounded half up: 600.1
    // gives "36 [600]".
    widths += std::to_string(g) + " [" + std::to_string(static_cast<int>(Advance(g) + 0.5)) + "] ";
  }
  // The codespace is two octets because Identity-H codes are the glyph numbers themselves.
  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n/CIDSystemInfo << "
      "/Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n/CMapName /Adobe-Identity-UCS "
      "def\n/CMapType 2 def\n1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  std::vector<std::pair<uint16_t, uint32_t>> chars(Used.begin(), Used.end());
  // Mappings are written in blocks of at most 100: 250 used glyphs give blocks of 100, 100 and 50.
  for (size_t i = 0; i < chars.size(); i += 100) {
    const size_t n = std::min<size_t>(100, chars.size() - i);
    cmap += std::to_string(n) + " beginbfchar\n";
    for (size_t k = i; k < i + n; ++k) {
      cmap += '<';
      cmap += Hex4(chars[k].first);
      cmap += "> <";
      cmap += Utf16Hex(chars[k].second);
      cmap += ">\n";
    }
    cmap += "endbfchar\n";
  }
  cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  const std::string program = Subset(Used);
  const std::string packed = Deflate(program);
  // Converts font units to thousandths of the em. The cast truncates toward zero, so a descent of
  // -434 at 2048 units gives -211.
  const double k = 1000.0 / FUnitsPerEm;
  auto scaled = [&](int V) { return std::to_string(static_cast<int>(V * k)); };
  std::vector<TPdfUpdateObject> o;
  o.push_back({FirstNum, 0,
               "<< /Type /Font /Subtype /Type0 /BaseFont /" + name +
                   " /Encoding /Identity-H /DescendantFonts [" + ref(1) + "] /ToUnicode " + ref(3) +
                   " >>\n"});
  o.push_back({FirstNum + 1, 0,
               "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /" + name +
                   " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
                   "/FontDescriptor " +
                   ref(2) + " /CIDToGIDMap /Identity /DW 1000 /W [" + widths + "] >>\n"});
  // /Flags, /ItalicAngle and /StemV are fixed values, and /CapHeight repeats the ascent.
  o.push_back({FirstNum + 2, 0,
               "<< /Type /FontDescriptor /FontName /" + name + " /Flags 32 /FontBBox [" +
                   scaled(FBox[0]) + " " + scaled(FBox[1]) + " " + scaled(FBox[2]) + " " +
                   scaled(FBox[3]) + "] /ItalicAngle 0 /Ascent " + scaled(FAscent) + " /Descent " +
                   scaled(FDescent) + " /CapHeight " + scaled(FAscent) + " /StemV 80 /FontFile2 " +
                   ref(4) + " >>\n"});
  o.push_back(
      {FirstNum + 3, 0,
       "<< /Length " + std::to_string(cmap.size()) + " >>\nstream\n" + cmap + "endstream\n"});
  // /Length1 is the size of the uncompressed font program, /Length the size of the deflated one.
  // The newline before endstream is not counted.
  o.push_back({FirstNum + 4, 0,
               "<< /Length " + std::to_string(packed.size()) + " /Length1 " +
                   std::to_string(program.size()) + " /Filter /FlateDecode >>\nstream\n" + packed +
                   "\nendstream\n"});
  return o;
}

}  // namespace kelm::pdf
