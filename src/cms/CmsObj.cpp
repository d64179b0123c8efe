/*
 * Fills a TCms with the decoded fields of a CMS SignedData. DecodeFromFile tells PEM armour,
 * binary and text apart by the first octet and hands octets to DecodeOctets. DecodeOctets clears
 * every decoded field, reads the structure with cms::ReadSignedData under FVerifyScope, finds one
 * certificate per signer, and copies the first signer's certificate details (RecordCertificate)
 * and attributes (RecordSigner) into the F fields. FVerifyScope decides which armour labels pass,
 * whether certificate errors propagate, and whether the signer's algorithm is checked against the
 * certificate. PreProcess stands apart and compares one certificate's issuer and subject
 * organizations.
 */
#include "cms/CmsObj.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "cms/CmsCore.h"
#include "cms/CmsVerify.h"
#include "core/Bytes.h"
#include "core/DerReader.h"
#include "core/errorlist.h"
#include "primitives/MiscObj.h"
#include "x509/SignatureCheck.h"
#include "x509/X509Obj.h"

namespace kelm {
namespace {

// Goes through unsigned char so octets above 0x7F reach toupper in range; only single-byte case
// mapping is done.
std::string Upper(std::string S) {
  std::transform(S.begin(), S.end(), S.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return S;
}

// Splits on CR or LF alike and drops empty lines, so "a\r\n\r\nb" and "a\nb" both give {"a", "b"}.
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : Text) {
    if (c == '\r' || c == '\n') {
      if (!line.empty()) {
        out.push_back(line);
      }
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) {
    out.push_back(line);
  }
  return out;
}

// The component's signature algorithm of a SignerInfo's OID: sha256WithRSAEncryption and
// rsaEncryption, else SHA-1 with RSA.
TSignAlgo ComponentAlgorithm(const std::string& Oid) {
  return Oid == oid::kSha256WithRsa || Oid == oid::kRsaEncryption ? TSignAlgo::sa_sha256rsa
                                                                  : TSignAlgo::sa_sha1rsa;
}

}  // namespace

// FOctets and FVerifyScope are not reset; DecodeOctets replaces FOctets right after calling this.
void TCms::Clear() {
  FData = {};
  FSignerCerts.clear();
  FHashAlgorithm.clear();
  FCertificate.clear();
  FPublicKey.clear();
  FExponent.clear();
  FSignatureAlgorithm = TSignAlgo::sNone;
  FSubjectCommonName.clear();
  FNotBefore.clear();
  FNotAfter.clear();
  FSignedAttributes.clear();
  FMessageDigest.clear();
  FCertificateDigest.clear();
  FSignatureValue.clear();
  FBitSizeEncryptionAlgorithm = 0;
  FSerialNumber.clear();
  FCountryName.clear();
  FIssuerOrganisation.clear();
  FOrganizationalUnitName.clear();
  FIssuerOrganisationIdentifier.clear();
  FIssuerCommonName.clear();
  FContentType.clear();
  FSigningTime.clear();
  FSigningCertificateV2.clear();
  FPDFRevocationInfoArchival.clear();
  FXDataSet = {};
}

void TCms::DecodeFromFile(const std::string& FilePath) {
  std::string bytes;
  {
    std::string read;
    // A failed read and an empty file both leave read empty; the ifstream test then tells an
    // unopenable path (Exception) from an empty file (EPalvex [03]).
    if (!ReadWholeFile(FilePath, read)) {
      read.clear();
    }
    if (read.empty() && !std::ifstream(FilePath, std::ios::binary)) {
      throw Exception("DecodeFromFile: Can't open " + FilePath);
    }
    bytes = std::move(read);
  }
  if (bytes.empty()) {
    throw EPalvex("DecodeFromFile: not a valid CMS file [03] " + FilePath);
  }
  const char first = bytes[0];
  // The first octet chooses the form: '-' for armoured Base64, 0x30 (a SEQUENCE tag) for binary,
  // '3' for text handed to Decode.
  if (first == '-') {
    std::vector<std::string> lines = Lines(bytes);
    const bool extended = FVerifyScope == TVerifyScope::vsExtended;
    // The first and last non-empty lines must equal the BEGIN and END lines exactly; the PKCS7
    // label passes only in the extended scope.
    auto armour = [&](const char* Label) {
      return lines.size() >= 2 && lines.front() == std::string("-----BEGIN ") + Label + "-----" &&
             lines.back() == std::string("-----END ") + Label + "-----";
    };
    if (!armour("CMS") && !(extended && armour("PKCS7"))) {
      throw EPalvex("DecodeFromFile: not a valid CMS file [01] " + FilePath);
    }
    std::string body;
    // The lines in between are joined with no separator before Base64 decoding.
    for (size_t i = 1; i + 1 < lines.size(); i++) {
      body += lines[i];
    }
    DecodeOctets(TConvert::Base64ToChar(body));
  } else if (first == '\x30') {
    DecodeOctets(std::move(bytes));
  } else if (first == '3') {
    Decode(bytes);
  } else {
    throw EPalvex("DecodeFromFile: not a valid CMS file [03] " + FilePath);
  }
}

void TCms::Decode(const std::string& CMSstring) {
  std::string hex;
  hex.reserve(CMSstring.size());
  // All whitespace, line breaks included, is removed before conversion.
  for (char c : CMSstring) {
    if (!std::isspace(static_cast<unsigned char>(c))) {
      hex += c;
    }
  }
  DecodeOctets(TConvert::ToCharString(hex));
}

void TCms::DecodeOctets(std::string Octets) {
  // Clear runs first, so a failing read leaves nothing from an earlier decode; the octets are kept
  // in FOctets and read from that member rather than from the parameter.
  Clear();
  FOctets = std::move(Octets);
  FData = cms::ReadSignedData(FOctets, FVerifyScope);
  // Only the first digestAlgorithms entry is kept.
  if (!FData.DigestAlgorithmOids.empty()) {
    FHashAlgorithm = FData.DigestAlgorithmOids.front();
  }
  FCertificate = std::string(FData.CertificatesContents);
  for (const cms::TSignerInfo& s : FData.Signers) {
    // One entry per signer, in signer order; it stays empty when no certificate matches and the
    // single-certificate fallback does not apply.
    std::string_view cert = cms::FindSignerCertificate(FData, s);
    // A signature with one certificate names it as its signer's (the component's reading).
    if (cert.empty() && FVerifyScope == TVerifyScope::vsComponent &&
        FData.Certificates.size() == 1) {
      cert = FData.Certificates.front();
    }
    FSignerCerts.push_back(cert);
  }
  if (FData.Signers.empty()) {
    return;
  }
  // Only the first signer fills the fields.
  RecordCertificate(FSignerCerts.front());
  const cms::TSignerInfo& s = FData.Signers.front();
  RecordSigner(s);
  // If RecordCertificate stored nothing, FSignatureAlgorithm is still sNone from Clear;
  // ComponentAlgorithm never returns sNone, so the component scope then throws [42].
  if (FVerifyScope == TVerifyScope::vsComponent &&
      ComponentAlgorithm(s.SignatureAlgorithmOid) != FSignatureAlgorithm) {
    throw EPalvex("Error: signature algorithms do not match [42]");
  }
}

void TCms::RecordCertificate(std::string_view Der) {
  if (Der.empty()) {
    return;
  }
  TX509Certificate cert{TX509Certificate::TComponentForm{}};
  cert.SetCrtRaw(std::string(Der));
  cert.SetInputFormat(TConvertType::raw);
  // The certificate's own signature is not checked here.
  cert.SetCheckSignature(false);
  try {
    cert.Decode();
  } catch (const Exception&) {
    // The extended scope checks the key read from the certificate itself; the component's
    // reading of a certificate it does not support stands.
    if (FVerifyScope == TVerifyScope::vsComponent) {
      throw;
    }
    return;
  }
  // Takes cert.PublicKey() when the ECC key is present, otherwise the RSA modulus.
  FPublicKey = cert.ECC().PublicKey().empty() ? cert.PublicKeyModulus() : cert.PublicKey();
  FExponent = cert.Exponent();
  FSignatureAlgorithm = cert.signatureAlgorithm();
  FSubjectCommonName = cert.SubjectCommonName();
  FNotBefore = cert.notBefore();
  FNotAfter = cert.notAfter();
  TX509Data& x = FXDataSet;
  x.IssuerCountryName = cert.IssuerCountryName();
  x.IssuerOrganizationName = cert.IssuerOrganizationName();
  x.IssuerStateName = cert.IssuerStateName();
  x.IssuerLocalityName = cert.IssuerLocalityName();
  x.IssuerCommonName = cert.IssuerCommonName();
  x.IssuerOrganizationUnitName = cert.IssuerOrganizationUnitName();
  x.IssuerOrganizationIdentifier = cert.IssuerOrganizationIdentifier();
  x.SubjectCountryName = cert.SubjectCountryName();
  x.SubjectOrganizationName = cert.SubjectOrganizationName();
  x.SubjectStateName = cert.SubjectStateName();
  x.SubjectLocalityName = cert.SubjectLocalityName();
  x.SubjectCommonName = cert.SubjectCommonName();
  x.SubjectOrganizationUnitName = cert.SubjectOrganizationalUnitName();
  x.SubjectOrganizationIdentifier = cert.SubjectOrganizationIdentifier();
  x.SubjectGivenName = cert.SubjectGivenName();
  x.SubjectSurname = cert.SubjectSurname();
  x.Version = cert.X509version();
  x.SerialNumber = cert.serialNumber();
  x.NotBefore = cert.notBefore();
  x.NotAfter = cert.notAfter();
  x.EncryptionAlgorithm = cert.EncryptionAlgorithm();
  x.signatureAlgorithm = cert.signatureAlgorithm();
  x.HashFunction = cert.hashFunction();
  x.PublicKeyModulus = cert.PublicKeyModulus();
  x.Exponent = cert.Exponent();
  x.PublicKey = cert.PublicKey();
  x.ECCType = cert.ECCType();
  x.CrtStr = cert.CrtStr();
  x.BitSizeEncryptionAlgorithm = cert.BitSizeEncryptionAlgorithm();
}

void TCms::RecordSigner(const cms::TSignerInfo& S) {
  FSerialNumber = std::string(S.SerialContents);
  FCountryName = S.CountryName;
  FIssuerOrganisation = S.OrganizationName;
  FOrganizationalUnitName = S.OrganizationalUnitName;
  FIssuerOrganisationIdentifier = S.OrganizationIdentifier;
  FIssuerCommonName = S.CommonName;
  FSignedAttributes = std::string(S.SignedAttrsWhole);
  // Returns the contents octets of the first element in Value, or an empty view for empty or
  // unreadable input, so a missing attribute leaves its field empty instead of throwing.
  auto contents = [](std::string_view Value) -> std::string_view {
    if (Value.empty()) {
      return {};
    }
    try {
      TDerReader r(Value, true);
      return r.Next().Contents;
    } catch (const EPalvex&) {
      return {};
    }
  };
  // Set only for id-data, compared on the OID's encoded contents; any other content type leaves
  // FContentType empty.
  if (contents(S.SignedValue(oid::kContentType)) == EncodeOid(oid::kIdData)) {
    FContentType = std::string(oid::kIdData) + " data (PKCS #7)";
  }
  FMessageDigest = TConvert::ToHexString(contents(S.SignedValue(oid::kMessageDigest)));
  // Keeps the time text as written, UTCTime or GeneralizedTime, unconverted.
  FSigningTime = std::string(contents(S.SignedValue(oid::kSigningTime)));
  FSigningCertificateV2 = std::string(S.SignedValue(oid::kSigningCertificateV2));
  FPDFRevocationInfoArchival = std::string(S.SignedValue(oid::kRevocationInfoArchival));
  // certHash of an ESSCertIDv2 written without its hash algorithm (SHA-256, RFC 5035 §4).
  try {
    TDerReader top(FSigningCertificateV2, true);
    TDerReader v = top.Enter(der::kSequence, "SigningCertificateV2");
    TDerReader certs = v.Enter(der::kSequence, "certs");
    TDerReader id = certs.Enter(der::kSequence, "ESSCertIDv2");
    // Read only when the ESSCertIDv2 begins with the certHash OCTET STRING, that is with
    // hashAlgorithm left out; any structure error is swallowed and FCertificateDigest stays empty.
    if (id.PeekIs(der::kOctetString)) {
      FCertificateDigest = id.ReadOctetString("certHash");
    }
  } catch (const EPalvex&) {
  }
  FSignatureValue = TConvert::ToHexString(S.Signature);
  // Example: a 256-octet signature value gives 2048.
  FBitSizeEncryptionAlgorithm = static_cast<int32_t>(S.Signature.size() * 8);
}

bool TCms::PreProcess(const std::string& CertificateBlob) {
  // Requires a leading SEQUENCE tag; only the first element of the blob is decoded, without
  // checking its signature.
  if (CertificateBlob.empty() || CertificateBlob[0] != '\x30') {
    throw Exception("This is not a valid sequence [PP01]");
  }
  TDerReader blob(CertificateBlob);
  TX509Certificate cert{TX509Certificate::TComponentForm{}};
  cert.SetCrtRaw(std::string(blob.Next().Whole));
  cert.SetInputFormat(TConvertType::raw);
  cert.SetCheckSignature(false);
  cert.Decode();
  // True when the issuer and subject organization names differ after upper-casing, so "abc" and
  // "ABC" count as equal and give false.
  return Upper(cert.IssuerOrganizationName()) != Upper(cert.SubjectOrganizationName());
}

}  // namespace kelm
