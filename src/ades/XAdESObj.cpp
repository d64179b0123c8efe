/*
 * Signs files as XAdES, extends existing XAdES signatures and checks them.
 * TXAdES::GenerateSignature reads the input, fixes the digest and signature methods, and fills a
 * TXAdESRequest whose callbacks sign, time-stamp and gather validation data; BuildXAdES makes the
 * signature, archive time-stamps may follow, and the result is written atomically.
 * AddXmlArchiveTimeStamps and ExtendXml work on the insertion points XmlArchivePoints finds,
 * inserting from the last to the first. ExtendXml looks up those points again before each pass,
 * since the previous pass moved them. VerifySignature keeps one report per signature and returns
 * the first failing code, which VerifyError turns into text.
 */
#include "ades/XAdESObj.h"

#include <filesystem>
#include <fstream>

#include "ades/LongTermData.h"
#include "ades/XAdESVerify.h"
#include "core/AtomicFile.h"
#include "core/errorlist.h"
#include "primitives/MiscObj.h"
#include "primitives/RandomCore.h"
#include "xml/XmlCanon.h"

namespace kelm {

namespace {

// The three Spanish layouts, which digest with SHA-1 unless a digest is asked for.
bool IsSpanish(TTemplate T) {
  return T == TTemplate::xSpEnveloped || T == TTemplate::xSpEnvelopedV2 ||
         T == TTemplate::xSpEnvelopedTS;
}

// The text after the last '/' or '\', or the whole path when it has neither: "a/b\c.xml" gives
// "c.xml", and a path ending in a separator gives an empty name.
std::string FileNamePart(const std::string& Path) {
  size_t slash = Path.find_last_of("/\\");
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// The error code is only there to keep absolute() from throwing; on failure the path is empty, and
// so is its folder.
std::string FolderOf(const std::string& Path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(Path, ec).lexically_normal();
  return p.parent_path().string();
}

}  // namespace

// The name the detached signature uses for its file: the bare file name when both files are in the
// same folder ("/d/doc.pdf" signed into "/d/doc.xsig" gives "doc.pdf"), otherwise the file's
// absolute, normalized path.
std::string DetachedReference(const std::string& FilePath, const std::string& SignaturePath) {
  if (FolderOf(FilePath) == FolderOf(SignaturePath)) {
    return FileNamePart(FilePath);
  }
  std::error_code ec;
  return std::filesystem::absolute(FilePath, ec).lexically_normal().string();
}

namespace {}  // namespace

// Needs the certificate object; a token's certificate is loaded from the token, otherwise a
// software key is required, before anything is read.
void TXAdES::GenerateSignature(const std::string& FilePath, const std::string& OutputFilePath) {
  SetProgress(0);
  if (!FCert) {
    throw EPalvex("Certificate not present");
  }
  const bool token = FPKCS11param.isToken;
  if (token) {
    LoadTokenCertificate(false);
  } else {
    RequireSoftwareKey();
  }
  // The request takes the certificate's DER from CrtRaw, so an undecoded certificate is decoded
  // first.
  if (FCert->CrtRaw().empty()) {
    FCert->Decode();
  }

  std::string fileBytes;
  try {
    std::error_code ec;
    // A folder or a file that cannot be opened is refused before it is read; the catch below gives
    // every read failure this same message.
    if (std::filesystem::is_directory(FilePath, ec) || !std::ifstream(FilePath, std::ios::binary)) {
      throw EPalvex("Invalid input file!");
    }
    fileBytes = ReadFileBytes(FilePath);
  } catch (const std::exception&) {
    // A folder or an unreadable file: the library's own text would not say which.
    throw EPalvex("Invalid input file!");
  }
  // An empty input is refused rather than signed.
  if (fileBytes.empty()) {
    throw EPalvex(kEmptyFileMessage);
  }

  // Each signature chooses its digest afresh, whatever the component signed before: the one asked
  // for (SignatureDigest) governs every digest of the signature, as it does the signature
  // method's; without it the Spanish layouts digest with SHA-1, the others with SHA-256. The
  // first Spanish layout's lines fix SHA-1 throughout.
  if (FTemplate == TTemplate::xSpEnveloped) {
    FDigestMethod = TDigestMethod::sha1;
  } else if (SignatureDigest()) {
    FDigestMethod = *SignatureDigest();
  } else {
    FDigestMethod = IsSpanish(FTemplate) ? TDigestMethod::sha1 : TDigestMethod::sha256;
  }
  // The first Spanish layout signs with RSA-SHA-1; the certificate object gets its own hash and
  // algorithm back afterwards, so that a later signature is not made with SHA-1 too.
  // (Setting one of the supported algorithms sets its hash as well.)
  struct TRestoreAlgorithm {
    // Takes the algorithm in force at construction and puts it back in the destructor, on return
    // and on a throw alike.
    TX509Certificate& Cert;
    TSignAlgo Algorithm = Cert.signatureAlgorithm();
    ~TRestoreAlgorithm() { Cert.SetsignatureAlgorithm(Algorithm); }
  } restore{*FCert};
  TSignatureAlgorithm algo;
  TDigestMethod kdm;
  if (FTemplate == TTemplate::xSpEnveloped) {
    // This layout's lines name rsa-sha1.
    FCert->SethashFunction(TX509HashFunction::sha1);
    FCert->SetsignatureAlgorithm(TSignAlgo::sa_sha1rsa);
    kdm = ChooseDigestMethod();  // also sets FSignatureMethod
    algo = SchemeOfMethod(TSignatureMethod::rsasha1);
  } else {
    // Outside the first Spanish layout, the signing scheme comes from the certificate and key, and
    // the signature method follows from the scheme.
    algo = ChooseSigningAlgorithm(false);
    FSignatureMethod = MethodOfScheme(algo);
    // The KeyInfo digest follows the scheme's hash: SHA-384 gives sha384, SHA-512 gives sha512,
    // and any other hash, SHA-1 included, gives sha256.
    kdm = algo.Hash == TDigestAlg::SHA384   ? TDigestMethod::sha384
          : algo.Hash == TDigestAlg::SHA512 ? TDigestMethod::sha512
                                            : TDigestMethod::sha256;
  }
  // FID is made only when empty, from 16 random bytes (32 hex digits), so later signatures by the
  // same object keep that Id.
  if (FID.empty()) {
    FID = TConvert::ToHexString(TRandomCore::GetRandomString(16));
  }

  TXAdESRequest r;
  r.Template = FTemplate;
  r.Role = FRole;
  r.Packaging = FPackaging;
  r.SignatureMethod = FSignatureMethod;
  r.DigestMethod = FDigestMethod;
  r.KeyInfoDigestMethod = kdm;
  r.Id = FID;
  // Fresh identifiers for the other elements of the signature, one call each.
  r.NewId = [] { return TConvert::ToHexString(TRandomCore::GetRandomString(16)); };
  r.SigningTime = XAdESSigningTimeNow();
  r.CertDer = FCert->CrtRaw();
  r.ChainDer = SigningChain();
  // The reference depends on where the signature is written, see DetachedReference.
  r.FileName = DetachedReference(FilePath, OutputFilePath);
  r.AddTimeStamp = FTimeStamped;
  r.Progress = [this](int P) { SetProgress(P); };
  // The method is copied so that the callback signs with the one chosen here, whatever
  // FSignatureMethod holds when it runs.
  const TSignatureMethod method = FSignatureMethod;
  // A token signs the data itself; a software EC key returns 04 || r || s and drops the leading
  // byte; otherwise the RSA key signs with the chosen scheme.
  r.Sign = [this, token, method, algo](const std::string& Data) -> std::string {
    if (token) {
      return SignOnToken(Data, algo, TConvertType::raw);
    }
    if (IsEcdsa(method)) {
      // 04 || r || s; XML Signature 1.1 §6.4.3 carries r || s.
      return SignWithECKey(Data, algo.Hash).substr(1);
    }
    return SignWithRSAKey(Data, algo);
  };
  // Reads FTsaUrl when the callback runs, not when it is made.
  r.TimeStamp = [this](const std::string& Imprint) { return Pkcs7TimeStamp(Imprint, FTsaUrl); };
  if (FLongTerm) {
    // Copies of the certificate and chain are captured, so the callback does not depend on the
    // request's lifetime.
    r.LongTermData = [cert = r.CertDer, chain = r.ChainDer](const std::string& Token) {
      return GatherLongTermData(cert, chain, Token);
    };
  }

  // fileBytes is moved into the builder and is not used afterwards.
  TXAdESResult result = BuildXAdES(std::move(fileBytes), r);
  FCanonicalizedSignedInfo = result.CanonicalSignedInfo;
  // Archive time-stamps only at B-LTA, that is with LongTerm as well; the points come from an
  // extended-scope check of the new output against the original file, and only signatures whose Id
  // contains FID get one.
  if (FArchive && FLongTerm) {
    xades::TXmlVerifyOptions o;
    o.Scope = TVerifyScope::vsExtended;
    o.OriginalFile = FilePath;
    o.SignatureFolder = FolderOf(OutputFilePath);
    result.Output = AddXmlArchiveTimeStamps(result.Output, FTsaUrl, o, FID);
  }
  // Nothing is written unless every step above succeeded.
  AtomicWriteFile(OutputFilePath, result.Output);
  SetProgress(100);
}

std::string AddXmlArchiveTimeStamps(const std::string& Xml, const std::string& TsaUrl,
                                    const xades::TXmlVerifyOptions& Options,
                                    const std::string& OnlyId) {
  std::vector<xades::TXmlArchivePoint> points = xades::XmlArchivePoints(Xml, Options);
  std::string out = Xml;
  // From the last to the first, so that each insertion leaves the earlier offsets as they are.
  for (auto p = points.rbegin(); p != points.rend(); ++p) {
    // OnlyId is matched as a substring of the signature's Id; an empty OnlyId stamps every
    // signature found.
    if (!OnlyId.empty() && p->SignatureId.find(OnlyId) == std::string::npos) {
      continue;
    }
    // The imprint is the SHA-256 digest of the octets the point gives for the archive time-stamp.
    const std::string token = Pkcs7TimeStamp(TDigest::Hash(TDigestAlg::SHA256, p->Input), TsaUrl);
    // The XAdES namespace prefix as the signature uses it, with its colon, or nothing for a
    // default namespace.
    const std::string x = p->XadesPrefix.empty() ? std::string() : p->XadesPrefix + ":";
    // The time-stamp names its canonicalization (ETSI EN 319 132-1 §5.5.2.2), exclusive C14N as
    // the signature time-stamp's; both namespaces are declared here, so that the element reads
    // the same wherever it stands.
    const std::string element =
        "<xades141:ArchiveTimeStamp xmlns:xades141=\"http://uri.etsi.org/01903/v1.4.1#\" "
        "Id=\"ats-" +
        TConvert::ToHexString(TRandomCore::GetRandomString(8)) +
        "\"><ds:CanonicalizationMethod xmlns:ds=\"" + std::string(xades::kDsig) +
        "\" Algorithm=\"" + xades::kExcC14n + "\"/><" + x + "EncapsulatedTimeStamp>" + token +
        "</" + x + "EncapsulatedTimeStamp></xades141:ArchiveTimeStamp>";
    out.insert(p->InsertAt, element);
  }
  return out;
}

namespace {

// The prefix followed by 16 hex digits from 8 random bytes, e.g. "ts-" plus 16 digits.
std::string NewId(const char* Prefix) {
  return Prefix + TConvert::ToHexString(TRandomCore::GetRandomString(8));
}

// CertificateValues and RevocationValues (ETSI EN 319 132-1 §5.5.1, §5.5.2) with the prefix X of
// the XAdES 1.3.2 namespace ("x:", or empty).
std::string ValuesXml(const std::string& X, const TValidationValues& Data) {
  // Empty when Data holds no certificates, CRLs or OCSP responses; each container is written only
  // when it has content.
  std::string out;
  if (!Data.Certificates.empty()) {
    out += "<" + X + "CertificateValues>";
    for (const std::string& der : Data.Certificates) {
      out += "<" + X + "EncapsulatedX509Certificate>" + TConvert::ToBase64String(der) + "</" + X +
             "EncapsulatedX509Certificate>";
    }
    out += "</" + X + "CertificateValues>";
  }
  if (!Data.Crls.empty() || !Data.OcspResponses.empty()) {
    out += "<" + X + "RevocationValues>";
    if (!Data.Crls.empty()) {
      out += "<" + X + "CRLValues>";
      for (const std::string& der : Data.Crls) {
        out += "<" + X + "EncapsulatedCRLValue>" + TConvert::ToBase64String(der) + "</" + X +
               "EncapsulatedCRLValue>";
      }
      out += "</" + X + "CRLValues>";
    }
    if (!Data.OcspResponses.empty()) {
      out += "<" + X + "OCSPValues>";
      for (const std::string& der : Data.OcspResponses) {
        out += "<" + X + "EncapsulatedOCSPValue>" + TConvert::ToBase64String(der) + "</" + X +
               "EncapsulatedOCSPValue>";
      }
      out += "</" + X + "OCSPValues>";
    }
    out += "</" + X + "RevocationValues>";
  }
  return out;
}

// Turns a namespace prefix into an element prefix: "x" gives "x:", empty stays empty.
std::string Prefixed(const std::string& Prefix) {
  return Prefix.empty() ? std::string() : Prefix + ":";
}

}  // namespace

std::string ExtendXml(const std::string& Xml, const TExtendRequest& Request,
                      const xades::TXmlVerifyOptions& Options) {
  // Only a UTF-16 byte order mark in either order is detected here; other input is treated as
  // UTF-8.
  if (Xml.compare(0, 2, "\xFF\xFE") == 0 || Xml.compare(0, 2, "\xFE\xFF") == 0) {
    throw EPalvex("Only UTF-8 XML documents can be extended");
  }
  std::string out = Xml;
  // Signature time-stamps where there are none (B-T).
  {
    std::vector<xades::TXmlArchivePoint> points = xades::XmlArchivePoints(out, Options);
    for (auto p = points.rbegin(); p != points.rend(); ++p) {
      if (!p->SignatureTimeStamps.empty()) {
        continue;
      }
      // A time-stamp authority is required only when some signature lacks a signature time-stamp.
      if (Request.TsaUrl.empty()) {
        throw EPalvex("The signature has no time-stamp yet: give a time-stamp authority");
      }
      const std::string x = Prefixed(p->XadesPrefix);
      const std::string token =
          Pkcs7TimeStamp(TDigest::Hash(TDigestAlg::SHA256, p->SignatureValueC14n), Request.TsaUrl);
      std::string add = "<" + x + "SignatureTimeStamp Id=\"" + NewId("ts-") +
                        "\"><ds:CanonicalizationMethod xmlns:ds=\"" + xades::kDsig +
                        "\" Algorithm=\"" + xades::kExcC14n + "\"/><" + x +
                        "EncapsulatedTimeStamp>" + token + "</" + x + "EncapsulatedTimeStamp></" +
                        x + "SignatureTimeStamp>";
      // Without UnsignedSignatureProperties the stamp is wrapped in one, and in UnsignedProperties
      // too when that element is missing as well.
      if (!p->HasUnsignedProperties) {
        add = "<" + x + "UnsignedSignatureProperties>" + add + "</" + x +
              "UnsignedSignatureProperties>";
        if (!p->UnsignedPropertiesOnly) {
          add = "<" + x + "UnsignedProperties>" + add + "</" + x + "UnsignedProperties>";
        }
      }
      out.insert(p->InsertAt, add);
    }
  }
  if (Request.Level == TExtendLevel::bT) {
    return out;
  }
  // Validation data (B-LT), or for a renewal that of the last archive time-stamp's authority.
  {
    // The points are found again, because the first pass moved the offsets.
    std::vector<xades::TXmlArchivePoint> points = xades::XmlArchivePoints(out, Options);
    for (auto p = points.rbegin(); p != points.rend(); ++p) {
      // Certificates to build paths from: those the signature carries, then the request's chain,
      // then its roots.
      std::vector<std::string> pool = p->Certificates;
      pool.insert(pool.end(), Request.Chain.begin(), Request.Chain.end());
      pool.insert(pool.end(), Request.Roots.begin(), Request.Roots.end());
      const std::string x = Prefixed(p->XadesPrefix);
      // At B-LTA a signature already archive time-stamped gets only the validation data of its
      // last archive time-stamp; nothing is inserted when none was gathered.
      if (!p->ArchiveTimeStamps.empty() && Request.Level == TExtendLevel::bLTA) {
        const TLongTermData d = GatherTimeStampData(p->ArchiveTimeStamps.back(), pool);
        const std::string values = ValuesXml(x, d);
        if (!values.empty()) {
          out.insert(p->InsertAt,
                     "<xades141:TimeStampValidationData xmlns:xades141=\"http://uri.etsi.org/"
                     "01903/v1.4.1#\">" +
                         values + "</xades141:TimeStampValidationData>");
        }
      } else if (!p->HasValidationData) {
        if (p->Certificates.empty()) {
          throw EPalvex("The signature does not carry its signer's certificate");
        }
        const TLongTermData d =
            GatherLongTermData(p->Certificates.front(), pool, p->SignatureTimeStamps.back());
        out.insert(p->InsertAt, ValuesXml(x, d.All()));
      }
    }
  }
  // Archive time-stamps go over every signature found, since no Id is passed.
  if (Request.Level == TExtendLevel::bLTA) {
    out = AddXmlArchiveTimeStamps(out, Request.TsaUrl, Options);
  }
  return out;
}

// Base64 of the loaded DER when present; otherwise the base64 body of the PEM file, taken as
// written and not decoded.
std::string TXAdES::ExtractCertificate() {
  if (!FCert->CrtRaw().empty()) {
    return TConvert::ToBase64String(FCert->CrtRaw());
  }
  std::vector<std::string> lines = ReadUtf8Lines(FCertFilePath, "Invalid PEM certificate");
  if (lines.empty() || lines[0] != "-----BEGIN CERTIFICATE-----") {
    throw Exception("Invalid PEM certificate");
  }
  std::string body;
  // Stops at the END line or at the end of the file, whichever comes first.
  for (size_t i = 1; i < lines.size() && lines[i] != "-----END CERTIFICATE-----"; i++) {
    body += lines[i];
  }
  return body;
}

int32_t TXAdES::VerifySignature(const std::string& FilePath) {
  SetProgress(0);
  FReports.clear();
  FErrorDetails.clear();
  std::string xml = ReadFileBytes(FilePath);
  if (xml.empty()) {
    throw EPalvex("No XML signature file can be loaded");
  }
  xades::TXmlVerifyOptions o;
  o.Scope = VerifyScope();
  (o.Scope == TVerifyScope::vsComponent ? o.OriginalFolder : o.OriginalFile) = FPathToOriginalFile;
  o.SignatureFolder = FolderOf(FilePath);
  o.Progress = [this](int32_t P) { SetProgress(P); };
  std::vector<xades::TXmlVerdict> verdicts = xades::VerifyXmlSignatures(std::move(xml), o);
  int32_t result = xades::kValid;
  for (xades::TXmlVerdict& v : verdicts) {
    // A Facturae signature switches the component's template to the first Spanish layout.
    if (v.Facturae) {
      FTemplate = TTemplate::xSpEnveloped;
    }
    // Only the first failing signature sets the result, its details and the packaging; every
    // report is kept.
    if (v.Report.Code != xades::kValid && result == xades::kValid) {
      result = v.Report.Code;
      FErrorDetails = v.Report.ErrorDetails;
      FPackaging = v.Packaging;
    }
    FReports.push_back(std::move(v.Report));
  }
  // When all are valid, the packaging is the first signature's; with no signatures it is left
  // unchanged.
  if (result == xades::kValid && !verdicts.empty()) {
    FPackaging = verdicts.front().Packaging;
  }
  SetProgress(100);
  return result;
}

std::string TXAdES::VerifyError(int32_t Err) {
  switch (Err) {
    case 0:
      return "Valid Signature";
    case -1:
      return "The signed file digest does not match with the original one!";
    case -2:
      return "The SignedProperties digest does not match with the original one!";
    case -3:
      return "Unable to open the signed file!";
    case -4:
      return "Invalid signature!";
    case -5:
      return "The computed CertDigest digest does not match with the original one!";
    default:
      break;
  }
  // Codes -2001 to -2014 all mean a digest mismatch and name the code.
  if (Err <= -2001 && Err >= -2014) {
    return "The computed digest and the original one do not match! (code " + std::to_string(Err) +
           ")";
  }
  return "Unknown error code: " + std::to_string(Err);
}

void TXAdES::ChangeSignatureTagLocation(const std::string& SignatureFilePath,
                                        const std::string& parentTag,
                                        const std::vector<std::string>& AdditionalParentTags,
                                        const std::string& OutputFilePath) {
  // An empty signature file is refused; the relocated document replaces the output only when
  // complete.
  std::string xml = ReadFileBytes(SignatureFilePath);
  if (xml.empty()) {
    throw EPalvex("No XML signature file can be loaded");
  }
  AtomicWriteFile(OutputFilePath,
                  xades::RelocateSignature(std::move(xml), parentTag, AdditionalParentTags));
}

}  // namespace kelm
