// PBKDF2: key derivation from a password (PKCS #5 v2.1, RFC 8018 §5.2) with HMAC over SHA-1,
// SHA-256/384/512, SHA3-224/256/384/512, or the HMACXOF pattern over SHAKE128 for other SHA-3
// output sizes.
//
// The HMAC key schedule is computed once per derivation; every further iteration costs two
// compression calls (SHA-1/SHA-2). Password, salt and all intermediate values are wiped after use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/CryptBase.h"
#include "core/CryptoConst.h"

namespace kelm {

// CheckPBKDF2HashSize: throws EPalvex with the message of the hash function when HashSizeBits
// does not fit it (SHA-1: 160; SHA-2: 256, 384, 512; SHA-3: a positive multiple of 8).
void CheckPBKDF2HashSize(THashFunction HashFunction, int32_t HashSizeBits);

// PBKDF2: DkLen bytes derived from Password and Salt; a Counter below 1 counts as 1. Throws as
// CheckPBKDF2HashSize does.
std::string PBKDF2(THashFunction HashFunction, int32_t HashSizeBits, std::string_view Password,
                   std::string_view Salt, int64_t Counter, size_t DkLen);

}  // namespace kelm
