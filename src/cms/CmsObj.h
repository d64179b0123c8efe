// CmsObj: TCms, the CMS signed-data component. Decode reads a CMS ContentInfo (through
// CmsReader) and records its parts in the component's fields: the digest algorithm, the
// certificates, the signer certificate's key, name and validity, the signed attributes, the
// message digest, the signing certificate's hash and the signature.
//
// Failures throw EPalvex with the reader's messages and those of DecodeFromFile; the general
// Exception "DecodeFromFile: Can't open <path>" and "This is not a valid sequence [PP01]". The
// component keeps the decoded octets: the record of the last Decode (Data()) refers to them. No
// file is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "asn1/Asn1Core.h"
#include "cms/CmsReader.h"
#include "core/CryptBase.h"
#include "core/CryptoConst.h"

namespace kelm {

class TCms : public TKelmCryptBase {
 public:
  TCms() = default;
  TCms(const TCms&) = delete;
  TCms& operator=(const TCms&) = delete;

  TVerifyScope VerifyScope() const { return FVerifyScope; }
  void SetVerifyScope(TVerifyScope Value) { FVerifyScope = Value; }

  // Reads a file: PEM ("-----BEGIN CMS-----" ... "-----END CMS-----"; the extended scope also
  // takes "PKCS7"), DER, or hexadecimal text, decided by the first octet.
  void DecodeFromFile(const std::string& FilePath);
  // A CMS as hexadecimal text.
  void Decode(const std::string& CMSstring);
  // A CMS as octets.
  void DecodeOctets(std::string Octets);
  // True when the first certificate of the blob has an issuer organisation other than its
  // subject organisation (compared in upper case), as an end entity's has.
  bool PreProcess(const std::string& CertificateBlob);

  const std::string& HashAlgorithm() const { return FHashAlgorithm; }
  const std::string& Certificate() const { return FCertificate; }
  void SetCertificate(const std::string& Value) { FCertificate = Value; }
  const std::string& PublicKey() const { return FPublicKey; }
  const std::string& Exponent() const { return FExponent; }
  TSignAlgo SignatureAlgorithm() const { return FSignatureAlgorithm; }
  const std::string& SubjectCommonName() const { return FSubjectCommonName; }
  const std::string& NotBefore() const { return FNotBefore; }
  const std::string& NotAfter() const { return FNotAfter; }
  const std::string& SignedAttributes() const { return FSignedAttributes; }
  void SetSignedAttributes(const std::string& Value) { FSignedAttributes = Value; }
  const std::string& MessageDigest() const { return FMessageDigest; }
  const std::string& CertificateDigest() const { return FCertificateDigest; }
  void SetCertificateDigest(const std::string& Value) { FCertificateDigest = Value; }
  const std::string& SignatureValue() const { return FSignatureValue; }
  int32_t BitSizeEncryptionAlgorithm() const { return FBitSizeEncryptionAlgorithm; }
  void SetBitSizeEncryptionAlgorithm(int32_t Value) { FBitSizeEncryptionAlgorithm = Value; }
  TX509Data XDataSet() const { return FXDataSet; }

  // The record of the last Decode, and the certificate of each of its signers (empty when the
  // signature does not carry it).
  const cms::TSignedData& Data() const { return FData; }
  const std::vector<std::string_view>& SignerCertificates() const { return FSignerCerts; }

 private:
  void Clear();
  void RecordSigner(const cms::TSignerInfo& Signer);
  void RecordCertificate(std::string_view Der);

  TVerifyScope FVerifyScope = TVerifyScope::vsComponent;
  std::string FOctets;
  cms::TSignedData FData;
  std::vector<std::string_view> FSignerCerts;

  std::string FHashAlgorithm, FCertificate, FPublicKey, FExponent;
  TSignAlgo FSignatureAlgorithm = TSignAlgo::sNone;
  std::string FSubjectCommonName, FNotBefore, FNotAfter;
  std::string FSignedAttributes, FMessageDigest, FCertificateDigest, FSignatureValue;
  int32_t FBitSizeEncryptionAlgorithm = 0;
  std::string FSerialNumber, FCountryName, FIssuerOrganisation, FOrganizationalUnitName,
      FIssuerOrganisationIdentifier, FIssuerCommonName;
  std::string FContentType, FSigningTime, FSigningCertificateV2, FPDFRevocationInfoArchival;
  TX509Data FXDataSet;
};

}  // namespace kelm
