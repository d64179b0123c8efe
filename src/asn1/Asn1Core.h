// Asn1Core: TASN1, the DER toolkit on which the key-file readers and writers, the PKCS#12 reader,
// the public-key components, the CMS reader and the time-stamp client rest, with the records it
// fills (TRSAPrivateKey, TECPrivateKey, TX509Data).
//
// Byte strings are std::string of octets. The cursor operations (UpdatePosition, AssertAsnTag,
// GetOid, ...) take 1-based positions; every one of them checks what it reads against the size
// of the buffer and throws EPalvex instead of reading past it. The key readers walk their input
// through TDerReader (core/DerReader.h) and throw EPalvex (or Exception where marked) with the
// messages below; they never crash on malformed input.
//
// Secrets: RSAKeySet, ECKeySet, Password and every decrypted key are secret; the destructor
// wipes them. A tag mismatch in a secret structure never reaches the debug output.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/CryptBase.h"
#include "core/CryptoConst.h"
#include "primitives/HashObj.h"

namespace kelm {

// RSA private key numbers. The eight numbers are magnitudes in reversed octet order (least
// significant octet first), the form the RSA component takes.
struct TRSAPrivateKey {
  int32_t version = 0;
  std::string modulus, publicExponent, privateExponent, prime1, prime2, exponent1, exponent2,
      coefficient, otherPrimeInfos;
  int32_t saltLength = 0;
  int32_t MGFType = 0;
  void Wipe();
};

// EC private key: PrivateKey is the big-endian scalar (the raw key for the Edwards and Montgomery
// curves), PublicKey is 04 || X || Y.
struct TECPrivateKey {
  int32_t Version = 0;
  std::string PublicKey, PrivateKey;
  TECCType ECCType = TECCType::notSupported;
  void Wipe();
};

struct TX509Data {
  std::string IssuerCountryName, IssuerOrganizationName, IssuerStateName, IssuerLocalityName,
      IssuerCommonName, IssuerOrganizationUnitName, IssuerOrganizationIdentifier,
      SubjectCountryName, SubjectOrganizationName, SubjectStateName, SubjectLocalityName,
      SubjectCommonName, SubjectOrganizationUnitName, SubjectOrganizationIdentifier,
      SubjectGivenName, SubjectSurname, Version, SerialNumber, NotBefore, NotAfter,
      EncryptionAlgorithm;
  TSignAlgo signatureAlgorithm = TSignAlgo::sNone;
  TX509HashFunction HashFunction = TX509HashFunction::hNone;
  std::string PublicKeyModulus, Exponent, PublicKey, PrivateKey;
  TECCType ECCType = TECCType::notSupported;
  std::string CrtStr;
  int32_t BitSizeEncryptionAlgorithm = 0;
  std::vector<std::string> AltName;
};

// The message an encrypted key file gives when its password is wrong: the decryption's padding
// fails, or what it yields is not one DER element.
extern const char kWrongKeyPassword[];

// Which PEM private-key armour a file carries (RFC 7468 labels).
enum class TPemKeyKind { PrivateKey, RSAPrivateKey, EncryptedPrivateKey, ECPrivateKey };

// UnsupportedCurve: what a message about a key on the curve Oid adds, naming the curve and the
// ones that sign (": the elliptic curve secp256k1 (1.3.132.0.10) is not supported; ...").
std::string UnsupportedCurve(const std::string& Oid);

struct TPemPrivateKey {
  TPemKeyKind Kind = TPemKeyKind::PrivateKey;
  std::string KeyStr;  // the Base64 body, lines joined without separators
};

// The values a PKCS#12 walk meets (RFC 7292), in the order of the certificate component's
// record. Later elements overwrite earlier ones. EncryptionKey and DecryptedBlock are secret;
// Wipe overwrites them.
struct TPFXData {
  std::string EncryptionAlgorithm, EncryptionIV, EncryptionKey, Kdf, KdfSalt, Password,
      DecryptedPublicKey, EncryptedKeyset, DecryptedBlock;
  int32_t KdfIterations = 0, KdfOutputSize = 0;
  std::string HmacAlgorithm, HmacSalt, HmacValue;
  int32_t HmacIterations = 0;
  std::string LocalKeyId, FriendlyName;
  int32_t Version = 0;
  // Not in the component's record: the private key text the key reader returned, and the DER of
  // the first certificate bag.
  std::string KeyStr, CertificateDer;
  // Every certificate of the file's certificate bags, in the file's order (RFC 7292 §4.2.3).
  std::vector<std::string> Certificates;
  void Wipe();
};

class TASN1 : public TKelmCryptBase {
 public:
  TASN1() = default;
  TASN1(const TASN1&) = delete;
  TASN1& operator=(const TASN1&) = delete;
  ~TASN1() override;

  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& Value) { FPassword = Value; }
  const TRSAPrivateKey& RSAKeySet() const { return FRSAKeySet; }
  const TECPrivateKey& ECKeySet() const { return FECKeySet; }
  const TX509Data& XDataSet() const { return FXDataSet; }
  TSignAlgo SignatureAlgorithm() const { return FSignatureAlgorithm; }
  TX509HashFunction HashFunction() const { return FHashFunction; }

  // --- Cursor operations (positions are 1-based) ---

  // Length octets for Len (X.690 §8.1.3: short form below 128, else the minimal long form).
  // Throws EPalvex for a negative length.
  static std::string LengthToTag(int64_t Len);
  // Reads the length octets at Position (an indefinite-length octet 80 reads as 0) and leaves
  // Position at the first contents octet. Only the length octets are checked against the data;
  // the caller compares the length with what remains. Throws EPalvex when the length octets run
  // past the data or use more than four octets.
  static uint32_t UpdatePosition(const std::string& ByteString, int32_t& Position);
  // The octet at Position; throws EPalvex outside the data.
  static char GetAsnTag(const std::string& AsnBlock, int32_t Position);
  // Position + 1 when the octet at Position is AsnTag. Otherwise (or outside the data) throws
  // "AssertAsnTag: Unexpected ASN.1 tag value"; for a public structure (SecretBlock false) the
  // block's HexDump goes to the debug output (core/Diagnostics), never to a file. Key material and
  // decrypted bags must pass SecretBlock true.
  static int32_t AssertAsnTag(const std::string& AsnBlock, char AsnTag, int32_t Position,
                              bool SecretBlock = false);
  // The block as one line of upper-case hexadecimal.
  static std::string HexDump(const std::string& AsnBlock);
  // Position + 2 when 05 00 is at Position, else "AssertAsnTag: Expected NULL termination not
  // found [02]".
  static int32_t AssertAsnNull(const std::string& AsnBlock, int32_t Position);
  // Reads the OID element at Position ("GetOid: This is not an OID tag [01]" when the tag is not
  // 06), sets AsnBlockLength to its contents length and leaves Position after it.
  static std::string GetOid(const std::string& AsnBlock, int32_t& AsnBlockLength,
                            int32_t& Position);
  // Dotted text of OID contents octets; throws EPalvex on a malformed encoding.
  static std::string OIDDecode(const std::string& RawString);
  static void OIDDecode(const std::string& RawString, std::string& OID);  // empty: OID unchanged
  // Contents octets of a dotted OID; throws EPalvex on a malformed text.
  static std::string OIDEncode(const std::string& OID);
  static void OIDEncode(const std::string& OID, std::string& RawString);  // empty: unchanged

  // --- Builders (lengths are always computed) ---

  // INTEGER around a big-endian magnitude; 00 is put in front of a first octet of 80 or more,
  // leading zero octets are kept. An empty magnitude gives an empty result.
  static std::string IntegerFromString(const std::string& str);
  static std::string BuildSequence(const std::vector<std::string>& Items);
  static std::string BuildSequence(std::initializer_list<std::string> Items) {
    return BuildSequence(std::vector<std::string>(Items));
  }
  static std::string BuildOctetString(const std::string& str);
  static std::string BuildOIDSequence(const std::string& str);  // an OID element
  // BIT STRING: str already starts with the unused-bits octet.
  static std::string BuildBitSequence(const std::string& str);
  static std::string BuildSpecialSequence(char SequenceType, const std::string& str);

  // --- Private-key files (RFC 8017 A.1.2, RFC 5208/5958, RFC 8018, RFC 5915, RFC 8410) ---

  // Checks the PEM armour of a key file's text: "This is not a private key file" when the first
  // line is no private-key BEGIN line, "This is not a private file" when the last line is not the
  // matching END line. Throws EPalvex.
  static TPemPrivateKey ReadPemPrivateKey(const std::string& FileText);
  // Fills RSAKeySet from PKCS#1 or PKCS#8 (decrypting first when Password is set), or hands an
  // EC PKCS#8 key to ExtractECCPrivateKey. Returns the key text it worked on.
  std::string ExtractRSAPrivateKey(const std::string& KeyStr);
  // Fills ECKeySet, SignatureAlgorithm and the hash from a PKCS#8 EC key.
  std::string ExtractECCPrivateKey(const std::string& KeyStr);
  // Sets SignatureAlgorithm and the hash from AlgorithmIdentifier contents.
  void ExtractAlgorithms(const std::string& AlgorithmIdentifier);
  // Decrypts an EncryptedPrivateKeyInfo (PBES2, PBKDF2 with HMAC-SHA-256/384/512, AES-CBC) with
  // Password. Empty when the PRF is the default HMAC-SHA-1 or the scheme is not AES-CBC.
  std::string ExtractEncryptedPrivateKey(const std::string& KeyStr);
  // SEC 1 ECPrivateKey (or PKCS#8) from an "EC PRIVATE KEY" Base64 body into ECKeySet and
  // SignatureAlgorithm. Throws Exception (not EPalvex) with the "ECCExtractPrivateKey:" messages.
  void ExtractSEC1PrivateKey(const std::string& KeyStr);

  // PBKDF2 (RFC 8018 §5.2) with HMAC-SHA-2 of HashSizeBits (256, 384, 512); OutputSizeBits / 8
  // octets.
  static std::string GenerateKDFKey(const std::string& Password, const std::string& Salt,
                                    int32_t Iterations, int32_t OutputSizeBits,
                                    int32_t HashSizeBits = 256);
  // AES-CBC with PKCS#7 padding; the key size is that of Key (16, 24, 32 octets).
  static std::string DecryptPrivateKeyInfo(const std::string& Key, const std::string& IV,
                                           const std::string& EncryptedKeyInfo);
  static std::string EncryptPrivateKeyInfo(const std::string& Key, const std::string& IV,
                                           const std::string& PrivateKeyInfo);
  // Two independent 16-octet random values.
  static void InitKeyAndIV(std::string& Salt, std::string& IV);
  // RSAPrivateKey (RFC 8017 A.1.2), version 0, from numbers in the RSAKeySet form (reversed).
  static std::string BuildRSAPrivateKey(const TRSAPrivateKey& Key);
  // ECPrivateKey (RFC 5915) { 1, PrivateKey, [1] BIT STRING }; PublicKey starts with its
  // unused-bits octet (00).
  static std::string BuildECPrivateKey(const std::string& PrivateKey, const std::string& PublicKey);
  // PrivateKeyInfo (RFC 5208 §5) version 0 around a private key with the given
  // AlgorithmIdentifier element.
  static std::string BuildPrivateKeyInfo(const std::string& AlgorithmIdentifier,
                                         const std::string& PrivateKey);
  // EncryptedPrivateKeyInfo with PBES2, PBKDF2-HMAC-SHA-256 and AES-256-CBC (RFC 8018 A.2, A.4).
  static std::string BuildEncryptedPrivateKeyInfo(const std::string& Salt, int32_t Iterations,
                                                  const std::string& IV,
                                                  const std::string& Ciphertext);

  // --- PKCS#12 (RFC 7292) ---

  // Decodes one certificate's DER into the certificate fields of a TX509Data. The certificate
  // component, which sits above this library, installs it before ParsePkiMessage meets a
  // certificate bag; without one only CrtStr is filled.
  using TCertificateDecoder = std::function<void(const std::string& CertDer, TX509Data& Out)>;
  void SetCertificateDecoder(TCertificateDecoder Decoder) {
    FCertificateDecoder = std::move(Decoder);
  }
  // SafeContents (RFC 7292 §4.2) in any of the three key text forms: the first SafeBag must be a
  // certBag, whose certificate fills XDataSet; its attributes are read and dropped, and every
  // certBag's certificate is added to BagCertificates. Throws EPalvex ("ExtractPkiMessage: ..."),
  // or Exception where the bag kind is not implemented.
  void ParsePkiMessage(const std::string& PkiMessage);
  // The certificates of the bags ParsePkiMessage and ProcessBag met, in order (DecodePFX starts
  // the list afresh).
  const std::vector<std::string>& BagCertificates() const { return FBagCertificates; }
  // CertBag element (RFC 7292 §4.2.3) holding an X.509 certificate: fills XDataSet.
  void ProcessBag(const std::string& BagBlock);
  [[noreturn]] void ProcessCRLBag(const std::string& BagData);
  [[noreturn]] void ProcessSecretBag(const std::string& BagData);
  [[noreturn]] void ProcessSafeContentBag(const std::string& BagData);

  // RFC 7292 appendix B.2 key derivation with ID IdByte (3 for the MAC key): Size octets from the
  // password as a BMPString with its terminator, the salt and the iteration count, over Alg.
  static std::string HMacGenKey(uint8_t IdByte, size_t Size, const std::string& Password,
                                const std::string& Salt, int32_t Iterations, TDigestAlg Alg);
  // Checks the outer PFX (RFC 7292 §4) and, when macData is present, its HMAC over the
  // AuthenticatedSafe octets with Password. Returns true when a MAC was verified, false when the
  // file has none. Throws EPalvex with the PFX header messages, "Error: unknown OID (PFX2) [02] "
  // for a MAC digest other than SHA-1 or SHA-256, and "Error: invalid integrity hash [11]: ..."
  // when the MAC differs.
  static bool VerifyPfxMac(const std::string& PfxDer, const std::string& Password);
  // Reads a whole PFX file (DER, or its Base64 or hexadecimal text; "Unknown PFX/P12 certificate
  // format [00]" otherwise) with Password: verifies the MAC when there is one, decrypts the safes
  // and the shrouded key bag (PBES2/PBKDF2/AES-CBC, or the SHA-1 based triple-DES and RC2 schemes
  // of RFC 7292 appendix C that older tools write), loads the key into RSAKeySet or ECKeySet
  // (ExtractRSAPrivateKey) and the first certificate bag into XDataSet (ParsePkiMessage), and
  // records what it met in Pfx, every certificate in Pfx.Certificates. Throws EPalvex with the
  // PKCS#12 messages ("Error: ... (PFX) ...").
  void DecodePFX(const std::string& FileBytes, const std::string& Password, TPFXData& Pfx);

  // --- RFC 3161 time-stamp messages (the HTTP exchange of Pkcs7TimeStamp is not here) ---

  // TimeStampReq { version 1, messageImprint { SHA-512 with NULL parameters, InputHash },
  // certReq TRUE }: the algorithm is labelled SHA-512 whatever the digest's length.
  static std::string BuildTimeStampRequest(const std::string& InputHash);
  // The timeStampToken (a CMS ContentInfo, in its original encoding) of a TimeStampResp
  // (RFC 3161 §2.4.2). Throws EPalvex "Time-stamp request rejected [03]: status " + value when
  // the status is neither granted (0) nor grantedWithMods (1) or no token follows, and the
  // reader's "Time-stamp response: malformed ..." on a malformed response.
  static std::string TimeStampTokenFromResponse(const std::string& Response);

 private:
  TCertificateDecoder FCertificateDecoder;
  std::vector<std::string> FBagCertificates;
  std::string FPassword;
  TRSAPrivateKey FRSAKeySet;
  TECPrivateKey FECKeySet;
  TX509Data FXDataSet;
  TSignAlgo FSignatureAlgorithm = TSignAlgo::sNone;
  TX509HashFunction FHashFunction = TX509HashFunction::hNone;
};

}  // namespace kelm
