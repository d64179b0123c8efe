// XAdESObj: TXAdES, the XML signer. GenerateSignature signs one XML file with the key source of
// TAdES (PEM files, PKCS#12 file or PKCS#11 token) in one of the five layouts of XAdESTemplate and
// writes the signed file through a temporary file, so the
// output appears only when complete and a failure leaves an earlier file untouched.
//
// The signature method follows the signer's key (rsa-sha256/384/512, ecdsa-sha256/384/512, with
// the digest of TAdES::ChooseSigningAlgorithm); SignatureDigest, when set, is also the digest of
// every reference, of the signed properties and of the certificate. The Spanish layout keeps its
// rsa-sha1 and SHA-1. A document that already holds signatures is co-signed (BuildXAdES).
//
// Failures: EPalvex "Certificate not present", "Private key not present", "Invalid input file!",
// "The private key does not belong to the certificate"; the messages of BuildXAdES, the
// canonicalizer, the certificate object, the token and the time-stamp client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ades/AdESObj.h"
#include "ades/ExtendRequest.h"
#include "ades/XAdESTemplate.h"
#include "ades/XAdESVerify.h"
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
  // XAdES B-T: every layout carries a SignatureTimeStamp from TsaUrl (the time-stamped Spanish
  // layout always does).
  bool TimeStamped() const { return FTimeStamped; }
  void SetTimeStamped(bool Value) { FTimeStamped = Value; }
  // XAdES B-LT (with TimeStamped): the signature also carries xades:CertificateValues and
  // xades:RevocationValues for the signer's path and the time-stamp authority's
  // (ades/LongTermData), gathered when signing; a revoked or unknown signer certificate, or a
  // path without a root, fails the signing with EPalvex "B-LT: ...".
  bool LongTerm() const { return FLongTerm; }
  void SetLongTerm(bool Value) { FLongTerm = Value; }
  // B-LTA (with LongTerm): an archive time-stamp over the signature and its validation data.
  bool Archive() const { return FArchive; }
  void SetArchive(bool Value) { FArchive = Value; }
  // The signature identifier, drawn at the first signature and kept.
  const std::string& ID() const { return FID; }
  // The octets signed by the last signature.
  const std::string& CanonicalizedSignedInfo() const { return FCanonicalizedSignedInfo; }

  void GenerateSignature(const std::string& FilePath, const std::string& OutputFilePath);
  // The Base64 body of the signer's certificate. Exception "Invalid PEM certificate".
  std::string ExtractCertificate();

  // Checks the XML signature of FilePath in memory (XAdESVerify): 0, or the code of the first
  // failing check with ErrorDetails; Reports() describes each signature. A detached reference's
  // file is looked for in PathToOriginalFile (the folder; with the extended scope, the file). A
  // Facturae document sets Template to xSpEnveloped. Throws EPalvex "No XML signature file can
  // be loaded" and the verifier's messages.
  int32_t VerifySignature(const std::string& FilePath);
  static std::string VerifyError(int32_t Err);
  // Writes a copy of SignatureFilePath whose signature element stands at the end of the first
  // parentTag element, inside the elements AdditionalParentTags opens ("<x>", ...), to
  // OutputFilePath (UTF-8 as read, through a temporary file).
  void ChangeSignatureTagLocation(const std::string& SignatureFilePath,
                                  const std::string& parentTag,
                                  const std::vector<std::string>& AdditionalParentTags,
                                  const std::string& OutputFilePath);

 private:
  std::string FID;
  std::string FCanonicalizedSignedInfo;
  TTemplate FTemplate = TTemplate::xBasic;
  TRole FRole = TRole::xSupplier;
  std::string FTsaUrl = kDefaultTsaUrl;
  bool FTimeStamped = false;
  bool FLongTerm = false;
  bool FArchive = false;
};

// An xades141:ArchiveTimeStamp from the authority at TsaUrl at the end of the
// UnsignedSignatureProperties of each signature of the UTF-8 document Xml whose Id contains
// OnlyId (every signature when empty); Options say where a detached reference's file is.
// Returns the document with them; every other octet stays. The time-stamp client's and
// xades::XmlArchivePoints' failures.
std::string AddXmlArchiveTimeStamps(const std::string& Xml, const std::string& TsaUrl,
                                    const xades::TXmlVerifyOptions& Options,
                                    const std::string& OnlyId = {});

// Raises every signature of the UTF-8 document Xml to Request.Level, adding to its unsigned
// signature properties only what is missing: a SignatureTimeStamp (with the UnsignedProperties
// that hold it, where there are none), CertificateValues and RevocationValues, an
// ArchiveTimeStamp; before a renewal's ArchiveTimeStamp, a TimeStampValidationData for the last
// one's authority. Every other octet stays. EPalvex for a signature that is not XAdES or a
// missing authority; the time-stamp client's and B-LT's failures.
std::string ExtendXml(const std::string& Xml, const TExtendRequest& Request,
                      const xades::TXmlVerifyOptions& Options);

// How a detached signature written to SignaturePath names the signed file FilePath: its name
// when both stand in one folder, else its absolute path (a file: URI in the signature).
std::string DetachedReference(const std::string& FilePath, const std::string& SignaturePath);

}  // namespace kelm
