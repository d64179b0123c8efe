// PdfFont: a TrueType font (or an OpenType font with TrueType outlines) for a signature's
// appearance, embedded as a subset: a composite font (ISO 32000-1 §9.7) of type CIDFontType2 with
// the Identity-H encoding, so that a shown string is the glyph numbers, and a /ToUnicode map
// (§9.10.3) so that the text can be copied and searched. The subset keeps the font's glyph
// numbering and empties the glyphs the text does not use (their outlines in 'glyf', ISO/IEC
// 14496-22 §5.3.3); composite glyphs keep their parts.
//
// Failures throw EPalvex "The font <path> ..." saying what is wrong (not a TrueType font, CFF
// outlines, a table that runs past the file), or Exception "Cannot open file <path>".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pdf/PdfUpdate.h"

namespace kelm::pdf {

class TPdfFont {
 public:
  static std::shared_ptr<const TPdfFont> Load(const std::string& Path);

  // The glyph of a Unicode character, 0 (.notdef) when the font has none.
  uint16_t Glyph(uint32_t Code) const;
  // The glyph's advance width in thousandths of the em.
  double Advance(uint16_t Glyph) const;
  // The font's objects, the Type0 font first (number FirstNum), for the glyphs Used (each with
  // the character it shows).
  std::vector<TPdfUpdateObject> Objects(const std::map<uint16_t, uint32_t>& Used,
                                        uint64_t FirstNum) const;

 private:
  std::string FPath, FData, FName;
  std::map<std::string, std::pair<uint32_t, uint32_t>> FTables;  // tag: offset, length
  uint32_t FCmapAt = 0;  // the Unicode subtable chosen: format 4 or 12
  uint16_t FCmapFormat = 0;
  std::vector<uint16_t> FAdvance;
  uint16_t FUnitsPerEm = 1000;
  int16_t FBox[4] = {0, 0, 0, 0};
  int16_t FAscent = 0, FDescent = 0;
  bool FLongLoca = false;
  uint16_t FGlyphs = 0;

  [[noreturn]] void Refuse(const std::string& What) const;
  // Where table Tag starts; Need: how many of its octets must be there.
  uint32_t Table(const char* Tag, uint32_t Need) const;
  uint32_t U16(uint64_t At) const;
  uint32_t U32(uint64_t At) const;
  std::string Subset(const std::map<uint16_t, uint32_t>& Used) const;
};

}  // namespace kelm::pdf
