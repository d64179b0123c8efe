// AdESObj: TAdES, the base of the three signers. It holds the signer's certificate object with its
// private key, the key source (PEM files, PKCS#12 file or PKCS#11 token), the packaging, the
// signature and digest methods derived from the certificate, and progress reporting.
//
// Failures throw EPalvex or Exception with the texts of the operation. The component owns its
// certificate object and, while a token signature is under way, its token object; the destructor
// closes the token. The password and the PIN wipe themselves (TSecret).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cms/SignatureReport.h"
#include "core/CryptBase.h"
#include "core/CryptoConst.h"
#include "core/Secret.h"
#include "x509/SignatureCheck.h"
#include "x509/X509Obj.h"

namespace kelm {

class TPKCS11;

enum class TSignatureMethod {
  rsasha1,
  rsasha256,
  rsasha384,
  rsasha512,
  ecdsasha256,
  ecdsasha384,
  ecdsasha512
};
enum class TDigestMethod { sha256, sha384, sha512, sha1 };
enum class TPackaging { detached, enveloping, enveloped, unknown };

// "rsa-sha256", "ecdsa-sha512", ...
std::string SignatureMethodName(TSignatureMethod Value);
// The scheme and hash a method names (PKCS#1 v1.5 or ECDSA), and back; RSASSA-PSS maps to the
// RSA method of its hash.
TSignatureAlgorithm SchemeOfMethod(TSignatureMethod Method);
TSignatureMethod MethodOfScheme(const TSignatureAlgorithm& Scheme);
// The certificate-algorithm value of a scheme and hash (sa_sha256rsa ... sa_sha512ec, sa_rsapss),
// as the CMS writer and the token's mechanism table name it.
TSignAlgo SignAlgoOfScheme(const TSignatureAlgorithm& Scheme);

struct TPKCS11param {
  bool isToken = false;
  int32_t SlotIndex = 0;
  int32_t CertIndex = 0;
  std::string DLLPath;
  TSecret PIN;
  // The certificate the user chose by its CKA_LABEL and/or CKA_ID (octets); both empty leave the
  // choice to ChooseTokenCertificate's rule.
  std::string CertLabel;
  std::string CertID;
};

class TAdES : public TKelmCryptBase {
 public:
  using TChangeHandler = std::function<void(TAdES&)>;

  TAdES();
  // Decodes the certificate at once; the key file is read by the certificate object.
  TAdES(const std::string& KeyFilePath, const std::string& CertPath);
  // Takes ownership of the given certificate object.
  explicit TAdES(std::unique_ptr<TX509Certificate> Cert);
  ~TAdES() override;
  TAdES(const TAdES&) = delete;
  TAdES& operator=(const TAdES&) = delete;

  // What the parameterless constructor does, on a component that exists: a new empty certificate
  // object, no change handler, not PKCS#12; the other settings stay.
  void Recreate();

  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& Value) { FPassword = Value; }
  const std::string& KeyFilePath() const { return FKeyFilePath; }
  // Hands the password and the path to the certificate object, which reads the key file: set the
  // password first.
  void SetKeyFilePath(const std::string& Value);
  const std::string& CertFilePath() const { return FCertFilePath; }
  // Reads and decodes the certificate file at once (without checking its signature).
  void SetCertFilePath(const std::string& Value);
  // Decodes a certificate given as DER, as SetCertFilePath does with a file's (the path it
  // came from is kept for CertFilePath).
  void SetCertificateDer(const std::string& Der, const std::string& Path);
  TX509Certificate& Certificate() { return *FCert; }
  void SetCertificate(std::unique_ptr<TX509Certificate> Value);
  TSignatureMethod SignatureMethod() const { return FSignatureMethod; }
  TDigestMethod DigestMethod() const { return FDigestMethod; }
  TPackaging Packaging() const { return FPackaging; }
  void SetPackaging(TPackaging Value) { FPackaging = Value; }
  const std::string& ErrorDetails() const { return FErrorDetails; }
  const std::string& PathToOriginalFile() const { return FPathToOriginalFile; }
  void SetPathToOriginalFile(const std::string& Value) { FPathToOriginalFile = Value; }
  // One record per signature the last verification met, in the order of the file.
  const std::vector<TSignatureReport>& Reports() const { return FReports; }
  TVerifyScope VerifyScope() const { return FVerifyScope; }
  void SetVerifyScope(TVerifyScope Value) { FVerifyScope = Value; }
  int32_t Progress() const { return FProgress; }
  void SetProgress(int32_t Value);
  const TChangeHandler& OnChange() const { return FOnChange; }
  void SetOnChange(TChangeHandler Value) { FOnChange = std::move(Value); }
  bool IsPKCS12() const { return FIsPKCS12; }
  // The digest of the signature the user asked for; empty lets the key and the certificate choose
  // (ChooseSigningAlgorithm). EPalvex "The signature digest must be SHA-256, SHA-384 or SHA-512"
  // for SHA-1.
  std::optional<TDigestMethod> SignatureDigest() const { return FSignatureDigest; }
  void SetSignatureDigest(std::optional<TDigestMethod> Value);
  // The record inside the component: callers change its fields in place.
  TPKCS11param& PKCS11Param() { return FPKCS11param; }
  void SetPKCS11Param(const TPKCS11param& Value) { FPKCS11param = Value; }
  // The token object opened for the current signature (null when none).
  TPKCS11* PKCS11Obj() { return FPKCS11Obj.get(); }
  // Signs with a token session opened elsewhere (logged in when LoggedIn): the next signature
  // chooses its certificate on it instead of opening the module again.
  void AdoptTokenSession(std::unique_ptr<TPKCS11> Token, bool LoggedIn);
  // Moves this signer's token session, with its chosen certificate and login, to Other (a signer
  // made for one part of a signature), which can hand it back the same way.
  void MoveTokenSessionTo(TAdES& Other);
  // Logs out of the token and closes its session (nothing without one); the next signature on a
  // token opens it again.
  void CloseTokenSession();

  // Loads the key and the signer's certificate of a PKCS#12 file; the other certificates it holds
  // become the chain.
  void LoadCertAndKeyFromPKCS12(const std::string& FilePath, const std::string& Password);
  // The certificates (DER) the signatures carry besides the signer's, so that verifiers can build
  // the path to the root they trust: the signer's issuers, or any certificate the user adds. A
  // token's issuers are added when its certificate is loaded. Recreate empties it.
  const std::vector<std::string>& Chain() const { return FChain; }
  void SetChain(std::vector<std::string> Value) { FChain = std::move(Value); }
  // What a signature carries after the signer's certificate: Chain and, when signing on a token,
  // its issuers found there; the path upwards first (ChainCertificates).
  std::vector<std::string> SigningChain() const;

  static std::string GetFileMIMEType(const std::string& AfileName);
  // DER length at position 2 (1-based) of Buffer; Index := the first contents position.
  static int32_t GetASNObjectLength(const std::string& Buffer, int32_t& Index);
  // DER length octets of Count in upper-case hexadecimal ("82012C" for 300).
  static std::string DerLengthHex(uint64_t Count);
  // The whole file, one character per octet; empty when it cannot be read.
  static std::string ReadFileBytes(const std::string& Path);

 protected:
  void ChooseSignatureMethod();
  TDigestMethod ChooseDigestMethod();
  // Signs with the software RSA key (PKCS#1 v1.5, raw input, Base64 output). MethodIndex 1, 2, 3
  // select SHA-256, SHA-384, SHA-512; 0 keeps the certificate's hash. Throws when no key is held
  // or the key does not belong to the certificate.
  std::string SignWithRSAKey(const std::string& Message, int32_t MethodIndex);
  // Signs with the software RSA key over Message with Algo (PKCS#1 v1.5 or RSASSA-PSS, with
  // Algo's digest whatever the certificate's own hash); returns the signature
  // octets. EPalvex "Private key not present", "RSA Key Length not supported", "The private key
  // does not belong to the certificate".
  std::string SignWithRSAKey(const std::string& Message, const TSignatureAlgorithm& Algo);
  // Signs with the software EC key over Message hashed with Hash (the curve's own hash when not
  // given); returns 04 || r || s as octets. Throws when no key is held or the key does not belong
  // to the certificate.
  std::string SignWithECKey(const std::string& Message);
  std::string SignWithECKey(const std::string& Message, TDigestAlg Hash);
  // The algorithm the signer's key signs with. The family follows the key of the certificate, not
  // the algorithm its issuer signed it with (RFC 5652 §5.3: an EC key under an RSA CA signs with
  // ECDSA); RSASSA-PSS when AllowPss and the issuer used it. The digest is SignatureDigest when
  // set; else, for an EC key, the one RFC 5480 §4 pairs with its curve; else the certificate's own
  // hash, where SHA-1, SHA-224 or an unmapped one becomes SHA-256 (a CA's choice of an old hash is
  // no reason to sign with it). EPalvex for a key that is neither RSA nor on P-256/384/521.
  TSignatureAlgorithm ChooseSigningAlgorithm(bool AllowPss) const;
  // The salt length of an RSASSA-PSS signature with the digest Hash.
  int32_t PssSaltLength(TDigestAlg Hash) const;
  // For a software key: the certificate object must hold it; a PEM key file is read again (with
  // the password) when decoding the certificate left it empty. EPalvex "Private key not present".
  void RequireSoftwareKey();
  // Fills an RSA component from a key text (Base64 "M...", hexadecimal "30..." or DER).
  static void LoadRSAPrivateKey(const std::string& KeyText, TRSAEncSign& Rsa);
  // Opens the token on the slot SlotIndex, chooses its certificate (CertLabel and CertID, else the
  // rule of ChooseTokenCertificate, which logs in with the PIN to see the private keys) and
  // decodes it into the certificate object; CertIndex is set to its object index. With Release
  // the token is closed again, otherwise it stays open (and logged in when it had to) for signing,
  // and later calls without Release keep that session and that certificate.
  void LoadTokenCertificate(bool Release);
  // Signs on the token with the key whose CKA_ID is the certificate's, with the mechanism of
  // Algo. The session logs in once and stays logged in for the signer's next signatures (a batch
  // asks the token for the PIN once); a failure logs out and closes it, so the next signature
  // starts afresh. The result is in Format (for ECDSA r || s).
  std::string SignOnToken(const std::string& Data, const TSignatureAlgorithm& Algo,
                          TConvertType Format);
  // Whether Rsa's own check of each signature is one under the certificate's public key (the
  // key signs in CRT form and its modulus and public exponent are the certificate's).
  bool SignerChecksAgainstCertificate(TRSAEncSign& Rsa);
  // Throws unless Signature (Base64, PKCS#1 v1.5) verifies under the certificate's public key.
  void CheckRSASignature(const std::string& Message, const std::string& Signature);

  TSecret FPassword;
  std::string FKeyFilePath;
  std::string FCertFilePath;
  std::unique_ptr<TX509Certificate> FCert;
  TSignatureMethod FSignatureMethod = TSignatureMethod::rsasha1;
  TDigestMethod FDigestMethod = TDigestMethod::sha256;
  TPackaging FPackaging = TPackaging::detached;
  std::string FErrorDetails;
  std::string FPathToOriginalFile;
  TVerifyScope FVerifyScope = TVerifyScope::vsComponent;
  std::vector<TSignatureReport> FReports;
  int32_t FProgress = 0;
  TChangeHandler FOnChange;
  bool FIsPKCS12 = false;
  int32_t FFileLen = 0;
  int32_t FCompt80 = 0;
  TPKCS11param FPKCS11param;
  std::unique_ptr<TPKCS11> FPKCS11Obj;
  std::optional<TDigestMethod> FSignatureDigest;
  // The token certificate LoadTokenCertificate chose, and whether its session is logged in.
  std::vector<std::string> FChain;
  std::vector<std::string> FTokenChain;  // the token certificate's issuers found on the token
  std::string FTokenCertID;
  std::string FTokenCertName;
  bool FTokenLoggedIn = false;
  bool FTokenReady = false;  // the session is open and FTokenCertID chosen on it
  int32_t FTokenKeyIndex = -1;
};

}  // namespace kelm
