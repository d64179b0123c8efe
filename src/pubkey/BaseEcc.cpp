/*
 * Implements the TECDSAEngine slots by forwarding to the curve operations FOps. Sign and Verify
 * restore the reversed message, hash it with the algorithm chosen by FHashBits and work on that
 * digest. GenerateSharedSecret turns the big-endian x from FOps into little-endian bytes. The
 * slots that ECDSA does not offer throw Exception naming FClassName.
 */
#include "pubkey/BaseEcc.h"

#include <algorithm>

#include "core/errorlist.h"
#include "primitives/HashObj.h"

namespace kelm {

int32_t TECDSAEngine::GenerateNaClKeys(std::string& PublicKey, std::string& PrivateKey) {
  throw Exception(std::string("Not a valid function for ") + FClassName);
}
int32_t TECDSAEngine::SignNaCl(const std::string& InputBuffer, const std::string& PrivateKeySender,
                               const std::string& PublicKeySender, std::string& Value) {
  throw Exception(std::string("Not a valid function for ") + FClassName);
}
int32_t TECDSAEngine::VerifyNaCl(const std::string& InputBuffer, const std::string& PublicKeySender,
                                 const std::string& Value) {
  throw Exception(std::string("Not a valid function for ") + FClassName);
}
int32_t TECDSAEngine::EncryptBinaryBuffer(const std::string& InputBuffer, const std::string& Key,
                                          std::string& OutputBuffer) {
  throw Exception(std::string("Not a valid function for ") + FClassName);
}
int32_t TECDSAEngine::DecryptBinaryBuffer(const std::string& InputBuffer, const std::string& Key,
                                          std::string& OutputBuffer) {
  throw Exception(std::string("Not a valid function for ") + FClassName);
}

int32_t TECDSAEngine::GenerateKeys(std::string& PublicKey, std::string& PrivateKey) {
  return FOps.GenerateKeyPair(PrivateKey, PublicKey);
}

int32_t TECDSAEngine::GeneratePublicKey(std::string& PublicKey, const std::string& PrivateKey) {
  return FOps.PublicFromPrivate(PrivateKey, PublicKey);
}

int32_t TECDSAEngine::Sign(const std::string& MPB, const std::string& PrivateKeySender,
                           const std::string& PublicKeySender, std::string& Signature) {
  // PublicKeySender is dropped here; the three-argument overload does the work.
  return Sign(MPB, PrivateKeySender, Signature);
}

int32_t TECDSAEngine::Sign(const std::string& MPB, const std::string& PrivateKeySender,
                           std::string& Signature) {
  return FOps.SignDigest(HashReversed(MPB), PrivateKeySender, Signature);
}

int32_t TECDSAEngine::Verify(const std::string& InputBuffer, const std::string& PublicKeySender,
                             const std::string& Value) {
  // The key and the signature are checked before the message is hashed.
  if (int32_t rc = FOps.CheckPublicKey(PublicKeySender); rc != 0) {
    return rc;
  }
  if (int32_t rc = FOps.CheckSignature(Value); rc != 0) {
    return rc;
  }
  return FOps.VerifyDigest(HashReversed(InputBuffer), PublicKeySender, Value);
}

void TECDSAEngine::GenerateSharedSecret(const std::string& PublicKey, const std::string& PrivateKey,
                                        std::string& SharedSecret) {
  // The key is checked here so that a malformed or off-curve key gives message [1]. Only failures
  // inside SharedSecretX, such as a private key out of range or a result at infinity, give [2].
  if (FOps.CheckPublicKey(PublicKey) != 0) {
    throw EPalvex("GenerateSharedSecret: OctetStringToPoint failed [1]");
  }
  std::string x;
  if (FOps.SharedSecretX(PublicKey, PrivateKey, x) != 0) {
    throw EPalvex("GenerateSharedSecret: OctetStringToPoint failed [2]");
  }
  // SharedSecretX gives x big-endian; reversing makes it little-endian, so a result beginning 01
  // 02 ends 02 01.
  std::reverse(x.begin(), x.end());
  SharedSecret = std::move(x);
}

// Digest-level calls skip the reversal and the hashing and pass the digest straight to FOps.
int32_t TECDSAEngine::SignDigest(const std::string& Digest, const std::string& PrivateKey,
                                 std::string& Signature) const {
  return FOps.SignDigest(Digest, PrivateKey, Signature);
}

int32_t TECDSAEngine::VerifyDigest(const std::string& Digest, const std::string& PublicKey,
                                   const std::string& Signature) const {
  return FOps.VerifyDigest(Digest, PublicKey, Signature);
}

int32_t TECDSAEngine::MultPoint(const std::string& D, const std::string& S, std::string& R) const {
  return FOps.MultPoint(D, S, R);
}

int32_t TECDSAEngine::MultBasePoint(const std::string& D, std::string& R) const {
  return FOps.MultBasePoint(D, R);
}

std::string TECDSAEngine::HashReversed(const std::string& MPB) const {
  // The bytes arrive last first, so an input cba is hashed as abc. Any FHashBits other than 256 or
  // 384 selects SHA-512.
  std::string m(MPB.rbegin(), MPB.rend());
  const TDigestAlg alg = FHashBits == 256   ? TDigestAlg::SHA256
                         : FHashBits == 384 ? TDigestAlg::SHA384
                                            : TDigestAlg::SHA512;
  return TDigest::Hash(alg, m);
}

}  // namespace kelm
