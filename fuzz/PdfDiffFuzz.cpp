// PdfDiffFuzz: the revisions of a PDF read one by one and compared object by object with the
// signing rules, as a verification does after each signature. Only our exceptions may escape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pdf/PdfDiff.h"
#include "core/errorlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string_view pdf(reinterpret_cast<const char*>(Data), Size);
  try {
    kelm::pdf::TPdfRevisions revisions(pdf);
    // From the first revision's end, every later revision is compared.
    for (size_t end : {size_t{0}, pdf.find("%%EOF") + 6, Size}) {
      kelm::pdf::TPdfCoverage cov = revisions.After(end);
      if (cov.Revision > cov.Revisions) {
        __builtin_trap();
      }
    }
  } catch (const kelm::Exception&) {
  }
  return 0;
}
