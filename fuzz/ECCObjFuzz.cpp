// ECCObjFuzz: the parsers of TECCEncSign and the engines' decoders on arbitrary input. The first
// octet picks the parser and the curve; the rest is the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/errorlist.h"
#include "pubkey/ECCObj.h"
#include "pubkey/ECDSAp256.h"
#include "pubkey/ECDSAp384.h"
#include "pubkey/ECDSAp521.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) {
    return 0;
  }
  const uint8_t mode = Data[0];
  const std::string in(reinterpret_cast<const char*>(Data + 1), Size - 1);
  const kelm::TECCType types[] = {kelm::TECCType::p256, kelm::TECCType::p384,
                                  kelm::TECCType::p521, kelm::TECCType::p256};
  try {
    kelm::TECCEncSign ecc(types[(mode >> 2) & 3]);
    ecc.SetOutputFormat(kelm::TConvertType::raw);
    switch (mode & 3) {
      case 0:
        ecc.FromPublicKey(in);
        break;
      case 1:
        ecc.FromCertificate(in);
        break;
      case 2:
        ecc.FromJWKString(in);
        break;
      case 3: {
        // Public key and signature of the curve's raw lengths, then the message.
        kelm::TCP256 p256;
        kelm::TCP384 p384;
        kelm::TCP521 p521;
        kelm::TECDSAEngine* engines[] = {&p256, &p384, &p521, &p256};
        kelm::TECDSAEngine& e = *engines[(mode >> 2) & 3];
        const size_t l = 2 * e.CoordinateBytes() + 1;
        const std::string pub = in.substr(0, l);
        const std::string sig = in.size() > l ? in.substr(l, l) : std::string();
        const std::string msg = in.size() > 2 * l ? in.substr(2 * l) : std::string();
        e.Verify(msg, pub, sig);
        std::string out;
        e.MultPoint(msg.substr(0, e.CoordinateBytes()), pub, out);
        break;
      }
    }
  } catch (const kelm::Exception&) {
  }
  return 0;
}
