#include "pdf/PdfFont.h"

#include "core/errorlist.h"

namespace kelm::pdf {

std::shared_ptr<const TPdfFont> TPdfFont::Load(const std::string& Path) {
  throw EPalvex("The font " + Path + " cannot be embedded yet");
}

uint16_t TPdfFont::Glyph(uint32_t Code) const {
  auto it = FCmap.find(Code);
  return it == FCmap.end() ? 0 : it->second;
}

double TPdfFont::Advance(uint16_t Glyph) const {
  if (FAdvance.empty()) {
    return 0;
  }
  return FAdvance[std::min<size_t>(Glyph, FAdvance.size() - 1)] * 1000.0 / FUnitsPerEm;
}

std::vector<TPdfUpdateObject> TPdfFont::Objects(const std::map<uint16_t, uint32_t>&,
                                                uint64_t) const {
  return {};
}

}  // namespace kelm::pdf
