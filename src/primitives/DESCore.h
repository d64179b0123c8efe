// DESCore: TDESCore, the DES block cipher (FIPS 46-3) and the triple-DES algorithm built on it
// (TDEA, NIST SP 800-67 Rev. 2), on 8-octet blocks. They exist to read the PKCS#12 files that
// older tools still write (RFC 7292 appendix C, pbeWithSHAAnd3-KeyTripleDES-CBC); nothing in the
// system encrypts new data with them.
//
// A key of 8 octets is single DES, 16 octets two-key TDEA (K3 = K1), 24 octets three-key TDEA;
// parity bits are ignored. Every S-box lookup reads the whole box and keeps the wanted entry under
// a mask, so neither key nor data decides a branch or a memory index. Nothing throws; the key
// schedule is wiped by ResetKey and by the destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/CryptBase.h"

namespace kelm {

class TDESCore : public TKelmCryptBase {
 public:
  static constexpr size_t kBlockSize = 8;

  TDESCore() = default;
  TDESCore(const TDESCore&) = delete;
  TDESCore& operator=(const TDESCore&) = delete;
  ~TDESCore() override;

  // Returns 0, -1810 for a key that is not 8, 16 or 24 octets long.
  int32_t SetKey(std::string_view Key);
  // TDEA encryption is E(K3, D(K2, E(K1, x))) (SP 800-67 §3.2); single DES is E(K1, x). Without a
  // key the result is all zeros.
  void EncryptBlock(const uint8_t In[kBlockSize], uint8_t Out[kBlockSize]) const;
  void DecryptBlock(const uint8_t In[kBlockSize], uint8_t Out[kBlockSize]) const;
  void ResetKey();

 private:
  // Round keys of K1, K2, K3: 48 bits each in the low bits.
  uint64_t FRoundKeys[3][16] = {};
  int FKeyCount = 0;  // 0 (no key), 1 (DES) or 3 (TDEA)
};

}  // namespace kelm
