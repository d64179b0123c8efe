#include "primitives/HashObj.h"

#include <cstring>

#include "core/ConstantTime.h"

namespace kelm {

namespace {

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
  // RFC 2104 §2. The key and the padded key blocks are secret.
  TDigest d(Alg);
  const size_t block = d.BlockSize();
  uint8_t pad[128] = {};
  if (Key.size() > block) {
    d.Update(Key);
    std::string k = d.Final();
    std::memcpy(pad, k.data(), k.size());
    SecureWipe(k);
  } else {
    std::memcpy(pad, Key.data(), Key.size());
  }
  for (size_t i = 0; i < block; i++) {
    pad[i] ^= 0x36;
  }
  d.Update(pad, block);
  d.Update(Data);
  std::string inner = d.Final();
  for (size_t i = 0; i < block; i++) {
    pad[i] ^= 0x36 ^ 0x5c;
  }
  d.Update(pad, block);
  d.Update(inner);
  SecureWipe(pad, sizeof(pad));
  SecureWipe(inner);
  return d.Final();
}

}  // namespace kelm
