// ECDSAp521: TECDSAp521, ECDSA on the NIST curve P-521 with SHA-512 (FIPS 186-4, RFC 5480 §4),
// and TCP521, the engine the elliptic-curve component instantiates.
//
// Byte formats: private key d big-endian (66 bytes), public key and signature 04 || x || y and
// 04 || r || s (133 bytes). Operations return 0 or a negative code; see TECDSAEngine.
#pragma once

#include "pubkey/BaseEcc.h"

namespace kelm {

class TECDSAp521 : public TECDSAEngine {
 public:
  TECDSAp521();
};

class TCP521 : public TECDSAp521 {
 public:
  TCP521() = default;
};

}  // namespace kelm
