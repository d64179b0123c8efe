// HashObj: TDigest and HmacDigest, the one-call digest and HMAC interface that the signature,
// key-derivation and CMS code use for SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512.
//
// Nothing here throws except on allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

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

}  // namespace kelm
