/*
 * Implements ECB, CBC, OFB, CTR, CTS, GCM and CMAC for TAESModes over buffers, streams and files,
 * built on the aes_detail block kernels. GHASH and GCM counter encryption go to PCLMULQDQ/AES-NI
 * kernels when the CPU flags and the precomputed powers of H allow; otherwise they use a masked
 * bit-by-bit multiply and the general block dispatch. The buffer, stream and file paths of the
 * confidentiality modes all pass through TModeStream. It takes data through Update in pieces of
 * any size, holds back what the end can still change, and needs exactly one Final call. The GCM
 * functions drive TGcm in the order key, AAD, whole blocks, partial block, tag, and CMAC runs
 * through TCmac. Results are negative codes, and keys and intermediate buffers are wiped with
 * SecureWipe.
 */
#include "primitives/AESModes.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "core/ConstantTime.h"
#include "core/CpuFeatures.h"
#include "core/errorlist.h"
#include "primitives/RandomCore.h"

namespace kelm {
namespace aes_detail {

// Wipes H and its powers. The AES key in Aes is wiped by TAesKey's own destructor.
TGcmKey::~TGcmKey() {
  SecureWipe(H, sizeof(H));
  SecureWipe(HPow, sizeof(HPow));
}

void GcmSetKey(TGcmKey& Key, const uint8_t* Raw, size_t Len) {
  AesSetKey(Key.Aes, Raw, Len);
  // H = E_K(0^128), computed in place in Key.H.
  std::memset(Key.H, 0, 16);
  AesEncryptBlocks(Key.Aes, Key.H, Key.H, 1);
  // HPowReady is cleared before the powers are computed. The PCLMULQDQ GHASH and the stitched path
  // test it, so without PCLMULQDQ and SSSE3 every GHASH takes the portable multiply.
  Key.HPowReady = false;
  if (CpuHas(TCpuFeature::PCLMUL) && CpuHas(TCpuFeature::SSSE3)) {
    GcmPowersPCLMUL(Key);
  }
}

namespace {

// Big-endian: P[0] is the most significant octet. This matches GCM's bit order, where bit 0 of a
// block is the top bit of its first octet.
uint64_t LoadBE64(const uint8_t* P) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) {
    v = (v << 8) | P[i];
  }
  return v;
}

void StoreBE64(uint8_t* P, uint64_t V) {
  for (int i = 7; i >= 0; i--) {
    P[i] = static_cast<uint8_t>(V);
    V >>= 8;
  }
}

// Z = X * H, SP 800-38D §6.3 Algorithm 1, bit by bit with masks: X and H are secret, so no
// branch and no table lookup depends on them.
void MulPortable(uint8_t X[16], const uint8_t H[16]) {
  // Z accumulates the product and V starts as H. Each is a 128-bit value held as a high and a low
  // 64-bit half.
  uint64_t zh = 0, zl = 0;
  uint64_t vh = LoadBE64(H), vl = LoadBE64(H + 8);
  const uint64_t xh = LoadBE64(X), xl = LoadBE64(X + 8);
  for (int i = 0; i < 128; i++) {
    // Bits of X are counted from the top of X[0], as in the standard: i = 0 is bit 63 of xh and i
    // = 64 is bit 63 of xl.
    const uint64_t bit = i < 64 ? (xh >> (63 - i)) & 1 : (xl >> (127 - i)) & 1;
    // m is all ones when the bit is 1 and zero otherwise, so Z ^= V happens by masking rather than
    // by branching.
    const uint64_t m = 0 - bit;
    zh ^= vh & m;
    zl ^= vl & m;
    // Shifts V right by one. When the bit shifted out was 1, R = 0xE1 || 0^120 is XORed in, again
    // selected by a full mask.
    const uint64_t lsb = 0 - (vl & 1);
    vl = (vl >> 1) | (vh << 63);
    vh = (vh >> 1) ^ (0xE100000000000000ull & lsb);
  }
  StoreBE64(X, zh);
  StoreBE64(X + 8, zl);
}

}  // namespace

// Computes Y = (Y xor block) * H for each block in turn. Y carries the running hash between calls,
// so AAD, ciphertext and the length block must all go into the same Y. Blocks = 0 leaves Y
// unchanged.
void GHashBlocksPortable(const uint8_t H[16], uint8_t Y[16], const uint8_t* In, size_t Blocks) {
  for (size_t b = 0; b < Blocks; b++) {
    for (int i = 0; i < 16; i++) {
      Y[i] ^= In[16 * b + i];
    }
    MulPortable(Y, H);
  }
}

// Dispatch points of GCM: the stitched AES-NI/PCLMULQDQ kernel, else the block cipher's own
// dispatch for the counter blocks and PCLMULQDQ or portable GHASH.

void GHashBlocks(const TGcmKey& Key, uint8_t Y[16], const uint8_t* In, size_t Blocks) {
  // The PCLMULQDQ path needs both the CPU features and the precomputed powers. Both are checked on
  // every call.
  if (Key.HPowReady && CpuHas(TCpuFeature::PCLMUL) && CpuHas(TCpuFeature::SSSE3)) {
    GHashBlocksPCLMUL(Key, Y, In, Blocks);
    return;
  }
  GHashBlocksPortable(Key.H, Y, In, Blocks);
}

void GcmCrypt(const TGcmKey& Key, uint8_t Ctr[16], uint8_t Y[16], bool Encrypt, const uint8_t* In,
              uint8_t* Out, size_t Blocks) {
  // The stitched kernel is used only when all four features and the powers are present. Otherwise
  // keystream and GHASH run separately below.
  if (Key.HPowReady && CpuHas(TCpuFeature::PCLMUL) && CpuHas(TCpuFeature::AESNI) &&
      CpuHas(TCpuFeature::SSSE3) && CpuHas(TCpuFeature::SSE41)) {
    GcmCryptAESNI(Key, Ctr, Y, Encrypt, In, Out, Blocks);
    return;
  }
  // Keystream for up to 32 counter blocks (512 octets) per pass. Ctr is advanced with inc32 once
  // per block, so the caller's counter ends one past the last block used.
  uint8_t ks[16 * 32];
  while (Blocks > 0) {
    const size_t n = Blocks < 32 ? Blocks : 32;
    for (size_t b = 0; b < n; b++) {
      std::memcpy(ks + 16 * b, Ctr, 16);
      TAESModes::Increment32(Ctr);
    }
    AesEncryptBlocks(Key.Aes, ks, ks, n);
    // GHASH always covers the ciphertext. On decryption In is hashed before Out is written, which
    // stays correct when In and Out are the same buffer. On encryption Out is hashed once it holds
    // the ciphertext.
    if (!Encrypt) {
      GHashBlocks(Key, Y, In, n);
    }
    for (size_t i = 0; i < 16 * n; i++) {
      Out[i] = In[i] ^ ks[i];
    }
    if (Encrypt) {
      GHashBlocks(Key, Y, Out, n);
    }
    In += 16 * n;
    Out += 16 * n;
    Blocks -= n;
  }
  SecureWipe(ks, sizeof(ks));
}

}  // namespace aes_detail

namespace {

using aes_detail::TAesKey;
using aes_detail::TGcmKey;

// Streams are read and processed 65536 octets at a time.
constexpr size_t kChunk = 65536;
const char* const kCtsSize = "AES: Invalid input size for the CTS mode operation";

// Views a string's octets as uint8_t for the kernels. The non-const overload writes straight into
// the string.
const uint8_t* U8(const std::string& S) {
  return reinterpret_cast<const uint8_t*>(S.data());
}
uint8_t* U8(std::string& S) {
  return reinterpret_cast<uint8_t*>(S.data());
}

bool ValidKeyLength(size_t Len) {
  return Len == 16 || Len == 24 || Len == 32;
}

// Any TAESType value outside the six listed enumerators, such as one cast from an integer, falls
// out of the switch and is rejected.
bool ValidMode(TAESType Mode) {
  switch (Mode) {
    case TAESType::atECB:
    case TAESType::atCBC:
    case TAESType::atOFB:
    case TAESType::atCTR:
    case TAESType::atCTS:
    case TAESType::atGCM:
      return true;
  }
  return false;
}

// One GCM operation (SP 800-38D §7): J0, the running GHASH and the lengths.
class TGcm {
 public:
  TGcm(const std::string& Key, const uint8_t* Iv, size_t IvLen) {
    aes_detail::GcmSetKey(FKey, U8(Key), Key.size());
    std::memset(FJ0, 0, 16);
    // J0 as in SP 800-38D §7.1. A 12-octet IV gives IV || 0^31 || 1, i.e. J0[12..14] = 0 and
    // J0[15] = 1. Any other length goes through GHASH.
    if (IvLen == 12) {
      std::memcpy(FJ0, Iv, 12);
      FJ0[15] = 1;
    } else {
      // J0 = GHASH(IV || 0^(s+64) || [len(IV)]_64).
      HashPadded(FJ0, Iv, IvLen);
      uint8_t lens[16] = {};
      // The length block is 0^64 || [len(IV)]_64 in bits. A 16-octet IV puts 128 into the last
      // octet.
      aes_detail::StoreBE64(lens + 8, static_cast<uint64_t>(IvLen) * 8);
      aes_detail::GHashBlocks(FKey, FJ0, lens, 1);
    }
    // Data starts at inc32(J0), because J0 itself is kept for encrypting the tag.
    std::memcpy(FCtr, FJ0, 16);
    TAESModes::Increment32(FCtr);
    // Y starts at zero and then takes AAD, ciphertext and the length block, in that order.
    std::memset(FY, 0, 16);
  }
  ~TGcm() {
    SecureWipe(FJ0, sizeof(FJ0));
    SecureWipe(FCtr, sizeof(FCtr));
    SecureWipe(FY, sizeof(FY));
  }

  // Must be called before any Crypt, because Y hashes AAD blocks ahead of ciphertext blocks. The
  // AAD is zero-padded to a whole block. FALen is set rather than added to, so the AAD is passed
  // in one call.
  void Aad(const std::string& A) {
    HashPadded(FY, U8(A), A.size());
    FALen = A.size();
  }
  // Whole blocks. Past the length limit nothing is encrypted and Exhausted() turns true.
  void Crypt(bool Encrypt, const uint8_t* In, uint8_t* Out, size_t Blocks) {
    // Once over the limit, Out receives zeros instead of ciphertext. Every later call fails as
    // well, because FExhausted stays set.
    if (!Fits(16 * Blocks)) {
      std::memset(Out, 0, 16 * Blocks);
      return;
    }
    aes_detail::GcmCrypt(FKey, FCtr, FY, Encrypt, In, Out, Blocks);
    FCLen += 16 * Blocks;
  }
  // SP 800-38D §5.2.1.1: at most 2^39 - 256 bits, so that the 32-bit counter never wraps and
  // no keystream block is used twice.
  bool Fits(uint64_t More) {
    // Written as More > kMaxBytes - FCLen so that the sum FCLen + More is never formed. FCLen
    // never exceeds kMaxBytes, so the subtraction cannot wrap.
    FExhausted = FExhausted || More > kMaxBytes - FCLen;
    return !FExhausted;
  }
  bool Exhausted() const { return FExhausted; }
  // 2^39 - 256 bits is 2^36 - 32 octets.
  static constexpr uint64_t kMaxBytes = (uint64_t{1} << 36) - 32;

  // The last, partial block (Len < 16).
  void CryptPartial(bool Encrypt, const uint8_t* In, uint8_t* Out, size_t Len) {
    // With Len = 0 nothing more enters GHASH, and the tag covers whole blocks only.
    if (Len == 0 || !Fits(Len)) {
      return;
    }
    // c is the ciphertext zero-padded to a full block, which is what GHASH takes for a partial
    // last block. It comes from the output when encrypting and from In when decrypting.
    uint8_t ks[16], c[16] = {};
    aes_detail::AesEncryptBlocks(FKey.Aes, FCtr, ks, 1);
    TAESModes::Increment32(FCtr);
    for (size_t i = 0; i < Len; i++) {
      c[i] = Encrypt ? static_cast<uint8_t>(In[i] ^ ks[i]) : In[i];
      Out[i] = In[i] ^ ks[i];
    }
    aes_detail::GHashBlocks(FKey, FY, c, 1);
    FCLen += Len;
    SecureWipe(ks, sizeof(ks));
  }
  // The last GHASH block is [len(A)]_64 || [len(C)]_64 in bits; for example, 20 octets of AAD and
  // 33 of data give 160 and 264. The tag is E_K(J0) xor S, and callers keep its leading octets.
  void Tag(uint8_t T[16]) {
    uint8_t lens[16];
    aes_detail::StoreBE64(lens, static_cast<uint64_t>(FALen) * 8);
    aes_detail::StoreBE64(lens + 8, static_cast<uint64_t>(FCLen) * 8);
    aes_detail::GHashBlocks(FKey, FY, lens, 1);
    aes_detail::AesEncryptBlocks(FKey.Aes, FJ0, T, 1);
    for (int i = 0; i < 16; i++) {
      T[i] ^= FY[i];
    }
  }

 private:
  // Whole blocks are hashed straight from P, and the rest from a zeroed block. For example, 20
  // octets hash one block and then 4 octets followed by 12 zeros.
  void HashPadded(uint8_t Y[16], const uint8_t* P, size_t Len) {
    aes_detail::GHashBlocks(FKey, Y, P, Len / 16);
    if (Len % 16 != 0) {
      uint8_t last[16] = {};
      std::memcpy(last, P + (Len - Len % 16), Len % 16);
      aes_detail::GHashBlocks(FKey, Y, last, 1);
    }
  }

  TGcmKey FKey;
  uint8_t FJ0[16], FCtr[16], FY[16];
  // Octet counts; Tag converts them to bits.
  uint64_t FALen = 0, FCLen = 0;
  bool FExhausted = false;
};

// One pass of a confidentiality mode over data that arrives in pieces. Whole blocks are
// processed as they arrive; what the end may still change (the padded last block, the two
// stolen blocks of CTS, the GCM tag) is held back until Final.
class TModeStream {
 public:
  TModeStream(const std::string& Key, TAESType Mode, bool Encrypt, bool Padding, const uint8_t* Iv,
              bool ReverseCounter)
      : FMode(Mode), FEncrypt(Encrypt), FPadding(Padding), FReverse(ReverseCounter) {
    std::memset(FV, 0, 16);
    // A null Iv leaves FV all zero.
    if (Iv != nullptr) {
      std::memcpy(FV, Iv, 16);
    }
    if (Mode == TAESType::atGCM) {
      // GCM is built from the 16-octet FV, so its J0 comes from the GHASH path, not from the
      // 12-octet one. No AAD is ever added on this path.
      FGcm = std::make_unique<TGcm>(Key, FV, 16);
    } else {
      aes_detail::AesSetKey(FKey, U8(Key), Key.size());
    }
    // Stream modes without padding and GCM never pad.
    if (Mode == TAESType::atCTS || Mode == TAESType::atGCM) {
      FPadding = false;
    }
  }
  // FKey and FGcm wipe their own key material when destroyed.
  ~TModeStream() {
    SecureWipe(FV, sizeof(FV));
    SecureWipe(FPending);
  }

  // Sends as many whole blocks as BlocksToProcess allows through Process, appends their output to
  // Out and keeps the rest in FPending. When nothing is pending, the blocks go straight from In.
  // Otherwise FPending is first topped up to 16 octets and processed one block at a time, so its
  // output comes before that of the new input. FTotal counts every octet given, for Final's
  // checks.
  void Update(const uint8_t* In, size_t Len, std::string& Out) {
    FTotal += Len;
    for (;;) {
      // Recomputed on every pass because the pending and unread counts change. The octets left
      // over are exactly what Final will need.
      const size_t blocks = BlocksToProcess(FPending.size() + Len);
      if (blocks == 0) {
        break;
      }
      // After the direct pass the loop ends, and the unprocessed tail of In joins FPending at the
      // bottom.
      if (FPending.empty()) {
        const size_t at = Out.size();
        Out.resize(at + 16 * blocks);
        Process(In, U8(Out) + at, blocks);
        In += 16 * blocks;
        Len -= 16 * blocks;
        break;
      }
      if (FPending.size() < 16) {
        const size_t take = std::min(16 - FPending.size(), Len);
        FPending.append(reinterpret_cast<const char*>(In), take);
        In += take;
        Len -= take;
        continue;
      }
      const size_t at = Out.size();
      Out.resize(at + 16);
      Process(U8(FPending), U8(Out) + at, 1);
      FPending.erase(0, 16);
    }
    FPending.append(reinterpret_cast<const char*>(In), Len);
  }

  // Ends the stream. CTS and GCM have their own finishers, CTR may finish a partial block, and the
  // block modes pad or unpad. The codes are -211 when an unpadded ECB, CBC or OFB encryption ends
  // on a partial block, -201 when a decryption got no input, -207 when a held-back length outside
  // CTR is not whole blocks, and -208 for a bad pad value. CTS input shorter than 16 octets
  // throws.
  int32_t Final(std::string& Out) {
    const size_t n = FPending.size();
    uint8_t* p = U8(FPending);
    if (FMode == TAESType::atCTS) {
      if (FTotal < 16) {
        throw Exception(kCtsSize);
      }
      return CtsFinal(Out);
    }
    if (FMode == TAESType::atGCM) {
      return GcmFinal(Out);
    }
    const bool stream = FMode == TAESType::atCTR;
    if (FEncrypt) {
      if (FPadding) {
        // PKCS #7 (RFC 5652 §6.3): n octets of value n, a whole block on aligned input.
        const uint8_t pad = static_cast<uint8_t>(16 - n);
        FPending.append(pad, static_cast<char>(pad));
        const size_t at = Out.size();
        Out.resize(at + 16);
        Process(U8(FPending), U8(Out) + at, 1);
        return 0;
      }
      if (n == 0) {
        return 0;
      }
      // Only CTR may end on a partial block without padding; OFB is treated as a block mode here.
      if (!stream) {
        return -211;
      }
      CtrPartial(p, n, Out);
      return 0;
    }
    // A decryption that never received an octet reports -201 instead of an empty result.
    if (FTotal == 0) {
      return -201;
    }
    if (!stream && n % 16 != 0) {
      return -207;
    }
    // Without padding only CTR can still hold octets here, since BlocksToProcess passes every
    // whole block for the other modes.
    if (!FPadding) {
      if (n > 0) {
        CtrPartial(p, n, Out);
      }
      return 0;
    }
    // Decrypt what was held back (one block, or for CTR up to two), then strip the padding.
    std::string last;
    if (stream) {
      CtrPartial(p, n, last);
    } else {
      last.resize(16);
      Process(p, U8(last), 1);
    }
    // The last octet is the pad length; for example, 0x04 drops 4 octets. A value above 16 or
    // above the decrypted length gives -208, and nothing of the last block is appended.
    const uint8_t pad = last.empty() ? 0 : static_cast<uint8_t>(last.back());
    int32_t code = 0;
    if (pad > 16 || pad > last.size()) {
      code = -208;
    } else {
      Out.append(last, 0, last.size() - pad);
    }
    SecureWipe(last);
    return code;
  }

 private:
  // Counts the whole blocks that can go out now, out of Total buffered-plus-new octets. Past 32
  // octets, CTS keeps 17 to 32 for the two swapped blocks: 40 gives (40 - 17) / 16 = 1 block and
  // keeps 24. Padded decryption and GCM decryption keep 16 to 31 once past 16: 48 gives 2 and
  // keeps 16, the padded block or the GCM tag. Everything else passes all whole blocks.
  size_t BlocksToProcess(size_t Total) const {
    if (FMode == TAESType::atCTS) {
      return Total > 32 ? (Total - 17) / 16 : 0;
    }
    if (!FEncrypt && (FPadding || FMode == TAESType::atGCM)) {
      return Total > 16 ? (Total - 16) / 16 : 0;
    }
    return Total / 16;
  }

  // FV is the chaining value, feedback register or counter, and each kernel updates it, so
  // consecutive calls continue one stream. CTS runs plain CBC on everything before its last two
  // blocks.
  void Process(const uint8_t* In, uint8_t* Out, size_t Blocks) {
    switch (FMode) {
      case TAESType::atECB:
        if (FEncrypt) {
          aes_detail::AesEncryptBlocks(FKey, In, Out, Blocks);
        } else {
          aes_detail::AesDecryptBlocks(FKey, In, Out, Blocks);
        }
        break;
      case TAESType::atCBC:
      case TAESType::atCTS:
        if (FEncrypt) {
          aes_detail::AesCbcEncrypt(FKey, FV, In, Out, Blocks);
        } else {
          aes_detail::AesCbcDecrypt(FKey, FV, In, Out, Blocks);
        }
        break;
      case TAESType::atOFB:
        aes_detail::AesOfb(FKey, FV, In, Out, Blocks);
        break;
      case TAESType::atCTR:
        aes_detail::AesCtr(FKey, FV, FReverse, In, Out, Blocks);
        break;
      case TAESType::atGCM:
        FGcm->Crypt(FEncrypt, In, Out, Blocks);
        break;
    }
  }

  // CTR over a last run of Len octets (Len < 32), appended to Out.
  void CtrPartial(const uint8_t* In, size_t Len, std::string& Out) {
    const size_t whole = Len / 16;
    const size_t at = Out.size();
    Out.resize(at + Len);
    if (whole > 0) {
      Process(In, U8(Out) + at, whole);
    }
    const size_t rest = Len % 16;
    if (rest > 0) {
      // The partial block is zero-padded, run through one whole counter block and cut back to rest
      // octets. Process still advances the counter by one.
      uint8_t block[16] = {};
      std::memcpy(block, In + 16 * whole, rest);
      Process(block, block, 1);
      std::memcpy(U8(Out) + at + 16 * whole, block, rest);
      SecureWipe(block, sizeof(block));
    }
  }

  // CBC-CS3 of the SP 800-38A addendum on the last 16 to 32 octets: the last two ciphertext
  // blocks are swapped and the second to last one is cut to the length of the partial block.
  int32_t CtsFinal(std::string& Out) {
    const size_t n = FPending.size();
    uint8_t* p = U8(FPending);
    const size_t at = Out.size();
    Out.resize(at + n);
    uint8_t* o = U8(Out) + at;
    // Exactly 16 octets form one ordinary CBC block, with nothing to steal.
    if (n == 16) {
      Process(p, o, 1);
      return 0;
    }
    if (n < 16 || n > 32) {
      return -207;  // unreachable: Update holds back 17 to 32 octets once 16 have arrived
    }
    // d is the length of the last plaintext block, 1 to 16; for example, 24 octets held give d =
    // 8.
    const size_t d = n - 16;
    uint8_t a[16], b[16];
    if (FEncrypt) {
      // Goes through Process, so the previous ciphertext in FV is used and FV is updated.
      Process(p, a, 1);  // C_(n-1) = E(P_(n-1) xor V)
      std::memset(b, 0, 16);
      std::memcpy(b, p + 16, d);
      for (int i = 0; i < 16; i++) {
        b[i] ^= a[i];
      }
      // Calls AES directly, not Process: the chaining value here is C_(n-1), already XORed in, and
      // FV must not be mixed in again.
      aes_detail::AesEncryptBlocks(FKey, b, b, 1);  // C_n = E(P_n* || 0 xor C_(n-1))
      std::memcpy(o, b, 16);
      // CS3 order: the full C_n first, then the first d octets of C_(n-1).
      std::memcpy(o + 16, a, d);
    } else {
      // p holds C_n (16 octets) followed by the d-octet head of C_(n-1).
      aes_detail::AesDecryptBlocks(FKey, p, b, 1);  // D(C_n) = P_n* || 0 xor C_(n-1)
      std::memcpy(a, p + 16, d);
      // P_n was zero-padded, so the octets of D(C_n) past d equal the missing tail of C_(n-1).
      std::memcpy(a + d, b + d, 16 - d);  // C_(n-1) rebuilt
      for (size_t i = 0; i < d; i++) {
        o[16 + i] = b[i] ^ a[i];
      }
      // Decrypts the rebuilt C_(n-1) with FV, giving P_(n-1) in the first 16 output octets.
      Process(a, o, 1);
    }
    SecureWipe(a, sizeof(a));
    SecureWipe(b, sizeof(b));
    return 0;
  }

  // On decryption the last 16 pending octets are the tag, and the 0 to 15 before them are the
  // partial ciphertext block. Fewer than 16 octets means there is no tag and gives -200.
  // Encryption finishes the partial block and appends the full 16-octet tag. -201 reports the
  // length limit.
  int32_t GcmFinal(std::string& Out) {
    uint8_t tag[16];
    size_t n = FPending.size();
    if (!FEncrypt) {
      if (n < 16) {
        return -200;
      }
      n -= 16;
    }
    const size_t at = Out.size();
    Out.resize(at + n);
    FGcm->CryptPartial(FEncrypt, U8(FPending), U8(Out) + at, n);
    if (FGcm->Exhausted()) {
      return -201;
    }
    FGcm->Tag(tag);
    int32_t code = 0;
    if (FEncrypt) {
      Out.append(reinterpret_cast<const char*>(tag), 16);
    } else if (!CtEqual(tag, U8(FPending) + n, 16)) {
      code = -200;
    }
    SecureWipe(tag, sizeof(tag));
    return code;
  }

  TAesKey FKey;
  std::unique_ptr<TGcm> FGcm;
  TAESType FMode;
  bool FEncrypt, FPadding, FReverse;
  uint8_t FV[16];
  std::string FPending;
  uint64_t FTotal = 0;
};

// Reads up to kChunk octets; false at the end of the stream.
bool ReadChunk(std::istream& In, std::string& Buf) {
  Buf.resize(kChunk);
  In.read(Buf.data(), static_cast<std::streamsize>(kChunk));
  Buf.resize(static_cast<size_t>(In.gcount()));
  return !Buf.empty();
}

bool WriteAll(std::ostream& Out, const std::string& Data) {
  if (!Data.empty()) {
    Out.write(Data.data(), static_cast<std::streamsize>(Data.size()));
  }
  return static_cast<bool>(Out);
}

// Runs a mode stream from In to Out; the codes of Final, -213 for a failed write.
int32_t Pump(TModeStream& S, std::istream& In, std::ostream& Out) {
  std::string buf, out;
  // Update can emit up to 32 held-back octets together with a chunk, so the reserve leaves room
  // beyond kChunk.
  out.reserve(kChunk + 64);
  while (ReadChunk(In, buf)) {
    out.clear();
    S.Update(U8(buf), buf.size(), out);
    if (!WriteAll(Out, out)) {
      return -213;
    }
  }
  out.clear();
  const int32_t code = S.Final(out);
  // Final's output is written only on success, so nothing from the end is written after a bad pad
  // or tag. Chunks already written stay in Out.
  if (code == 0 && !WriteAll(Out, out)) {
    return -213;
  }
  SecureWipe(buf);
  SecureWipe(out);
  return code;
}

// CMAC of SP 800-38B as a CBC-MAC in X: blocks go through AesCbcEncrypt with X as the chaining
// value, and the ciphertext left in Scratch is not used. Construct, call Update any number of
// times, then call Final once.
struct TCmac {
  TAesKey Key;
  uint8_t K1[16], K2[16], X[16] = {};
  std::string Pending;  // up to 16 octets: the last block is only known at the end
  std::vector<uint8_t> Scratch;

  explicit TCmac(const std::string& Raw) {
    aes_detail::AesSetKey(Key, U8(Raw), Raw.size());
    Subkeys(Key, K1, K2);
  }
  ~TCmac() {
    SecureWipe(K1, sizeof(K1));
    SecureWipe(K2, sizeof(K2));
    SecureWipe(X, sizeof(X));
    SecureWipe(Pending);
    SecureWipe(Scratch);
  }

  // SP 800-38B §6.1: L = E_K(0); K1 = L << 1 (xor 0x87 on carry), K2 = K1 << 1 likewise.
  static void Double(const uint8_t In[16], uint8_t Out[16]) {
    // carry is 0xFF when the top bit of In is set, so Rb = 0x87 is XORed into the last octet by
    // mask.
    const uint8_t carry = static_cast<uint8_t>(0 - (In[0] >> 7));
    for (int i = 0; i < 15; i++) {
      Out[i] = static_cast<uint8_t>((In[i] << 1) | (In[i + 1] >> 7));
    }
    Out[15] = static_cast<uint8_t>((In[15] << 1) ^ (carry & 0x87));
  }
  static void Subkeys(const TAesKey& K, uint8_t A[16], uint8_t B[16]) {
    uint8_t l[16] = {};
    aes_detail::AesEncryptBlocks(K, l, l, 1);
    Double(l, A);
    Double(A, B);
    SecureWipe(l, sizeof(l));
  }

  void Update(const uint8_t* In, size_t Len) {
    // Keep at least one octet back so that the last block is known at Final.
    if (!Pending.empty()) {
      // Pending is topped up to 16 octets but chained only when more data follows, because the
      // last block must go through Final with K1 or K2.
      const size_t take = std::min(16 - Pending.size(), Len);
      Pending.append(reinterpret_cast<const char*>(In), take);
      In += take;
      Len -= take;
      if (Len == 0) {
        return;
      }
      Chain(U8(Pending), 1);
      Pending.clear();
    }
    // Keeps 1 to 16 octets back. For example, Len 32 chains 1 block and keeps 16; Len 33 chains 2
    // and keeps 1; Len 0 chains none.
    const size_t blocks = Len == 0 ? 0 : (Len - 1) / 16;
    if (blocks > 0) {
      Chain(In, blocks);
    }
    Pending.assign(reinterpret_cast<const char*>(In + 16 * blocks), Len - 16 * blocks);
  }

  void Chain(const uint8_t* In, size_t Blocks) {
    if (Scratch.size() < 16 * Blocks) {
      Scratch.resize(16 * Blocks);
    }
    aes_detail::AesCbcEncrypt(Key, X, In, Scratch.data(), Blocks);
  }

  void Final(uint8_t T[16]) {
    uint8_t last[16] = {};
    const size_t n = Pending.size();
    std::memcpy(last, Pending.data(), n);
    const uint8_t* k = K1;
    // A full last block takes K1. A partial or empty one takes 0x80, zero padding and K2, so an
    // empty message becomes the block 0x80 00..00 xor K2.
    if (n < 16) {
      last[n] = 0x80;
      k = K2;
    }
    for (int i = 0; i < 16; i++) {
      last[i] ^= k[i];
    }
    Chain(last, 1);
    // X now holds the full 16-octet tag.
    std::memcpy(T, X, 16);
    SecureWipe(last, sizeof(last));
  }
};

// Tag length in bits must be a multiple of 8 between Min and 128. CMAC passes Min 8, GCM passes
// 32.
bool ValidTagBits(int Bits, int Min) {
  return Bits >= Min && Bits <= 128 && Bits % 8 == 0;
}

// Returns -206 for a key size other than 128, 192 or 256 bits, and -201 when the key's octet count
// does not match it.
int32_t CheckKey(const std::string& Key, int KeySizeBits) {
  if (KeySizeBits != 128 && KeySizeBits != 192 && KeySizeBits != 256) {
    return -206;
  }
  if (Key.size() * 8 != static_cast<size_t>(KeySizeBits)) {
    return -201;
  }
  return 0;
}

int32_t CmacOf(const std::string& Input, const std::string& Key, int KeySizeBits, std::string& Tag,
               int TagSizeBits) {
  if (const int32_t c = CheckKey(Key, KeySizeBits); c != 0) {
    return c;
  }
  if (!ValidTagBits(TagSizeBits, 8)) {
    return -204;
  }
  TCmac m(Key);
  m.Update(U8(Input), Input.size());
  uint8_t t[16];
  m.Final(t);
  // The tag is the leading TagSizeBits / 8 octets of the full CMAC.
  Tag.assign(reinterpret_cast<const char*>(t), static_cast<size_t>(TagSizeBits / 8));
  return 0;
}

// Same as CmacOf, but the input is read chunk by chunk; a read that returns nothing ends the
// input.
int32_t CmacOfStream(std::istream& In, const std::string& Key, int KeySizeBits, std::string& Tag,
                     int TagSizeBits) {
  if (const int32_t c = CheckKey(Key, KeySizeBits); c != 0) {
    return c;
  }
  if (!ValidTagBits(TagSizeBits, 8)) {
    return -204;
  }
  TCmac m(Key);
  std::string buf;
  while (ReadChunk(In, buf)) {
    m.Update(U8(buf), buf.size());
  }
  uint8_t t[16];
  m.Final(t);
  Tag.assign(reinterpret_cast<const char*>(t), static_cast<size_t>(TagSizeBits / 8));
  return 0;
}

int32_t CompareTag(int32_t Code, const std::string& Computed, const std::string& Given,
                   int32_t Mismatch) {
  // An error from computing the tag is returned as is. Otherwise the tags are compared with
  // CtEqual, and Mismatch is returned when they differ.
  if (Code != 0) {
    return Code;
  }
  return CtEqual(Computed, Given) ? 0 : Mismatch;
}

}  // namespace

// Buffers

int32_t TAESModes::EncryptBinaryBuffer(const std::string& Input, std::string& Output,
                                       const std::string& Key, int KeySizeBits, bool IVIn,
                                       const std::string& IV, bool Padding, TAESType Mode) const {
  // Output is cleared first, so every early error leaves it empty.
  Output.clear();
  if (Key.empty()) {
    return -201;
  }
  if (const int32_t c = CheckKey(Key, KeySizeBits); c != 0) {
    return c;
  }
  if (!ValidMode(Mode)) {
    return -209;
  }
  // ECB, CBC and OFB without padding require whole blocks. CTR, CTS and GCM take any length, but
  // CTS needs at least 16 octets.
  if (!Padding && Input.size() % 16 != 0 &&
      (Mode == TAESType::atECB || Mode == TAESType::atCBC || Mode == TAESType::atOFB)) {
    return -211;
  }
  if (Mode == TAESType::atCTS && Input.size() < 16) {
    throw Exception(kCtsSize);
  }
  uint8_t v[16] = {};
  if (Mode != TAESType::atECB) {
    // With IVIn a fresh random IV is generated and put in front of the ciphertext; otherwise IV
    // must have 16 octets. ECB takes no IV.
    if (IVIn) {
      if (TRandomCore::GetRandomBytes(16, v) != 0) {
        return -201;
      }
      Output.assign(reinterpret_cast<const char*>(v), 16);
    } else {
      if (IV.size() != 16) {
        return -201;
      }
      std::memcpy(v, IV.data(), 16);
    }
  }
  // A little-endian FEndian makes CTR encrypt byte-reversed counter blocks. On this path GCM uses
  // the 16-octet IV without AAD and appends the full tag.
  TModeStream s(Key, Mode, true, Padding, v, FEndian == TEndian::LittleEndian);
  Output.reserve(Output.size() + Input.size() + 32);
  s.Update(U8(Input), Input.size(), Output);
  const int32_t code = s.Final(Output);
  // On failure the partial output is wiped. A successful but empty result, such as an empty CTR
  // input, is reported as -201.
  if (code != 0) {
    SecureWipe(Output);
    return code;
  }
  // An empty result stands for the empty output buffer of -201.
  return Output.empty() ? -201 : 0;
}

int32_t TAESModes::DecryptBinaryBuffer(const std::string& Input, std::string& Output,
                                       const std::string& Key, int KeySizeBits, bool IVIn,
                                       const std::string& IV, bool Padding, TAESType Mode) const {
  Output.clear();
  if (Key.empty() || Input.empty()) {
    return -201;
  }
  if (const int32_t c = CheckKey(Key, KeySizeBits); c != 0) {
    return c;
  }
  if (!ValidMode(Mode)) {
    return -209;
  }
  const bool useIv = Mode != TAESType::atECB;
  // With IVIn the first 16 octets of Input are the IV, so shorter input gives -212.
  if (useIv && IVIn && Input.size() < 16) {
    return -212;
  }
  // CTR, CTS and GCM ciphertexts may end on a partial block; the other modes must be whole blocks
  // (-207).
  if (Mode != TAESType::atCTR && Mode != TAESType::atCTS && Mode != TAESType::atGCM &&
      Input.size() % 16 != 0) {
    return -207;
  }
  uint8_t v[16] = {};
  size_t skip = 0;
  if (useIv) {
    if (IVIn) {
      std::memcpy(v, Input.data(), 16);
      skip = 16;
    } else {
      if (IV.size() != 16) {
        return -201;
      }
      std::memcpy(v, IV.data(), 16);
    }
  }
  // CTS needs at least one full block after the IV.
  if (Mode == TAESType::atCTS && Input.size() - skip < 16) {
    throw Exception(kCtsSize);
  }
  TModeStream s(Key, Mode, false, Padding, v, FEndian == TEndian::LittleEndian);
  Output.reserve(Input.size());
  s.Update(U8(Input) + skip, Input.size() - skip, Output);
  const int32_t code = s.Final(Output);
  if (code != 0) {
    SecureWipe(Output);
  }
  return code;
}

int32_t TAESModes::EncryptCTRBuffer(const std::string& Input, std::string& Output,
                                    const std::string& Key, const std::string& CTR) const {
  if (!ValidKeyLength(Key.size())) {
    Output.clear();
    return -201;
  }
  // CTR without padding, with CTR as the 16-octet counter block. The key size is taken from the
  // key itself.
  return EncryptBinaryBuffer(Input, Output, Key, static_cast<int>(Key.size() * 8), false, CTR,
                             false, TAESType::atCTR);
}

int32_t TAESModes::DecryptCTRBuffer(const std::string& Input, std::string& Output,
                                    const std::string& Key, const std::string& CTR) const {
  if (!ValidKeyLength(Key.size())) {
    Output.clear();
    return -201;
  }
  return DecryptBinaryBuffer(Input, Output, Key, static_cast<int>(Key.size() * 8), false, CTR,
                             false, TAESType::atCTR);
}

// Texts

int32_t TAESModes::EncryptString(const std::string& Input, std::string& Output,
                                 const std::string& Key, const std::string& IV) const {
  if (!ValidKeyLength(Key.size())) {
    Output.clear();
    return -201;
  }
  // The IV source, padding and mode come from the object's settings.
  return EncryptBinaryBuffer(Input, Output, Key, static_cast<int>(Key.size() * 8),
                             FIVMode == TIVMode::rand, IV, FPaddingMode == TPaddingMode::PKCS7,
                             FAType);
}

int32_t TAESModes::DecryptString(const std::string& Input, std::string& Output,
                                 const std::string& Key, const std::string& IV) const {
  if (!ValidKeyLength(Key.size())) {
    Output.clear();
    return -201;
  }
  return DecryptBinaryBuffer(Input, Output, Key, static_cast<int>(Key.size() * 8),
                             FIVMode == TIVMode::rand, IV, FPaddingMode == TPaddingMode::PKCS7,
                             FAType);
}

// Streams and files

int32_t TAESModes::EncryptStream(std::istream& Input, std::ostream& Output, const std::string& Key,
                                 const std::string& IV) const {
  if (!ValidKeyLength(Key.size())) {
    return -201;
  }
  if (!ValidMode(FAType)) {
    return -209;
  }
  uint8_t v[16] = {};
  if (FAType != TAESType::atECB) {
    if (FIVMode == TIVMode::rand) {
      if (TRandomCore::GetRandomBytes(16, v) != 0) {
        return -201;
      }
      // The random IV is written first, where DecryptStream with TIVMode::rand reads it.
      Output.write(reinterpret_cast<const char*>(v), 16);
    } else {
      if (IV.size() != 16) {
        return -201;
      }
      std::memcpy(v, IV.data(), 16);
    }
  }
  TModeStream s(Key, FAType, true, FPaddingMode == TPaddingMode::PKCS7, v,
                FEndian == TEndian::LittleEndian);
  return Pump(s, Input, Output);
}

int32_t TAESModes::DecryptStream(std::istream& Input, std::ostream& Output, const std::string& Key,
                                 const std::string& IV) const {
  if (!ValidKeyLength(Key.size())) {
    return -201;
  }
  if (!ValidMode(FAType)) {
    return -209;
  }
  uint8_t v[16] = {};
  if (FAType != TAESType::atECB) {
    if (FIVMode == TIVMode::rand) {
      Input.read(reinterpret_cast<char*>(v), 16);
      if (Input.gcount() != 16) {
        // No IV at all gives -201, and a cut-off IV gives -212.
        return Input.gcount() == 0 ? -201 : -212;
      }
    } else {
      if (IV.size() != 16) {
        return -201;
      }
      std::memcpy(v, IV.data(), 16);
    }
  }
  TModeStream s(Key, FAType, false, FPaddingMode == TPaddingMode::PKCS7, v,
                FEndian == TEndian::LittleEndian);
  return Pump(s, Input, Output);
}

namespace {
// Opens both files and runs Body. Returns -203 when either file cannot be opened and -213 when the
// flushed output is in an error state. The inner block closes the output before it may be removed.
template <typename Op>
int32_t OnFiles(const std::string& InPath, const std::string& OutPath, bool RemoveOnFailure,
                Op Body) {
  std::ifstream in(InPath, std::ios::binary);
  if (!in) {
    return -203;
  }
  int32_t code;
  {
    std::ofstream out(OutPath, std::ios::binary | std::ios::trunc);
    if (!out) {
      return -203;
    }
    code = Body(in, out);
    out.flush();
    if (code == 0 && !out) {
      code = -213;
    }
  }
  if (code != 0 && RemoveOnFailure) {
    // Never leave unauthenticated or half-decrypted plaintext behind.
    std::remove(OutPath.c_str());
  }
  return code;
}
}  // namespace

int32_t TAESModes::EncryptFile(const std::string& InputPath, const std::string& OutputPath,
                               const std::string& Key, const std::string& IV) const {
  if (!ValidKeyLength(Key.size())) {
    return -201;
  }
  // On failure, encryption keeps the partial output and decryption removes it.
  return OnFiles(InputPath, OutputPath, false,
                 [&](std::istream& i, std::ostream& o) { return EncryptStream(i, o, Key, IV); });
}

int32_t TAESModes::DecryptFile(const std::string& InputPath, const std::string& OutputPath,
                               const std::string& Key, const std::string& IV) const {
  if (!ValidKeyLength(Key.size())) {
    return -201;
  }
  return OnFiles(InputPath, OutputPath, true,
                 [&](std::istream& i, std::ostream& o) { return DecryptStream(i, o, Key, IV); });
}

// GCM

namespace {
// GCM needs a non-empty key and IV, a 16-, 24- or 32-octet key (-206), and a tag of 32 to 128 bits
// in whole octets (-204).
int32_t GcmChecks(const std::string& Key, const std::string& IV, int TagSizeBits) {
  if (Key.empty() || IV.empty()) {
    return -201;
  }
  if (!ValidKeyLength(Key.size())) {
    return -206;
  }
  if (!ValidTagBits(TagSizeBits, 32)) {
    return -204;
  }
  return 0;
}
}  // namespace

int32_t TAESModes::GCM_EncryptBinaryBuffer(const std::string& Input,
                                           const std::string& AdditionalData, std::string& Output,
                                           const std::string& Key, const std::string& IV,
                                           std::string& Tag, int TagSizeBits) const {
  Output.clear();
  Tag.clear();
  if (const int32_t c = GcmChecks(Key, IV, TagSizeBits); c != 0) {
    return c;
  }
  // Any IV length is accepted; 12 octets take the direct J0.
  TGcm g(Key, U8(IV), IV.size());
  g.Aad(AdditionalData);
  Output.resize(Input.size());
  const size_t whole = Input.size() / 16;
  g.Crypt(true, U8(Input), U8(Output), whole);
  g.CryptPartial(true, U8(Input) + 16 * whole, U8(Output) + 16 * whole, Input.size() % 16);
  // Past the length limit the output is dropped and -201 is returned.
  if (g.Exhausted()) {
    Output.clear();
    return -201;
  }
  uint8_t t[16];
  g.Tag(t);
  Tag.assign(reinterpret_cast<const char*>(t), static_cast<size_t>(TagSizeBits / 8));
  return 0;
}

int32_t TAESModes::GCM_DecryptBinaryBuffer(const std::string& Input,
                                           const std::string& AdditionalData, std::string& Output,
                                           const std::string& Key, const std::string& IV,
                                           const std::string& Tag, int TagSizeBits) const {
  Output.clear();
  if (Tag.empty()) {
    return -201;
  }
  if (const int32_t c = GcmChecks(Key, IV, TagSizeBits); c != 0) {
    return c;
  }
  // The given tag must be exactly TagSizeBits long (-200). It is compared with the leading octets
  // of the computed tag.
  if (Tag.size() * 8 != static_cast<size_t>(TagSizeBits)) {
    return -200;
  }
  TGcm g(Key, U8(IV), IV.size());
  g.Aad(AdditionalData);
  Output.resize(Input.size());
  const size_t whole = Input.size() / 16;
  g.Crypt(false, U8(Input), U8(Output), whole);
  g.CryptPartial(false, U8(Input) + 16 * whole, U8(Output) + 16 * whole, Input.size() % 16);
  if (g.Exhausted()) {
    Output.clear();
    return -201;
  }
  uint8_t t[16];
  g.Tag(t);
  if (!CtEqual(t, Tag.data(), Tag.size())) {
    // On a mismatch the decrypted output is wiped.
    SecureWipe(Output);
    return -200;
  }
  return 0;
}

int32_t TAESModes::EncryptAndGenerateFromStream(std::istream& Input, std::ostream& Output,
                                                const std::string& AdditionalData,
                                                const std::string& Key, const std::string& IV,
                                                std::string& Tag, int TagSizeBits) const {
  Tag.clear();
  if (const int32_t c = GcmChecks(Key, IV, TagSizeBits); c != 0) {
    return c;
  }
  TGcm g(Key, U8(IV), IV.size());
  g.Aad(AdditionalData);
  std::string buf, out, carry;
  while (ReadChunk(Input, buf)) {
    carry += buf;  // whole blocks go through; a partial block waits for more input
    // carry holds fewer than 16 octets after each pass, and only that last remainder goes through
    // CryptPartial.
    const size_t whole = carry.size() / 16;
    out.resize(16 * whole);
    g.Crypt(true, U8(carry), U8(out), whole);
    carry.erase(0, 16 * whole);
    if (g.Exhausted()) {
      return -201;
    }
    // Ciphertext is written as it is produced; the tag is known only after the last chunk.
    if (!WriteAll(Output, out)) {
      return -213;
    }
  }
  out.resize(carry.size());
  g.CryptPartial(true, U8(carry), U8(out), carry.size());
  if (g.Exhausted()) {
    return -201;
  }
  if (!WriteAll(Output, out)) {
    return -213;
  }
  uint8_t t[16];
  g.Tag(t);
  Tag.assign(reinterpret_cast<const char*>(t), static_cast<size_t>(TagSizeBits / 8));
  SecureWipe(buf);
  SecureWipe(carry);
  return 0;
}

int32_t TAESModes::DecryptAndVerifyFromStream(std::istream& Input, std::ostream& Output,
                                              const std::string& AdditionalData,
                                              const std::string& Key, const std::string& IV,
                                              const std::string& Tag, int TagSizeBits) const {
  if (Tag.empty()) {
    return -201;
  }
  if (const int32_t c = GcmChecks(Key, IV, TagSizeBits); c != 0) {
    return c;
  }
  if (Tag.size() * 8 != static_cast<size_t>(TagSizeBits)) {
    return -200;
  }
  TGcm g(Key, U8(IV), IV.size());
  g.Aad(AdditionalData);
  std::string buf, out, carry;
  while (ReadChunk(Input, buf)) {
    carry += buf;
    const size_t whole = carry.size() / 16;
    out.resize(16 * whole);
    g.Crypt(false, U8(carry), U8(out), whole);
    carry.erase(0, 16 * whole);
    if (g.Exhausted()) {
      return -201;
    }
    if (!WriteAll(Output, out)) {
      return -213;
    }
  }
  out.resize(carry.size());
  g.CryptPartial(false, U8(carry), U8(out), carry.size());
  if (g.Exhausted()) {
    return -201;
  }
  if (!WriteAll(Output, out)) {
    return -213;
  }
  // Every chunk has been written before this check, so callers must go by the returned code.
  uint8_t t[16];
  g.Tag(t);
  SecureWipe(out);
  return CtEqual(t, Tag.data(), Tag.size()) ? 0 : -200;
}

// CMAC

int32_t TAESModes::MAC_GenerationBinaryBuffer(const std::string& Input, const std::string& MacKey,
                                              int KeySizeBits, std::string& Tag,
                                              int TagSizeBits) const {
  // The MAC functions below are thin wrappers over CmacOf and CmacOfStream. Verification returns
  // -205 on a tag mismatch.
  return CmacOf(Input, MacKey, KeySizeBits, Tag, TagSizeBits);
}

int32_t TAESModes::MAC_VerificationBinaryBuffer(const std::string& Input, const std::string& MacKey,
                                                int KeySizeBits, const std::string& Tag,
                                                int TagSizeBits) const {
  std::string t;
  const int32_t code = CmacOf(Input, MacKey, KeySizeBits, t, TagSizeBits);
  return CompareTag(code, t, Tag, -205);
}

int32_t TAESModes::MAC_VerificationString(const std::string& Input, const std::string& MacKey,
                                          int KeySizeBits, const std::string& Tag,
                                          int TagSizeBits) const {
  return MAC_VerificationBinaryBuffer(Input, MacKey, KeySizeBits, Tag, TagSizeBits);
}

int32_t TAESModes::MAC_GenerationFile(const std::string& Path, const std::string& MacKey,
                                      int KeySizeBits, std::string& Tag, int TagSizeBits) const {
  // Returns -203 when the file cannot be opened.
  std::ifstream in(Path, std::ios::binary);
  if (!in) {
    return -203;
  }
  return CmacOfStream(in, MacKey, KeySizeBits, Tag, TagSizeBits);
}

int32_t TAESModes::MAC_VerificationFile(const std::string& Path, const std::string& MacKey,
                                        int KeySizeBits, const std::string& Tag,
                                        int TagSizeBits) const {
  std::string t;
  const int32_t code = MAC_GenerationFile(Path, MacKey, KeySizeBits, t, TagSizeBits);
  return CompareTag(code, t, Tag, -205);
}

int32_t TAESModes::GenerateFromStream(std::istream& Input, const std::string& MacKey,
                                      int KeySizeBits, std::string& Tag, int TagSizeBits) const {
  return CmacOfStream(Input, MacKey, KeySizeBits, Tag, TagSizeBits);
}

int32_t TAESModes::VerifyFromStream(std::istream& Input, const std::string& MacKey, int KeySizeBits,
                                    const std::string& Tag, int TagSizeBits) const {
  std::string t;
  const int32_t code = CmacOfStream(Input, MacKey, KeySizeBits, t, TagSizeBits);
  return CompareTag(code, t, Tag, -205);
}

// Helpers

int32_t TAESModes::SubkeyGenerationCMAC(const std::string& Key, std::string& K1, std::string& K2) {
  // Returns K1 and K2 of SP 800-38B §6.1, 16 octets each, or -201 for an empty key and -206 for a
  // bad key length.
  if (Key.empty()) {
    return -201;
  }
  if (!ValidKeyLength(Key.size())) {
    return -206;
  }
  TAesKey k;
  aes_detail::AesSetKey(k, U8(Key), Key.size());
  uint8_t a[16], b[16];
  TCmac::Subkeys(k, a, b);
  K1.assign(reinterpret_cast<const char*>(a), 16);
  K2.assign(reinterpret_cast<const char*>(b), 16);
  SecureWipe(a, sizeof(a));
  SecureWipe(b, sizeof(b));
  return 0;
}

// Always runs the portable GHASH with Y starting at zero. X must be whole blocks (-210), and an
// empty X yields 16 zero octets.
int32_t TAESModes::GHASH(const std::string& H, const std::string& X, std::string& Y) {
  Y.clear();
  if (H.size() != 16) {
    return -201;
  }
  if (X.size() % 16 != 0) {
    return -210;
  }
  uint8_t y[16] = {};
  aes_detail::GHashBlocksPortable(U8(H), y, U8(X), X.size() / 16);
  Y.assign(reinterpret_cast<const char*>(y), 16);
  return 0;
}

// Inputs shorter than 16 octets are zero-padded on the right, and longer ones are cut to 16. The
// result is their product in GF(2^128) with GCM's bit order.
std::string TAESModes::MultGCM(const std::string& X, const std::string& Y) {
  uint8_t x[16] = {}, y[16] = {};
  std::memcpy(x, X.data(), std::min<size_t>(16, X.size()));
  std::memcpy(y, Y.data(), std::min<size_t>(16, Y.size()));
  aes_detail::MulPortable(x, y);
  return std::string(reinterpret_cast<const char*>(x), 16);
}

// inc32 increments only the last four octets, big-endian, modulo 2^32. For example, ..00 00 00 FF
// becomes ..00 00 01 00, and FF FF FF FF becomes 00 00 00 00 without touching Block[11].
void TAESModes::Increment32(uint8_t Block[16]) {
  uint32_t c = (static_cast<uint32_t>(Block[12]) << 24) | (static_cast<uint32_t>(Block[13]) << 16) |
               (static_cast<uint32_t>(Block[14]) << 8) | Block[15];
  c++;
  Block[12] = static_cast<uint8_t>(c >> 24);
  Block[13] = static_cast<uint8_t>(c >> 16);
  Block[14] = static_cast<uint8_t>(c >> 8);
  Block[15] = static_cast<uint8_t>(c);
}

// Appends 0x80 and then zeros up to 16 octets, as for CMAC's partial last block. Exactly 16 octets
// come back unchanged, longer input is cut to 16, and the empty string becomes 0x80 followed by 15
// zeros.
std::string TAESModes::PadBlock(const std::string& Block) {
  std::string out = Block.substr(0, 16);
  if (out.size() < 16) {
    out += '\x80';
    out.resize(16, '\0');
  }
  return out;
}

}  // namespace kelm
