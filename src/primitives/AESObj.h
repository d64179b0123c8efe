// AESObj: TAESEncryption, the text front end of AES: key, IV, mode, formats and padding as
// properties, and encryption of texts, streams and files through an owned TAESModes engine.
//
// Failures: the key and IV writers throw EPalvex "Keylength incorrect, must be <n>" and "IV
// length incorrect, must be 16"; a non-zero code of the engine is thrown as EPalvex in the plain
// coded form ("Invalid Operation : <code>"), except where an operation returns its code (Decrypt
// with an output argument, EncryptFileW, DecryptFileW). Format errors of TConvert pass through.
// The key and IV are held as octets (decoded from inputFormat when written) and overwritten with
// zeros when the object is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "core/CryptBase.h"
#include "core/CryptoConst.h"
#include "primitives/AESModes.h"
#include "primitives/MiscObj.h"

namespace kelm {

class TAESEncryption : public TKelmCryptBase {
 public:
  TAESEncryption();
  explicit TAESEncryption(TAESType AType);
  // inputFormat raw, IVMode rand.
  TAESEncryption(int KeyLength, const std::string& Key, TAESType AType, TPaddingMode PaddingMode,
                 TConvertType OutputFormat, TUnicode Unicode);
  // IVMode userdefined.
  TAESEncryption(int KeyLength, const std::string& Key, TAESType AType, TPaddingMode PaddingMode,
                 TConvertType InputFormat, TConvertType OutputFormat, TUnicode Unicode,
                 const std::string& IV);
  TAESEncryption(const TAESEncryption&) = delete;
  TAESEncryption& operator=(const TAESEncryption&) = delete;
  ~TAESEncryption() override;

  // The key octets. The writer decodes Value from inputFormat (raw and noFormat as they are);
  // an empty value is ignored.
  const std::string& key() const { return FKey; }
  void Setkey(const std::string& Value);
  TAESType AType() const { return FAType; }
  void SetAType(TAESType Value);
  TConvertType inputFormat() const { return FInputFormat; }
  void SetinputFormat(TConvertType Value) { FInputFormat = Value; }
  TConvertType outputFormat() const { return FOutputFormat; }
  void SetoutputFormat(TConvertType Value) { FOutputFormat = Value; }
  TIVMode IVMode() const { return FIVMode; }
  void SetIVMode(TIVMode Value) { FIVMode = Value; }
  // The IV octets. The writer takes Value as it is when inputFormat is raw, else decodes it from
  // hexadecimal (the converter's default format); an empty value is ignored.
  const std::string& IV() const { return FIV; }
  void SetIV(const std::string& Value);
  TPaddingMode paddingMode() const { return FPaddingMode; }
  void SetpaddingMode(TPaddingMode Value) { FPaddingMode = Value; }
  TUnicode Unicode() const { return FUnicode; }
  void SetUnicode(TUnicode Value) { FUnicode = Value; }
  TEndian Endian() const { return FEndian; }
  void SetEndian(TEndian Value);
  int Progress() const { return FProgress; }
  void SetProgress(int Value);
  // Raised after Progress changes.
  void SetOnChange(std::function<void(TAESEncryption&)> Handler) { FOnChange = std::move(Handler); }
  // 128, 192 or 256; another value keeps the previous length.
  int KeyLength() const { return FKeyLength; }
  void SetKeyLength(int Value);

  std::string Encrypt(const std::string& s);
  std::string Decrypt(const std::string& s);
  int32_t Decrypt(const std::string& s, std::string& o);
  // Streams from the current positions to the end; 0, or EPalvex on a failure.
  int32_t EncryptStream(std::istream& s, std::ostream& o);
  int32_t DecryptStream(std::istream& s, std::ostream& o);
  int32_t DecryptStream2(std::istream& s, std::ostream& o);
  // Files; the output file is recreated. Return the engine's code.
  int32_t EncryptFileW(const std::string& s, const std::string& o);
  int32_t DecryptFileW(const std::string& s, const std::string& o);

 private:
  void SyncEngine();
  int32_t EncryptOctets(const std::string& In, std::string& Out);
  int32_t DecryptOctets(const std::string& In, std::string& Out);

  std::string FKey;
  TAESType FAType = TAESType::atCBC;
  TConvertType FInputFormat = TConvertType::raw;
  TConvertType FOutputFormat = TConvertType::raw;
  TIVMode FIVMode = TIVMode::rand;
  std::string FIV;
  TPaddingMode FPaddingMode = TPaddingMode::PKCS7;
  TUnicode FUnicode = TUnicode::yesUni;
  TEndian FEndian = TEndian::BigEndian;
  int FProgress = 0;
  std::function<void(TAESEncryption&)> FOnChange;
  int FKeyLength = 128;
  std::unique_ptr<TAESModes> FEngine;
};

}  // namespace kelm
