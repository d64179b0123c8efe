// Feeds arbitrary octets to the CertificateList reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/errorlist.h"
#include "revocation/Crl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string der(reinterpret_cast<const char*>(Data), Size);
  try {
    kelm::ReadCrl(der);
  } catch (const kelm::Exception&) {
  }
  return 0;
}
