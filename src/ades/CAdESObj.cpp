/*
 * Signs and verifies CAdES signatures for TCAdES by handing the cms layer a TCmsSigner whose
 * callbacks sign, time-stamp and gather long-term data. PrepareSigner fills that signer.
 * GenerateSignature signs a file or stream, and when archiving is asked for outside PAdES it signs
 * into memory first. It then rewinds the input so Archived can hash detached content and add
 * archive time-stamps. PrepareDetached keeps a signer in FPrepared that SignDigest reuses.
 * VerifySignature picks where the signed content's digest comes from, and VerifyDecoded writes one
 * report per signer, taking the first failing signer's code as the result.
 */
#include "ades/CAdESObj.h"

#include <ctime>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>

#include "ades/CAdESArchive.h"
#include "ades/LongTermData.h"
#include "asn1/TimeStamp.h"
#include "cms/CmsObj.h"
#include "core/AtomicFile.h"
#include "core/Bytes.h"
#include "core/errorlist.h"
#include "pkcs11/PKCS11Obj.h"
#include "primitives/MiscObj.h"
#include "pubkey/RSAObj.h"
#include "x509/CertChain.h"
#include "x509/X509Obj.h"

namespace kelm {

TCAdES::TCAdES() = default;
// With ForPAdES set, the signer gets no archive time-stamp and no long-term validation callback,
// and verification reports PAdES form names.
TCAdES::TCAdES(bool ForPAdES) : FForPAdES(ForPAdES) {}
TCAdES::TCAdES(const std::string& KeyFilePath, const std::string& CertPath, bool ForPAdES)
    : TAdES(KeyFilePath, CertPath), FForPAdES(ForPAdES) {}
TCAdES::TCAdES(std::unique_ptr<TX509Certificate> Cert, bool ForPAdES)
    : TAdES(std::move(Cert)), FForPAdES(ForPAdES) {}
TCAdES::~TCAdES() = default;

// Returns the cached DER when there is one. Otherwise it converts CrtStr by its detected text form
// and stores the result with SetCrtRaw, so later calls take the cached path. An empty CrtStr
// throws before s[0] is read.
std::string TCAdES::CertificateBytes() {
  TX509Certificate& cert = Certificate();
  if (!cert.CrtRaw().empty()) {
    return cert.CrtRaw();
  }
  const std::string& s = cert.CrtStr();
  if (s.empty()) {
    throw Exception("HashCertificate: no certificate assigned in CAdES");
  }
  std::string raw;
  switch (KeyTextForm(s)) {
    case TKeyTextForm::Der:
      raw = s;
      break;
    case TKeyTextForm::Hex:
      raw = TConvert::ToCharString(s);
      break;
    case TKeyTextForm::Base64:
      // Base64 text is decoded to hex first and then to bytes.
      raw = TConvert::ToCharString(TConvert().Base64ToHexa(s));
      break;
    case TKeyTextForm::Unknown:
      // Unrecognised text starting with '3' gets its own message; any other unrecognised text is
      // reported as an unknown format.
      if (s[0] == '3') {
        throw Exception("HashCertificate: inconsistent certificate format in CAdES");
      }
      throw Exception("HashCertificate: unknown certificate format in CAdES");
  }
  cert.SetCrtRaw(raw);
  return raw;
}

// Fails without a certificate. A token-backed object loads the certificate from the token first,
// and a software key must be present. SigningTime is fixed here, so every signature made from this
// TCmsSigner carries the same time.
TCmsSigner TCAdES::PrepareSigner() {
  SetProgress(0);
  if (!FCert) {
    throw EPalvex("Certificate not present");
  }
  if (PKCS11Param().isToken) {
    LoadTokenCertificate(false);
  }
  TX509Certificate& cert = Certificate();
  if (cert.SubjectCommonName().empty()) {
    cert.Decode();
  }
  if (!PKCS11Param().isToken) {
    RequireSoftwareKey();
  }
  const TSignatureAlgorithm algo = ChooseSigningAlgorithm(true);
  TCmsSigner s;
  s.Hash = algo.Hash;
  SetProgress(10);
  SetProgress(20);
  if (cert.CrtStr().empty()) {
    throw Exception("No certificate loaded");
  }
  SetProgress(30);
  SetProgress(40);
  s.CertDer = CertificateBytes();
  s.Chain = SigningChain();
  // RFC 5652 §10.2.4: the signer is named by the issuer Name exactly as the certificate encodes it.
  s.IssuerNameDer = cert.IssuerNameDer();
  // The serial number is carried as its raw magnitude octets, converted from the certificate's
  // value.
  s.SerialMagnitude = TConvert::ToCharString(cert.serialNumber());
  s.SignatureAlgorithm =
      cms::SignatureAlgorithmId(SignAlgoOfScheme(algo), algo.Hash, algo.SaltLength);
  if (!cert.PolicyInformation().empty()) {
    s.Policies = TConvert::ToCharString(cert.PolicyInformation());
  }
  s.ForPAdES = FForPAdES;
  s.SigningTime = std::time(nullptr);
  // No time-stamp callback is set without a TSA URL, so the signature stays without a signature
  // time-stamp.
  if (!FTsaUrl.empty()) {
    // RFC 3161 Appendix A: the imprint is a digest of the signature value octets.
    std::string url = FTsaUrl;
    // The lambda holds its own copy of the URL. The imprint is always SHA-512, whatever hash the
    // signature itself uses.
    s.TimeStamp = [url](const std::string& SignatureValue) {
      std::string digest = TDigest::Hash(TDigestAlg::SHA512, SignatureValue);
      return TConvert::Base64ToChar(Pkcs7TimeStamp(digest, url));
    };
  }
  // Long-term data is gathered after the time-stamp token exists, because the authority's path is
  // found from that token.
  if (FLongTerm && !FForPAdES) {
    s.ValidationData = [cert = s.CertDer, chain = s.Chain](const std::string& Token) {
      TValidationValues d = GatherLongTermData(cert, chain, Token).All();
      return TCmsSigner::TValidationData{std::move(d.Certificates), std::move(d.Crls),
                                         std::move(d.OcspResponses)};
    };
  }
  // The callback captures this, so the TCmsSigner must not be used after this TCAdES is destroyed.
  s.Sign = [this, algo](const std::string& Attrs) {
    std::string v = SignAttributes(Attrs, algo);
    SetProgress(70);
    return v;
  };
  return s;
}

// Both paths return what CMS expects in SignerInfo.signature: ECDSA values are converted to
// ECDSA-Sig-Value, and RSA values are passed through as produced.
std::string TCAdES::SignAttributes(const std::string& SignedAttrs,
                                   const TSignatureAlgorithm& Algo) {
  if (PKCS11Param().isToken) {
    // The token hashes and signs with the key that carries the certificate's CKA_ID.
    std::string value = SignOnToken(SignedAttrs, Algo, TConvertType::raw);
    return Algo.Scheme == TSignatureScheme::ecdsa ? cms::EcdsaSignatureValue(value) : value;
  }
  if (Algo.Scheme == TSignatureScheme::ecdsa) {
    // 04 || r || s, the same ECDSA as every signer; CMS carries ECDSA-Sig-Value (RFC 5753 §7.2).
    return cms::EcdsaSignatureValue(SignWithECKey(SignedAttrs, Algo.Hash).substr(1));
  }
  return SignWithRSAKey(SignedAttrs, Algo);
}

// The input is checked for readability before PrepareSigner, so a bad path fails before any token
// or key work.
void TCAdES::GenerateSignature(const std::string& FilePath, const std::string& OutputFilePath,
                               const std::string& AdditionalData) {
  if (FilePath == OutputFilePath || SameFile(FilePath, OutputFilePath)) {
    throw EPalvex("Please select an output file different from input file");
  }
  if (!std::ifstream(FilePath, std::ios::binary)) {
    throw Exception("Cannot open file " + FilePath);
  }
  TCmsSigner s = PrepareSigner();
  // The archive path writes through TAtomicFile, so the output file appears only after Commit,
  // once the archive time-stamps have succeeded.
  if (FArchive && !FForPAdES) {
    std::ifstream in(FilePath, std::ios::binary);
    std::ostringstream signedData;
    // The SignedData written to signedData is not used; the returned DER is what gets archived.
    const std::string der =
        cms::SignStream(s, in, signedData, Packaging() == TPackaging::enveloping, AdditionalData);
    // SignStream has read the input to its end, which leaves eof/fail bits set; without clear()
    // the seekg and the rereading in Archived would fail.
    in.clear();
    in.seekg(0);
    TAtomicFile out(OutputFilePath);
    out.Write(Archived(der, in, AdditionalData));
    out.Commit();
  } else {
    cms::SignFile(s, FilePath, OutputFilePath, Packaging() == TPackaging::enveloping,
                  AdditionalData);
  }
  SetProgress(80);
  SetProgress(100);
}

// Returns the hex of the DER written to OutStream, the archived DER when archiving. The archive
// path needs a seekable InStream.
std::string TCAdES::GenerateSignature(std::istream& InStream, std::ostream& OutStream,
                                      const std::string& AdditionalData) {
  TCmsSigner s = PrepareSigner();
  std::string der;
  if (FArchive && !FForPAdES) {
    std::ostringstream signedData;
    der = cms::SignStream(s, InStream, signedData, Packaging() == TPackaging::enveloping,
                          AdditionalData);
    InStream.clear();
    InStream.seekg(0);
    der = Archived(der, InStream, AdditionalData);
    OutStream.write(der.data(), static_cast<std::streamsize>(der.size()));
  } else {
    der = cms::SignStream(s, InStream, OutStream, Packaging() == TPackaging::enveloping,
                          AdditionalData);
  }
  SetProgress(80);
  std::string hex = TConvert::ToHexString(der);
  SetProgress(100);
  return hex;
}

// Hashes the signed content with SHA-256 and adds archive time-stamps for every signer. Detached
// content is read from Content and followed by AdditionalData, the same order SignDetached
// digests.
std::string TCAdES::Archived(const std::string& Der, std::istream& Content,
                             std::string_view AdditionalData) {
  const cms::TSignedData sd = cms::ReadSignedData(Der, TVerifyScope::vsExtended);
  std::string hash;
  if (sd.HasContent) {
    hash = cms::DigestOfContent(sd, TDigestAlg::SHA256);
  } else {
    TDigest d(TDigestAlg::SHA256);
    std::string chunk(1 << 16, '\0');
    // A short final read returns false but leaves gcount() positive, so the tail is still hashed.
    // A 100000-byte file takes one read of 65536, then one of 34464, then a read of 0 that ends
    // the loop.
    while (Content.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) ||
           Content.gcount() > 0) {
      d.Update(std::string_view(chunk.data(), static_cast<size_t>(Content.gcount())));
    }
    d.Update(AdditionalData);
    hash = d.Final();
  }
  return cades::AddArchiveTimeStamps(Der, hash, FTsaUrl);
}

// Digests Content followed by AdditionalData with the prepared signer's hash and signs that digest
// as a detached SignedData.
std::string TCAdES::SignDetached(std::string_view Content, std::string_view AdditionalData) {
  TDigest d(PrepareDetached());
  d.Update(Content);
  d.Update(AdditionalData);
  return SignDigest(d.Final());
}

TDigestAlg TCAdES::PrepareDetached() {
  FPrepared = std::make_unique<TCmsSigner>(PrepareSigner());
  return FPrepared->Hash;
}

// Prepares a signer on demand; otherwise reuses FPrepared, including its SigningTime, across
// calls.
std::string TCAdES::SignDigest(const std::string& MessageDigest) {
  if (!FPrepared) {
    PrepareDetached();
  }
  TCmsParts p = cms::BuildSignedData(*FPrepared, MessageDigest, false, 0);
  SetProgress(80);
  SetProgress(100);
  // The parts are joined with nothing between them, giving a SignedData without encapsulated
  // content.
  return p.Prefix + p.Suffix;
}

namespace {

// A certificate that cannot be parsed yields an empty subject instead of stopping the report.
std::string SubjectOf(std::string_view CertDer) {
  try {
    return NameToRfc4514(ReadCertInfo(CertDer).Subject);
  } catch (const Exception&) {
    return {};
  }
}

}  // namespace

int32_t TCAdES::VerifySignature(const std::string& FilePath, const std::string& OriginalFile) {
  SetProgress(0);
  TCms cms;
  cms.SetVerifyScope(VerifyScope());
  cms.DecodeFromFile(FilePath);
  const bool extended = VerifyScope() == TVerifyScope::vsExtended;
  // The content a signature covers: its own encapsulated content (enveloping), or the signed
  // file (detached). Without encapsulated content the digest is that of nothing, which no
  // message digest matches. The extended scope checks an enveloping signature against its own
  // content always, and against the signed file as well when one is given: both must match.
  const bool encapsulated =
      extended ? cms.Data().HasContent : Packaging() == TPackaging::enveloping;
  if (extended && !encapsulated && OriginalFile.empty()) {
    throw EPalvex("The signature is detached: the signed file is needed to check it");
  }
  // The file is checked on each call, so a missing signed file is reported only when a digest of
  // it is actually needed.
  const cms::TContentDigest file = [&](TDigestAlg Alg) {
    if (!std::ifstream(OriginalFile, std::ios::binary)) {
      throw Exception("Cannot open file " + OriginalFile);
    }
    return cms::DigestFile(Alg, OriginalFile);
  };
  const cms::TContentDigest own = [&](TDigestAlg Alg) {
    return cms::DigestOfContent(cms.Data(), Alg);
  };
  // Only the extended scope checks an encapsulated content against a given file as well.
  const bool both = encapsulated && extended && !OriginalFile.empty();
  const int32_t result = encapsulated ? VerifyDecoded(cms, own, both ? file : cms::TContentDigest())
                                      : VerifyDecoded(cms, file);
  if (extended) {
    TCoverage cover;
    cover.Kind = encapsulated ? TCoverKind::encapsulatedContent : TCoverKind::detachedFile;
    // File stays empty only when the encapsulated content alone was checked.
    cover.File = encapsulated && !both ? std::string() : OriginalFile;
    for (TSignatureReport& r : FReports) {
      r.Covers = {cover};
    }
  }
  return result;
}

// Resets the reports and details, then checks each signer. A later failure does not replace the
// first failing code and details, but every signer still gets its own report.
int32_t TCAdES::VerifyDecoded(const TCms& Cms, const cms::TContentDigest& Content,
                              const cms::TContentDigest& Original) {
  FReports.clear();
  FErrorDetails.clear();
  const cms::TSignedData& sd = Cms.Data();
  const bool component = VerifyScope() == TVerifyScope::vsComponent;
  int32_t result = cms::kValid;
  // The layout is parsed at most once per call, and only when a signer reaches the archive check.
  std::optional<cades::TCmsLayout> layout;
  for (size_t i = 0; i < sd.Signers.size(); i++) {
    const cms::TSignerInfo& signer = sd.Signers[i];
    const std::string_view certDer = Cms.SignerCertificates()[i];
    TSignatureReport r;
    for (std::string_view c : sd.Certificates) {
      r.Certificates.emplace_back(c);
    }
    r.Crls.assign(sd.Crls.begin(), sd.Crls.end());
    r.OcspResponses.assign(sd.OcspResponses.begin(), sd.OcspResponses.end());
    r.SignerCertificate = std::string(certDer);
    r.Subject = SubjectOf(certDer);
    r.SigningTime = cms::SigningTime(signer);
    std::string details;

    const TDigestAlg digest = cms::SignerDigest(signer);
    r.DigestAlgorithm = DigestName(digest);
    SetProgress(30);
    SetProgress(40);
    // CAdES asks for signed attributes and a signing-certificate attribute; the extended scope
    // checks any CMS signer by what it has (RFC 5652 §5.4) and reports the form it has.
    const bool attributes = component || !signer.SignedAttrsWhole.empty();
    int32_t code = cms::kValid;
    if (attributes) {
      code = cms::CheckMessageDigest(signer, Content(digest), details);
      // The given file is compared only after the encapsulated content has matched, and its
      // mismatch is prefixed to tell the two apart.
      if (code == cms::kValid && Original) {
        code = cms::CheckMessageDigest(signer, Original(digest), details);
        if (code != cms::kValid) {
          details = "The signed file given differs from the encapsulated content: " + details;
        }
      }
    }
    SetProgress(50);
    if (component || cms::HasSigningCertificate(signer)) {
      // A failing signing-certificate check replaces an earlier digest result.
      if (int32_t c = cms::CheckSigningCertificate(signer, certDer, details); c != cms::kValid) {
        code = c;
      }
    }
    SetProgress(60);
    SetProgress(70);
    // A missing signer certificate overrides every earlier result for this signer.
    if (certDer.empty()) {
      details = "The signature does not carry its signer's certificate";
      code = cms::kInvalidSignature;
    } else {
      const TPublicKey key = ReadPublicKey(ReadCertInfo(certDer).Spki);
      const TSignatureAlgorithm alg = ReadSignatureAlgorithm(signer.SignatureAlgorithmDer, digest);
      FSignatureMethod = MethodOfScheme(alg);
      r.SignatureAlgorithm = DescribeSignature(alg, key);
      // Bits are derived from the signature length: a 256-byte RSA value gives 2048. Only the
      // component scope throws on other RSA lengths, instead of returning a code.
      const int32_t bits = static_cast<int32_t>(signer.Signature.size() * 8);
      if (component && key.Kind == TKeyKind::rsa && bits != 2048 && bits != 3072 && bits != 4096) {
        throw EPalvex("RSA key length is not supported in this version " + std::to_string(bits));
      }
      int32_t c = cms::kValid;
      if (attributes) {
        c = cms::CheckSignatureValue(signer, key, alg, details);
      } else {
        // Without signed attributes the signature is over the content itself, so it is checked
        // against the content digest and then the given file.
        c = cms::CheckContentSignature(signer, key, alg, Content, details);
        if (c == cms::kValid && Original) {
          c = cms::CheckContentSignature(signer, key, alg, Original, details);
        }
      }
      if (c != cms::kValid) {
        code = c;
      }
    }
    if (!component) {
      r.Form = FForPAdES ? cms::SignerForm(signer, "PAdES B-B", "PAdES B-T")
                         : cms::SignerForm(signer, "CAdES-BES", "CAdES-T");
      // A time-stamped signature whose SignedData carries revocation data is at B-LT (ETSI EN
      // 319 122-1 §5.5: the values in SignedData.certificates and crls). A PDF's come from its
      // document security store, which the PDF signer reads.
      if (!FForPAdES && r.Form == "CAdES-T" && (!sd.Crls.empty() || !sd.OcspResponses.empty())) {
        r.Form = "CAdES B-LT";
      }
      // The signature-time-stamp's imprint is over the signature value (RFC 5126 §6.1.1).
      const cms::TContentDigest value = [&](TDigestAlg Alg) {
        return TDigest::Hash(Alg, signer.Signature);
      };
      for (std::string_view token : cms::SignatureTimeStampTokens(signer)) {
        r.TimeStamps.push_back(cms::VerifyTimeStampToken(token, value));
      }
      // ETSI EN 319 122-1 §5.5.3: each archive time-stamp over the content, the signer's
      // fields and what its hash index names.
      if (!layout) {
        layout = cades::ReadLayout(sd.Whole);
      }
      r.ArchiveTimeStamps = cades::CheckArchiveTimeStamps(*layout, i, Content);
      // Any archive time-stamp found marks the CAdES form B-LTA, whatever each token's own check
      // reports.
      if (!r.ArchiveTimeStamps.empty()) {
        r.Form = FForPAdES ? r.Form : "CAdES B-LTA";
      }
    }
    r.Code = code;
    r.ErrorDetails = details;
    if (code != cms::kValid && result == cms::kValid) {
      result = code;
      FErrorDetails = details;
    }
    FReports.push_back(std::move(r));
  }
  SetProgress(100);
  return result;
}

// Maps verification codes to messages; an unlisted code is reported with its number.
std::string TCAdES::VerifyError(int32_t Err) {
  switch (Err) {
    case cms::kValid:
      return "Valid Signature";
    case cms::kDigestMismatch:
      return "The hash value of original file does not match!";
    case cms::kInvalidSignature:
      return "Invalid signature!";
    case cms::kCertificateDigestMismatch:
      return "The certificate digest does not match!";
    default:
      return "Unknown error code: " + std::to_string(Err);
  }
}

}  // namespace kelm
