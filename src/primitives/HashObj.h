// HashObj: TDigest and HmacDigest, the one-call digest and HMAC interface that the signature,
// key-derivation and CMS code use for SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512; and
// TSHA2Hash, the text-in, text-out front end over TSHA2.
//
// TDigest and HmacDigest throw nothing except on allocation. TSHA2Hash throws EPalvex with the
// messages given at each operation, and EPalvex in the plain coded form for a failed digest
// (-103 for a file that cannot be opened or read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "primitives/MiscObj.h"
#include "primitives/SHA1Core.h"
#include "primitives/SHA2Core.h"

namespace kelm {

enum class TDigestAlg { SHA1, SHA224, SHA256, SHA384, SHA512 };

// TDigest: an incremental digest of one algorithm. Final returns the digest as a byte string and
// resets the object for the next message.
class TDigest {
 public:
  explicit TDigest(TDigestAlg Alg);

  void Update(const void* Data, size_t Len);
  void Update(std::string_view Data) { Update(Data.data(), Data.size()); }
  std::string Final();
  size_t DigestSize() const;
  size_t BlockSize() const;
  TDigestAlg Alg() const { return FAlg; }

  static std::string Hash(TDigestAlg Alg, std::string_view Data);

 private:
  TDigestAlg FAlg;
  std::variant<TSHA1Ctx, TSHA2Ctx> FCtx;
};

// HMAC (RFC 2104) of Data under Key with the digest Alg, as a byte string of DigestSize bytes.
// A key longer than the block size is replaced by its digest first.
std::string HmacDigest(TDigestAlg Alg, std::string_view Key, std::string_view Data);

// TSHA2Hash: SHA-256/384/512 and HMAC over texts, with the input decoded from hexadecimal when
// inputFormat is hexa (any other format is taken as it is) and the result encoded in outputFormat
// (raw: the digest bytes; noFormat makes TConvert throw EPalvex "Bad Type (5)"). Both Unicode
// settings take the octets of the (decoded) input as they are: our texts are UTF-8 already, and
// hexadecimal input decodes to octets, not text.
class TSHA2Hash : public TSHA2 {
 public:
  using TNotifyEvent = std::function<void(TSHA2Hash& Sender)>;

  // hs256, raw in, hexa out, yesUni.
  TSHA2Hash() = default;
  // Throws EPalvex "Unsupported hash size (must be 256, 384 or 512)" for hs224 and hs1024.
  TSHA2Hash(THashSize AHashSize, TConvertType AInputFormat, TConvertType AOutputFormat,
            TUnicode AUni);

  TConvertType inputFormat() const { return FInputFormat; }
  void SetinputFormat(TConvertType Value) { FInputFormat = Value; }
  TConvertType outputFormat() const { return FOutputFormat; }
  void SetoutputFormat(TConvertType Value) { FOutputFormat = Value; }
  TUnicode Unicode() const { return FUni; }
  void SetUnicode(TUnicode Value) { FUni = Value; }
  int32_t Progress() const { return FProgress; }
  // Stores a different value and then calls OnChange; the same value does nothing.
  void SetProgress(int32_t Value);
  const TNotifyEvent& OnChange() const { return FOnChange; }
  void SetOnChange(TNotifyEvent Value) { FOnChange = std::move(Value); }

  // Digest of s by hashSize; another size throws EPalvex
  // "The hash size is incorrect (must be 256, 384 or 512)".
  std::string Hash(std::string_view s);
  // Digest of the file at path s, read in chunks; bad size as Hash; a file that cannot be read
  // throws EPalvex(-103).
  std::string HashFile(const std::string& s);
  // HMAC of s under the key octets k (never decoded); another size throws EPalvex
  // "Unsupported hash length (must be 256, 384 or 512 bits)".
  std::string HMAC(std::string_view s, std::string_view k);
  // 0 when the HMAC of s under k equals the octets h, -106 when not (also for an h of another
  // length); returned, not thrown. Compares in constant time.
  int32_t VerifyHMAC(std::string_view s, std::string_view k, std::string_view h);
  // The typed byte-level forms of TSHA2 stay available beside the text form.
  using TSHA2::VerifyHMAC;

 private:
  std::string InputBytes(std::string_view s) const;
  std::string Encode(const std::string& Digest) const;
  int MacBits() const;

  TConvertType FInputFormat = TConvertType::raw;
  TConvertType FOutputFormat = TConvertType::hexa;
  TUnicode FUni = TUnicode::yesUni;
  int32_t FProgress = 0;
  TNotifyEvent FOnChange;
};

}  // namespace kelm
