// Hmac: the one HMAC of the library (RFC 2104 §2), over any hash context, and its key schedule.
//
// HmacPadBlocks builds K0 ^ ipad and K0 ^ opad, the only place where a key becomes HMAC blocks.
// THmac keys a context once (the inner and outer states after those blocks) and then MACs any
// number of messages by copying the two states, which is what PBKDF2 needs; HmacOnce serves a
// single message with one context, which is what the one-call HMACs need.
// A hash context H is copyable and has Update(const void*, size_t); HmacFinal(H&, Out, Len)
// writes Len output bytes (the digest size for SHA-1 and SHA-2, any length for a sponge).
// Nothing throws except on allocation. Secret: the key, K0, the pad blocks and the keyed states;
// the blocks are wiped here, the states by the contexts' own destructors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/ConstantTime.h"
#include "primitives/SHA1Core.h"
#include "primitives/SHA2Core.h"
#include "primitives/SHA3Core.h"

namespace kelm {

inline void HmacFinal(TSHA1Ctx& Ctx, uint8_t* Out, size_t) {
  Ctx.Final(Out);
}
inline void HmacFinal(TSHA2Ctx& Ctx, uint8_t* Out, size_t) {
  Ctx.Final(Out);
}
inline void HmacFinal(TSHA3Ctx& Ctx, uint8_t* Out, size_t Len) {
  Ctx.Final(Out, Len);
}

// HmacRestart: Ctx ready for the outer hash after HmacFinal. SHA-1 and SHA-2 contexts
// re-initialise themselves in Final; a sponge needs a fresh copy.
inline void HmacRestart(TSHA1Ctx&, const TSHA1Ctx&) {}
inline void HmacRestart(TSHA2Ctx&, const TSHA2Ctx&) {}
inline void HmacRestart(TSHA3Ctx& Ctx, const TSHA3Ctx& Fresh) {
  Ctx = Fresh;
}

// HmacPadBlocks: K0 ^ 0x36.. into Ipad and K0 ^ 0x5c.. into Opad, Block bytes each. K0 is Key
// zero-padded to Block bytes, or, for a key longer than Block, the KeyDigestLen bytes that
// Fresh (an initialised context) gives for it, zero-padded.
template <typename H>
void HmacPadBlocks(const H& Fresh, size_t Block, size_t KeyDigestLen, std::string_view Key,
                   uint8_t* Ipad, uint8_t* Opad) {
  std::memset(Ipad, 0, Block);
  if (Key.size() > Block) {
    H h = Fresh;
    h.Update(Key.data(), Key.size());
    HmacFinal(h, Ipad, KeyDigestLen);
  } else {
    std::memcpy(Ipad, Key.data(), Key.size());
  }
  for (size_t i = 0; i < Block; i++) {
    Opad[i] = static_cast<uint8_t>(Ipad[i] ^ 0x5c);
    Ipad[i] = static_cast<uint8_t>(Ipad[i] ^ 0x36);
  }
}

// HmacOnce: Out (OutLen bytes) = HMAC of Data under Key for a single message, with one context
// and no keyed copies kept; arguments as for THmac.
template <typename H>
void HmacOnce(const H& Fresh, size_t Block, size_t KeyDigestLen, std::string_view Key,
              const void* Data, size_t Len, uint8_t* Out, size_t OutLen) {
  // Block is at most 200 bytes: a sponge's rate stays below its 200-byte state.
  uint8_t ipad[200];
  uint8_t opad[200];
  HmacPadBlocks(Fresh, Block, KeyDigestLen, Key, ipad, opad);
  // The inner digest on the stack for the usual lengths; only a long XOF output goes to the heap.
  uint8_t small[64];
  std::string large(OutLen > sizeof(small) ? OutLen : 0, '\0');
  uint8_t* inner = OutLen > sizeof(small) ? reinterpret_cast<uint8_t*>(large.data()) : small;
  H h = Fresh;
  h.Update(ipad, Block);
  h.Update(Data, Len);
  HmacFinal(h, inner, OutLen);
  HmacRestart(h, Fresh);
  h.Update(opad, Block);
  h.Update(inner, OutLen);
  HmacFinal(h, Out, OutLen);
  SecureWipe(ipad, Block);
  SecureWipe(opad, Block);
  SecureWipe(inner, OutLen);
}

template <typename H>
std::string HmacOnce(const H& Fresh, size_t Block, size_t KeyDigestLen, std::string_view Key,
                     std::string_view Data, size_t OutLen) {
  std::string out(OutLen, '\0');
  HmacOnce(Fresh, Block, KeyDigestLen, Key, Data.data(), Data.size(),
           reinterpret_cast<uint8_t*>(out.data()), OutLen);
  return out;
}

// THmac: HMAC keyed once. Block is B of RFC 2104 (the hash's block, or the rate of a sponge);
// KeyDigestLen as for HmacPadBlocks.
template <typename H>
class THmac {
 public:
  THmac(const H& Fresh, size_t Block, size_t KeyDigestLen, std::string_view Key)
      : FInner(Fresh), FOuter(Fresh) {
    // Block is at most 200 bytes: a sponge's rate stays below its 200-byte state.
    uint8_t ipad[kMaxBlock];
    uint8_t opad[kMaxBlock];
    HmacPadBlocks(Fresh, Block, KeyDigestLen, Key, ipad, opad);
    FInner.Update(ipad, Block);
    FOuter.Update(opad, Block);
    SecureWipe(ipad, sizeof(ipad));
    SecureWipe(opad, sizeof(opad));
  }
  THmac(const THmac&) = delete;
  THmac& operator=(const THmac&) = delete;

  // Out (OutLen bytes) = H(K0 ^ opad || H(K0 ^ ipad || Data)), the inner digest OutLen bytes too.
  void Mac(const void* Data, size_t Len, uint8_t* Out, size_t OutLen) const {
    // The inner digest on the stack for the usual lengths; only a long XOF output goes to the heap.
    uint8_t small[64];
    std::string large(OutLen > sizeof(small) ? OutLen : 0, '\0');
    uint8_t* inner = OutLen > sizeof(small) ? reinterpret_cast<uint8_t*>(large.data()) : small;
    H h = FInner;
    h.Update(Data, Len);
    HmacFinal(h, inner, OutLen);
    h = FOuter;
    h.Update(inner, OutLen);
    HmacFinal(h, Out, OutLen);
    SecureWipe(inner, OutLen);
  }
  std::string Mac(std::string_view Data, size_t OutLen) const {
    std::string out(OutLen, '\0');
    Mac(Data.data(), Data.size(), reinterpret_cast<uint8_t*>(out.data()), OutLen);
    return out;
  }

 private:
  static constexpr size_t kMaxBlock = 200;
  H FInner;
  H FOuter;
};

}  // namespace kelm
