/*
 * Verifies the XML Signatures and XAdES signatures in a document, and also gives the points where
 * an archive time-stamp can be added and moves a signature under another element. Each public
 * function parses the text into a TXmlDocument and hands it to a TVerifier, which addresses
 * elements by their index and treats an element's descendants as the later indices whose Begin
 * lies before its End. Verify runs ReadParts, then the certificate digest, the RSA key value, each
 * reference (Dereference, then Transform, then Canonicalize into a digest), and last the canonical
 * SignedInfo against SignatureValue. FComponent selects the component scope: local names only,
 * fixed reference positions, fewer algorithms.
 */
#include "ades/XAdESVerify.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <optional>

#include "ades/XAdESTemplate.h"
#include "cms/CmsCore.h"
#include "cms/CmsVerify.h"
#include "core/errorlist.h"
#include "primitives/HashObj.h"
#include "primitives/MiscObj.h"
#include "x509/CertChain.h"
#include "x509/SignatureCheck.h"
#include "x509/X509Obj.h"
#include "xml/XmlCanon.h"
#include "xml/XmlEncoding.h"

namespace kelm::xades {
namespace {

// Algorithm URIs only the verifier recognises; the ones it shares with the signer come from the
// xades namespace in XAdESTemplate.h.
constexpr const char* kEnvelopedSignature = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
constexpr const char* kBase64 = "http://www.w3.org/2000/09/xmldsig#base64";
constexpr const char* kC14nWithComments =
    "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments";
constexpr const char* kExcC14nWithComments = "http://www.w3.org/2001/10/xml-exc-c14n#WithComments";
// RFC 6931 §2.3.10 (RSASSA-PSS with MGF1 over the same hash) and §2.3.6 (ECDSA with SHA-1).
constexpr const char* kRsaPssPrefix = "http://www.w3.org/2007/05/xmldsig-more#";
constexpr const char* kEcdsaSha1 = "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha1";
// Every XAdES version keeps its elements under this namespace stem (ETSI TS 101 903 §4.2).
constexpr std::string_view kXadesStem = "http://uri.etsi.org/01903/v1.";

// Which namespace Named demands: dsig means exactly the XML Signature URI, xades any URI starting
// with kXadesStem, so v1.2.2, v1.3.2 and v1.4.1 elements all match.
enum class TNs { dsig, xades };

// One ds:Reference as ReadParts reads it: Element is its index and Transforms holds its
// ds:Transform indices in document order. A missing URI or Type reads as an empty string, so a
// missing URI is handled like URI="".
struct TReference {
  uint32_t Element = 0;
  std::string Uri, Type;
  std::vector<uint32_t> Transforms;
  std::string DigestUri;
  std::string DigestValue;  // the element's text
};

// Element indices of one ds:Signature's parts, each the first such child. Packaging only ever
// becomes enveloping (two or more Objects); otherwise it keeps the enveloped default.
struct TSignatureParts {
  uint32_t Signature = 0, SignedInfo = 0, SignatureValue = 0, KeyInfo = 0;
  std::vector<uint32_t> Objects;
  std::string C14nUri, SignatureMethodUri;
  uint32_t CanonicalizationMethod = 0;
  std::vector<TReference> References;
  TPackaging Packaging = TPackaging::enveloped;
};

// What a reference's transforms work on: a node-set of the document (all of it, or an element
// with its descendants, minus the excluded elements), or octets.
struct TData {
  // True once the data is octets, held in Bytes or still in the file at ExternalPath; false means
  // a node-set described by Whole or Element, Comments and Exclude.
  bool Octets = false;
  std::string Bytes;
  // The node-set is the whole document; otherwise Element and its descendants.
  bool Whole = false;
  uint32_t Element = 0;
  std::string Id;  // the Id that named Element
  // Whether the dereference keeps comments: only the XPointer forms do, and Canonicalize needs
  // both this and a with-comments algorithm.
  bool Comments = false;
  // Begin offsets of the elements the enveloped-signature and XPath transforms leave out of the
  // node-set.
  std::vector<size_t> Exclude;
  std::string ExternalPath;  // octets still in this file
};

// Read-only checks over one parsed document. It holds references to Doc and Options, so both must
// outlive it; nothing changes between calls, so Verify can run once per located signature.
class TVerifier {
 public:
  TVerifier(const TXmlDocument& Doc, const TXmlVerifyOptions& Options)
      : FDoc(Doc), FOptions(Options), FComponent(Options.Scope == TVerifyScope::vsComponent) {}

  std::vector<uint32_t> LocateSignatures(bool& Facturae) const;
  TXmlVerdict Verify(uint32_t Signature) const;

 private:
  void Progress(int32_t P) const {
    if (FOptions.Progress) {
      FOptions.Progress(P);
    }
  }
  bool Named(uint32_t I, TNs Ns, std::string_view Local) const;
  std::optional<uint32_t> FirstDescendant(uint32_t Root, TNs Ns, std::string_view Local) const;
  std::vector<uint32_t> Descendants(uint32_t Root, TNs Ns, std::string_view Local) const;
  void ValidationData(const TSignatureParts& P, TSignatureReport& R) const;
  // An absent attribute reads as the empty string, so callers cannot tell a missing attribute from
  // an empty one.
  std::string Attr(uint32_t I, std::string_view Name) const {
    return std::string(FDoc.Attribute(I, Name).value_or(std::string_view()));
  }

  TSignatureParts ReadParts(uint32_t Signature) const;
  std::vector<std::string> KeyInfoCertificates(const TSignatureParts& P) const;
  int32_t CheckCertDigest(const TSignatureParts& P, const std::vector<std::string>& Certs,
                          std::string& Cert, std::string& Details) const;
  void CheckKeyValue(const TSignatureParts& P, const TPublicKey& Key) const;
  int32_t CheckReferences(const TSignatureParts& P, std::string& Details, TDigestMethod& DataDigest,
                          std::vector<TCoverage>& Covers) const;
  int32_t CheckReference(const TSignatureParts& P, size_t Index, std::string& Details,
                         TDigestMethod& Digest, std::vector<TCoverage>& Covers) const;
  TData Dereference(const TSignatureParts& P, const TReference& R, int32_t& Code,
                    std::string& Details) const;
  std::optional<TCoverage> Covered(const TSignatureParts& P, const TReference& R,
                                   const TData& D) const;
  void Transform(const TSignatureParts& P, uint32_t Transform, TData& D) const;
  std::string Canonicalize(const TData& D, bool Exclusive, bool Comments,
                           const std::vector<std::string>& Prefixes,
                           const TCanonSink* Sink = nullptr) const;
  std::string CanonicalSignedInfo(const TSignatureParts& P) const;
  std::vector<std::string> InclusivePrefixes(uint32_t Method) const;
  TSignatureAlgorithm SignatureScheme(const std::string& Uri) const;
  std::optional<std::time_t> SigningTime(const TSignatureParts& P) const;
  std::vector<TTimeStampReport> SignatureTimeStamps(const TSignatureParts& P) const;
  // A time-stamp's own ds:CanonicalizationMethod child; 0 when it names none (Canonical XML 1.0).
  uint32_t CanonicalizationMethodOf(uint32_t TimeStamp) const;

 public:
  // Public access to ReadParts for XmlArchivePoints, with the same exceptions.
  TSignatureParts Parts(uint32_t Signature) const { return ReadParts(Signature); }
  // The octets an archive time-stamp covers (ETSI EN 319 132-1 §5.5.2.2): each reference's data
  // after its transforms, SignedInfo, SignatureValue, KeyInfo, the unsigned signature properties
  // before Before (all of them when Before is 0), and the ds:Objects other than the one with the
  // QualifyingProperties; what is XML canonicalized with Options.
  std::string ArchiveInput(const TSignatureParts& P, uint32_t Before,
                           const TC14NOptions& Options) const;
  // The UnsignedSignatureProperties element of the signature; 0 when it has none.
  uint32_t UnsignedSignatureProperties(const TSignatureParts& P) const;
  std::vector<uint32_t> Find(uint32_t Root, const char* Local) const {
    return Descendants(Root, TNs::xades, Local);
  }
  // The certificates of KeyInfo (the signer's first) and of the unsigned properties, DER.
  std::vector<std::string> Certificates(const TSignatureParts& P) const {
    // A throwaway report collects the EncapsulatedX509Certificate values; the result is the
    // KeyInfo certificates first, then those, duplicates kept.
    TSignatureReport r;
    ValidationData(P, r);
    std::vector<std::string> c = KeyInfoCertificates(P);
    c.insert(c.end(), r.Certificates.begin(), r.Certificates.end());
    return c;
  }
  std::vector<TTimeStampReport> ArchiveTimeStamps(const TSignatureParts& P) const;

 private:
  const TXmlDocument& FDoc;
  const TXmlVerifyOptions& FOptions;
  // Fixed at construction from Options.Scope; every scope-dependent branch below reads it.
  const bool FComponent;
};

// Strips spaces, tabs, LF and CR at both ends; an empty or all-blank input gives an empty string,
// e.g. "  QUJD\n" gives "QUJD".
std::string Trim(std::string_view S) {
  size_t b = S.find_first_not_of(" \t\n\r");
  if (b == std::string_view::npos) {
    return {};
  }
  size_t e = S.find_last_not_of(" \t\n\r");
  return std::string(S.substr(b, e - b + 1));
}

// TConvert's Exception becomes nullopt, so text that is not Base64 counts as a mismatch or a
// skipped value instead of aborting the check.
std::optional<std::string> DecodeBase64(std::string_view Text) {
  try {
    return TConvert::Base64ToChar(Text);
  } catch (const Exception&) {
    return std::nullopt;
  }
}

std::string B64(std::string_view Octets) {
  return TConvert::ToBase64String(Octets);
}

// Drops leading zero octets, so a Modulus written with a 00 sign octet in front compares equal to
// the same value without it.
std::string_view StripZeros(std::string_view S) {
  while (!S.empty() && S[0] == '\0') {
    S.remove_prefix(1);
  }
  return S;
}

// RFC 3986 §2.1 percent-encoding of a relative reference, decoded.
std::string PercentDecoded(std::string_view S) {
  // Each valid %hh escape becomes one octet, upper- or lowercase hex, e.g. "a%20b.xml" gives "a
  // b.xml"; a malformed escape such as "%G1" or a trailing "%2" is copied as it is.
  std::string out;
  for (size_t i = 0; i < S.size(); i++) {
    auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                    : -1;
    };
    // i + 2 < size makes sure both hex digits exist before they are read.
    if (S[i] == '%' && i + 2 < S.size() && hex(S[i + 1]) >= 0 && hex(S[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(S[i + 1]) * 16 + hex(S[i + 2])));
      i += 2;
    } else {
      out.push_back(S[i]);
    }
  }
  return out;
}

// xsd:dateTime (YYYY-MM-DDThh:mm:ss, optional fraction, Z or an offset) in UTC.
std::optional<std::time_t> DateTime(std::string_view S) {
  // Reads year, month, day, hour, minute and second at fixed offsets; only those digits are
  // checked, not the separators between them.
  int f[6];
  const size_t at[6] = {0, 5, 8, 11, 14, 17}, len[6] = {4, 2, 2, 2, 2, 2};
  // Shorter than the 19 characters of yyyy-mm-ddThh:mm:ss: no time.
  if (S.size() < 19) {
    return std::nullopt;
  }
  for (int i = 0; i < 6; i++) {
    f[i] = 0;
    for (size_t k = 0; k < len[i]; k++) {
      char c = S[at[i] + k];
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      f[i] = f[i] * 10 + (c - '0');
    }
  }
  std::tm t{};
  t.tm_year = f[0] - 1900;
  t.tm_mon = f[1] - 1;
  t.tm_mday = f[2];
  t.tm_hour = f[3];
  t.tm_min = f[4];
  t.tm_sec = f[5];
  // timegm reads the fields as UTC, so the zone suffix below is applied by hand.
  std::time_t utc = timegm(&t);
  // A fractional part is skipped and does not change the result.
  size_t p = 19;
  if (p < S.size() && S[p] == '.') {
    p++;
    while (p < S.size() && S[p] >= '0' && S[p] <= '9') {
      p++;
    }
  }
  // An offset needs all six characters "+hh:mm"; "Z" or no suffix leaves the time as UTC. "+01:30"
  // subtracts 5400 seconds and "-05:00" adds 18000.
  if (p + 6 <= S.size() && (S[p] == '+' || S[p] == '-')) {
    int h = (S[p + 1] - '0') * 10 + (S[p + 2] - '0');
    int m = (S[p + 4] - '0') * 10 + (S[p + 5] - '0');
    utc -= (S[p] == '+' ? 1 : -1) * (h * 3600 + m * 60);
  }
  return utc;
}

// One of the four canonicalizations XML Signature §6.5 names as a transform.
bool C14nTransform(const std::string& Alg, bool& Exclusive, bool& Comments) {
  Exclusive = Alg == kExcC14n || Alg == kExcC14nWithComments;
  Comments = Alg == kC14nWithComments || Alg == kExcC14nWithComments;
  return Exclusive || Comments || Alg == kC14n;
}

bool TVerifier::Named(uint32_t I, TNs Ns, std::string_view Local) const {
  const TXmlElement& e = FDoc.Element(I);
  if (e.Local() != Local) {
    return false;
  }
  // The component compares local names only; the extended scope also the namespace.
  if (FComponent) {
    return true;
  }
  const std::string& uri = FDoc.NamespaceUri(e.Namespace);
  // Any XAdES version passes, e.g. ".../01903/v1.4.1#" matches the stem as well as ".../v1.3.2#".
  return Ns == TNs::dsig ? uri == kDsig : uri.compare(0, kXadesStem.size(), kXadesStem) == 0;
}

std::optional<uint32_t> TVerifier::FirstDescendant(uint32_t Root, TNs Ns,
                                                   std::string_view Local) const {
  // Element indices follow document order, so the scan can stop at the first element that starts
  // after Root's end.
  const size_t end = FDoc.Element(Root).End;
  for (uint32_t i = Root + 1; i < FDoc.Elements().size() && FDoc.Element(i).Begin < end; i++) {
    if (Named(i, Ns, Local)) {
      return i;
    }
  }
  return std::nullopt;
}

// Like FirstDescendant but collects every match at any depth under Root, in document order.
std::vector<uint32_t> TVerifier::Descendants(uint32_t Root, TNs Ns, std::string_view Local) const {
  std::vector<uint32_t> out;
  const size_t end = FDoc.Element(Root).End;
  for (uint32_t i = Root + 1; i < FDoc.Elements().size() && FDoc.Element(i).Begin < end; i++) {
    if (Named(i, Ns, Local)) {
      out.push_back(i);
    }
  }
  return out;
}

// Facturae reports whether the document element is named Facturae; the caller copies it into each
// verdict.
std::vector<uint32_t> TVerifier::LocateSignatures(bool& Facturae) const {
  const std::string_view root = FDoc.Element(0).Local();
  Facturae = root == "Facturae";
  if (!FComponent) {
    std::vector<uint32_t> out;
    // Every dsig Signature that is not inside one already taken, so a signature nested in another
    // signature is not verified on its own.
    for (uint32_t i = 0; i < FDoc.Elements().size(); i++) {
      if (Named(i, TNs::dsig, "Signature") &&
          std::none_of(out.begin(), out.end(), [&](uint32_t s) { return FDoc.Within(i, s); })) {
        out.push_back(i);
      }
    }
    if (out.empty()) {
      throw EPalvex("No XML signature in the document");
    }
    return out;
  }
  // The layouts the component knows hold the signature among the document element's children;
  // other documents one level deeper, in the document element's first child.
  uint32_t taken = 0;
  // For these four document elements the signature is a child of the document element; for others
  // it must be a child of the document element's first child, which itself may not be the
  // signature.
  if (!Facturae && root != "Faktura" && root != "InitRequest" && root != "AuthTokenRequest") {
    std::vector<uint32_t> children = FDoc.Children(0);
    if (children.empty()) {
      throw EPalvex("Unsupported XML file structure");
    }
    taken = children.front();
    if (Named(taken, TNs::dsig, "Signature")) {
      throw EPalvex("Unsupported XML signature packaging");
    }
  }
  std::vector<uint32_t> children = FDoc.Children(taken);
  // Starting at 1, the first child is never taken as the signature; the first Signature among the
  // rest is the only one returned.
  for (size_t i = 1; i < children.size(); i++) {
    if (Named(children[i], TNs::dsig, "Signature")) {
      return {children[i]};
    }
  }
  throw EPalvex("Unknown signature format");
}

// Keeps the first SignedInfo, SignatureValue and KeyInfo and every Object. A signature without an
// Object fails with "Unknown signature format" before the missing parts are reported.
TSignatureParts TVerifier::ReadParts(uint32_t Signature) const {
  TSignatureParts p;
  p.Signature = Signature;
  std::optional<uint32_t> si, sv, ki;
  for (uint32_t c : FDoc.Children(Signature)) {
    if (Named(c, TNs::dsig, "SignedInfo") && !si) {
      si = c;
    } else if (Named(c, TNs::dsig, "SignatureValue") && !sv) {
      sv = c;
    } else if (Named(c, TNs::dsig, "KeyInfo") && !ki) {
      ki = c;
    } else if (Named(c, TNs::dsig, "Object")) {
      p.Objects.push_back(c);
    }
  }
  if (p.Objects.empty()) {
    throw EPalvex("Unknown signature format");
  }
  if (!si || !sv || !ki) {
    throw EPalvex("Unsupported signature file type");
  }
  p.SignedInfo = *si;
  p.SignatureValue = *sv;
  p.KeyInfo = *ki;
  // Two Objects mean the data sits in one and the qualifying properties in the other; one Object
  // leaves the enveloped default.
  if (p.Objects.size() >= 2) {
    p.Packaging = TPackaging::enveloping;
  }

  std::optional<uint32_t> cm, sm;
  for (uint32_t c : FDoc.Children(p.SignedInfo)) {
    if (Named(c, TNs::dsig, "CanonicalizationMethod") && !cm) {
      cm = c;
    } else if (Named(c, TNs::dsig, "SignatureMethod") && !sm) {
      sm = c;
    } else if (Named(c, TNs::dsig, "Reference")) {
      TReference r;
      r.Element = c;
      r.Uri = Attr(c, "URI");
      r.Type = Attr(c, "Type");
      for (uint32_t rc : FDoc.Children(c)) {
        if (Named(rc, TNs::dsig, "Transforms")) {
          for (uint32_t t : FDoc.Children(rc)) {
            if (Named(t, TNs::dsig, "Transform")) {
              r.Transforms.push_back(t);
            }
          }
        } else if (Named(rc, TNs::dsig, "DigestMethod")) {
          r.DigestUri = Attr(rc, "Algorithm");
        } else if (Named(rc, TNs::dsig, "DigestValue")) {
          r.DigestValue = Trim(FDoc.Element(rc).Text());
        }
      }
      // The component remembers three references.
      if (!FComponent || p.References.size() < 3) {
        p.References.push_back(std::move(r));
      }
    }
  }
  p.C14nUri = cm ? Attr(*cm, "Algorithm") : std::string();
  p.CanonicalizationMethod = cm.value_or(0);
  // The with-comments variants are accepted in the extended scope only.
  const bool c14nKnown =
      p.C14nUri == kC14n || p.C14nUri == kExcC14n ||
      (!FComponent && (p.C14nUri == kC14nWithComments || p.C14nUri == kExcC14nWithComments));
  if (!cm || !c14nKnown) {
    throw EPalvex("The canonicalization method is not supported");
  }
  p.SignatureMethodUri = sm ? Attr(*sm, "Algorithm") : std::string();
  // Called for its exception alone; Verify recomputes the scheme when it needs it.
  SignatureScheme(p.SignatureMethodUri);  // throws for a method this scope does not verify
  // At least the data and the signed properties must be referenced.
  if (p.References.size() < 2) {
    throw EPalvex("Unsupported signature file format (invalid reference count)");
  }
  return p;
}

TSignatureAlgorithm TVerifier::SignatureScheme(const std::string& Uri) const {
  TSignatureMethod m;
  // SHA-1 with RSA is known to SignatureMethodOfUri but refused in the component scope.
  if (SignatureMethodOfUri(Uri, m) && (!FComponent || m != TSignatureMethod::rsasha1)) {
    return SchemeOfMethod(m);
  }
  if (!FComponent) {
    if (Uri == kEcdsaSha1) {
      return {TSignatureScheme::ecdsa, TDigestAlg::SHA1, 0};
    }
    // RSASSA-PSS: the salt is as long as the hash (RFC 6931 §2.3.10).
    const std::string pss = kRsaPssPrefix;
    // The salt lengths 32, 48 and 64 are the output sizes of SHA-256, SHA-384 and SHA-512.
    if (Uri == pss + "sha256-rsa-MGF1") {
      return {TSignatureScheme::pss, TDigestAlg::SHA256, 32};
    }
    if (Uri == pss + "sha384-rsa-MGF1") {
      return {TSignatureScheme::pss, TDigestAlg::SHA384, 48};
    }
    if (Uri == pss + "sha512-rsa-MGF1") {
      return {TSignatureScheme::pss, TDigestAlg::SHA512, 64};
    }
  }
  throw EPalvex("The signature method is not supported");
}

// Every X509Certificate under KeyInfo at any depth, in document order; an entry that is not Base64
// or decodes to nothing is skipped.
std::vector<std::string> TVerifier::KeyInfoCertificates(const TSignatureParts& P) const {
  std::vector<std::string> certs;
  for (uint32_t c : Descendants(P.KeyInfo, TNs::dsig, "X509Certificate")) {
    std::optional<std::string> der = DecodeBase64(FDoc.Element(c).Text());
    if (der && !der->empty()) {
      certs.push_back(std::move(*der));
    }
    // The component stops after the first element even when it was skipped, which then leaves the
    // list empty and throws.
    if (FComponent) {
      break;  // the component reads the first one
    }
  }
  if (certs.empty()) {
    throw EPalvex("Cannot find certificate in Key Info block");
  }
  return certs;
}

// Finds which KeyInfo certificate a CertDigest names and returns it in Cert; kValid on the first
// match, else kCertDigestMismatch with Details.
int32_t TVerifier::CheckCertDigest(const TSignatureParts& P, const std::vector<std::string>& Certs,
                                   std::string& Cert, std::string& Details) const {
  // The component reads the document's first CertDigest; the extended scope those of this
  // signature's signed properties, and takes the certificate one of them names.
  std::vector<uint32_t> digests;
  if (FComponent) {
    // The first CertDigest of the whole document, which may belong to another signature.
    for (uint32_t i = 0; i < FDoc.Elements().size(); i++) {
      if (Named(i, TNs::xades, "CertDigest")) {
        digests.push_back(i);
        break;
      }
    }
  } else {
    digests = Descendants(P.Signature, TNs::xades, "CertDigest");
  }
  // With no match the first KeyInfo certificate stays the signer's, so Verify can still read it.
  Cert = Certs.front();
  std::string computed, expected;
  for (uint32_t d : digests) {
    // The DigestMethod and DigestValue are taken by position as the first two children, not by
    // name.
    std::vector<uint32_t> children = FDoc.Children(d);
    if (children.size() < 2) {
      throw Exception("Invalid node children: certificate digest not found");
    }
    const std::string uri = Attr(children[0], "Algorithm");
    TDigestMethod m;
    if (!DigestMethodOfUri(uri, m)) {
      throw EPalvex("The hash algorithm is not supported!");
    }
    expected = Trim(FDoc.Element(children[1]).Text());
    for (const std::string& c : Certs) {
      std::string digest = XAdESDigest(m, c);
      std::optional<std::string> want = DecodeBase64(expected);
      if (want && *want == digest) {
        Cert = c;
        return kValid;
      }
      // The details show the first certificate's digest under the first CertDigest and the value
      // of the last CertDigest read.
      if (computed.empty()) {
        computed = B64(digest);
      }
    }
  }
  // Checked after the loop so both scopes give the same exception when no CertDigest exists.
  if (digests.empty()) {
    throw Exception("Invalid node children: certificate digest not found");
  }
  Details = "Hash Value: " + computed + " is different from the expected hash value: " + expected;
  return kCertDigestMismatch;
}

// Only an RSAKeyValue is compared with the certificate's key; without one nothing is checked and
// nothing is thrown.
void TVerifier::CheckKeyValue(const TSignatureParts& P, const TPublicKey& Key) const {
  std::optional<uint32_t> rsa = FirstDescendant(P.KeyInfo, TNs::dsig, "RSAKeyValue");
  if (!rsa) {
    return;
  }
  std::vector<uint32_t> children = FDoc.Children(*rsa);
  // Exactly two children; whichever one is not named Modulus is taken as the exponent.
  if (children.size() != 2) {
    throw EPalvex("The RSA key value is inconsistent");
  }
  std::string modulus, exponent;
  for (uint32_t c : children) {
    // A value that is not Base64 becomes empty and then fails the comparison.
    std::string value = DecodeBase64(FDoc.Element(c).Text()).value_or("");
    (Named(c, TNs::dsig, "Modulus") ? modulus : exponent) = std::string(StripZeros(value));
  }
  if (modulus != Key.Modulus) {
    throw EPalvex("The RSA public key and the certificate public key do not match");
  }
  if (exponent != Key.Exponent) {
    throw EPalvex("The RSA public exponent and the certificate public exponent do not match");
  }
}

// Resolves a Reference URI to data. On failure it sets Code and Details and returns an empty
// TData, which the callers discard once Code is not kValid.
TData TVerifier::Dereference(const TSignatureParts& P, const TReference& R, int32_t& Code,
                             std::string& Details) const {
  TData d;
  const std::string& uri = R.Uri;
  if (uri.empty() || uri == "#xpointer(/)") {
    // XML Signature §4.4.3.3: the document without comments, or with them for the XPointer.
    d.Whole = true;
    d.Comments = !uri.empty();
    return d;
  }
  if (uri[0] == '#') {
    std::string id = uri.substr(1);
    // "#xpointer(id('S1'))": id is "xpointer(id('S1'))", 18 characters; skipping the 13 of
    // "xpointer(id('" and the 3 of "'))" leaves "S1". The quotes are skipped by position only.
    if (id.rfind("xpointer(id(", 0) == 0 && id.size() > 16) {
      id = id.substr(13, id.size() - 16);  // #xpointer(id('ID'))
      d.Comments = true;
    }
    // The Id is looked up over the whole document, so it may name an element outside the
    // signature.
    std::vector<uint32_t> found = FDoc.WithId(id);
    if (found.size() > 1) {
      // Two elements with one Id: which one was signed is anybody's guess (signature wrapping).
      // The extended scope reports it as the signature's verdict.
      const std::string why = "Several elements have the Id \"" + id + "\"";
      if (FComponent) {
        throw EPalvex(why);
      }
      Code = kInvalidSignature;
      Details = why;
      return d;
    }
    if (found.empty()) {
      Code = kKeyInfoIdMismatch;
      Details = "Unable to find matching Id " + uri;
      return d;
    }
    d.Element = found.front();
    d.Id = id;
    return d;
  }
  // A detached reference: a file: URI of an absolute path, or a path from the signature's folder.
  std::string path;
  const bool fileUri = uri.rfind("file://", 0) == 0;
  // In the extended scope a given OriginalFile replaces whatever the URI names.
  if (!FComponent && !FOptions.OriginalFile.empty()) {
    path = FOptions.OriginalFile;
  } else if (fileUri) {
    path = PercentDecoded(uri.substr(7));
  } else {
    // Relative paths start at OriginalFolder in the component scope and SignatureFolder in the
    // extended one; an empty component folder leaves the path relative to the working directory.
    std::string folder = FComponent ? FOptions.OriginalFolder : FOptions.SignatureFolder;
    if (!FComponent && folder.empty()) {
      throw EPalvex("The signature is detached: the signed file is needed to check it");
    }
    if (!folder.empty() && folder.back() != '/') {
      folder += '/';
    }
    path = folder + PercentDecoded(uri);
  }
  // Only whether the file opens is checked here; its octets are read when digested.
  if (!std::ifstream(path, std::ios::binary)) {
    Code = kOriginalMissing;
    Details = "Unable to find the file " + path;
    return d;
  }
  d.Octets = true;
  d.ExternalPath = path;
  return d;
}

// With Sink set, the canonical octets are streamed into it and the result is an empty string;
// without it they are returned.
std::string TVerifier::Canonicalize(const TData& D, bool Exclusive, bool Comments,
                                    const std::vector<std::string>& Prefixes,
                                    const TCanonSink* Sink) const {
  TC14NOptions o;
  o.Exclusive = Exclusive;
  o.InclusivePrefixes = Prefixes;
  const auto run = [&](std::string_view Xml) {
    if (Sink == nullptr) {
      return CanonicalizeXml(Xml, o);
    }
    CanonicalizeXml(Xml, o, *Sink);
    return std::string();
  };
  if (D.Octets) {
    // Octets become a node-set by parsing (XML Signature §4.4.3.2), comments included.
    o.WithComments = Comments;
    if (!D.ExternalPath.empty()) {
      return run(DecodeXml(TAdES::ReadFileBytes(D.ExternalPath)).Text);
    }
    return run(DecodeXml(D.Bytes).Text);
  }
  // E.g. a with-comments canonicalization after URI="" still drops comments, because a plain
  // dereference leaves D.Comments false.
  o.WithComments = Comments && D.Comments;
  o.ExcludeAt = D.Exclude;
  if (D.Whole) {
    return run(FDoc.Text());
  }
  if (Sink == nullptr) {
    return FDoc.CanonicalizeElement(D.Element, o);
  }
  FDoc.CanonicalizeElement(D.Element, o, *Sink);
  return {};
}

// Applies one Transform to D in place; node-set transforms after octets are refused, and a
// canonicalization or base64 transform turns D into in-memory octets.
void TVerifier::Transform(const TSignatureParts& P, uint32_t T, TData& D) const {
  const std::string alg = Attr(T, "Algorithm");
  auto needNodes = [&] {
    if (D.Octets) {
      throw EPalvex("Unsupported transform order: " + alg + " after octets");
    }
  };
  if (alg == kEnvelopedSignature) {
    needNodes();
    // The enveloped-signature transform leaves out this Signature only, identified by its Begin
    // offset.
    D.Exclude.push_back(FDoc.Element(P.Signature).Begin);
  } else if (alg == kXpath) {
    needNodes();
    // The filter our layouts write, with its prefix bound to the XML Signature namespace.
    std::optional<uint32_t> x = FirstDescendant(T, TNs::dsig, "XPath");
    std::string expr = x ? Trim(FDoc.Element(*x).Text()) : std::string();
    std::string prefix;
    // "not(ancestor-or-self::ds:Signature)" gives prefix "ds", which must be bound to the XML
    // Signature namespace where the XPath element stands.
    const std::string head = "not(ancestor-or-self::", tail = ":Signature)";
    if (expr.size() > head.size() + tail.size() && expr.compare(0, head.size(), head) == 0 &&
        expr.compare(expr.size() - tail.size(), tail.size(), tail) == 0) {
      prefix = expr.substr(head.size(), expr.size() - head.size() - tail.size());
    }
    // Without an XPath child the prefix stays empty and the check fails.
    std::vector<TXmlNamespace> scope = FDoc.InScope(x.value_or(T));
    bool bound = std::any_of(scope.begin(), scope.end(), [&](const TXmlNamespace& n) {
      return !prefix.empty() && n.Prefix == prefix && n.Uri == kDsig;
    });
    if (!bound) {
      throw EPalvex("Unsupported XPath transform: " + expr);
    }
    // The accepted filter leaves out every Signature of the document in the XML Signature
    // namespace, whatever the scope.
    for (uint32_t i = 0; i < FDoc.Elements().size(); i++) {
      if (FDoc.Is(i, kDsig, "Signature")) {
        D.Exclude.push_back(FDoc.Element(i).Begin);
      }
    }
  } else if (bool exclusive = false, comments = false; C14nTransform(alg, exclusive, comments)) {
    // The node-set is canonicalized and held as octets; ExternalPath is cleared so later steps
    // read Bytes.
    D.Bytes = Canonicalize(D, exclusive, comments, InclusivePrefixes(T));
    D.Octets = true;
    D.ExternalPath.clear();
  } else if (alg == kBase64) {
    // XML Signature §6.6.2: a node-set's string value, decoded.
    std::string text;
    if (D.Octets) {
      text = D.ExternalPath.empty() ? D.Bytes : TAdES::ReadFileBytes(D.ExternalPath);
    } else if (!D.Whole) {
      text = FDoc.Element(D.Element).Text();
    }
    std::optional<std::string> octets = DecodeBase64(text);
    if (!octets) {
      throw EPalvex("The base64 transform met text that is not Base64");
    }
    D.Bytes = std::move(*octets);
    D.Octets = true;
    D.ExternalPath.clear();
  } else {
    throw EPalvex("Unsupported transform: " + alg);
  }
}

// What a dereferenced reference covers, before its transforms: nothing for the signature's own
// KeyInfo and signed properties; the whole document for URI="" or the document element's Id (the
// transforms leave out signatures only); an Object of the signature; a file; or an element.
std::optional<TCoverage> TVerifier::Covered(const TSignatureParts& P, const TReference& R,
                                            const TData& D) const {
  TCoverage c;
  if (D.Octets) {
    c.Kind = TCoverKind::detachedFile;
    c.File = D.ExternalPath;
    return c;
  }
  // Element 0 is the document element, so naming it by Id counts as covering the whole document.
  if (D.Whole || D.Element == 0) {
    c.Kind = TCoverKind::wholeDocument;
    return c;
  }
  if (FDoc.Within(D.Element, P.Signature)) {
    // KeyInfo and the signed properties belong to the signature itself and are not reported as
    // signed data.
    if (D.Element == P.KeyInfo || R.Type == kXadesSignedProperties ||
        Named(D.Element, TNs::xades, "SignedProperties")) {
      return std::nullopt;
    }
    c.Kind = TCoverKind::envelopingObject;
    return c;
  }
  c.Kind = TCoverKind::element;
  c.Element = std::string(FDoc.Element(D.Element).QName());
  c.Id = D.Id;
  return c;
}

// Dereferences, transforms and digests reference Index and compares with its DigestValue; returns
// kValid, the dereference's code, or the mismatch code matching the reference's role, with
// Details.
int32_t TVerifier::CheckReference(const TSignatureParts& P, size_t Index, std::string& Details,
                                  TDigestMethod& Digest, std::vector<TCoverage>& Covers) const {
  const TReference& r = P.References[Index];
  int32_t code = kValid;
  TData d = Dereference(P, r, code, Details);
  if (code != kValid) {
    return code;
  }
  if (std::optional<TCoverage> c = Covered(P, r, d)) {
    Covers.push_back(std::move(*c));
  }
  TDigestMethod m;
  if (!DigestMethodOfUri(r.DigestUri, m)) {
    throw EPalvex(d.Octets ? "The hash algorithm is not supported! (" + r.DigestUri + ")"
                           : "The hash algorithm is not supported!");
  }
  Digest = m;
  // A closing canonicalization goes straight into the digest, as does the default one of a
  // node-set (XML Signature §4.4.3.2): the canonical form of a large document is never held.
  const size_t n = r.Transforms.size();
  bool exclusive = false, comments = false;
  // A closing canonicalization is not run by Transform: the loop stops before it and its output is
  // streamed straight into the digest.
  const bool canonicalLast =
      n > 0 && C14nTransform(Attr(r.Transforms[n - 1], "Algorithm"), exclusive, comments);
  for (size_t i = 0; i + (canonicalLast ? 1 : 0) < n; i++) {
    Transform(P, r.Transforms[i], d);
  }
  std::string computed;
  // A node-set left without a closing canonicalization is digested as inclusive C14N without
  // comments, since C14nTransform left both flags false.
  if (canonicalLast || !d.Octets) {
    TDigest digest(DigestAlgOf(m));
    const TCanonSink sink = [&](std::string_view Piece) { digest.Update(Piece); };
    Canonicalize(
        d, exclusive, comments,
        canonicalLast ? InclusivePrefixes(r.Transforms[n - 1]) : std::vector<std::string>{}, &sink);
    computed = digest.Final();
    if (canonicalLast) {
      d.Octets = true;
      d.ExternalPath.clear();
    }
  } else if (!d.ExternalPath.empty()) {
    // A file with no transforms is digested straight from disk.
    computed = cms::DigestFile(DigestAlgOf(m), d.ExternalPath);
  } else {
    computed = XAdESDigest(m, d.Bytes);
  }
  // A DigestValue that is not Base64 is a mismatch.
  std::optional<std::string> expected = DecodeBase64(r.DigestValue);
  if (expected && *expected == computed) {
    return kValid;
  }
  const std::string c = B64(computed), e = r.DigestValue;
  // The role of the reference: KeyInfo, the signed properties, or the signed data (a file, an
  // Object of the signature, or the document).
  const bool external = !d.ExternalPath.empty() || (!r.Uri.empty() && r.Uri[0] != '#');
  // KeyInfo is tested before the signed properties, and both before data, so each mismatch gets
  // its own code.
  const bool keyInfo = !d.Whole && !external && d.Element == P.KeyInfo;
  const bool signedProperties =
      !d.Whole && !external &&
      (r.Type == kXadesSignedProperties || FDoc.Element(d.Element).Local() == "SignedProperties");
  if (keyInfo) {
    Details = "Hash Value for Key Info (" + c + ") is different from the expected hash value: " + e;
    return kKeyInfoDigestMismatch;
  }
  if (signedProperties) {
    Details = "Computed hash Value for Signed Properties (" + c +
              ") is different from the loaded hash value: " + e;
    return kSignedPropertiesDigestMismatch;
  }
  if (external) {
    Details =
        "Hash Value: " + c + " is different from the expected hash value for the inut file: " + e;
    return kOriginalDigestMismatch;
  }
  Details = "Hash Value: " + c + " is different from the expected hash value: " + e;
  // An element inside the signature is an Object's data; anything else in the document is the
  // document's.
  return !d.Whole && FDoc.Within(d.Element, P.Signature) ? kObjectDigestMismatch
                                                         : kDocumentDigestMismatch;
}

// Checks the references' positions (component) or that one covers the signed properties
// (extended), then every reference in order, stopping at the first failure. DataDigest is the
// first reference's method, even when it fails.
int32_t TVerifier::CheckReferences(const TSignatureParts& P, std::string& Details,
                                   TDigestMethod& DataDigest,
                                   std::vector<TCoverage>& Covers) const {
  const std::string keyInfoId = Attr(P.KeyInfo, "Id");
  std::optional<uint32_t> sp = FirstDescendant(P.Signature, TNs::xades, "SignedProperties");
  const std::string spId = sp ? Attr(*sp, "Id") : std::string();
  const size_t n = P.References.size();
  if (FComponent) {
    // Where the component expects each reference: the data first (the second Object's when
    // enveloping), KeyInfo second of three, the signed properties last.
    if (P.Packaging == TPackaging::enveloping &&
        P.References[0].Uri != "#" + Attr(P.Objects[1], "Id")) {
      Details = "Object Id is different from the Reference URI (" + P.References[0].Uri + ")";
      return kObjectIdMismatch;
    }
    // KeyInfo is checked only with exactly three references; with two, the second must be the
    // signed properties.
    if (n == 3 && (keyInfoId.empty() || P.References[1].Uri != "#" + keyInfoId)) {
      Details = "Unable to find matching Id (URI[1])" + P.References[1].Uri;
      return kKeyInfoIdMismatch;
    }
    if (spId.empty() || P.References[n - 1].Uri != "#" + spId) {
      Details = "Unable to find matching Id (URI[2])" + P.References[n - 1].Uri;
      return kSignedPropertiesIdMismatch;
    }
  } else if (spId.empty() ||
             std::none_of(P.References.begin(), P.References.end(),
                          [&](const TReference& r) { return r.Uri == "#" + spId; })) {
    // XAdES: the signed properties are signed through a reference of their own.
    Details = "No reference covers the signed properties";
    return kSignedPropertiesIdMismatch;
  }
  for (size_t i = 0; i < n; i++) {
    TDigestMethod m = TDigestMethod::sha256;
    int32_t code = CheckReference(P, i, Details, m, Covers);
    if (i == 0) {
      DataDigest = m;
    }
    if (code != kValid) {
      return code;
    }
    // Moves progress from 50 towards 70; with three references it reports 56, 63 and 70.
    Progress(static_cast<int32_t>(50 + (20 * (i + 1)) / n));
  }
  return kValid;
}

// SignedInfo is canonicalized where it stands in the document, so the namespaces and xml:
// attributes it inherits enter the signed octets.
std::string TVerifier::CanonicalSignedInfo(const TSignatureParts& P) const {
  const bool exclusive = P.C14nUri == kExcC14n || P.C14nUri == kExcC14nWithComments;
  const bool comments = P.C14nUri == kC14nWithComments || P.C14nUri == kExcC14nWithComments;
  TC14NOptions o;
  o.Exclusive = exclusive;
  o.WithComments = comments;
  o.InclusivePrefixes = InclusivePrefixes(P.CanonicalizationMethod);
  return FDoc.CanonicalizeElement(P.SignedInfo, o);
}

// Any child named InclusiveNamespaces is read, whatever its namespace.
std::vector<std::string> TVerifier::InclusivePrefixes(uint32_t Method) const {
  // InclusiveNamespaces, in the exclusive canonicalization's namespace (Exclusive C14N §4).
  std::vector<std::string> out;
  for (uint32_t c : FDoc.Children(Method)) {
    if (FDoc.Element(c).Local() != "InclusiveNamespaces") {
      continue;
    }
    const std::string list = Attr(c, "PrefixList");
    // Splits PrefixList at spaces, tabs and LF; "ds  xades" gives "ds" and "xades", empty runs
    // skipped.
    for (size_t p = 0; p < list.size();) {
      size_t e = list.find_first_of(" \t\n", p);
      if (e == std::string::npos) {
        e = list.size();
      }
      if (e > p) {
        out.push_back(list.substr(p, e - p));
      }
      p = e + 1;
    }
  }
  return out;
}

// The first SigningTime under the signature; absent or unreadable gives no time.
std::optional<std::time_t> TVerifier::SigningTime(const TSignatureParts& P) const {
  std::optional<uint32_t> t = FirstDescendant(P.Signature, TNs::xades, "SigningTime");
  if (!t) {
    return std::nullopt;
  }
  return DateTime(Trim(FDoc.Element(*t).Text()));
}

// XAdES B-LT validation data (ETSI TS 101 903 §7.6.1, §7.6.2): the further certificates join
// those of KeyInfo for the path, and the CRLs and OCSP responses serve the revocation checks,
// which judge each one; a value that is not Base64 is left out.
void TVerifier::ValidationData(const TSignatureParts& P, TSignatureReport& R) const {
  // Values that are not Base64 or are empty are skipped; the lists are appended to, so Verify's
  // KeyInfo certificates stay first.
  auto values = [&](const char* Local, std::vector<std::string>& Out) {
    for (uint32_t e : Descendants(P.Signature, TNs::xades, Local)) {
      std::optional<std::string> der = DecodeBase64(Trim(FDoc.Element(e).Text()));
      if (der && !der->empty()) {
        Out.push_back(std::move(*der));
      }
    }
  };
  values("EncapsulatedX509Certificate", R.Certificates);
  values("EncapsulatedCRLValue", R.Crls);
  values("EncapsulatedOCSPValue", R.OcspResponses);
}

// Only direct children are searched; 0 cannot be a child, so it safely means none.
uint32_t TVerifier::CanonicalizationMethodOf(uint32_t TimeStamp) const {
  for (uint32_t c : FDoc.Children(TimeStamp)) {
    if (Named(c, TNs::dsig, "CanonicalizationMethod")) {
      return c;
    }
  }
  return 0;
}

// XAdES SignatureTimeStamp (ETSI EN 319 132-1 §5.3): the token's message imprint is over the
// SignatureValue element canonicalized with the time-stamp's own CanonicalizationMethod, Canonical
// XML 1.0 when it names none.
std::vector<TTimeStampReport> TVerifier::SignatureTimeStamps(const TSignatureParts& P) const {
  // One report per EncapsulatedTimeStamp; an unreadable token or an unknown method is recorded as
  // its Reason instead of thrown.
  std::vector<TTimeStampReport> out;
  for (uint32_t ts : Descendants(P.Signature, TNs::xades, "SignatureTimeStamp")) {
    const uint32_t methodElement = CanonicalizationMethodOf(ts);
    const std::string method = methodElement != 0 ? Attr(methodElement, "Algorithm") : kC14n;
    for (uint32_t e : Descendants(ts, TNs::xades, "EncapsulatedTimeStamp")) {
      TTimeStampReport r;
      const std::optional<std::string> token = DecodeBase64(Trim(FDoc.Element(e).Text()));
      const bool known = method == kC14n || method == kExcC14n || method == kC14nWithComments ||
                         method == kExcC14nWithComments;
      if (!token) {
        r.Reason = "the EncapsulatedTimeStamp is not Base64";
      } else if (!known) {
        r.Reason = "the time-stamp's canonicalization method " + method + " is not supported";
      } else {
        TC14NOptions o;
        o.Exclusive = method == kExcC14n || method == kExcC14nWithComments;
        o.WithComments = method == kC14nWithComments || method == kExcC14nWithComments;
        if (methodElement != 0) {
          o.InclusivePrefixes = InclusivePrefixes(methodElement);
        }
        // The SignatureValue element is canonicalized in place; the callback hashes it with
        // whatever algorithm the token's imprint names.
        const std::string canonical = FDoc.CanonicalizeElement(P.SignatureValue, o);
        r = cms::VerifyTimeStampToken(
            *token, [&](TDigestAlg Alg) { return TDigest::Hash(Alg, canonical); });
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Builds one signature's verdict; a failed check returns early with its code in the report, while
// an unsupported form or unreadable part throws.
TXmlVerdict TVerifier::Verify(uint32_t Signature) const {
  TXmlVerdict v;
  TSignatureReport& r = v.Report;
  TSignatureParts p = ReadParts(Signature);
  v.Packaging = p.Packaging;
  Progress(30);
  std::vector<std::string> certs = KeyInfoCertificates(p);
  r.Certificates = certs;
  ValidationData(p, r);
  Progress(40);
  std::string cert;
  // The signer certificate is read before the digest verdict is acted on, so a mismatch report
  // still carries subject and algorithm when the certificate is readable.
  r.Code = CheckCertDigest(p, certs, cert, r.ErrorDetails);
  r.SignerCertificate = cert;
  r.SigningTime = SigningTime(p);
  const TSignatureAlgorithm scheme = SignatureScheme(p.SignatureMethodUri);
  TPublicKey key;
  try {
    TCertInfo info = ReadCertInfo(cert);
    r.Subject = NameToRfc4514(info.Subject);
    key = ReadPublicKey(info.Spki);
    r.SignatureAlgorithm = DescribeSignature(scheme, key);
  } catch (const EPalvex& e) {
    // A certificate its CertDigest does not name is reported as such, readable or not.
    if (r.Code != kValid) {
      return v;
    }
    throw EPalvex(std::string("The certificate in Key Info cannot be read: ") + e.what());
  }
  if (r.Code != kValid) {
    return v;
  }
  Progress(50);
  // Runs before the references; a key value that disagrees throws instead of setting a code.
  CheckKeyValue(p, key);
  TDigestMethod dataDigest = TDigestMethod::sha256;
  r.Code = CheckReferences(p, r.ErrorDetails, dataDigest, r.Covers);
  r.DigestAlgorithm = DigestName(DigestAlgOf(dataDigest));
  const auto covers = [&](TCoverKind K) {
    return std::any_of(r.Covers.begin(), r.Covers.end(),
                       [K](const TCoverage& c) { return c.Kind == K; });
  };
  // Part of the document means some element was signed by Id and the document as a whole was not.
  r.PartOfDocument = covers(TCoverKind::element) && !covers(TCoverKind::wholeDocument);
  if (r.Code != kValid) {
    return v;
  }
  Progress(80);
  const std::string signedInfo = CanonicalSignedInfo(p);
  std::optional<std::string> value = DecodeBase64(FDoc.Element(p.SignatureValue).Text());
  Progress(90);
  // ECDSA values are read as r concatenated with s, the form the signer writes.
  if (!value || !VerifySignature(key, scheme, signedInfo, *value, TEcdsaEncoding::concatenated)) {
    r.Code = kInvalidSignature;
    r.ErrorDetails = "the enveloping signature cannot be verified";
  }
  if (!FComponent) {
    r.TimeStamps = SignatureTimeStamps(p);
    r.ArchiveTimeStamps = ArchiveTimeStamps(p);
    // The baseline level the signature has (ETSI EN 319 132-1 §6): signed properties, then a
    // SignatureTimeStamp, then validation data (certificates and revocation values; a path whose
    // issuers publish no status has certificates only), then archive time-stamps; a plain XML
    // signature has none.
    const bool validationData = FirstDescendant(p.Signature, TNs::xades, "CertificateValues") ||
                                FirstDescendant(p.Signature, TNs::xades, "RevocationValues");
    // Without a SignatureTimeStamp the form is B-B, even when archive time-stamps or validation
    // data are present.
    if (FirstDescendant(p.Signature, TNs::xades, "SignedProperties")) {
      r.Form = !FirstDescendant(p.Signature, TNs::xades, "SignatureTimeStamp") ? "XAdES B-B"
               : !r.ArchiveTimeStamps.empty()                                  ? "XAdES B-LTA"
               : validationData                                                ? "XAdES B-LT"
                                                                               : "XAdES B-T";
    }
  }
  return v;
}

// The first at any depth under the signature.
uint32_t TVerifier::UnsignedSignatureProperties(const TSignatureParts& P) const {
  const std::vector<uint32_t> usp =
      Descendants(P.Signature, TNs::xades, "UnsignedSignatureProperties");
  return usp.empty() ? 0 : usp.front();
}

std::string TVerifier::ArchiveInput(const TSignatureParts& P, uint32_t Before,
                                    const TC14NOptions& Options) const {
  std::string in;
  // Each reference goes through all its transforms here, a closing canonicalization included, so
  // its data ends as octets unless no canonicalization was applied.
  for (const TReference& r : P.References) {
    int32_t code = kValid;
    std::string details;
    TData d = Dereference(P, r, code, details);
    // Unlike CheckReference, a reference that cannot be read makes the input impossible, so it
    // throws.
    if (code != kValid) {
      throw EPalvex("The data of a reference cannot be read: " + details);
    }
    for (uint32_t t : r.Transforms) {
      Transform(P, t, d);
    }
    if (!d.Octets) {
      in += Canonicalize(d, Options.Exclusive, Options.WithComments, Options.InclusivePrefixes);
    } else if (!d.ExternalPath.empty()) {
      in += TAdES::ReadFileBytes(d.ExternalPath);
    } else {
      in += d.Bytes;
    }
  }
  in += FDoc.CanonicalizeElement(P.SignedInfo, Options);
  in += FDoc.CanonicalizeElement(P.SignatureValue, Options);
  if (P.KeyInfo != 0) {
    in += FDoc.CanonicalizeElement(P.KeyInfo, Options);
  }
  // Children before Before are included, so the time-stamp being checked and those after it are
  // not; with Before 0 every child is.
  if (const uint32_t usp = UnsignedSignatureProperties(P)) {
    for (uint32_t c : FDoc.Children(usp)) {
      if (c == Before) {
        break;
      }
      in += FDoc.CanonicalizeElement(c, Options);
    }
  }
  // The Object holding the qualifying properties is left out; every other Object is included.
  for (uint32_t o : P.Objects) {
    if (Descendants(o, TNs::xades, "QualifyingProperties").empty()) {
      in += FDoc.CanonicalizeElement(o, Options);
    }
  }
  return in;
}

// Only direct children of the unsigned signature properties are archive time-stamps; each input is
// rebuilt for its own canonicalization method.
std::vector<TTimeStampReport> TVerifier::ArchiveTimeStamps(const TSignatureParts& P) const {
  std::vector<TTimeStampReport> out;
  const uint32_t usp = UnsignedSignatureProperties(P);
  if (usp == 0) {
    return out;
  }
  for (uint32_t ts : FDoc.Children(usp)) {
    if (!Named(ts, TNs::xades, "ArchiveTimeStamp")) {
      continue;
    }
    const uint32_t methodElement = CanonicalizationMethodOf(ts);
    const std::string method = methodElement != 0 ? Attr(methodElement, "Algorithm") : kC14n;
    for (uint32_t e : Descendants(ts, TNs::xades, "EncapsulatedTimeStamp")) {
      TTimeStampReport r;
      const std::optional<std::string> token = DecodeBase64(Trim(FDoc.Element(e).Text()));
      bool exclusive = false, comments = false;
      if (!token) {
        r.Reason = "the EncapsulatedTimeStamp is not Base64";
      } else if (!C14nTransform(method, exclusive, comments)) {
        r.Reason = "the time-stamp's canonicalization method " + method + " is not supported";
      } else {
        TC14NOptions o;
        o.Exclusive = exclusive;
        o.WithComments = comments;
        if (methodElement != 0) {
          o.InclusivePrefixes = InclusivePrefixes(methodElement);
        }
        // Any failure building the input or checking the token becomes that token's Reason, so one
        // bad time-stamp does not stop the others.
        try {
          const std::string input = ArchiveInput(P, ts, o);
          r = cms::VerifyTimeStampToken(*token,
                                        [&](TDigestAlg Alg) { return TDigest::Hash(Alg, input); });
        } catch (const Exception& x) {
          r.Reason = x.what();
        }
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace

// Collects for each located signature what an archive extension needs: its inputs, its existing
// tokens and certificates, and where new unsigned properties go.
std::vector<TXmlArchivePoint> XmlArchivePoints(const std::string& Xml,
                                               const TXmlVerifyOptions& Options) {
  // The text is parsed as given, without DecodeXml, so offsets refer to these octets.
  const TXmlDocument doc(Xml);
  TVerifier verifier(doc, Options);
  bool facturae = false;
  std::vector<TXmlArchivePoint> out;
  // The last "</QName" before the element's End; an element written as an empty-element tag has no
  // end tag at or after its Begin and throws.
  auto endTag = [&](uint32_t Element) {
    const TXmlElement& e = doc.Element(Element);
    const size_t at = doc.Text().rfind("</" + std::string(e.QName()), e.End);
    if (at == std::string::npos || at < e.Begin) {
      throw EPalvex("The " + std::string(e.Local()) + " element has no end tag");
    }
    return at;
  };
  auto texts = [&](uint32_t Root, const char* Local) {
    std::vector<std::string> values;
    for (uint32_t e : verifier.Find(Root, Local)) {
      std::optional<std::string> der = DecodeBase64(Trim(doc.Element(e).Text()));
      if (der && !der->empty()) {
        values.push_back(std::move(*der));
      }
    }
    return values;
  };
  for (uint32_t s : verifier.LocateSignatures(facturae)) {
    const TSignatureParts p = verifier.Parts(s);
    TXmlArchivePoint a;
    a.SignatureId = std::string(doc.Attribute(s, "Id").value_or(std::string_view()));
    TC14NOptions o;
    // Exclusive C14N without comments serves both the SignatureValue octets and the archive input.
    o.Exclusive = true;
    a.SignatureValueC14n = doc.CanonicalizeElement(p.SignatureValue, o);
    a.Certificates = verifier.Certificates(p);
    for (uint32_t ts : verifier.Find(s, "SignatureTimeStamp")) {
      for (std::string& t : texts(ts, "EncapsulatedTimeStamp")) {
        a.SignatureTimeStamps.push_back(std::move(t));
      }
    }
    a.HasValidationData = !verifier.Find(s, "CertificateValues").empty() ||
                          !verifier.Find(s, "RevocationValues").empty();
    const uint32_t usp = verifier.UnsignedSignatureProperties(p);
    if (usp != 0) {
      for (uint32_t c : doc.Children(usp)) {
        if (doc.Element(c).Local() == "ArchiveTimeStamp") {
          for (std::string& t : texts(c, "EncapsulatedTimeStamp")) {
            a.ArchiveTimeStamps.push_back(std::move(t));
          }
        }
      }
      // Before 0 puts every existing unsigned signature property into the input.
      a.Input = verifier.ArchiveInput(p, 0, o);
      a.InsertAt = endTag(usp);
      const std::string_view q = doc.Element(usp).QName();
      // "xades:UnsignedSignatureProperties" gives "xades"; an unprefixed name gives an empty
      // prefix.
      a.XadesPrefix =
          q.find(':') == std::string_view::npos ? "" : std::string(q.substr(0, q.find(':')));
    } else {
      const std::vector<uint32_t> qp = verifier.Find(s, "QualifyingProperties");
      if (qp.empty()) {
        throw EPalvex(
            "The signature is not an XAdES signature (no QualifyingProperties): it cannot be "
            "extended");
      }
      // Without unsigned signature properties the new ones go before the QualifyingProperties end
      // tag, or before UnsignedProperties' end tag when that element already exists.
      a.InsertAt = endTag(qp.front());
      a.HasUnsignedProperties = false;
      const std::vector<uint32_t> up = verifier.Find(s, "UnsignedProperties");
      if (!up.empty()) {
        a.InsertAt = endTag(up.front());
        a.UnsignedPropertiesOnly = true;
      }
      const std::string_view q = doc.Element(qp.front()).QName();
      a.XadesPrefix =
          q.find(':') == std::string_view::npos ? "" : std::string(q.substr(0, q.find(':')));
    }
    size_t* offsets[] = {&a.InsertAt};
    // InsertAt passes through MapToGivenOffsets against the input text before being reported.
    MapToGivenOffsets(Xml, offsets);
    out.push_back(std::move(a));
  }
  return out;
}

// Verifies every signature LocateSignatures finds and returns one verdict per signature, in
// document order.
std::vector<TXmlVerdict> VerifyXmlSignatures(std::string Xml, const TXmlVerifyOptions& Options) {
  if (Xml.empty()) {
    throw EPalvex("No XML signature file can be loaded");
  }
  // Read in the document's own encoding; offsets and canonical forms are then over UTF-8.
  const TXmlDocument doc(DecodeXml(std::move(Xml)).Text);
  if (Options.Progress) {
    Options.Progress(10);
  }
  TVerifier verifier(doc, Options);
  bool facturae = false;
  std::vector<uint32_t> signatures = verifier.LocateSignatures(facturae);
  if (Options.Progress) {
    Options.Progress(20);
  }
  std::vector<TXmlVerdict> out;
  for (uint32_t s : signatures) {
    try {
      out.push_back(verifier.Verify(s));
    } catch (const Exception& e) {
      // One signature that cannot be checked does not hide the others: its block says why.
      if (signatures.size() == 1) {
        throw;
      }
      TXmlVerdict v;
      v.Report.Code = kInvalidSignature;
      v.Report.Failure = e.what();
      v.Report.ErrorDetails = e.what();
      out.push_back(std::move(v));
    }
    // Set after either push, so every verdict carries the Facturae flag.
    out.back().Facturae = facturae;
  }
  return out;
}

// Moves the signature's text to just before the end tag of the first element named ParentTag
// outside it, optionally wrapped in AdditionalParentTags, and reparses the result.
std::string RelocateSignature(std::string Xml, const std::string& ParentTag,
                              const std::vector<std::string>& AdditionalParentTags) {
  // A UTF-8 byte-order mark on the input is put back at the front of the output.
  const bool bom = Xml.compare(0, 3, "\xEF\xBB\xBF") == 0;
  const TXmlDocument doc(std::move(Xml));
  const std::vector<TXmlElement>& elements = doc.Elements();
  // The signature's qualified name: the one the XPath filter names, else the Signature element's.
  std::string name;
  for (const TXmlElement& e : elements) {
    if (e.Local() == "XPath") {
      // "not(ancestor-or-self::ds:Signature)" gives "ds:Signature", the text between "::" and the
      // first ")"; only the first XPath element is read.
      size_t from = e.Text().find("::"), to = e.Text().find(')');
      if (from != std::string::npos && to != std::string::npos && to > from + 2) {
        name = std::string(e.Text().substr(from + 2, to - from - 2));
      }
      break;
    }
  }
  if (name.empty()) {
    for (const TXmlElement& e : elements) {
      if (e.Local() == "Signature") {
        name = std::string(e.QName());
        break;
      }
    }
  }
  auto sig = std::find_if(elements.begin(), elements.end(),
                          [&](const TXmlElement& e) { return !name.empty() && e.QName() == name; });
  if (sig == elements.end()) {
    throw EPalvex("No signature element found");
  }
  std::string parent = ParentTag;
  // "<Invoice>" and "Invoice" name the same parent.
  if (parent.size() >= 2 && parent.front() == '<' && parent.back() == '>') {
    parent = parent.substr(1, parent.size() - 2);
  }
  // The first end tag of that name outside the signature.
  const TXmlElement* target = nullptr;
  // Among matching elements outside the signature, the one whose element ends first.
  for (const TXmlElement& e : elements) {
    if (e.QName() == parent && !(e.Begin >= sig->Begin && e.End <= sig->End) &&
        (target == nullptr || e.End < target->End)) {
      target = &e;
    }
  }
  if (target == nullptr) {
    throw EPalvex("Cannot find the parent element " + parent);
  }
  const std::string& text = doc.Text();
  std::string inner;
  for (const std::string& tag : AdditionalParentTags) {
    inner += tag;
  }
  inner += text.substr(sig->Begin, sig->End - sig->Begin);
  // Wrappers close in reverse order: "<a x='1'>" and "<b>" wrap the signature as "<a
  // x='1'><b>...</b></a>".
  for (auto it = AdditionalParentTags.rbegin(); it != AdditionalParentTags.rend(); ++it) {
    // The end tag names the element only: "<x a='1'>" closes with "</x>".
    std::string tagName = it->size() >= 2 ? it->substr(1) : std::string();
    tagName = tagName.substr(0, tagName.find_first_of(" \t\n/>"));
    inner += "</" + tagName + ">";
  }
  // Where the inserted text goes: before the parent's end tag, or into an empty-element tag.
  size_t insertAt;
  std::string before, after;
  // An empty-element tag "<p/>" is opened as "<p>" and closed with "</p>" around the inserted
  // text.
  const bool emptyTag = text.compare(target->End - 2, 2, "/>") == 0;
  if (emptyTag) {
    insertAt = target->End - 2;
    before = ">";
    after = "</" + parent + ">";
  } else {
    // Otherwise the insertion point is the start of the parent's end tag.
    insertAt = text.rfind("</", target->End - 1);
  }
  // The signature's text goes, and a tab directly before it.
  size_t cutFrom = sig->Begin;
  // One tab directly before the signature is removed with it, so no blank indentation is left
  // behind.
  if (cutFrom > 0 && text[cutFrom - 1] == '\t') {
    cutFrom--;
  }
  std::string out;
  out.reserve(text.size() + inner.size() + 64);
  if (bom) {
    out = "\xEF\xBB\xBF";
  }
  auto piece = [&](size_t From, size_t To) { out.append(text, From, To - From); };
  // The pieces are joined in text order, so the cut and the insertion can each fall before or
  // after the other.
  if (insertAt < cutFrom) {
    piece(0, insertAt);
    out += before + inner + after;
    piece(insertAt + (emptyTag ? 2 : 0), cutFrom);
    piece(sig->End, text.size());
  } else {
    piece(0, cutFrom);
    piece(sig->End, insertAt);
    out += before + inner + after;
    piece(insertAt + (emptyTag ? 2 : 0), text.size());
  }
  // A reparse that fails is reported as a relocation failure, not as the parser's own message.
  try {
    TXmlDocument check(out);
  } catch (const Exception& e) {
    throw EPalvex(std::string("The relocated document is not well-formed: ") + e.what());
  }
  return out;
}

}  // namespace kelm::xades
