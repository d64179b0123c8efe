// SignatureCheck: checking a signature with a public key, as the verifiers of CMS signatures, XML
// signatures and certificate chains need it: the key read from a SubjectPublicKeyInfo, the scheme
// read from an AlgorithmIdentifier (or named by the caller), and one check over the RSA and ECDSA
// engines.
//
// Readers throw EPalvex "Malformed DER: ..." for a structure that cannot be read, and EPalvex
// "Unsupported public key: ..." / "Unsupported signature algorithm: ..." for one we do not verify.
// VerifySignature returns false for a signature that does not verify and throws only for a key
// the engines cannot take (RSA moduli other than 1024, 2048, 3072 and 4096 bits). Nothing is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/CryptoConst.h"
#include "core/Oids.h"
#include "primitives/HashObj.h"

namespace kelm {

enum class TKeyKind { rsa, ec };

struct TPublicKey {
  TKeyKind Kind = TKeyKind::rsa;
  std::string Modulus, Exponent;  // RSA: big-endian, without leading zero octets
  TECCType Curve = TECCType::notSupported;
  std::string Point;  // EC: 04 || X || Y
  int32_t Bits = 0;   // RSA: the modulus' length in bits; EC: the curve's
};

// The key of a DER SubjectPublicKeyInfo: RSA, or EC on P-256, P-384 or P-521.
TPublicKey ReadPublicKey(std::string_view SpkiDer);

enum class TSignatureScheme { pkcs1v15, pss, ecdsa };

struct TSignatureAlgorithm {
  TSignatureScheme Scheme = TSignatureScheme::pkcs1v15;
  TDigestAlg Hash = TDigestAlg::SHA256;
  int32_t SaltLength = 0;  // RSASSA-PSS only
};

// The digest of a digest-algorithm OID; nullopt for one we do not compute.
std::optional<TDigestAlg> DigestOfOid(const std::string& Oid);
// "SHA-256", ...
std::string DigestName(TDigestAlg Alg);

// The scheme of a DER AlgorithmIdentifier of a signature. CMS also names the key alone
// (rsaEncryption, RFC 3370 §3.2; ecPublicKey): the hash is then DigestHint, which must be given.
// RSASSA-PSS parameters are read with their defaults (RFC 4055 §3.1); MGF1 must use the
// message's hash and the trailer field must be 1.
TSignatureAlgorithm ReadSignatureAlgorithm(std::string_view AlgorithmIdDer,
                                           std::optional<TDigestAlg> DigestHint = std::nullopt);

// "RSA PKCS#1 v1.5 with SHA-256, 2048-bit key", "ECDSA P-384 with SHA-384", ...
std::string DescribeSignature(const TSignatureAlgorithm& Alg, const TPublicKey& Key);

// How an ECDSA signature is written: an Ecdsa-Sig-Value (RFC 3279 §2.2.3, as CMS and X.509 carry
// it) or r || s each of the curve's length (XML Signature 1.1 §6.4.3).
enum class TEcdsaEncoding { der, concatenated };

// True when Signature is a valid signature of Message under Key with Alg. A scheme that does not
// fit the key (ECDSA with an RSA key, ...) is not valid.
bool VerifySignature(const TPublicKey& Key, const TSignatureAlgorithm& Alg,
                     std::string_view Message, std::string_view Signature,
                     TEcdsaEncoding Encoding = TEcdsaEncoding::der);
// True when Signature over Message verifies with the key of the SubjectPublicKeyInfo Spki under
// the AlgorithmIdentifier AlgorithmId (DER, as certificates, CRLs and OCSP responses carry them);
// false too when the key or the algorithm cannot be read.
bool SignedWith(std::string_view Spki, std::string_view AlgorithmId, std::string_view Message,
                std::string_view Signature);
// The same over the message's digest with Alg.Hash, for a message the caller hashed itself (a
// CMS signer without signed attributes signs the content, RFC 5652 §5.4).
bool VerifySignatureOfDigest(const TPublicKey& Key, const TSignatureAlgorithm& Alg,
                             std::string_view Digest, std::string_view Signature,
                             TEcdsaEncoding Encoding = TEcdsaEncoding::der);

}  // namespace kelm
