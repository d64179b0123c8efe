// RSAObj: TRSAEncSign, the RSA component: key properties, signing, verification, encryption,
// key import (key files, key strings, certificates) and key generation.
//
// Key numbers are stored as byte strings in little-endian order; the key writers decode their
// argument from inputFormat. Messages are decoded from inputFormat, signatures and ciphertexts are
// encoded in outputFormat (Decrypt reads its ciphertext in inputFormat and writes the plaintext in
// outputFormat). Failures throw EPalvex: with the fixed texts of each operation, or in the plain
// coded form ("Invalid Operation : <code>") for an engine code. The destructor wipes every key
// number. When p, q, dP, dQ and qInv of the key are present (key generation, key files) signing
// runs on the Chinese remainder form and checks each result against the public key first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/CryptBase.h"
#include "primitives/MiscObj.h"
#include "pubkey/RSACore.h"

namespace kelm {

enum class TRSAhashfunction { sha1, sha224, sha256, sha384, sha512 };
enum class TRSASignType { pss, spkcs1_5 };
enum class TRSAEncType { oaep, epkcs1_5 };
enum class TOpenSSLFileType { opensslpub, opensslpriv, opensslcert, opensslencpriv };

class TRSAEncSign : public TKelmCryptBase {
 public:
  TRSAEncSign() = default;
  ~TRSAEncSign() override;
  TRSAEncSign(const TRSAEncSign&) = delete;
  TRSAEncSign& operator=(const TRSAEncSign&) = delete;

  int32_t KeyLengthNum() const { return FKeyLengthNum; }
  uint16_t KeyLength() const { return FKeyLength; }
  // 1024, 2048, 3072 or 4096; else EPalvex "RSA SetKeyLength: Unsupported key size".
  void SetKeyLength(int32_t Bits);

  // Key numbers (little-endian byte strings). The writers decode from inputFormat and check the
  // encoded length; an empty value is ignored.
  const std::string& modulus() const { return FModulus; }
  void Setmodulus(const std::string& Value);
  const std::string& publicExponent() const { return FPublicExponent; }
  void SetpublicExponent(const std::string& Value);
  const std::string& privateExponent() const { return FPrivateExponent; }
  void SetprivateExponent(const std::string& Value);
  // True when the key signs in its CRT form, which checks every result s against the key's own
  // modulus and public exponent (s^e = m) before it is returned.
  bool ChecksEachSignature();
  // CRT numbers p, q, dP, dQ, qInv as little-endian byte strings (no decoding).
  const std::string& Prime1() const { return FPrime1; }
  void SetPrime1(const std::string& Value);
  const std::string& Prime2() const { return FPrime2; }
  void SetPrime2(const std::string& Value);
  const std::string& Exponent1() const { return FExponent1; }
  void SetExponent1(const std::string& Value);
  const std::string& Exponent2() const { return FExponent2; }
  void SetExponent2(const std::string& Value);
  const std::string& Coefficient() const { return FCoefficient; }
  void SetCoefficient(const std::string& Value);

  TConvertType inputFormat() const { return FInputFormat; }
  void SetinputFormat(TConvertType Value) { FInputFormat = Value; }
  TConvertType outputFormat() const { return FOutputFormat; }
  void SetoutputFormat(TConvertType Value) { FOutputFormat = Value; }
  TUnicode Unicode() const { return FUni; }
  void SetUnicode(TUnicode Value) { FUni = Value; }
  TRSAhashfunction hashFunction() const { return FHashFunction; }
  void SethashFunction(TRSAhashfunction Value) { FHashFunction = Value; }
  TRSAhashfunction MGFhash() const { return FMGFhash; }
  void SetMGFhash(TRSAhashfunction Value) { FMGFhash = Value; }
  const std::string& passwd() const { return Fpw; }
  void Setpasswd(const std::string& Value) { Fpw = Value; }
  const std::string& OAEPlabel() const { return FOAEPlabel; }
  void SetOAEPlabel(const std::string& Value) { FOAEPlabel = Value; }
  bool constantTime() const { return FConstantTime; }
  void SetconstantTime(bool Value) { FConstantTime = Value; }
  TRSAEncType encType() const { return FEncType; }
  void SetencType(TRSAEncType Value) { FEncType = Value; }
  TRSASignType signType() const { return FSignType; }
  void SetsignType(TRSASignType Value) { FSignType = Value; }
  int32_t pssSaltLen() const { return FPSSSaltLen; }
  void SetpssSaltLen(int32_t Value) { FPSSSaltLen = Value; }
  int32_t PSSMGFtype() const { return FPSSMGFtype; }
  void SetPSSMGFtype(int32_t Value) { FPSSMGFtype = Value; }

  std::string Sign(const std::string& m);
  // 0 on success; a failed verification throws EPalvex with the engine's code.
  int32_t Verify(const std::string& m, const std::string& s);
  std::string Encrypt(const std::string& m);
  std::string Decrypt(const std::string& m);
  std::string SignFile(const std::string& filePath);
  int32_t VerifySignatureFile(const std::string& filePath, const std::string& s);

  // Key import. Big-endian byte strings for FromPrivateKey and FromPublicKey.
  void FromPrivateKeyFile(const std::string& KeyFile);
  void FromPrivateKey(const std::string& KeyStr);
  void FromPublicKey(const std::string& KeyStr, const std::string& Exp);
  void FromPublicKeyString(const std::string& KeyString);
  void FromPublicKeyFile(const std::string& KeyFile);
  // CertStr: PEM text, or the DER in raw, Base64 or hexadecimal form.
  void FromCertificate(const std::string& CertStr);
  void FromCertificateFile(const std::string& CertFile);

  // Retired; each throws EPalvex.
  void FromOpenSSLCert(const std::string& filePath);
  void FromOpenSSLCertString(const std::string& CertStr);
  void FromOpenSSLPublicKey(const std::string& filePath);
  void FromOpenSSLPublicKeyString(const std::string& KeyStr);
  void FromOpenSSLPrivateKey(const std::string& filePath);
  void FromOpenSSLPrivateKeyString(const std::string& KeyStr);
  void FromOpenSSLEncPrivateKey(const std::string& filePath, const std::string& Password);
  TOpenSSLFileType OpenSSLTypeFile(const std::string& filePath);

  // Key generation of KeyLengthNum bits.
  void GenerateKeys();
  void GenerateX509Keys(std::string& dp, std::string& dq, std::string& inverseQ, std::string& p,
                        std::string& q);

 private:
  void SetKeyNumber(std::string& Field, const std::string& Value, bool Exponent);
  void StoreDecoded(std::string& Field, const std::string& LittleEndian, bool Exponent);
  void ClearCRT();
  void KeyChanged() { FPrepared.reset(); }
  const TRSAKey* Prepared();
  void LoadPublicDer(const std::string& Der, bool Spki, const char* Who);
  std::string MessageBytes(const std::string& m) const;
  std::string SignBytes(const std::string& msg);
  int32_t VerifyBytes(const std::string& msg, const std::string& s);

  int32_t FKeyLengthNum = 2048;
  uint16_t FKeyLength = 2048;
  std::string FModulus, FPublicExponent, FPrivateExponent;
  std::string FPrime1, FPrime2, FExponent1, FExponent2, FCoefficient;
  TConvertType FInputFormat = TConvertType::hexa;
  TConvertType FOutputFormat = TConvertType::hexa;
  TUnicode FUni = TUnicode::yesUni;
  TRSAhashfunction FHashFunction = TRSAhashfunction::sha256;
  TRSAhashfunction FMGFhash = TRSAhashfunction::sha256;
  std::string Fpw;
  std::string FOAEPlabel;
  bool FConstantTime = true;
  TRSAEncType FEncType = TRSAEncType::oaep;
  TRSASignType FSignType = TRSASignType::pss;
  int32_t FPSSSaltLen = 0;
  int32_t FPSSMGFtype = 0;
  std::unique_ptr<TRSAKey> FPrepared;
};

}  // namespace kelm
