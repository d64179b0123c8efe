// CryptoConst: the enumerations shared by several components, and the display names of the
// certificate signature algorithms. Nothing here throws.
#pragma once

#include <string>

namespace kelm {

enum class TX509HashFunction {
  sha1,
  sha224,
  sha256,
  sha384,
  sha512,
  sha224_512,
  sha256_512,
  hNone
};

enum class TSignAlgo {
  sa_sha224dsa,
  sa_sha256dsa,
  sa_md2rsa,
  sa_md4rsa,
  sa_md5rsa,
  sa_sha1rsa,
  sa_sha224rsa,
  sa_sha256rsa,
  sa_sha384rsa,
  sa_sha512rsa,
  sa_rsapss,
  sa_sha224ec,
  sa_sha256ec,
  sa_sha384ec,
  sa_sha512ec,
  sa_sha1dsa,
  sa_sha1ec,
  sa_x25519,
  sa_x448,
  sa_ed25519,
  sa_ed448,
  sNone
};

enum class THashFunction { hsha1, hsha2, hsha3 };
enum class THashSize { hs224, hs256, hs384, hs512, hs1024 };
enum class TEndian { BigEndian, LittleEndian };
enum class TAESType { atECB, atCBC, atOFB, atCTR, atCTS, atGCM };
enum class TIVMode { rand, userdefined };
enum class TPaddingMode { PKCS7, nopadding };
enum class TECCType { ex25519, ex448, cc25519, cc448, cc511187, p256, p384, p521, notSupported };

// Display name used to complete "Signature algorithm not supported (...)" and
// "Unsupported signature algorithm! (...)". sa_ed25519, sa_ed448 and sNone have the empty name.
std::string SignAlgoName(TSignAlgo Value);

}  // namespace kelm
