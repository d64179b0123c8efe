// X509Obj: TX509Certificate, the certificate component. It decodes one X.509 certificate from
// DER into flat text fields, checks its signature when it can (fetching the issuer over HTTP),
// and owns the RSA and EC components through which the signers sign.
//
// Decode and the file readers throw EPalvex with the messages of the check that failed (two
// failures throw the general Exception, as marked); fields filled before a failure keep their
// values. The original encodings of the certificate (TBSCertificate, the issuer and subject
// Names, SubjectPublicKeyInfo) stay available as byte strings after Decode. The component owns
// its RSA and EC components; its destructor wipes the password and key texts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/AtomicFile.h"
#include "core/CryptBase.h"
#include "core/CryptoConst.h"
#include "core/Secret.h"
#include "x509/X509Builder.h"
#include "x509/X509Values.h"

#include "primitives/MiscObj.h"
#include "pubkey/ECCObj.h"
#include "pubkey/RSAObj.h"

namespace kelm {

enum class TPemKeyKind;

// PKCS#12 decoding state (RFC 7292), filled by the PKCS#12 reader.
struct TPFXParams {
  std::string EncryptionAlgorithm, EncryptionIV, EncryptionKey, Kdf, KdfSalt, Password,
      DecryptedPublicKey, EncryptedKeyset, DecryptedBlock;
  int32_t KdfIterations = 0, KdfOutputSize = 0;
  std::string HmacAlgorithm, HmacSalt, HmacValue;
  int32_t HmacIterations = 0;
  std::string LocalKeyId, FriendlyName;
  int32_t Version = 0;
  // The DER of every certificate the file holds, in its order: the signer's and its issuers.
  std::vector<std::string> Certificates;
};

// Which attribute types NameToRfc4514 writes by name: those with an RFC 4514 §3 keyword, for a
// string another program parses back (an XML signature's X509IssuerName); or, for people to
// read, every one OpenSSL prints by its short name (serialNumber, organizationIdentifier,
// emailAddress, GN, SN, ...), so that a name reads as `openssl x509 -nameopt RFC2253` shows it.
enum class TNameKeywords { rfc4514, openssl };

// NameToRfc4514: the RFC 4514 string of a DER Name (RDNs last to first, "," between RDNs, "+"
// inside a multi-valued RDN). Attribute types named by Keywords use their name; others are
// written as dotted OID with "#" and the hexadecimal of the value's encoding (§2.4). Values are
// escaped as §2.4 asks, control characters as \XX. Throws EPalvex on a malformed Name.
std::string NameToRfc4514(std::string_view NameDer,
                          TNameKeywords Keywords = TNameKeywords::openssl);

class TX509CSR;

class TX509Certificate : public TKelmCryptBase {
 public:
  // The parameterless form every other unit uses: CheckSignature is true.
  TX509Certificate();
  explicit TX509Certificate(const std::string& RootCAPath);
  // The component form: CheckSignature stays false.
  struct TComponentForm {};
  explicit TX509Certificate(TComponentForm);
  TX509Certificate(const TX509Certificate&) = delete;
  TX509Certificate& operator=(const TX509Certificate&) = delete;
  ~TX509Certificate() override;

  // --- Operations ---
  void Decode();
  void Reset();
  void DecodeCertFromPEM(const std::string& PEMfilePath);
  void DecodeCertFromTextFile(const std::string& TextFilePath);
  // Reads a PKCS#12 file (RFC 7292): checks its MAC, decrypts it with Password, decodes its first
  // certificate (without checking the certificate's signature) and loads its private key into the
  // RSA or EC component. Throws EPalvex with the PKCS#12 messages; Pfx() records what was met.
  void DecodeCertAndKeyFromPFX(const std::string& PFXfilePath, const std::string& Password);
  void DecodeCertFromPFX(const std::string& PFXfilePath, const std::string& Password);
  // Writes the key of KeyFilePath (read with Password()) and the certificate of CrtFilePath as a
  // PKCS#12 file protected by Password (RFC 7292; PBES2 with PBKDF2-HMAC-SHA-256 and AES-256-CBC
  // for both bags, an HMAC-SHA-256 MAC), readable by its owner only and complete or not at all.
  // PathToOpenSSL is not consulted: no program is started. EPalvex "The private key file does not
  // exist", "The certificate file does not exist", "The private key does not match the
  // certificate", and the readers' messages.
  void ExportToPFX(const std::string& PFXfilePath, const std::string& Password,
                   const std::string& PathToOpenSSL = std::string());
  void GetAltNames(TStringList& Names) const;

  // --- Key files and self-signed certificates ---
  // A new key pair of the family and size the object holds, written to KeyFilePath (with an
  // RSA key also its public key, KeyFilePath + ".pub"), a self-signed certificate of the subject
  // texts and SubjectAltName written to CrtFilePath, and a copy of it in RootCAPath named after
  // the common name. Everything is built before the first file is written. EPalvex with the
  // check's message; "Fail to generate self signed certificate, error number <code>" when a
  // writer refuses; Exception "RSA key size not supported".
  void GenerateSelfSigned();
  // Takes kfp as KeyFilePath without reading it, then as above.
  void GenerateSelfSigned(const std::string& kfp);
  // The writers return 0, or the code of the check that failed (nothing is written then). Key
  // numbers are the RSA component's (least significant octet first); EC keys are the raw scalar
  // and the point 04 || X || Y. Private-key files are readable by their owner only.
  int32_t GenerateKeyFile(int32_t keySizeBits, const std::string& modulus,
                          const std::string& publicExponent, const std::string& privateExponent,
                          const std::string& prime1, const std::string& prime2,
                          const std::string& dp, const std::string& dq, const std::string& qinv,
                          const std::string& KeyFilePathChar);
  int32_t GenerateKeyFile(int32_t keySizeBits, const std::string& PublicKey,
                          const std::string& PrivateKey, const std::string& KeyFilePathChar);
  int32_t GenerateEncryptedKeyFile(int32_t keySizeBits, const std::string& modulus,
                                   const std::string& publicExponent,
                                   const std::string& privateExponent, const std::string& prime1,
                                   const std::string& prime2, const std::string& dp,
                                   const std::string& dq, const std::string& qinv,
                                   const std::string& password, const std::string& KeyFilePathChar);
  int32_t GenerateEncryptedKeyFile(TECCType ECType, const std::string& PublicKey,
                                   const std::string& PrivateKey, const std::string& password,
                                   const std::string& KeyFilePathChar);
  int32_t GeneratePublicKeyFile(int32_t keySizeBits, const std::string& modulus,
                                const std::string& publicExponent,
                                const std::string& KeyFilePathChar);
  int32_t GenerateSelfSignedCertificate(const CERTINFSTRUCT& information,
                                        const std::string& CertFilePathChar,
                                        const std::string& modulus,
                                        const std::string& privateExponent,
                                        const std::string& publicExponent);
  int32_t GenerateSelfSignedCertificate(const CERTINFSTRUCT& information,
                                        const std::string& CertFilePathChar,
                                        const std::string& PrivateKey,
                                        const std::string& PublicKey);
  // The record GenerateSelfSigned hands to the writers, from the subject texts, SubjectAltName,
  // BitSizeEncryptionAlgorithm, the signature family, hashFunction, isCA and ValidityDays.
  CERTINFSTRUCT CertificateInformation() const;

  // --- Issuing ---
  // A certificate for the request in CSRFilePath (PKCS#10, or the older layout TX509CSR reads),
  // issued under this object's certificate and the private key read from KeyFilePath, written
  // to outputFilePath as PEM. The issuer Name is this certificate's subject Name as encoded; the
  // extensions are the authority key identifier (this certificate's subject key identifier), the
  // request's extensions, a new subject key identifier and, unless the request asks for
  // basicConstraints, basicConstraints without cA. EPalvex with the request's and the issuing
  // checks' messages; nothing is written on failure.
  void SignCSR(const std::string& CSRFilePath, const std::string& outputFilePath);
  // The same for a request given as text (PEM, Base64, hexadecimal or DER); returns the PEM.
  std::string SignCSR(const std::string& CSR);
  // True when the private key in the key components is the one of the decoded certificate.
  bool PrivateKeyMatchesCertificate();
  [[noreturn]] void RSASign();
  // SignWithRSA: the RSA component's Sign with the certificate's formats and hash (a hash the
  // component has no engine for throws EPalvex).
  std::string SignWithRSA(const std::string& m);
  // VerifyWithRSA: 0 when s is valid, else the engine code of the failed check.
  int32_t VerifyWithRSA(const std::string& m, const std::string& s);
  // SignWithEC: the EC component's Sign (04 || r || s) with its output format set to InputFormat.
  std::string SignWithEC(const std::string& m);
  int32_t VerifyWithEC(const std::string& m, const std::string& s);
  // FromPrivateKeyFile: the RSA component reads the key file with Password; PublicKeyModulus and
  // Exponent take its public key.
  void FromPrivateKeyFile(const std::string& FilePath);
  // RSAExtractPrivateKey: a PKCS#1, PKCS#8 or encrypted PKCS#8 key (Base64 body) into the RSA
  // component, or into the EC component when the PKCS#8 key is an EC one. Returns the key text
  // that was read (decrypted, for an encrypted key).
  TSecret RSAExtractPrivateKey(const std::string& KeyStr);
  // ECCExtractPrivateKey: a SEC 1 (or PKCS#8) EC key (Base64 body) into the EC component; throws
  // the general Exception with the "ECCExtractPrivateKey:" messages.
  void ECCExtractPrivateKey(const std::string& KeyStr);
  TECCEncSign& ECC() { return *FEcc; }
  TRSAEncSign& RSA() { return *FRsa; }
  TRSASignType RSASignType() const { return FRsa->signType(); }
  void SetRSASignType(TRSASignType Value) { FRsa->SetsignType(Value); }

  // --- Original encodings (empty before a successful Decode) ---
  const std::string& TbsDer() const { return FTbsDer; }
  const std::string& IssuerNameDer() const { return FIssuerNameDer; }
  const std::string& SubjectNameDer() const { return FSubjectNameDer; }
  const std::string& SubjectPublicKeyInfoDer() const { return FSpkiDer; }
  std::string IssuerRfc4514() const { return NameToRfc4514(FIssuerNameDer); }
  std::string SubjectRfc4514() const { return NameToRfc4514(FSubjectNameDer); }
  // The signature as read from signatureValue (RSA: the octets; ECDSA: 04 || r || s).
  const std::string& SignatureValue() const { return FSignatureValue; }

  // --- Properties ---
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& Value) { FPassword = Value; }
  const std::string& KeyFilePath() const { return FKeyFilePath; }
  void SetKeyFilePath(const std::string& Value);
  const std::string& CrtFilePath() const { return FCrtFilePath; }
  void SetCrtFilePath(const std::string& Value);
  TSignAlgo signatureAlgorithm() const { return FsignatureAlgorithm; }
  void SetsignatureAlgorithm(TSignAlgo Value);
  TX509HashFunction hashFunction() const { return FhashFunction; }
  void SethashFunction(TX509HashFunction Value);
  bool IsSelfSigned() const { return FIsSelfSigned; }

  const std::string& SubjectCountryName() const { return FSubjectCountryName; }
  void SetSubjectCountryName(const std::string& Value);
  const std::string& SubjectStateName() const { return FSubjectStateName; }
  void SetSubjectStateName(const std::string& V) { FSubjectStateName = V; }
  const std::string& SubjectLocalityName() const { return FSubjectLocalityName; }
  void SetSubjectLocalityName(const std::string& V) { FSubjectLocalityName = V; }
  const std::string& SubjectOrganizationName() const { return FSubjectOrganizationName; }
  void SetSubjectOrganizationName(const std::string& V) { FSubjectOrganizationName = V; }
  const std::string& SubjectOrganizationalUnitName() const {
    return FSubjectOrganizationalUnitName;
  }
  void SetSubjectOrganizationalUnitName(const std::string& V) {
    FSubjectOrganizationalUnitName = V;
  }
  const std::string& SubjectOrganizationIdentifier() const {
    return FSubjectOrganizationIdentifier;
  }
  void SetSubjectOrganizationIdentifier(const std::string& V) {
    FSubjectOrganizationIdentifier = V;
  }
  const std::string& SubjectCommonName() const { return FSubjectCommonName; }
  void SetSubjectCommonName(const std::string& V) { FSubjectCommonName = V; }
  const std::string& SubjectGivenName() const { return FSubjectGivenName; }
  void SetSubjectGivenName(const std::string& V) { FSubjectGivenName = V; }
  const std::string& SubjectSurname() const { return FSubjectSurname; }
  void SetSubjectSurname(const std::string& V) { FSubjectSurname = V; }
  const std::string& SubjectSerialNumber() const { return FSubjectSerialNumber; }
  void SetSubjectSerialNumber(const std::string& V) { FSubjectSerialNumber = V; }
  const std::string& SubjectInitials() const { return FSubjectInitials; }
  void SetSubjectInitials(const std::string& V) { FSubjectInitials = V; }
  const std::string& SubjectEmailAddress() const { return FSubjectEmailAddress; }
  void SetSubjectEmailAddress(const std::string& V) { FSubjectEmailAddress = V; }
  const std::string& SubjectTitle() const { return FSubjectTitle; }
  const std::string& SubjectSteetAddress() const { return FSubjectSteetAddress; }
  const std::string& dnQualifier() const { return FdnQualifier; }

  const std::string& IssuerCountryName() const { return FIssuerCountryName; }
  void SetIssuerCountryName(const std::string& V) { FIssuerCountryName = V; }
  const std::string& IssuerStateName() const { return FIssuerStateName; }
  void SetIssuerStateName(const std::string& V) { FIssuerStateName = V; }
  const std::string& IssuerLocalityName() const { return FIssuerLocalityName; }
  void SetIssuerLocalityName(const std::string& V) { FIssuerLocalityName = V; }
  const std::string& IssuerOrganizationName() const { return FIssuerOrganizationName; }
  void SetIssuerOrganizationName(const std::string& V) { FIssuerOrganizationName = V; }
  const std::string& IssuerOrganizationUnitName() const { return FIssuerOrganizationUnitName; }
  void SetIssuerOrganizationUnitName(const std::string& V) { FIssuerOrganizationUnitName = V; }
  const std::string& IssuerOrganizationalUnitName() const { return FIssuerOrganizationalUnitName; }
  void SetIssuerOrganizationalUnitName(const std::string& V) { FIssuerOrganizationalUnitName = V; }
  const std::string& IssuerOrganizationIdentifier() const { return FIssuerOrganizationIdentifier; }
  void SetIssuerOrganizationIdentifier(const std::string& V) { FIssuerOrganizationIdentifier = V; }
  const std::string& IssuerCommonName() const { return FIssuerCommonName; }
  void SetIssuerCommonName(const std::string& V) { FIssuerCommonName = V; }
  const std::string& IssuerSerialNumber() const { return FIssuerSerialNumber; }
  void SetIssuerSerialNumber(const std::string& V) { FIssuerSerialNumber = V; }
  const std::string& IssuerInitials() const { return FIssuerInitials; }
  void SetIssuerInitials(const std::string& V) { FIssuerInitials = V; }
  const std::string& IssuerEmailAddress() const { return FIssuerEmailAddress; }
  void SetIssuerEmailAddress(const std::string& V) { FIssuerEmailAddress = V; }
  const std::string& IssuerSurname() const { return FIssuerSurname; }
  const std::string& IssuerGivenName() const { return FIssuerGivenName; }
  const std::string& IssuerSteetAddress() const { return FIssuerSteetAddress; }
  const std::string& LDAPDescription() const { return FLDAPDescription; }
  void SetLDAPDescription(const std::string& V) { FLDAPDescription = V; }

  // Extension fields.
  const TX509Extensions& Extensions() const { return FExt; }
  const std::string& PKIPolicyIssuer() const { return FExt.PKIPolicyIssuer; }
  const std::string& CertificatePolicies() const { return FExt.CertificatePolicies; }
  const std::string& CertificateUnotice() const { return FExt.CertificateUnotice; }
  const std::string& CertificateTextNotice() const { return FExt.CertificateTextNotice; }
  TEuQCTypes EuCertificatePractice() const { return FExt.EuCertificatePractice; }
  void SetEuCertificatePractice(TEuQCTypes V) { FExt.EuCertificatePractice = V; }
  TEtsiPolicyTypes NormalisedCertificatePolicy() const { return FExt.NormalisedCertificatePolicy; }
  void SetNormalisedCertificatePolicy(TEtsiPolicyTypes V) { FExt.NormalisedCertificatePolicy = V; }
  const TPkixAccessDescriptors& PkixAccessDescriptors() const { return FExt.PkixAccessDescriptors; }
  bool isCA() const { return FExt.isCA; }
  void SetisCA(bool V) { FExt.isCA = V; }
  const TStringList& IssuerAltName() const { return FExt.IssuerAltName; }
  const TStringList& SubjectAltName() const { return FExt.SubjectAltName; }
  void SetSubjectAltName(const TStringList& V) { FExt.SubjectAltName = V; }
  const TStringList& CRLDistributionPoint() const { return FExt.CRLDistributionPoint; }
  const TStringList& PKIDisclosureStatementList() const { return FExt.PKIDisclosureStatementList; }
  const std::string& AuthorityKeyIdentifier() const { return FExt.AuthorityKeyIdentifier; }
  const std::string& SubjectKeyIdentifier() const { return FExt.SubjectKeyIdentifier; }
  uint32_t KeyUsage() const { return FExt.KeyUsage; }
  void SetKeyUsage(uint32_t V) { FExt.KeyUsage = V; }
  bool KeyUsageCritical() const { return FExt.KeyUsageCritical; }
  // The certificate carries a keyUsage extension (KeyUsage 0 without one allows every use).
  bool KeyUsagePresent() const { return FExt.KeyUsagePresent; }
  const TStringList& ExtendedKeyUsage() const { return FExt.ExtendedKeyUsage; }
  const TPrivateKeyPeriod& PrivateKeyPeriod() const { return FExt.PrivateKeyPeriod; }
  const TEdiPartyName& EdiPartyName() const { return FExt.EdiPartyName; }
  bool SubjectIdentityAsserted() const { return FExt.SubjectIdentityAsserted; }
  bool AnyPolicy() const { return FExt.AnyPolicy; }
  bool DomainValidated() const { return FExt.DomainValidated; }
  bool IdentityValidated() const { return FExt.IdentityValidated; }
  bool CodeSigning() const { return FExt.CodeSigning; }
  bool PKIDisclosureStatements() const { return FExt.PKIDisclosureStatements; }
  const TEtsiQualifiedCertificateStatement& EtsiQcs() const { return FExt.EtsiQcs; }
  const std::string& InfoData() const { return FExt.InfoData; }

  TUnicode Unicode() const { return FUnicode; }
  void SetUnicode(TUnicode V) { FUnicode = V; }
  const std::string& X509version() const { return FX509version; }
  const std::string& serialNumber() const { return FserialNumber; }
  const std::string& notBefore() const { return FnotBefore; }
  const std::string& notAfter() const { return FnotAfter; }
  const std::string& EncryptionAlgorithm() const { return FEncryptionAlgorithm; }
  const std::string& PublicKeyModulus() const { return FPublicKeyModulus; }
  void SetPublicKeyModulus(const std::string& V) { FPublicKeyModulus = V; }
  const std::string& Exponent() const { return FExponent; }
  void SetExponent(const std::string& V) { FExponent = V; }
  std::string PublicKey() const;
  void SetPublicKey(const std::string& Value);
  std::string PrivateKey() const;
  void SetPrivateKey(const std::string& Value);
  const std::string& RSA_P() const { return FRSA_P; }
  const std::string& RSA_Q() const { return FRSA_Q; }
  const std::string& RSA_G() const { return FRSA_G; }
  bool IsSignatureValid() const { return FIsSignatureValid; }
  const std::string& SignatureMessage() const { return FSignatureMessage; }
  int32_t BitSizeEncryptionAlgorithm() const { return FBitSizeEncryptionAlgorithm; }
  void SetBitSizeEncryptionAlgorithm(int32_t Value);
  const std::string& PolicyInformation() const { return FPolicyInformation; }
  void SetPolicyInformation(const std::string& V) { FPolicyInformation = V; }
  const std::string& ecCurve() const { return FecCurve; }
  TECCType ECCType() const { return FECCType; }
  void SetECCType(TECCType V) { FECCType = V; }
  const std::string& RootCAPath() const { return FRootCAPath; }
  void SetRootCAPath(const std::string& V) { FRootCAPath = V; }
  const std::string& CrtRaw() const { return FCrtRaw; }
  void SetCrtRaw(const std::string& V) { FCrtRaw = V; }
  const std::string& CrtStr() const { return FCrtStr; }
  void SetCrtStr(const std::string& V) { FCrtStr = V; }
  const std::string& KeyStr() const { return FKeyStr; }
  bool CheckSignature() const { return FCheckSignature; }
  void SetCheckSignature(bool V) { FCheckSignature = V; }
  const TPSSParams& PSSParam() const { return FPSSParam; }
  TConvertType OutputFormat() const { return FOutputFormat; }
  void SetOutputFormat(TConvertType V) { FOutputFormat = V; }
  TConvertType InputFormat() const { return FInputFormat; }
  void SetInputFormat(TConvertType V) { FInputFormat = V; }
  const TPFXParams& Pfx() const { return FPfx; }
  TPFXParams& Pfx() { return FPfx; }
  // Days of validity of the certificates the object makes; 0 (the default) is one year.
  int32_t ValidityDays() const { return FValidityDays; }
  void SetValidityDays(int32_t V) { FValidityDays = V; }
  // Whether the key-file, certificate, request and issuing writers replace an existing file of
  // the name they are given (true at creation); when false they throw EFileExists instead.
  bool ReplaceFiles() const { return FReplace == TReplace::Allow; }
  void SetReplaceFiles(bool V) { FReplace = V ? TReplace::Allow : TReplace::Refuse; }

 private:
  // The request component reads and writes the same fields with the same helpers.
  friend class TX509CSR;

  // What the parsing stages of Decode hand on: the DER, the outer SEQUENCE positioned at the
  // signature value, and the TBSCertificate (its contents, and its whole encoding that is signed).
  struct TCertParts {
    std::string Der;
    TCertWalker Outer;
    std::string_view Tbs;
    std::string SignedData;
  };

  void Init();
  // Parsing: false for input that is not a certificate to read (a ContentInfo).
  bool ParseCertificate(TCertParts& C);
  bool ReadOuterSequence(TCertParts& C);
  void ReadVersionAndSerial(TCertWalker& T, const std::string& Der);
  void ReadValidity(TCertWalker& T);
  void ReadExtensions(TCertWalker& T, const std::string& Der);
  bool NeedsIssuerFetch() const;
  void ProcessSignatureAlgorithm(std::string_view Contents);
  void ProcessIssuerData(std::string_view Contents);
  void ProcessSubjectData(std::string_view Contents);
  void ProcessPublicKeyInfo(std::string_view Spki);
  void FetchIssuer();
  // The signatureValue BIT STRING, in the form VerifySignature takes for the algorithm.
  void ReadSignatureValue(TCertWalker& Outer);
  // Loads the key text FKeyStr of the PEM file Path; the password applies to an encrypted key only.
  void LoadKeyText(const std::string& Path, TPemKeyKind Kind);
  // Hands a self-signed certificate's own public key to the key components.
  void LoadOwnKey();
  // Loads an RSA public key (big-endian magnitudes) into the RSA component.
  void LoadRsaKey(const std::string& Modulus, const std::string& Exponent);
  void VerifySignature(const std::string& SignedData);
  std::string DerFromInput();

  TSignFamily FFamily = TSignFamily::rsaPkcs1;
  TSecret FPassword;
  std::string FKeyFilePath, FCrtFilePath;
  TSignAlgo FsignatureAlgorithm = TSignAlgo::sa_sha224dsa;
  TX509HashFunction FhashFunction = TX509HashFunction::sha1;
  bool FIsSelfSigned = false;
  std::string FSubjectCountryName, FSubjectStateName, FSubjectLocalityName,
      FSubjectOrganizationName, FSubjectOrganizationalUnitName, FSubjectOrganizationIdentifier,
      FSubjectCommonName, FSubjectGivenName, FSubjectSurname, FSubjectSerialNumber,
      FSubjectInitials, FSubjectEmailAddress, FSubjectTitle, FSubjectSteetAddress, FdnQualifier;
  std::string FIssuerCountryName, FIssuerStateName, FIssuerLocalityName, FIssuerOrganizationName,
      FIssuerOrganizationUnitName, FIssuerOrganizationalUnitName, FIssuerOrganizationIdentifier,
      FIssuerCommonName, FIssuerSerialNumber, FIssuerInitials, FIssuerEmailAddress, FIssuerSurname,
      FIssuerGivenName, FIssuerSteetAddress;
  std::string FLDAPDescription;
  TX509Extensions FExt;
  TUnicode FUnicode = TUnicode::noUni;
  std::string FX509version, FserialNumber, FnotBefore, FnotAfter, FEncryptionAlgorithm,
      FPublicKeyModulus, FExponent, FPublicKey, FRSA_P, FRSA_Q, FRSA_G;
  bool FIsSignatureValid = false;
  std::string FSignatureMessage;
  int32_t FBitSizeEncryptionAlgorithm = 0;
  std::string FPolicyInformation, FecCurve;
  TECCType FECCType = TECCType::ex25519;
  std::string FRootCAPath, FCrtRaw, FCrtStr;
  TSecret FKeyStr;
  bool FCheckSignature = false;
  TPSSParams FPSSParam;
  TConvertType FOutputFormat = TConvertType::base64;
  TConvertType FInputFormat = TConvertType::base64;
  TPFXParams FPfx;

  std::unique_ptr<TRSAEncSign> FRsa;
  std::unique_ptr<TECCEncSign> FEcc;
  // What the last SubjectPublicKeyInfo held.
  bool FKeyIsRsa = false, FKeyIsEc = false;

  std::string FTbsDer, FIssuerNameDer, FSubjectNameDer, FSpkiDer, FSignatureValue;
  // How many issuer certificates above this one are being fetched (a loop of CA-issuers URLs
  // must end).
  int FFetchDepth = 0;
  int32_t FValidityDays = 0;
  TReplace FReplace = TReplace::Allow;

  // The PEM of a self-signed certificate with an RSA key (the component's numbers) or an EC
  // key; 0 or the writer's code.
  int32_t SelfSignedCertificatePem(const CERTINFSTRUCT& Info, const std::string& Modulus,
                                   const std::string& PrivateExponent,
                                   const std::string& PublicExponent, std::string& Pem);
  int32_t SelfSignedCertificatePem(const CERTINFSTRUCT& Info, const std::string& PrivateKey,
                                   const std::string& PublicKey, std::string& Pem);
  // Decodes the issuing certificate and checks that the loaded private key is its key.
  void DecodeIssuer();
  // The certificate for a decoded request, as DER.
  std::string IssueCertificate(TX509CSR& Request);
};

}  // namespace kelm
