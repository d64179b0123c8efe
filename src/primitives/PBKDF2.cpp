#include "primitives/PBKDF2.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/ConstantTime.h"
#include "core/errorlist.h"
#include "primitives/Hmac.h"
#include "primitives/SHA1Core.h"
#include "primitives/SHA2Core.h"
#include "primitives/SHA3Core.h"

namespace kelm {

namespace {

// Secret throughout this file: the password, every key block and chaining state derived from it,
// every U_j and T_i. The salt is treated as sensitive too and wiped after use. Nothing branches on
// or indexes with these values; only lengths and counters steer the loops.

inline void StoreBE(uint32_t V, uint8_t* P) {
  V = __builtin_bswap32(V);
  std::memcpy(P, &V, 4);
}
inline void StoreBE(uint64_t V, uint8_t* P) {
  V = __builtin_bswap64(V);
  std::memcpy(P, &V, 8);
}

struct TWipeOnExit {
  std::string& S;
  ~TWipeOnExit() { SecureWipe(S); }
};

// One PRF instance, keyed once: the HMAC inner and outer states after K0 ^ ipad and K0 ^ opad
// (RFC 2104 §2) are kept, so that each further HMAC costs only the message blocks.
class TPrf {
 public:
  virtual ~TPrf() = default;
  virtual size_t DigestSize() const = 0;
  // T ^= U_1 ^ ... ^ U_Count with U_1 = HMAC(P, Msg); T has DigestSize() bytes.
  virtual void XorChain(const std::string& Msg, int64_t Count, uint8_t* T) = 0;
};

// HMAC over a Merkle-Damgard hash of FIPS 180-4 with StateWords chaining words of type Word,
// DigestWords of which form the output.
template <typename Word, size_t StateWords, size_t DigestWords, size_t BlockBytes>
class TMdPrf final : public TPrf {
 public:
  using TCompress = void (*)(Word*, const uint8_t*, size_t);
  static constexpr size_t kDigestBytes = DigestWords * sizeof(Word);
  // FIPS 180-4 §5.1: the length field takes the last 8 (64-byte blocks) or 16 bytes.
  static constexpr size_t kLengthBytes = BlockBytes / 8;

  // Fresh: an initialised context of the same hash, which digests a key longer than a block.
  template <typename H>
  TMdPrf(TCompress Compress, const Word* IV, const H& Fresh, std::string_view Key)
      : FCompress(Compress) {
    uint8_t ipad[BlockBytes];
    uint8_t opad[BlockBytes];
    HmacPadBlocks(Fresh, BlockBytes, kDigestBytes, Key, ipad, opad);
    std::memcpy(FInner, IV, sizeof(FInner));
    FCompress(FInner, ipad, 1);
    std::memcpy(FOuter, IV, sizeof(FOuter));
    FCompress(FOuter, opad, 1);
    SecureWipe(ipad, sizeof(ipad));
    SecureWipe(opad, sizeof(opad));
  }
  ~TMdPrf() override {
    SecureWipe(FInner, sizeof(FInner));
    SecureWipe(FOuter, sizeof(FOuter));
  }

  size_t DigestSize() const override { return kDigestBytes; }

  void XorChain(const std::string& Msg, int64_t Count, uint8_t* T) override {
    Word st[StateWords];
    Word acc[DigestWords];
    // Both blocks carry one digest as their whole message, padded once here: 0x80, zeros and
    // the bit length of key block plus digest.
    uint8_t innerBlock[BlockBytes] = {};
    uint8_t outerBlock[BlockBytes] = {};
    PadDigestBlock(innerBlock);
    PadDigestBlock(outerBlock);

    // U_1 over the arbitrary message Salt || INT(i).
    std::memcpy(st, FInner, sizeof(st));
    HashTail(st, reinterpret_cast<const uint8_t*>(Msg.data()), Msg.size());
    StoreDigest(st, outerBlock);
    std::memcpy(st, FOuter, sizeof(st));
    FCompress(st, outerBlock, 1);
    std::memcpy(acc, st, sizeof(acc));
    StoreDigest(st, innerBlock);

    // U_j = HMAC(P, U_{j-1}): exactly two compressions on the pre-padded blocks.
    for (int64_t j = 1; j < Count; j++) {
      std::memcpy(st, FInner, sizeof(st));
      FCompress(st, innerBlock, 1);
      StoreDigest(st, outerBlock);
      std::memcpy(st, FOuter, sizeof(st));
      FCompress(st, outerBlock, 1);
      for (size_t w = 0; w < DigestWords; w++) {
        acc[w] ^= st[w];
      }
      StoreDigest(st, innerBlock);
    }
    uint8_t out[kDigestBytes];
    StoreDigest(acc, out);
    for (size_t i = 0; i < kDigestBytes; i++) {
      T[i] ^= out[i];
    }
    SecureWipe(st, sizeof(st));
    SecureWipe(acc, sizeof(acc));
    SecureWipe(innerBlock, sizeof(innerBlock));
    SecureWipe(outerBlock, sizeof(outerBlock));
    SecureWipe(out, sizeof(out));
  }

 private:
  static void StoreDigest(const Word* St, uint8_t* Out) {
    for (size_t w = 0; w < DigestWords; w++) {
      StoreBE(St[w], Out + w * sizeof(Word));
    }
  }

  static void PutLength(uint8_t* Block, uint64_t Bytes) {
    // The high part of a 128-bit length field stays zero: messages here are far below 2^61 bytes.
    StoreBE(static_cast<uint64_t>(Bytes * 8), Block + BlockBytes - 8);
  }

  static void PadDigestBlock(uint8_t* Block) {
    Block[kDigestBytes] = 0x80;
    PutLength(Block, BlockBytes + kDigestBytes);
  }

  // Finishes the inner hash of Msg (after the key block) with FIPS 180-4 §5.1 padding.
  void HashTail(Word* St, const uint8_t* Msg, size_t Len) {
    size_t whole = Len / BlockBytes;
    if (whole > 0) {
      FCompress(St, Msg, whole);
    }
    size_t rest = Len - whole * BlockBytes;
    uint8_t tail[2 * BlockBytes] = {};
    std::memcpy(tail, Msg + whole * BlockBytes, rest);
    tail[rest] = 0x80;
    size_t blocks = rest + 1 + kLengthBytes > BlockBytes ? 2 : 1;
    StoreBE(static_cast<uint64_t>((BlockBytes + Len) * 8), tail + blocks * BlockBytes - 8);
    FCompress(St, tail, blocks);
    SecureWipe(tail, sizeof(tail));
  }

  TCompress FCompress;
  Word FInner[StateWords];
  Word FOuter[StateWords];
};

// FIPS 180-4 §5.3 initial hash values.
constexpr uint32_t kSha1IV[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
constexpr uint32_t kSha256IV[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                   0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
constexpr uint64_t kSha384IV[8] = {
    0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull, 0x152fecd8f70e5939ull,
    0x67332667ffc00b31ull, 0x8eb44a8768581511ull, 0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};
constexpr uint64_t kSha512IV[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

// HMAC over SHA-3 (block = rate) or the HMACXOF pattern over SHAKE (168-byte block), keyed once.
class TSpongePrf final : public TPrf {
 public:
  TSpongePrf(int32_t Bits, std::string_view Key)
      : FOutLen(static_cast<size_t>(Bits) / 8), FMac(MakeMac(Bits, FOutLen, Key)) {}

  size_t DigestSize() const override { return FOutLen; }

  void XorChain(const std::string& Msg, int64_t Count, uint8_t* T) override {
    std::string u(FOutLen, '\0');
    uint8_t* up = reinterpret_cast<uint8_t*>(u.data());
    FMac.Mac(Msg.data(), Msg.size(), up, FOutLen);
    for (size_t i = 0; i < FOutLen; i++) {
      T[i] ^= up[i];
    }
    for (int64_t j = 1; j < Count; j++) {
      FMac.Mac(up, FOutLen, up, FOutLen);
      for (size_t i = 0; i < FOutLen; i++) {
        T[i] ^= up[i];
      }
    }
    SecureWipe(u);
  }

 private:
  static THmac<TSHA3Ctx> MakeMac(int32_t Bits, size_t OutLen, std::string_view Key) {
    TSHA3Ctx fresh;
    const size_t rate = SHA3RateBytes(Bits);
    if (rate == 0) {
      // HMACXOF with version 256: SHAKE128, 168-byte key block, a long key squeezed to a block.
      fresh.InitSHAKE(128);
      return THmac<TSHA3Ctx>(fresh, 168, 168, Key);
    }
    fresh.InitSHA3(Bits);
    return THmac<TSHA3Ctx>(fresh, rate, OutLen, Key);
  }

  size_t FOutLen;
  THmac<TSHA3Ctx> FMac;
};

std::unique_ptr<TPrf> MakePrf(THashFunction HashFunction, int32_t HashSizeBits,
                              std::string_view Password) {
  switch (HashFunction) {
    case THashFunction::hsha1:
      return std::make_unique<TMdPrf<uint32_t, 5, 5, 64>>(SHA1Compress, kSha1IV, TSHA1Ctx(),
                                                          Password);
    case THashFunction::hsha2:
      if (HashSizeBits == 256) {
        return std::make_unique<TMdPrf<uint32_t, 8, 8, 64>>(SHA256Compress, kSha256IV,
                                                            TSHA2Ctx(256), Password);
      }
      if (HashSizeBits == 384) {
        return std::make_unique<TMdPrf<uint64_t, 8, 6, 128>>(SHA512Compress, kSha384IV,
                                                             TSHA2Ctx(384), Password);
      }
      return std::make_unique<TMdPrf<uint64_t, 8, 8, 128>>(SHA512Compress, kSha512IV, TSHA2Ctx(512),
                                                           Password);
    case THashFunction::hsha3:
      return std::make_unique<TSpongePrf>(HashSizeBits, Password);
  }
  throw Exception("PBKDF2_BAD_HMAC_FUNCTION");
}

}  // namespace

void CheckPBKDF2HashSize(THashFunction HashFunction, int32_t HashSizeBits) {
  switch (HashFunction) {
    case THashFunction::hsha1:
      if (HashSizeBits != 160) {
        throw EPalvex("With SHA1, the PBKDF2 hashSizeBits parameters should be 160!");
      }
      return;
    case THashFunction::hsha2:
      if (HashSizeBits != 256 && HashSizeBits != 384 && HashSizeBits != 512) {
        throw EPalvex("With SHA2, the PBKDF2 hashSizeBits parameters should be 256, 384 or 512");
      }
      return;
    case THashFunction::hsha3:
      // A size of 0 or below would give an empty PRF output and no way to fill the key.
      if (HashSizeBits <= 0 || HashSizeBits % 8 != 0) {
        throw EPalvex("With SHA3, the PBKDF2 hashSizeBits parameters should be a multiple of 8!");
      }
      return;
  }
  throw Exception("PBKDF2_BAD_HMAC_FUNCTION");
}

std::string PBKDF2(THashFunction HashFunction, int32_t HashSizeBits, std::string_view Password,
                   std::string_view Salt, int64_t Counter, size_t DkLen) {
  CheckPBKDF2HashSize(HashFunction, HashSizeBits);
  std::unique_ptr<TPrf> prf = MakePrf(HashFunction, HashSizeBits, Password);
  const size_t hLen = prf->DigestSize();
  const size_t blocks = (DkLen + hLen - 1) / hLen;
  std::string out(blocks * hLen, '\0');
  std::string msg(Salt);
  msg.resize(Salt.size() + 4);
  for (size_t i = 1; i <= blocks; i++) {
    // INT(i): the block index as four big-endian bytes (RFC 8018 §5.2 step 3).
    StoreBE(static_cast<uint32_t>(i), reinterpret_cast<uint8_t*>(msg.data()) + Salt.size());
    prf->XorChain(msg, std::max<int64_t>(Counter, 1),
                  reinterpret_cast<uint8_t*>(out.data()) + (i - 1) * hLen);
  }
  SecureWipe(msg);
  // Wipe the tail that is cut off before shrinking.
  SecureWipe(out.data() + DkLen, out.size() - DkLen);
  out.resize(DkLen);
  return out;
}

}  // namespace kelm

namespace kelm {

TPBKDF2KeyDerivation::TPBKDF2KeyDerivation(int32_t OutputSizeBits, const std::string& Salt,
                                           int32_t Counter, TConvertType OutputFormat, TUnicode Uni,
                                           THashFunction HashF, int32_t HashSB) {
  SetoutputSizeBits(OutputSizeBits);
  FHashFunction = HashF;
  SethashSizeBits(HashSB);
  FUni = Uni;
  FSalt = Salt;
  FCounter = Counter;
  FOutputFormat = OutputFormat;
}

TPBKDF2KeyDerivation::~TPBKDF2KeyDerivation() {
  SecureWipe(FSalt);
}

void TPBKDF2KeyDerivation::SetoutputSizeBits(int32_t Value) {
  if (Value % 8 != 0) {
    throw EPalvex("The PBKDF2 output length must be a multiple of 8!");
  }
  FOutputSizeBits = Value;
}

void TPBKDF2KeyDerivation::Setsalt(const std::string& Value) {
  SecureWipe(FSalt);
  FSalt = Value;
}

void TPBKDF2KeyDerivation::SethashSizeBits(int32_t Value) {
  CheckPBKDF2HashSize(FHashFunction, Value);
  FHashSizeBits = Value;
}

std::string TPBKDF2KeyDerivation::GenerateKey(const std::string& S) {
  // Secret: S, the decoded password and the derived key, wiped on every way out; the salt as
  // well. Our texts are already octets (UTF-8), so both Unicode settings take them as they are.
  const bool decode = FInputFormat != TConvertType::raw && FInputFormat != TConvertType::noFormat;
  TConvert input(FInputFormat);
  std::string password, salt, key;
  TWipeOnExit wipePassword{password}, wipeSalt{salt}, wipeKey{key};
  password = decode ? input.FormatToChar(S) : S;
  salt = decode ? input.FormatToChar(FSalt) : FSalt;
  const size_t dkLen = FOutputSizeBits > 0 ? static_cast<size_t>(FOutputSizeBits) / 8 : 0;
  key = PBKDF2(FHashFunction, FHashSizeBits, password, salt, FCounter, dkLen);
  if (FOutputFormat == TConvertType::raw) {
    // A copy: the guard wipes `key` itself, which must not be the returned object.
    return std::string(key);
  }
  return TConvert(FOutputFormat).CharToFormat(key);
}

}  // namespace kelm
