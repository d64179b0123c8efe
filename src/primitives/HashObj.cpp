/*
 * Holds a SHA-1 or SHA-2 context in a variant and forwards each call to it through std::visit, so
 * TDigest needs no per-algorithm branches after construction. HmacDigest builds a fresh context
 * for the chosen algorithm and hands it to HmacOnce. TSHA2Hash decodes its input with InputBytes,
 * maps hashSize to a TDigestAlg only after checking that the size is supported, hashes or MACs the
 * octets, and encodes the result with Encode.
 */
#include "primitives/HashObj.h"

#include <cstring>

#include "core/ConstantTime.h"
#include "core/errorlist.h"
#include "primitives/Hmac.h"

namespace kelm {

namespace {

// SHA512 leaves the switch and reaches the final return, so any value not listed also gets a
// SHA-512 context.
std::variant<TSHA1Ctx, TSHA2Ctx> MakeCtx(TDigestAlg Alg) {
  switch (Alg) {
    case TDigestAlg::SHA1:
      return TSHA1Ctx();
    case TDigestAlg::SHA224:
      return TSHA2Ctx(224);
    case TDigestAlg::SHA256:
      return TSHA2Ctx(256);
    case TDigestAlg::SHA384:
      return TSHA2Ctx(384);
    case TDigestAlg::SHA512:
      break;
  }
  return TSHA2Ctx(512);
}

}  // namespace

TDigest::TDigest(TDigestAlg Alg) : FAlg(Alg), FCtx(MakeCtx(Alg)) {}

void TDigest::Update(const void* Data, size_t Len) {
  std::visit([&](auto& ctx) { ctx.Update(Data, Len); }, FCtx);
}

std::string TDigest::Final() {
  // The buffer is sized from the context before Final writes into it, e.g. 48 bytes for SHA-384.
  std::string out(DigestSize(), '\0');
  std::visit([&](auto& ctx) { ctx.Final(reinterpret_cast<uint8_t*>(out.data())); }, FCtx);
  return out;
}

size_t TDigest::DigestSize() const {
  return std::visit([](const auto& ctx) { return ctx.DigestSize(); }, FCtx);
}

size_t TDigest::BlockSize() const {
  return std::visit([](const auto& ctx) { return ctx.BlockSize(); }, FCtx);
}

std::string TDigest::Hash(TDigestAlg Alg, std::string_view Data) {
  TDigest d(Alg);
  d.Update(Data);
  return d.Final();
}

std::string HmacDigest(TDigestAlg Alg, std::string_view Key, std::string_view Data) {
  // Block and digest size come from the fresh context, and the output is one full digest. A
  // 100-octet key under SHA-256 (64-byte block) is first replaced by its 32-byte digest.
  auto mac = [&](const auto& Fresh) {
    return HmacOnce(Fresh, Fresh.BlockSize(), Fresh.DigestSize(), Key, Data, Fresh.DigestSize());
  };
  switch (Alg) {
    case TDigestAlg::SHA1:
      return mac(TSHA1Ctx());
    case TDigestAlg::SHA224:
      return mac(TSHA2Ctx(224));
    case TDigestAlg::SHA256:
      return mac(TSHA2Ctx(256));
    case TDigestAlg::SHA384:
      return mac(TSHA2Ctx(384));
    case TDigestAlg::SHA512:
      break;
  }
  return mac(TSHA2Ctx(512));
}

// --- TSHA2Hash ---

namespace {

// 0 marks every other size, e.g. hs224; each TSHA2Hash operation tests for it before hashing.
int BitsOf(THashSize Size) {
  switch (Size) {
    case THashSize::hs256:
      return 256;
    case THashSize::hs384:
      return 384;
    case THashSize::hs512:
      return 512;
    default:
      return 0;
  }
}

// Anything other than 256 or 384 maps to SHA-512, so callers must reject 0 first.
TDigestAlg AlgOfBits(int Bits) {
  return Bits == 256 ? TDigestAlg::SHA256 : Bits == 384 ? TDigestAlg::SHA384 : TDigestAlg::SHA512;
}

}  // namespace

TSHA2Hash::TSHA2Hash(THashSize AHashSize, TConvertType AInputFormat, TConvertType AOutputFormat,
                     TUnicode AUni)
    : FInputFormat(AInputFormat), FOutputFormat(AOutputFormat), FUni(AUni) {
  if (BitsOf(AHashSize) == 0) {
    throw EPalvex("Unsupported hash size (must be 256, 384 or 512)");
  }
  SethashSize(AHashSize);
}

void TSHA2Hash::SetProgress(int32_t Value) {
  if (Value == FProgress) {
    return;
  }
  FProgress = Value;
  if (FOnChange) {
    FOnChange(*this);
  }
}

// Only hexa input is decoded; any other format, base64 included, is hashed as its octets.
std::string TSHA2Hash::InputBytes(std::string_view s) const {
  if (FInputFormat == TConvertType::hexa) {
    return TConvert::ToCharString(s);
  }
  return std::string(s);
}

std::string TSHA2Hash::Encode(const std::string& Digest) const {
  // Raw output skips TConvert, which would return the same octets.
  if (FOutputFormat == TConvertType::raw) {
    return Digest;
  }
  return TConvert(FOutputFormat).CharToFormat(Digest);
}

int TSHA2Hash::MacBits() const {
  int bits = BitsOf(hashSize());
  if (bits == 0) {
    throw EPalvex("Unsupported hash length (must be 256, 384 or 512 bits)");
  }
  return bits;
}

std::string TSHA2Hash::Hash(std::string_view s) {
  int bits = BitsOf(hashSize());
  if (bits == 0) {
    throw EPalvex("The hash size is incorrect (must be 256, 384 or 512)");
  }
  return Encode(TDigest::Hash(AlgOfBits(bits), InputBytes(s)));
}

std::string TSHA2Hash::HashFile(const std::string& s) {
  int bits = BitsOf(hashSize());
  if (bits == 0) {
    throw EPalvex("The hash size is incorrect (must be 256, 384 or 512)");
  }
  // The buffer is sized from the bit count (384 gives 48 octets) for FileHash to fill; its return
  // code goes to CheckCode before anything is encoded.
  std::string digest(static_cast<size_t>(bits / 8), '\0');
  CheckCode(FileHash(s, digest));
  return Encode(digest);
}

std::string TSHA2Hash::HMAC(std::string_view s, std::string_view k) {
  return Encode(HmacDigest(AlgOfBits(MacBits()), k, InputBytes(s)));
}

int32_t TSHA2Hash::VerifyHMAC(std::string_view s, std::string_view k, std::string_view h) {
  // h is compared as raw octets, not decoded from outputFormat; the computed MAC is wiped before
  // the result is returned.
  std::string mac = HmacDigest(AlgOfBits(MacBits()), k, InputBytes(s));
  const bool equal = CtEqual(mac, std::string(h));
  SecureWipe(mac);
  return equal ? 0 : -106;
}

}  // namespace kelm
