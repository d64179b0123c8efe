// ECDSAp256: TECDSAp256, ECDSA on the NIST curve P-256 with SHA-256 (FIPS 186-4, RFC 5480 §4),
// and TCP256, the engine the elliptic-curve component instantiates.
//
// Byte formats: private key d big-endian (32 bytes), public key and signature 04 || x || y and
// 04 || r || s (65 bytes). Operations return 0 or a negative code; see TECDSAEngine.
#pragma once

#include "pubkey/BaseEcc.h"

namespace kelm {

class TECDSAp256 : public TECDSAEngine {
 public:
  TECDSAp256();
};

class TCP256 : public TECDSAp256 {
 public:
  TCP256() = default;
};

}  // namespace kelm
