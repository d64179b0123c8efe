/*
 * TAESEncryption turns each text, stream or file request into a call on its owned TAESModes
 * engine. Text inputs are decoded from the configured format into octets, and results are encoded
 * into the output format. SetAType and SetEndian pass their value to the engine at once, but IV
 * mode and padding are only stored. For that reason every operation calls SyncEngine first.
 * Encrypt and the one-argument Decrypt hand engine codes to CheckCode, while the two-argument
 * Decrypt and the file methods return the code to the caller.
 */
#include "primitives/AESObj.h"

#include "core/ConstantTime.h"
#include "core/errorlist.h"

namespace kelm {
namespace {

// Both raw and noFormat mean the text already holds the octets, so no conversion is applied.
bool Unencoded(TConvertType Format) {
  return Format == TConvertType::raw || Format == TConvertType::noFormat;
}

std::string DecodeFrom(TConvertType Format, const std::string& S) {
  return Unencoded(Format) ? S : TConvert(Format).FormatToChar(S);
}

std::string EncodeIn(TConvertType Format, const std::string& Octets) {
  return Unencoded(Format) ? Octets : TConvert(Format).CharToFormat(Octets);
}

}  // namespace

// FAType is declared before FEngine, so it already holds its default (atCBC) when the engine is
// built from it.
TAESEncryption::TAESEncryption() : FEngine(std::make_unique<TAESModes>(FAType)) {}

TAESEncryption::TAESEncryption(TAESType AType)
    : FAType(AType), FEngine(std::make_unique<TAESModes>(AType)) {}

TAESEncryption::TAESEncryption(int KeyLength, const std::string& Key, TAESType AType,
                               TPaddingMode PaddingMode, TConvertType OutputFormat,
                               TUnicode Unicode)
    : FAType(AType),
      FOutputFormat(OutputFormat),
      FPaddingMode(PaddingMode),
      FUnicode(Unicode),
      FEngine(std::make_unique<TAESModes>(AType)) {
  // The length is set before the key, because Setkey checks the decoded size against FKeyLength.
  // If KeyLength is not 128, 192 or 256, the key must match the default of 128 bits.
  SetKeyLength(KeyLength);
  Setkey(Key);
}

TAESEncryption::TAESEncryption(int KeyLength, const std::string& Key, TAESType AType,
                               TPaddingMode PaddingMode, TConvertType InputFormat,
                               TConvertType OutputFormat, TUnicode Unicode, const std::string& IV)
    : FAType(AType),
      FInputFormat(InputFormat),
      FOutputFormat(OutputFormat),
      FIVMode(TIVMode::userdefined),
      FPaddingMode(PaddingMode),
      FUnicode(Unicode),
      FEngine(std::make_unique<TAESModes>(AType)) {
  // FInputFormat is already set by the initialiser list, so both the key and the IV below are
  // decoded with it.
  SetKeyLength(KeyLength);
  Setkey(Key);
  SetIV(IV);
}

TAESEncryption::~TAESEncryption() {
  SecureWipe(FKey);
  SecureWipe(FIV);
}

void TAESEncryption::Setkey(const std::string& Value) {
  if (Value.empty()) {
    return;
  }
  // A wrong-sized decoded copy is wiped before the throw, and the old key is wiped only once a
  // valid replacement exists, so a rejected value leaves FKey unchanged. For example, with
  // KeyLength 256 and hex input, 64 hex digits decode to the 32 octets wanted.
  std::string k = DecodeFrom(FInputFormat, Value);
  const size_t want = static_cast<size_t>(FKeyLength / 8);
  if (k.size() != want) {
    SecureWipe(k);
    throw EPalvex("Keylength incorrect, must be " + std::to_string(want));
  }
  SecureWipe(FKey);
  FKey = std::move(k);
}

void TAESEncryption::SetAType(TAESType Value) {
  FAType = Value;
  FEngine->SetAType(Value);
}

void TAESEncryption::SetIV(const std::string& Value) {
  if (Value.empty()) {
    return;
  }
  // The converter's default format is hexadecimal.
  std::string v = FInputFormat == TConvertType::raw ? Value : TConvert().FormatToChar(Value);
  // Unlike Setkey, noFormat is decoded as hex here too, so 32 hex digits are needed unless the
  // format is raw.
  if (v.size() != 16) {
    throw EPalvex("IV length incorrect, must be 16");
  }
  FIV = std::move(v);
}

void TAESEncryption::SetEndian(TEndian Value) {
  FEndian = Value;
  FEngine->SetEndian(Value);
}

void TAESEncryption::SetProgress(int Value) {
  // Writing the current value again does not call the handler.
  if (Value == FProgress) {
    return;
  }
  FProgress = Value;
  if (FOnChange) {
    FOnChange(*this);
  }
}

void TAESEncryption::SetKeyLength(int Value) {
  // Any other value is ignored without an error.
  if (Value == 128 || Value == 192 || Value == 256) {
    FKeyLength = Value;
  }
}

void TAESEncryption::SyncEngine() {
  FEngine->SetAType(FAType);
  FEngine->SetIVMode(FIVMode);
  FEngine->SetPaddingMode(FPaddingMode);
  FEngine->SetEndian(FEndian);
}

int32_t TAESEncryption::EncryptOctets(const std::string& In, std::string& Out) {
  SyncEngine();
  const bool rand = FIVMode == TIVMode::rand;
  // CTR with a random IV goes through the generic buffer call with an empty IV and padding off.
  // With a user-defined IV, CTR uses the dedicated CTR call.
  if (FAType == TAESType::atCTR) {
    if (rand) {
      // A fresh random initial counter in front, so that no two messages share keystream.
      return FEngine->EncryptBinaryBuffer(In, Out, FKey, FKeyLength, true, "", false,
                                          TAESType::atCTR);
    }
    // This catches a key length changed after Setkey: a 16-octet key with KeyLength 256 gives 128
    // != 256 and returns -201 without calling the engine.
    if (FKey.size() * 8 != static_cast<size_t>(FKeyLength)) {
      return -201;
    }
    return FEngine->EncryptCTRBuffer(In, Out, FKey, FIV);
  }
  // Padding is requested only for PKCS7. Any other padding mode passes false.
  return FEngine->EncryptBinaryBuffer(In, Out, FKey, FKeyLength, rand, FIV,
                                      FPaddingMode == TPaddingMode::PKCS7, FAType);
}

int32_t TAESEncryption::DecryptOctets(const std::string& In, std::string& Out) {
  SyncEngine();
  const bool rand = FIVMode == TIVMode::rand;
  if (FAType == TAESType::atCTR) {
    if (rand) {
      return FEngine->DecryptBinaryBuffer(In, Out, FKey, FKeyLength, true, "", false,
                                          TAESType::atCTR);
    }
    if (FKey.size() * 8 != static_cast<size_t>(FKeyLength)) {
      return -201;
    }
    return FEngine->DecryptCTRBuffer(In, Out, FKey, FIV);
  }
  return FEngine->DecryptBinaryBuffer(In, Out, FKey, FKeyLength, rand, FIV,
                                      FPaddingMode == TPaddingMode::PKCS7, FAType);
}

std::string TAESEncryption::Encrypt(const std::string& s) {
  // Our texts are UTF-8 already, so both Unicode choices give the same octets.
  std::string in = DecodeFrom(FInputFormat, s);
  std::string out;
  const int32_t code = EncryptOctets(in, out);
  // The decoded plaintext is wiped before CheckCode, so it is also wiped when the engine fails and
  // CheckCode throws.
  SecureWipe(in);
  CheckCode(code);
  return EncodeIn(FOutputFormat, out);
}

int32_t TAESEncryption::Decrypt(const std::string& s, std::string& o) {
  o.clear();
  // With noFormat input, the ciphertext is decoded with the output format, which is the format
  // Encrypt wrote it in.
  const std::string in = FInputFormat == TConvertType::noFormat ? DecodeFrom(FOutputFormat, s)
                                                                : DecodeFrom(FInputFormat, s);
  std::string plain;
  const int32_t code = DecryptOctets(in, plain);
  if (code != 0) {
    return code;
  }
  // When asIs holds, the plaintext octets are returned without format encoding. With yesUni they
  // are first run through the Unicode-to-UTF-8 conversion.
  const bool asIs = FInputFormat == TConvertType::noFormat || FOutputFormat == TConvertType::raw;
  if (FUnicode == TUnicode::yesUni && asIs) {
    o = TConvert::ToUtf8(TConvert::StringToUnicode(plain));
  } else {
    o = asIs ? plain : EncodeIn(FOutputFormat, plain);
  }
  SecureWipe(plain);
  return 0;
}

std::string TAESEncryption::Decrypt(const std::string& s) {
  std::string o;
  CheckCode(Decrypt(s, o));
  return o;
}

int32_t TAESEncryption::EncryptStream(std::istream& s, std::ostream& o) {
  SyncEngine();
  CheckCode(FEngine->EncryptStream(s, o, FKey, FIV));
  return 0;
}

int32_t TAESEncryption::DecryptStream(std::istream& s, std::ostream& o) {
  SyncEngine();
  CheckCode(FEngine->DecryptStream(s, o, FKey, FIV));
  return 0;
}

int32_t TAESEncryption::DecryptStream2(std::istream& s, std::ostream& o) {
  // Behaves exactly like DecryptStream.
  return DecryptStream(s, o);
}

int32_t TAESEncryption::EncryptFileW(const std::string& s, const std::string& o) {
  // The handler sees these fixed steps in order, each only when the value differs from the last.
  // The engine's code is returned unchecked, even after a failure.
  SetProgress(0);
  SyncEngine();
  SetProgress(10);
  SetProgress(20);
  const int32_t code = FEngine->EncryptFile(s, o, FKey, FIV);
  SetProgress(95);
  SetProgress(100);
  return code;
}

int32_t TAESEncryption::DecryptFileW(const std::string& s, const std::string& o) {
  SetProgress(0);
  SyncEngine();
  SetProgress(10);
  SetProgress(20);
  const int32_t code = FEngine->DecryptFile(s, o, FKey, FIV);
  SetProgress(95);
  SetProgress(100);
  return code;
}

}  // namespace kelm
