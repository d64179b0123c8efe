// RSACore: TRSACore, the RSA engine (RFC 8017): RSASSA-PKCS1-v1_5 and RSASSA-PSS signatures,
// RSAES-OAEP and RSAES-PKCS1-v1_5 encryption, the raw exponentiations and key generation; and
// TRSAKey, a prepared key (Montgomery contexts and CRT numbers) that callers may cache.
//
// Numbers travel as byte strings in little-endian order (least significant octet first). Every
// operation returns 0 or a negative code of the error table; only key generation throws
// (Exception) for a size above 4096 bits. Secrets: d, p, q, dP, dQ, qInv and every value derived
// from them; TRSAKey and TRSACore wipe what they hold when destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/CryptBase.h"
#include "pubkey/BaseCore.h"

namespace kelm {

enum class TRSAHash { rsha1, rsha224, rsha256, rsha384, rsha512 };

// A key prepared for repeated use. n and e are public; the rest is secret. With p, q, dP, dQ and
// qInv present (and e, to check the result) the private operation runs on the Chinese remainder
// form (RFC 8017 §5.1.2 2.b) and its result is verified against the public key before it is
// released (a faulty CRT half would otherwise reveal a factor of n).
class TRSAKey {
 public:
  TRSAKey(const std::string& n, const std::string& e, const std::string& d,
          const std::string& p = {}, const std::string& q = {}, const std::string& dP = {},
          const std::string& dQ = {}, const std::string& qInv = {});
  ~TRSAKey();
  TRSAKey(const TRSAKey&) = delete;
  TRSAKey& operator=(const TRSAKey&) = delete;

  bool Matches(const std::string& n, const std::string& e, const std::string& d) const;
  size_t Limbs() const { return FLimbs; }
  bool HasPublic() const { return FHasE; }
  bool HasPrivate() const { return FHasD; }
  bool UsesCRT() const { return FCrt; }
  const mp::TLimbs& Modulus() const { return FN.Modulus(); }

  // r := m^e mod n, m < n (public; variable-time).
  void Public(const uint64_t* m, uint64_t* r) const;
  // r := m^d mod n, m < n, with a fixed pattern. False (r zeroed) when the CRT result fails the
  // public-key check.
  bool Private(const uint64_t* m, uint64_t* r) const;

 private:
  bool PrivateCRT(const uint64_t* m, uint64_t* r) const;
  std::string FnBytes, FeBytes, FdBytes;
  size_t FLimbs = 0;
  mp::TMontgomery FN, FP, FQ;
  mp::TLimbs Fe, Fd, FdP, FdQ, FqInvMont;
  bool FHasE = false, FHasD = false, FCrt = false;
};

class TRSACore : public TKelmCryptBase {
 public:
  TRSACore() = default;
  ~TRSACore() override = default;

  uint32_t NTrials() const { return FTrials; }
  void SetNTrials(uint32_t Value) { FTrials = Value; }
  uint32_t NIterations() const { return FIterations; }
  void SetNIterations(uint32_t Value) { FIterations = Value; }
  // A prepared key to use instead of rebuilding one from the byte arrays (when it matches them).
  void UseKey(const TRSAKey* Key) { FKey = Key; }

  // Signatures. signature is resized to modulusSizeBits / 8 bytes.
  int32_t PKCSSignature(const std::string& inputBuffer, std::string& signature,
                        const std::string& modulus, const std::string& privateExponent,
                        int32_t modulusSizeBits, bool CT, TRSAHash hshfct);
  int32_t PKCSVerification(const std::string& inputBuffer, const std::string& signature,
                           const std::string& modulus, const std::string& publicExponent,
                           int32_t modulusSizeBits, bool CT, TRSAHash hshfct);
  int32_t PSSSignature(const std::string& inputBuffer, std::string& signature,
                       const std::string& modulus, const std::string& privateExponent,
                       int32_t modulusSizeBits, bool CT, TRSAHash hshfct, int32_t sLen);
  int32_t PSSVerification(const std::string& inputBuffer, const std::string& signature,
                          const std::string& modulus, const std::string& publicExponent,
                          int32_t modulusSizeBits, bool CT, TRSAHash hshfct, int32_t sLen);
  // RSASSA-PSS verification of a message whose digest mHash the caller computed (a message of
  // any length; PSSVerification refuses 1088 octets and more).
  int32_t PSSVerificationDigest(const std::string& mHash, const std::string& signature,
                                const std::string& modulus, const std::string& publicExponent,
                                int32_t modulusSizeBits, TRSAHash hshfct, int32_t sLen);

  // Encodings. EM is the integer form of the encoded message.
  int32_t PKCSSignaturePadding(const std::string& PKCSmessage, int32_t emLen, IB32& EM,
                               TRSAHash hshfct);
  // EM is the big-endian encoded message of ceil(emBits / 8) octets.
  int32_t PSSPadding(const std::string& message, int32_t emBits, std::string& EM, TRSAHash hshfct,
                     int32_t sLen);
  int32_t PSSDepadding(const std::string& message, int32_t emBits, const std::string& EM,
                       TRSAHash hshfct, int32_t sLen);
  // EMSA-PSS-VERIFY from step 3 on, over the digest mHash of the message.
  int32_t PSSDepaddingDigest(const std::string& mHash, int32_t emBits, const std::string& EM,
                             TRSAHash hshfct, int32_t sLen);

  // Encryption. exponent is e for the encryptions and d for the decryptions.
  int32_t OAEPencryption(const std::string& message, const std::string& label, std::string& output,
                         const std::string& modulus, const std::string& exponent,
                         int32_t modulusSizeBits, bool CT, TRSAHash hshF, TRSAHash hshM);
  int32_t OAEPdecryption(const std::string& message, const std::string& label, std::string& output,
                         const std::string& modulus, const std::string& exponent,
                         int32_t modulusSizeBits, bool CT, TRSAHash hshF, TRSAHash hshM);
  // Big-endian EM of k octets from the message, and back.
  int32_t OAEPpadding(const std::string& message, const std::string& label, size_t k,
                      std::string& EM, TRSAHash hshF, TRSAHash hshM);
  int32_t OAEPdepadding(const std::string& EM, const std::string& label, std::string& message,
                        TRSAHash hshF, TRSAHash hshM);
  int32_t PKCSencryption(const std::string& message, std::string& output,
                         const std::string& modulus, const std::string& exponent,
                         int32_t modulusSizeBits, bool CT);
  int32_t PKCSdecryption(const std::string& message, std::string& output,
                         const std::string& modulus, const std::string& exponent,
                         int32_t modulusSizeBits, bool CT);
  int32_t PKCSpadding(const std::string& message, size_t k, std::string& EM);
  int32_t PKCSdepadding(const std::string& EM, std::string& message);

  // Raw exponentiations on records: s = m^d mod n (CT forms: fixed pattern), m = s^e mod n.
  int32_t GenerateSignature(const IB32& n, const IB32& d, const IB32& m, IB32& s);
  int32_t GenerateSignatureCT(const IB32& n, const IB32& d, const IB32& m, IB32& s);
  int32_t Decryption(const IB32& n, const IB32& d, const IB32& c, IB32& m) {
    return GenerateSignature(n, d, c, m);
  }
  int32_t DecryptionCT(const IB32& n, const IB32& d, const IB32& c, IB32& m) {
    return GenerateSignatureCT(n, d, c, m);
  }
  int32_t VerifySignature(const IB32& n, const IB32& e, const IB32& s, IB32& m);
  int32_t VerifySignatureCT(const IB32& n, const IB32& e, const IB32& s, IB32& m);
  int32_t Encryption(const IB32& n, const IB32& e, const IB32& m, IB32& c) {
    return VerifySignature(n, e, m, c);
  }
  int32_t EncryptionCT(const IB32& n, const IB32& e, const IB32& m, IB32& c) {
    return VerifySignatureCT(n, e, m, c);
  }

  // Key generation. Outputs are little-endian: n and d of modulusSizeBits / 8 octets, e of 32,
  // p, q, dP, dQ, qInv of modulusSizeBits / 16. Throws Exception above 4096 bits.
  int32_t GenerateKeys(int32_t modulusSizeBits, std::string& modulus, std::string& publicExponent,
                       std::string& privateExponent);
  int32_t GenerateKeysX509(int32_t modulusSizeBits, std::string& modulus,
                           std::string& publicExponent, std::string& privateExponent,
                           std::string& prime1, std::string& prime2, std::string& dp,
                           std::string& dq, std::string& qinv);

  // Probable-prime test of the key generation (trial division, then NIterations Miller-Rabin
  // rounds with random bases). n is little-endian limbs.
  bool IsProbablePrime(const mp::TLimbs& n);

 private:
  int32_t Generate(int32_t Bits, bool X509, std::string* Out[8]);
  // RSAVP1 and the leading-zero check of the PSS verifications; Depad checks EM.
  int32_t PSSVerify(const std::string& signature, const std::string& modulus,
                    const std::string& publicExponent, int32_t modulusSizeBits,
                    const std::function<int32_t(int32_t, const std::string&)>& Depad);
  int32_t RandomPrime(size_t Bits, const mp::TLimbs& e, mp::TLimbs& p);
  // Prepared key for the byte arrays: the cached one when it matches, else a fresh one in Tmp.
  const TRSAKey* KeyFor(const std::string& n, const std::string& e, const std::string& d,
                        std::unique_ptr<TRSAKey>& Tmp) const;
  int32_t PrivateOp(const std::string& EMbe, std::string& out, const std::string& modulus,
                    const std::string& privateExponent, size_t k, int32_t FaultCode);

  uint32_t FTrials = 10000;
  uint32_t FIterations = 5;
  const TRSAKey* FKey = nullptr;
};

}  // namespace kelm
