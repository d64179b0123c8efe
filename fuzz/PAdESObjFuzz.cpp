// PAdESObjFuzz: the PDF reader (tokens, objects, cross-reference tables and streams, object
// streams, predictors), the signer's facts found through it (catalog, page tree, form, trailer),
// and the revision built from them. Only our exceptions may escape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ades/PAdESObj.h"
#include "core/errorlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string_view pdf(reinterpret_cast<const char*>(Data), Size);
  try {
    kelm::pdf::TPdfMemoryInput in(pdf);
    kelm::pdf::TPdfFacts facts = kelm::pdf::ReadPdfFacts(in, "");
    kelm::pdf::TPdfRevision rev = kelm::pdf::BuildRevision(facts, "Fuzz (\\) \xC3\xA9", 0);
    if (rev.B + rev.C != Size + rev.Head.size() + kelm::pdf::kContentsLength +
                             rev.ByteRange.size() + rev.Tail.size()) {
      __builtin_trap();  // the byte range must end at the end of the file
    }
  } catch (const kelm::Exception&) {
  }
  return 0;
}
