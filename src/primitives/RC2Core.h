// RC2Core: TRC2Core, the RC2 block cipher of RFC 2268 on 8-octet blocks, with its effective key
// length. It exists to read the PKCS#12 files that older tools still write (RFC 7292 appendix C,
// pbeWithSHAAnd40BitRC2-CBC and pbeWithSHAAnd128BitRC2-CBC protect their certificates); nothing in
// the system encrypts new data with it.
//
// The table lookups of the key expansion and of the mashing rounds depend on the key and the data,
// so each reads the whole table and keeps the wanted entry under a mask. Nothing throws; the
// expanded key is wiped by ResetKey and by the destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/CryptBase.h"

namespace kelm {

class TRC2Core : public TKelmCryptBase {
 public:
  static constexpr size_t kBlockSize = 8;

  TRC2Core() = default;
  TRC2Core(const TRC2Core&) = delete;
  TRC2Core& operator=(const TRC2Core&) = delete;
  ~TRC2Core() override;

  // Key of 1 to 128 octets, EffectiveBits of 1 to 1024 (RFC 2268 §2). Returns 0, or -1820.
  int32_t SetKey(std::string_view Key, int EffectiveBits);
  // Without a key the result is all zeros.
  void EncryptBlock(const uint8_t In[kBlockSize], uint8_t Out[kBlockSize]) const;
  void DecryptBlock(const uint8_t In[kBlockSize], uint8_t Out[kBlockSize]) const;
  void ResetKey();

 private:
  uint16_t FK[64] = {};
  bool FHasKey = false;
};

}  // namespace kelm
