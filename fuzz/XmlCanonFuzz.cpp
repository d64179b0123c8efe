// Feeds arbitrary text to the XML reader and canonicalizer in each of its modes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "xml/XmlCanon.h"
#include "core/errorlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string xml(reinterpret_cast<const char*>(Data), Size);
  for (int mode = 0; mode < 4; mode++) {
    kelm::TC14NOptions options;
    options.Exclusive = (mode & 1) != 0;
    options.WithComments = (mode & 2) != 0;
    if (mode == 3) {
      options.OnlyId = "a";
      options.Context = {{"ds", "urn:ds"}, {"", "urn:d"}};
    }
    try {
      kelm::CanonicalizeXml(xml, options);
    } catch (const kelm::Exception&) {
    }
  }
  try {
    // Marking the XML Signature elements as the XML signer does.
    kelm::LocateRoot(xml, "http://www.w3.org/2000/09/xmldsig#", "Signature");
  } catch (const kelm::Exception&) {
  }
  return 0;
}
