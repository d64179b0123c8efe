// XAdESObj: TXAdES, the XML signer. GenerateSignature signs one XML file with the key source of
// TAdES (PEM files, PKCS#12 file or PKCS#11 token) in one of the five layouts of XAdESTemplate and
// writes the signed file (UTF-8 with byte-order mark, CR LF) through a temporary file, so the
// output appears only when complete and a failure leaves an earlier file untouched.
//
// Failures: EPalvex "Certificate not present", "Private key not present", "Invalid input file!",
// "The private key does not belong to the certificate"; the general Exception "Invalid hash
// function" and the messages of BuildXAdES, the canonicalizer, the certificate object, the token
// and the time-stamp client.
#pragma once

#include <memory>
#include <string>

#include "ades/AdESObj.h"
#include "ades/XAdESTemplate.h"
#include "asn1/TimeStamp.h"

namespace kelm {

class TXAdES : public TAdES {
 public:
  TXAdES() = default;
  TXAdES(const std::string& KeyFilePath, const std::string& CertPath)
      : TAdES(KeyFilePath, CertPath) {}
  explicit TXAdES(std::unique_ptr<TX509Certificate> Cert) : TAdES(std::move(Cert)) {}

  TTemplate Template() const { return FTemplate; }
  void SetTemplate(TTemplate Value) { FTemplate = Value; }
  TRole Role() const { return FRole; }
  void SetRole(TRole Value) { FRole = Value; }
  // The RFC 3161 authority of the time-stamped layout.
  const std::string& TsaUrl() const { return FTsaUrl; }
  void SetTsaUrl(const std::string& Value) { FTsaUrl = Value; }
  // The signature identifier, drawn at the first signature and kept.
  const std::string& ID() const { return FID; }
  // The octets signed by the last signature.
  const std::string& CanonicalizedSignedInfo() const { return FCanonicalizedSignedInfo; }

  void GenerateSignature(const std::string& FilePath, const std::string& OutputFilePath);
  // The Base64 body of the signer's certificate. Exception "Invalid PEM certificate".
  std::string ExtractCertificate();

 private:
  std::string FID;
  std::string FCanonicalizedSignedInfo;
  TTemplate FTemplate = TTemplate::xBasic;
  TRole FRole = TRole::xSupplier;
  std::string FTsaUrl = kDefaultTsaUrl;
};

}  // namespace kelm
