// ECDSAp384: TECDSAp384, ECDSA on the NIST curve P-384 with SHA-384 (FIPS 186-4, RFC 5480 §4),
// and TCP384, the engine the elliptic-curve component instantiates.
//
// Byte formats: private key d big-endian (48 bytes), public key and signature 04 || x || y and
// 04 || r || s (97 bytes). Operations return 0 or a negative code; see TECDSAEngine.
#pragma once

#include "pubkey/BaseEcc.h"

namespace kelm {

class TECDSAp384 : public TECDSAEngine {
 public:
  TECDSAp384();
};

class TCP384 : public TECDSAp384 {
 public:
  TCP384() = default;
};

}  // namespace kelm
