// X509ObjFuzz: TX509Certificate::Decode on arbitrary DER, and the RFC 4514 writer on the Names it
// kept. A malformed certificate may only be refused with kelm::Exception (EPalvex or the general
// class); the signature check runs without fetching anything (CheckSignature false).
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/errorlist.h"
#include "x509/X509Obj.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  kelm::TX509Certificate cert{kelm::TX509Certificate::TComponentForm{}};
  cert.SetInputFormat(kelm::TConvertType::raw);
  cert.SetCrtRaw(std::string(reinterpret_cast<const char*>(Data), Size));
  try {
    cert.Decode();
  } catch (const kelm::Exception&) {
  }
  try {
    if (!cert.IssuerNameDer().empty()) {
      (void)cert.IssuerRfc4514();
      (void)cert.SubjectRfc4514();
    }
  } catch (const kelm::Exception&) {
  }
  return 0;
}
