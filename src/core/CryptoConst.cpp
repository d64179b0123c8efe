/*
 * Maps a signature algorithm to its display name by using the enumerator's position as an index
 * into a fixed table.
 */
#include "core/CryptoConst.h"

namespace kelm {

std::string SignAlgoName(TSignAlgo Value) {
  static const char* const kNames[] = {
      "DSA with SHA224 (PKCS#1)", "DSA with SHA256 (PKCS#1)",
      "RSA with MD2 (PKCS#1)",    "RSA with MD4 (PKCS#1)",
      "RSA with MD5 (PKCS#1)",    "RSA with SHA1 (PKCS#1)",
      "RSA with SHA224 (PKCS#1)", "RSA with SHA256 (PKCS#1)",
      "RSA with SHA384 (PKCS#1)", "RSA with SHA512 (PKCS#1)",
      "RSA-PSS (PKCS#1)",         "ECDSA with SHA224",
      "ECDSA with SHA256",        "ECDSA with SHA384",
      "ECDSA with SHA512",        "DSA with SHA1",
      "ECDSA with SHA1",          "EdDSA with Curve25519",
      "EdDSA with Curve448",      "",
  };
  // The table has 20 entries. Positions 20 and above, sNone among them, fall outside it and get
  // the empty string, as position 19 does.
  size_t index = static_cast<size_t>(Value);
  return index < std::size(kNames) ? kNames[index] : "";
}

}  // namespace kelm
