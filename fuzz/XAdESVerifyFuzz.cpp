// XAdESVerifyFuzz: XML signature checks in both scopes over arbitrary documents, and the
// relocation of a signature. Only our exceptions may escape.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ades/XAdESVerify.h"
#include "core/errorlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string xml(reinterpret_cast<const char*>(Data), Size);
  for (kelm::TVerifyScope scope :
       {kelm::TVerifyScope::vsComponent, kelm::TVerifyScope::vsExtended}) {
    kelm::xades::TXmlVerifyOptions options;
    options.Scope = scope;
    // A detached reference points at nothing readable: never at a file of the machine.
    options.OriginalFolder = "/nonexistent-kelm-fuzz";
    options.OriginalFile = "/nonexistent-kelm-fuzz/original";
    try {
      kelm::xades::VerifyXmlSignatures(xml, options);
    } catch (const kelm::Exception&) {
    }
  }
  try {
    kelm::xades::RelocateSignature(xml, "a", {"<w x='1'>"});
  } catch (const kelm::Exception&) {
  }
  return 0;
}
