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
#include "primitives/HashObj.h"

namespace kelm {

// Object identifiers of the keys, digests and signature schemes (RFC 8017 App. A, RFC 5480,
// RFC 5758 §3, RFC 5754, RFC 4055 §3.1).
namespace oid {
inline constexpr const char* kRsaEncryption = "1.2.840.113549.1.1.1";
inline constexpr const char* kSha1WithRsa = "1.2.840.113549.1.1.5";
inline constexpr const char* kRsaPss = "1.2.840.113549.1.1.10";
inline constexpr const char* kMgf1 = "1.2.840.113549.1.1.8";
inline constexpr const char* kSha256WithRsa = "1.2.840.113549.1.1.11";
inline constexpr const char* kSha384WithRsa = "1.2.840.113549.1.1.12";
inline constexpr const char* kSha512WithRsa = "1.2.840.113549.1.1.13";
inline constexpr const char* kSha224WithRsa = "1.2.840.113549.1.1.14";
inline constexpr const char* kEcPublicKey = "1.2.840.10045.2.1";
inline constexpr const char* kP256 = "1.2.840.10045.3.1.7";
inline constexpr const char* kP384 = "1.3.132.0.34";
inline constexpr const char* kP521 = "1.3.132.0.35";
inline constexpr const char* kEcdsaWithSha1 = "1.2.840.10045.4.1";
inline constexpr const char* kEcdsaWithSha224 = "1.2.840.10045.4.3.1";
inline constexpr const char* kEcdsaWithSha256 = "1.2.840.10045.4.3.2";
inline constexpr const char* kEcdsaWithSha384 = "1.2.840.10045.4.3.3";
inline constexpr const char* kEcdsaWithSha512 = "1.2.840.10045.4.3.4";
inline constexpr const char* kSha1 = "1.3.14.3.2.26";
inline constexpr const char* kSha224 = "2.16.840.1.101.3.4.2.4";
inline constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";
inline constexpr const char* kSha384 = "2.16.840.1.101.3.4.2.2";
inline constexpr const char* kSha512 = "2.16.840.1.101.3.4.2.3";
}  // namespace oid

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

}  // namespace kelm
