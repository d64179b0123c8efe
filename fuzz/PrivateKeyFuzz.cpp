// PrivateKeyFuzz: the private-key readers of TASN1 on arbitrary input. The first octet chooses the
// reader and whether a password is set (the encrypted path); the rest is the key text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "asn1/Asn1Core.h"
#include "core/errorlist.h"

namespace {

// Iteration counts of more than two octets make PBKDF2 run for seconds, which is the cost the
// file asks for and no fault; such inputs do not take the password path here.
bool LongIterationCount(const std::string& S) {
  for (size_t i = 0; i + 1 < S.size(); i++) {
    if (S[i] == 0x02 && (S[i + 1] == 0x03 || S[i + 1] == 0x04)) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) {
    return 0;
  }
  const uint8_t mode = Data[0];
  const std::string key(reinterpret_cast<const char*>(Data + 1), Size - 1);
  kelm::TASN1 a;
  try {
    if ((mode & 0x10) != 0 && !LongIterationCount(key)) {
      a.SetPassword("test1234");
    }
    switch (mode & 0x03) {
      case 0:
        a.ExtractRSAPrivateKey(key);
        break;
      case 1:
        a.ExtractECCPrivateKey(key);
        break;
      case 2:
        a.ExtractSEC1PrivateKey(key);
        break;
      default:
        (void)kelm::TASN1::ReadPemPrivateKey(key);
        break;
    }
  } catch (const kelm::Exception&) {
  }
  return 0;
}
