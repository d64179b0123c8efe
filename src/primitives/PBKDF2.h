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
#include "primitives/MiscObj.h"

namespace kelm {

// CheckPBKDF2HashSize: throws EPalvex with the message of the hash function when HashSizeBits
// does not fit it (SHA-1: 160; SHA-2: 256, 384, 512; SHA-3: a positive multiple of 8).
void CheckPBKDF2HashSize(THashFunction HashFunction, int32_t HashSizeBits);

// PBKDF2: DkLen bytes derived from Password and Salt; a Counter below 1 counts as 1. Throws as
// CheckPBKDF2HashSize does.
std::string PBKDF2(THashFunction HashFunction, int32_t HashSizeBits, std::string_view Password,
                   std::string_view Salt, int64_t Counter, size_t DkLen);

// TPBKDF2KeyDerivation: the key-derivation component. Writers validate at once and throw EPalvex
// with the messages below; GenerateKey throws Exception "PBKDF2_BAD_HMAC_FUNCTION" for an unknown
// hash function, EPalvex when hashFunction and hashSizeBits do not fit together, and what TConvert
// throws for malformed input or an unusable format. The destructor wipes the salt.
class TPBKDF2KeyDerivation : public TKelmCryptBase {
 public:
  TPBKDF2KeyDerivation() = default;
  TPBKDF2KeyDerivation(int32_t OutputSizeBits, const std::string& Salt, int32_t Counter,
                       TConvertType OutputFormat, TUnicode Uni, THashFunction HashF,
                       int32_t HashSB);
  ~TPBKDF2KeyDerivation() override;
  TPBKDF2KeyDerivation(const TPBKDF2KeyDerivation&) = delete;
  TPBKDF2KeyDerivation& operator=(const TPBKDF2KeyDerivation&) = delete;

  int32_t outputSizeBits() const { return FOutputSizeBits; }
  // "The PBKDF2 output length must be a multiple of 8!" otherwise.
  void SetoutputSizeBits(int32_t Value);
  const std::string& salt() const { return FSalt; }
  void Setsalt(const std::string& Value);
  int32_t counter() const { return FCounter; }
  void Setcounter(int32_t Value) { FCounter = Value; }
  TUnicode Unicode() const { return FUni; }
  void SetUnicode(TUnicode Value) { FUni = Value; }
  TConvertType outputFormat() const { return FOutputFormat; }
  void SetoutputFormat(TConvertType Value) { FOutputFormat = Value; }
  TConvertType inputFormat() const { return FInputFormat; }
  void SetinputFormat(TConvertType Value) { FInputFormat = Value; }
  THashFunction hashFunction() const { return FHashFunction; }
  // Not checked against hashSizeBits here; GenerateKey checks the pair.
  void SethashFunction(THashFunction Value) { FHashFunction = Value; }
  int32_t hashSizeBits() const { return FHashSizeBits; }
  // Checked against the current hash function (see CheckPBKDF2HashSize).
  void SethashSizeBits(int32_t Value);

  // The outputSizeBits/8 key bytes derived from the password S, encoded in outputFormat (raw:
  // the bytes themselves). S and the salt are decoded from inputFormat unless it is raw or
  // noFormat. A negative output size gives an empty key.
  std::string GenerateKey(const std::string& S);

 private:
  int32_t FOutputSizeBits = 128;
  std::string FSalt;
  int32_t FCounter = 10000;
  TUnicode FUni = TUnicode::yesUni;
  TConvertType FOutputFormat = TConvertType::hexa;
  TConvertType FInputFormat = TConvertType::base64;
  THashFunction FHashFunction = THashFunction::hsha2;
  int32_t FHashSizeBits = 256;
};

}  // namespace kelm
