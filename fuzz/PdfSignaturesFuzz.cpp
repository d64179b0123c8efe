// PdfSignaturesFuzz: the signature finder in both forms over arbitrary files; every range it
// returns lies within the file and leaves out the /Contents it read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pdf/PdfSignatures.h"
#include "core/errorlist.h"

namespace {

void Check(const kelm::pdf::TPdfSignature& S, std::string_view Pdf) {
  const auto& r = S.ByteRange;
  if (r[1] > Pdf.size() || r[2] > Pdf.size() || r[3] > Pdf.size() - r[2] || r[2] < r[1] + 2 ||
      S.Cms.empty() || S.CoversWholeFile != (r[2] + r[3] == Pdf.size())) {
    __builtin_trap();
  }
  (void)S.First(Pdf);
  (void)S.Second(Pdf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string_view pdf(reinterpret_cast<const char*>(Data), Size);
  try {
    for (const kelm::pdf::TPdfSignature& s : kelm::pdf::FindSignatures(pdf)) {
      Check(s, pdf);
    }
  } catch (const kelm::Exception&) {
  }
  try {
    Check(kelm::pdf::FirstSignature(pdf), pdf);
  } catch (const kelm::Exception&) {
  }
  return 0;
}
