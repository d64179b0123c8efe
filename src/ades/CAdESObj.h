// CAdESObj: TCAdES, the CMS signer. It signs a file or a stream as a CMS ContentInfo of type
// signed-data with one signer (RFC 5652) in the CAdES-BES form (content-type, signing-time,
// message-digest and signing-certificate-v2 signed attributes), detached or enveloping; the PDF
// signer uses the ForPAdES form (no signing-time, DER). With TsaUrl set, the signature value is
// time-stamped (CAdES-T: the id-aa-signatureTimeStampToken unsigned attribute).
//
// Failures throw EPalvex or Exception with the messages of each check; nothing is caught. The file
// form writes its output through TAtomicFile: the output appears only when complete and an earlier
// file of that name survives a failure. A signer created on a shared certificate object
// (TCAdES(Cert, ForPAdES)) does not own it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "ades/AdESObj.h"
#include "cms/CmsCore.h"
#include "cms/CmsVerify.h"

namespace kelm {

class TCms;

class TCAdES : public TAdES {
 public:
  TCAdES();
  explicit TCAdES(bool ForPAdES);
  TCAdES(const std::string& KeyFilePath, const std::string& CertPath, bool ForPAdES = false);
  // Signs with Cert. The PDF signer lends its certificate object this way and takes it back with
  // ReleaseCertificate when the CMS is made.
  TCAdES(std::unique_ptr<TX509Certificate> Cert, bool ForPAdES);
  ~TCAdES() override;

  std::unique_ptr<TX509Certificate> ReleaseCertificate() { return std::move(FCert); }

  bool ForPAdES() const { return FForPAdES; }
  void SetForPAdES(bool Value) { FForPAdES = Value; }
  // The RFC 3161 authority asked for a signature time-stamp; empty (the default) for none.
  const std::string& TsaUrl() const { return FTsaUrl; }
  void SetTsaUrl(const std::string& Value) { FTsaUrl = Value; }
  // B-LT: the signature also carries the certificates and revocation data of the signer's path
  // and of the time-stamp authority's (ades/LongTermData), gathered when signing; a revoked or
  // unknown signer certificate, or a path without a root, fails the signing with EPalvex
  // "B-LT: ...". Not for the PAdES form, whose validation data goes into the document.
  bool LongTerm() const { return FLongTerm; }
  void SetLongTerm(bool Value) { FLongTerm = Value; }
  // B-LTA (with LongTerm): an archive time-stamp over the signature and its validation data
  // (cades/CAdESArchive), after which the signature is written; not for the PAdES form.
  bool Archive() const { return FArchive; }
  void SetArchive(bool Value) { FArchive = Value; }

  // Signs the file FilePath into OutputFilePath (binary DER/BER, no armour).
  void GenerateSignature(const std::string& FilePath, const std::string& OutputFilePath,
                         const std::string& AdditionalData);
  // Signs everything InStream holds from its start; writes the binary signature to OutStream and
  // returns it as hexadecimal text.
  std::string GenerateSignature(std::istream& InStream, std::ostream& OutStream,
                                const std::string& AdditionalData);
  // A detached signature (DER) over Content followed by AdditionalData, for the PDF signer.
  std::string SignDetached(std::string_view Content, std::string_view AdditionalData);
  // The same in two steps, for a caller that hashes the content itself: PrepareDetached makes the
  // checks of a signature (certificate, key, token) and returns the digest to use; SignDigest
  // signs a message digest made with it (and may be called again).
  TDigestAlg PrepareDetached();
  std::string SignDigest(const std::string& MessageDigest);

  // Checks the CMS signature in FilePath (PEM, DER or hexadecimal) against OriginalFile, or with
  // Packaging enveloping against its encapsulated content. The extended scope checks an
  // enveloping signature against its content and, when OriginalFile is given, against that file
  // too; it takes any CMS signer (without signed attributes or signing-certificate attribute) and
  // reports its form and time-stamps. Returns 0, -1 (message digest), -5 (certificate digest) or
  // -4 (signature), the last failing check's, with ErrorDetails; Reports() describes each signer.
  // Throws the reader's EPalvex, "Hash function not supported", "RSA key length is not supported
  // in this version <bits>" (component scope), Exception "Cannot open file <path>".
  int32_t VerifySignature(const std::string& FilePath, const std::string& OriginalFile);
  // The same checks on a decoded signature; Content gives the digest of what it covers, and
  // Original, when given, of a second copy of it that must match as well.
  int32_t VerifyDecoded(const TCms& Cms, const cms::TContentDigest& Content,
                        const cms::TContentDigest& Original = {});
  static std::string VerifyError(int32_t Err);

  // The signer's certificate, DER.
  std::string CertificateBytes();

 private:
  // The checks and choices before any octet is read; the returned signer signs through this.
  TCmsSigner PrepareSigner();
  std::string SignAttributes(const std::string& SignedAttrs, const TSignatureAlgorithm& Algo);
  // The B-LT signature Der with an archive time-stamp for each signer; Content (read from its
  // start) and AdditionalData are what a detached signature covers.
  std::string Archived(const std::string& Der, std::istream& Content,
                       std::string_view AdditionalData);

  bool FForPAdES = false;
  std::string FTsaUrl;
  bool FLongTerm = false;
  bool FArchive = false;
  std::unique_ptr<TCmsSigner> FPrepared;
};

}  // namespace kelm
