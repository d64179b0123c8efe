// ECCObj: TECCEncSign, the elliptic-curve component. It keeps one key pair as text in the
// encoding of outputFormat, selects a curve engine by ECCType, converts messages, keys and
// signatures between text encodings and the engines' byte formats, and raises EPalvex on failure.
//
// Only the NIST engines (p256, p384, p521) are built. The Edwards and Montgomery types can be
// selected and their keys stored (with the length tests), but every operation that needs their
// engine raises EPalvex: "Sign: not a supported EC key size [1]" from Sign, otherwise the
// described form of -928 ("The supported curve are p-256, p-384 and p-521").
//
// The component owns its engine. The destructor overwrites both key strings before releasing
// them. Key and file helpers raise the general Exception with the texts documented per method.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/CryptBase.h"
#include "core/CryptoConst.h"
#include "primitives/MiscObj.h"
#include "pubkey/Curves.h"

namespace kelm {

enum class TNaCl { naclno, naclyes };
enum class TSignFormat { ieeeP1363, rfc3279 };

// The members of a JSON Web Key (RFC 7517, RFC 7518 §6.2) as read, one text each.
struct TECJWK {
  std::string kty, use, key_ops, crv, x, y, n, e, d, p, q, dp, dq, qi, alg, kid, x5u, x5c, x5t,
      x5tS256;
};

class TECCEncSign : public TKelmCryptBase {
 public:
  TECCEncSign();
  explicit TECCEncSign(TECCType AType);
  TECCEncSign(TECCType AType, const std::string& PublicKey, TNaCl NaCl, TConvertType outputFormat,
              TUnicode uni);
  TECCEncSign(TECCType AType, const std::string& PublicKey, const std::string& PrivateKey,
              TNaCl NaCl, TConvertType outputFormat, TUnicode uni);
  ~TECCEncSign() override;
  TECCEncSign(const TECCEncSign&) = delete;
  TECCEncSign& operator=(const TECCEncSign&) = delete;

  TECCType ECCType() const { return FECCType; }
  // Replaces the engine; the stored keys remain.
  void SetECCType(TECCType Value);
  int32_t ECCTypeNum() const { return FECCTypeNum; }
  const std::string& PublicKey() const { return FPublicKey; }
  // Length-tested against ECCType and outputFormat; EPalvex "Public key length incorrect, must
  // be <n>". An empty value is ignored.
  void SetPublicKey(const std::string& Value);
  const std::string& PrivateKey() const { return FPrivateKey; }
  // As SetPublicKey, with "Private key length incorrect, must be <n>".
  void SetPrivateKey(const std::string& Value);
  TNaCl NaCl() const { return FNaCl; }
  void SetNaCl(TNaCl Value) { FNaCl = Value; }
  TUnicode Unicode() const { return FUni; }
  void SetUnicode(TUnicode Value) { FUni = Value; }
  TConvertType outputFormat() const { return FOutputFormat; }
  void SetOutputFormat(TConvertType Value) { FOutputFormat = Value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& Value) { FPassword = Value; }
  bool Legacy() const { return FLegacy; }
  void SetLegacy(bool Value) { FLegacy = Value; }
  // Write-only: stored in the engine's Context.
  void SetContext(const std::string& Value);

  // A new key pair, stored as byte strings encoded in outputFormat (unless raw).
  void GenerateKeys();
  // The public key of the stored private key (NIST curves), stored and returned like PublicKey.
  // EPalvex "The EC private key is empty!" or the described form of an engine code.
  std::string GeneratePublicKey();
  // 04 || r || s (raw) encoded in outputFormat. EPalvex "The EC private key is empty!" or the
  // described form of an engine code.
  std::string Sign(const std::string& m);
  // 0 for a valid signature, -925 when it does not match; any other engine code raises EPalvex
  // in the described form. EPalvex "The EC public key is empty!".
  int32_t Verify(const std::string& m, const std::string& s);
  // The same over a digest the caller made with any hash (FIPS 186-4 §6.4 takes the leftmost
  // bits of the curve order's length), for signatures whose hash is not the curve's own.
  std::string SignDigest(const std::string& Digest);
  int32_t VerifyDigest(const std::string& Digest, const std::string& s);
  // P-256 signature in base64url without padding: r || s (ieeeP1363) or a DER SEQUENCE of two
  // INTEGERs (rfc3279). Leaves ECCType p256, NaCl naclyes, Unicode noUni, outputFormat raw.
  std::string SignWithKsefFormat(const std::string& AnyBase64urlString, TSignFormat SignatureType);
  std::string SignWithKsefFormat(const std::string& AnyBase64urlString);
  // Sign / Verify the upper-case hexadecimal SHA-256 of the file's contents. Exception
  // "File open error: <path>".
  std::string SignFile(const std::string& filepath);
  int32_t VerifySignatureFile(const std::string& filepath, const std::string& s);
  // EPalvex "Encryption algorithm not implemented" (no engine of this build encrypts).
  std::string Encrypt(const std::string& m);
  std::string Decrypt(const std::string& m);
  // ECDH with the NIST engines; EPalvex "The public key is empty!", "EdDH is not yet
  // implemented" (cc25519, cc511187).
  std::string GenerateSharedSecret(const std::string& PeerPublicKey);

  // The public key of an X.509 certificate (PEM, Base64, hexadecimal or DER) whose key is on
  // P-256, P-384 or P-521; ECCType follows the key's curve. Exception "Curve not supported in
  // certificates" unless ECCType is already a NIST type; EPalvex "Signature algorithm not
  // supported (<name>)" for a certificate without such a key.
  void FromCertificate(const std::string& CertStr);
  void FromCertificateFile(const std::string& CertFile);
  // A DER (or Base64/hexadecimal) PKCS#8 EC private key; ECCType follows its curve. Exception
  // "Curve not supported in private key files" for ex25519, ex448 and cc511187.
  void FromPrivateKey(const std::string& KeyStr);
  // A PEM private-key file ("PRIVATE KEY", "ENCRYPTED PRIVATE KEY" with Password, "EC PRIVATE
  // KEY"); the keys are stored as raw byte strings and ECCType follows the key's curve. Nothing
  // happens when the file does not exist. EPalvex "This is not a private key file", "This is not
  // a valid ... private key file [01]" to "[04]", and the key reader's messages.
  void FromPrivateKeyFile(const std::string& KeyFile);
  // A DER SubjectPublicKeyInfo (base64, hexadecimal or raw) for the curve of ECCType; the point
  // is stored through SetPublicKey (encoded in outputFormat) and returned as stored.
  std::string FromPublicKey(const std::string& KeyStr);
  // A PEM "PUBLIC KEY" file; Exception "This is not a public key file".
  std::string FromPublicKeyFile(const std::string& KeyFile);
  // PKCS#8 PEM (RFC 5208, RFC 5915 for the NIST curves, RFC 8410 for cc25519/cc448) of the
  // stored private key. Exception "Curve not supported in private key files", "File open
  // error: <path>", "Error writing to <path>".
  void ToPrivateKeyFile(const std::string& KeyFile);
  // 04 || r || s from a DER ECDSA-Sig-Value file (RFC 3279 §2.2.3) and back; s is hexadecimal.
  std::string FromSignatureFile(const std::string& FilePath);
  void ToSignatureFile(const std::string& FilePath, const std::string& s);
  TECJWK FromJWKFile(const std::string& FilePath);
  TECJWK FromJWKString(const std::string& JWKString);
  // s1: raw public key 04 || x || y; s2: optional raw private key.
  void ToJWKFile(const std::string& FilePath, const std::string& s1, const std::string& s2 = "");
  void ToJWKFile(const std::string& FilePath, const TECJWK& inJWK);

 private:
  bool IsNist() const;
  size_t NistBytes() const;  // 32, 48, 66
  size_t PrivateKeyBytes() const;
  size_t PublicKeyBytes() const;
  std::string PadForFormat(std::string Value) const;
  std::string Decode(const std::string& Text) const;   // outputFormat to bytes (raw: as is)
  std::string Encode(const std::string& Bytes) const;  // bytes to outputFormat (raw: as is)
  std::string MessageBytes(const std::string& m) const;
  TCurve& Engine() const;

  int32_t FECCTypeNum = 256;
  TECCType FECCType = TECCType::cc25519;
  std::string FPublicKey;
  std::string FPrivateKey;
  TNaCl FNaCl = TNaCl::naclno;
  TUnicode FUni = TUnicode::yesUni;
  TConvertType FOutputFormat = TConvertType::hexa;
  std::unique_ptr<TCurve> FCurve;
  std::string FPassword;
  bool FLegacy = true;
};

}  // namespace kelm
