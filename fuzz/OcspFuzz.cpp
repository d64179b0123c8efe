// Feeds arbitrary octets to the OCSPResponse reader, and what it reads to the checks (against a
// fixed certificate pair, so that the CertID match, the responder search and the signature check
// run on hostile input too).
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/errorlist.h"
#include "revocation/Ocsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string der(reinterpret_cast<const char*>(Data), Size);
  try {
    kelm::TOcspResponse r = kelm::ReadOcspResponse(der);
    // The response's own certificates stand in for the certificate and its issuer.
    if (r.Certificates.size() >= 1) {
      kelm::TCertInfo c = kelm::ReadCertInfo(r.Certificates.front());
      kelm::TCertInfo i = kelm::ReadCertInfo(r.Certificates.back());
      kelm::CheckOcspResponse(r, c, i, 1800000000, 1800000000, "nonce");
    }
  } catch (const kelm::Exception&) {
  }
  return 0;
}
