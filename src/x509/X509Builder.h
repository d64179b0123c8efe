// X509Builder: the encodings shared by the writers of key files, self-signed certificates,
// certificate requests and issued certificates: Names, alternative names, validity, serial
// numbers, public keys, signature algorithm identifiers, extensions, key identifiers, signatures
// over a to-be-signed structure, PEM armour and private-key files.
//
// Every builder returns DER as a byte string and computes its lengths itself. Failures throw
// EPalvex with the message given at each function, or the general Exception of the file layer.
// Private-key material passed in stays the caller's; copies made here are wiped before they are
// released.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "asn1/Asn1Core.h"
#include "core/CryptoConst.h"
#include "pubkey/ECCObj.h"
#include "pubkey/RSAObj.h"
#include "x509/X509Values.h"

namespace kelm {

// How a certificate or request is signed.
enum class TSignFamily : int32_t { rsaPkcs1 = 0, rsaPss = 1, ecdsa = 2 };

// CERTINFSTRUCT: what the certificate and request writers take from the certificate object.
struct CERTINFSTRUCT {
  std::string CountryName, StateName, LocalityName, OrganizationName, OrganizationUnitName,
      CommonName;
  const TStringList* AlternativeNames = nullptr;  // referenced, not owned; may be null
  int32_t keySizeBits = 0;
  TSignFamily algOpt = TSignFamily::rsaPkcs1;
  TX509HashFunction hshfct = TX509HashFunction::sha256;
  int32_t saltLen = 0;
  bool CA = false;
  // Not in the component's record: days of validity from now; 0 is one year, to the same date.
  int32_t ValidityDays = 0;
};

// Name (RFC 5280 §4.1.2.4): C, ST, L, O, OU, CN in this order, each non-empty one in an RDN of its
// own. A value within PrintableString's repertoire (X.680 §41.4) is written as one, any other as
// UTF8String, as RFC 5280 asks of new certificates.
std::string BuildName(const CERTINFSTRUCT& Info);
// Extension (RFC 5280 §4.1): SEQUENCE { extnID, critical (only when TRUE), OCTET STRING value }.
std::string BuildExtension(const std::string& Oid, bool Critical, const std::string& Value);
// subjectAltName extension, not critical, each entry an rfc822Name.
std::string BuildSubjectAltName(const TStringList& Addresses);
// The extensions of a self-signed certificate: subjectAltName when there are addresses;
// basicConstraints (critical, cA TRUE) for a CA; keyUsage (critical; digitalSignature,
// keyCertSign and cRLSign for a CA, digitalSignature and nonRepudiation otherwise); the subject
// key identifier of Spki. Empty (no [3] block) for a certificate that has neither addresses nor
// CA rights.
std::string SelfSignedExtensions(const CERTINFSTRUCT& Info, std::string_view Spki);

// Validity (RFC 5280 §4.1.2.5) from NotBefore for Days days; Days 0 gives one year later on the
// same date, 28 February for 29 February. UTCTime through 2049, GeneralizedTime from 2050.
std::string BuildValidity(std::time_t NotBefore, int32_t Days);
// A fresh 12-octet serial number: 8 random octets (the first drawn again until it lies in 01..7F,
// so that the INTEGER is positive and minimal) followed by the current time in seconds.
std::string NewSerialNumber();

// SubjectPublicKeyInfo of an RSA key (big-endian modulus and exponent) with rsaEncryption.
std::string RsaPublicKeyInfo(const std::string& Modulus, const std::string& Exponent);
// SubjectPublicKeyInfo of an EC point (04 || X || Y) on P-256, P-384 or P-521 (RFC 5480).
// Exception "Unsupported key size in EC" for another curve.
std::string EcPublicKeyInfo(TECCType Curve, const std::string& Point);
// Named-curve OID of P-256, P-384, P-521; empty for any other type.
std::string CurveOid(TECCType Curve);
// SHA-1 of the subjectPublicKey bits of an SPKI (RFC 5280 §4.2.1.2, method 1).
std::string KeyIdentifier(std::string_view Spki);

// AlgorithmIdentifier of a signature: sha256/384/512WithRSAEncryption with NULL; RSASSA-PSS
// (RFC 4055 §3.1) with its hash, MGF1 over the same hash and SaltLen, the trailer field left at
// its default; ecdsa-with-SHA256/384/512 without parameters (RFC 5758 §3.2). EPalvex "Hash
// function not supported" for a hash other than SHA-256, SHA-384, SHA-512.
std::string SignatureAlgorithmIdentifier(TSignFamily Family, TX509HashFunction Hash,
                                         int32_t SaltLen);
// The PSS salt length the writers use: SaltLen clamped to 20..32.
int32_t PssSaltLength(int32_t SaltLen);
// The signature of Data (the whole to-be-signed element) as a BIT STRING carries it: RSA
// PKCS#1 v1.5 or PSS by the component's private key (left-padded to the modulus length), or
// ECDSA by the EC component's private key as an Ecdsa-Sig-Value (RFC 3279 §2.2.3). The
// component's formats are changed for the operation.
std::string RsaSignature(TRSAEncSign& Rsa, TSignFamily Family, TX509HashFunction Hash,
                         int32_t SaltLen, const std::string& Data);
std::string EcdsaSignature(TECCEncSign& Ecc, const std::string& Data);
// Checks a signature over Data with a public key alone: RSA (big-endian modulus and exponent,
// PKCS#1 v1.5 or PSS) or ECDSA (an Ecdsa-Sig-Value on Curve, any SHA-2 hash). True when valid;
// a key or signature the engines cannot even read counts as invalid.
bool RsaSignatureValid(const std::string& Modulus, const std::string& Exponent, TSignFamily Family,
                       TX509HashFunction Hash, int32_t SaltLen, const std::string& Data,
                       const std::string& Signature);
bool EcdsaSignatureValid(TECCType Curve, const std::string& Point, TX509HashFunction Hash,
                         const std::string& Data, std::string_view Signature);
// SEQUENCE { ToBeSigned, AlgorithmIdentifier, BIT STRING Signature }.
std::string SignedStructure(const std::string& ToBeSigned, const std::string& AlgorithmIdentifier,
                            const std::string& Signature);

// PEM (RFC 7468 §2): the BEGIN line, Base64 in lines of 64 characters, the END line, each ended
// by LF.
std::string ToPem(const std::string& Label, const std::string& Der);

// PrivateKeyInfo (RFC 5208 §5) of an RSA key given in the RSA component's form.
std::string RsaPrivateKeyInfo(const TRSAPrivateKey& Key);
// ECPrivateKey (RFC 5915 §3): the scalar on the curve's length, the named curve when WithCurve,
// and the public point. Exception "Unsupported key size in EC" for another curve.
std::string EcPrivateKey(TECCType Curve, const std::string& PrivateKey,
                         const std::string& PublicKey, bool WithCurve);
// PrivateKeyInfo of an EC key: id-ecPublicKey with the named curve around EcPrivateKey.
std::string EcPrivateKeyInfo(TECCType Curve, const std::string& PrivateKey,
                             const std::string& PublicKey);
// EncryptedPrivateKeyInfo (RFC 5958 §3) with PBES2: PBKDF2-HMAC-SHA-256 over 100000 iterations,
// a fresh 16-octet salt and IV, AES-256-CBC.
std::string EncryptPrivateKeyInfo(const std::string& PrivateKeyInfo, const std::string& Password);
// Writes a private-key file: readable by its owner only, complete or not at all.
void WritePrivateKeyFile(const std::string& Path, const std::string& Pem);

// The codes of the key-file and certificate writers.
constexpr int32_t kErrKeySize = -300;        // RSA key below 2048 bits
constexpr int32_t kErrRsaPassword = -320;    // empty password (RSA)
constexpr int32_t kErrRsaEncrypting = -322;  // failure while encrypting (RSA)
constexpr int32_t kErrKeyNumber = -370;      // an RSA number missing or too short
constexpr int32_t kErrEcSize = -928;         // EC size other than 256, 384, 521
constexpr int32_t kErrEcKey = -929;          // EC key missing or of the wrong length
constexpr int32_t kErrEcPassword = -950;     // empty password (EC)
constexpr int32_t kErrEcEncrypting = -951;   // failure while encrypting (EC)
constexpr int32_t kErrEcEncryptKey = -952;   // EC key missing (encrypted form)
constexpr int32_t kErrEcType = -953;         // EC type other than P-256, P-384, P-521

// The curve of an EC key size (256, 384, 521); notSupported for any other.
TECCType CurveOfSize(int32_t Bits);
// The PEM texts of the key-file writers: 0 and Pem, or the code of the check that failed. RSA
// numbers are in the RSA component's order (least significant octet first). RSA keys are
// PKCS#8 ("PRIVATE KEY"), or encrypted ("ENCRYPTED PRIVATE KEY") when Password is given; EC keys
// PKCS#8, or SEC 1 with their curve ("EC PRIVATE KEY") when Pkcs8 is false (RFC 7468 §10, §11,
// §13 name each label after its content).
int32_t RsaPrivateKeyPem(int32_t Bits, const TRSAPrivateKey& Key, const std::string* Password,
                         std::string& Pem);
int32_t EcPrivateKeyPem(int32_t Bits, const std::string& PublicKey, const std::string& PrivateKey,
                        bool Pkcs8, std::string& Pem);
int32_t EcEncryptedPrivateKeyPem(TECCType Type, const std::string& PublicKey,
                                 const std::string& PrivateKey, const std::string& Password,
                                 std::string& Pem);
// "PUBLIC KEY" (SubjectPublicKeyInfo) of an RSA key in the component's order.
int32_t RsaPublicKeyPem(int32_t Bits, const std::string& Modulus, const std::string& Exponent,
                        std::string& Pem);

}  // namespace kelm
