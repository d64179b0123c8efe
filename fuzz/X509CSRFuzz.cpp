// X509CSRFuzz: TX509CSR::Decode on arbitrary input (DER, or the Base64 and hexadecimal texts it
// also takes). A malformed request may only be refused with kelm::Exception (EPalvex or the
// general class); a request that decodes is issued no certificate here, but its parts are read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/errorlist.h"
#include "x509/X509CSR.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  kelm::TX509CSR request;
  request.SetCsrStr(std::string(reinterpret_cast<const char*>(Data), Size));
  try {
    request.Decode();
    (void)request.Parameters().SubjectName.size();
    (void)request.RequestedExtensions().size();
  } catch (const kelm::Exception&) {
  }
  return 0;
}
