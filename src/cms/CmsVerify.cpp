/*
 * Checks one parsed signer of a TSignedData record. It compares the message-digest attribute with
 * a digest of the content and the signing-certificate attribute with the signer's certificate, and
 * verifies the signature over either the signed attributes or the content digest. Each check
 * returns kValid or its own code, and fills Details with the compared values only on failure.
 * VerifyTimeStampToken chains these checks on a time-stamp token in a fixed order and stops at the
 * first failure with a Reason. Attribute lookups go through SignedValue, so an absent attribute
 * shows as an empty view.
 */
#include "cms/CmsVerify.h"

#include "cms/CmsCore.h"
#include "asn1/TimeStamp.h"
#include "core/DerReader.h"
#include "core/Oids.h"
#include "core/errorlist.h"
#include "primitives/MiscObj.h"
#include "x509/CertChain.h"
#include "x509/X509Obj.h"

namespace kelm::cms {
namespace {

std::string Hex(std::string_view Octets) {
  return TConvert::ToHexString(Octets);
}

// The contents of a single-valued attribute's value, which must carry Tag.
std::string_view ValueContents(std::string_view Value, uint8_t Tag) {
  // The result is empty both when the attribute is absent and when its value carries another tag.
  if (Value.empty()) {
    return {};
  }
  TDerReader r(Value, true);
  if (!r.PeekIs(Tag)) {
    return {};
  }
  return r.Next().Contents;
}

// The hash algorithm and certHash of the first certificate of signing-certificate-v2
// (ESSCertIDv2, RFC 5035 §4: SHA-256 when left out) or signing-certificate (ESSCertID, SHA-1).
bool FirstCertHash(const TSignerInfo& Signer, TDigestAlg& Alg, std::string& Hash) {
  // When both attributes are present, signing-certificate-v2 is used.
  std::string_view v2 = Signer.SignedValue(oid::kSigningCertificateV2);
  std::string_view v1 = Signer.SignedValue(oid::kSigningCertificate);
  if (v2.empty() && v1.empty()) {
    return false;
  }
  try {
    TDerReader top(v2.empty() ? v1 : v2, true);
    TDerReader sc = top.Enter(der::kSequence, "SigningCertificate");
    TDerReader certs = sc.Enter(der::kSequence, "certs");
    TDerReader id = certs.Enter(der::kSequence, "ESSCertID");
    // Only the first ESSCertID is read. An unknown hash OID in a v2 entry returns false instead of
    // falling back to the default.
    Alg = TDigestAlg::SHA1;
    if (!v2.empty()) {
      Alg = TDigestAlg::SHA256;
      if (id.PeekIs(der::kSequence)) {
        TDerReader alg = id.Enter(der::kSequence, "hashAlgorithm");
        std::optional<TDigestAlg> d = DigestOfOid(alg.ReadOid("hashAlgorithm"));
        if (!d) {
          return false;
        }
        Alg = *d;
      }
    }
    Hash = id.ReadOctetString("certHash");
    return true;
  } catch (const EPalvex&) {
    // A malformed attribute returns false; by then Alg may already have been changed, but Hash has
    // not.
    return false;
  }
}

}  // namespace

TDigestAlg SignerDigest(const TSignerInfo& Signer) {
  // An OID that DigestOfOid does not know becomes an exception here, not a result code.
  std::optional<TDigestAlg> d = DigestOfOid(Signer.DigestAlgorithmOid);
  if (!d) {
    throw EPalvex("Hash function not supported");
  }
  return *d;
}

std::string_view FindSignerCertificate(const TSignedData& Sd, const TSignerInfo& Signer) {
  for (std::string_view der : Sd.Certificates) {
    TCertInfo c;
    try {
      c = ReadCertInfo(der);
    } catch (const Exception&) {
      continue;  // a certificate we cannot read is not the signer's
    }
    // An empty IssuerNameDer marks a key-identifier sid, which matches only a non-empty equal key
    // identifier. Otherwise the issuer name encoding and the serial contents are compared byte for
    // byte.
    bool match = Signer.IssuerNameDer.empty()
                     ? !c.SubjectKeyIdentifier.empty() &&
                           c.SubjectKeyIdentifier == Signer.SubjectKeyIdentifier
                     : c.Issuer == Signer.IssuerNameDer && c.Serial == Signer.SerialContents;
    if (match) {
      return der;
    }
  }
  // Callers test the empty view to detect that no certificate matched.
  return {};
}

int32_t CheckMessageDigest(const TSignerInfo& Signer, std::string_view ContentDigest,
                           std::string& Details) {
  std::string_view expected =
      ValueContents(Signer.SignedValue(oid::kMessageDigest), der::kOctetString);
  // The attribute's digest octets must equal ContentDigest exactly.
  if (expected == ContentDigest) {
    return kValid;
  }
  Details =
      "Hash value of data = " + Hex(ContentDigest) + "\r\nexpected hash value = " + Hex(expected);
  return kDigestMismatch;
}

int32_t CheckSigningCertificate(const TSignerInfo& Signer, std::string_view CertificateDer,
                                std::string& Details) {
  TDigestAlg alg = TDigestAlg::SHA256;
  std::string expected;
  bool present = FirstCertHash(Signer, alg, expected);
  // The certificate hash is computed even when the attribute is absent, so Details can show it; an
  // absent attribute or an empty certificate always gives the mismatch code.
  std::string computed = TDigest::Hash(alg, CertificateDer);
  if (present && !CertificateDer.empty() && computed == expected) {
    return kValid;
  }
  Details = "Hash value of data = " + Hex(computed) + "\nexpected hash value = " + Hex(expected);
  return kCertificateDigestMismatch;
}

int32_t CheckSignatureValue(const TSignerInfo& Signer, const TPublicKey& Key,
                            const TSignatureAlgorithm& Algorithm, std::string& Details) {
  // The signature is checked over the DER SET rebuilt from the attributes, not over their
  // [0]-tagged encoding.
  const std::string signedOctets =
      Signer.SignedAttrsWhole.empty() ? std::string() : Signer.SignedAttributesForSignature();
  // Without signed attributes there is nothing this profile signs (CAdES requires them).
  if (!signedOctets.empty() &&
      VerifySignature(Key, Algorithm, signedOctets, Signer.Signature, TEcdsaEncoding::der)) {
    return kValid;
  }
  Details = "SignedAttrs = " + Hex(signedOctets);
  return kInvalidSignature;
}

bool HasSigningCertificate(const TSignerInfo& Signer) {
  return !Signer.SignedValue(oid::kSigningCertificateV2).empty() ||
         !Signer.SignedValue(oid::kSigningCertificate).empty();
}

int32_t CheckContentSignature(const TSignerInfo& Signer, const TPublicKey& Key,
                              const TSignatureAlgorithm& Algorithm, const TContentDigest& Content,
                              std::string& Details) {
  // The content digest is computed with the signature algorithm's hash, so it matches what the key
  // signed.
  if (VerifySignatureOfDigest(Key, Algorithm, Content(Algorithm.Hash), Signer.Signature,
                              TEcdsaEncoding::der)) {
    return kValid;
  }
  Details = "The signature over the content (no signed attributes) does not verify";
  return kInvalidSignature;
}

std::string SignerForm(const TSignerInfo& Signer, const std::string& Profile,
                       const std::string& TimeStamped) {
  const std::string no = "CMS signature; not " + Profile + ": ";
  // The first missing element is reported: attributes with a content-type but no
  // signing-certificate give "CMS signature; not <Profile>: no signing-certificate attribute". A
  // complete signer with at least one token gives TimeStamped.
  if (Signer.SignedAttrsWhole.empty()) {
    return no + "no signed attributes";
  }
  if (Signer.SignedValue(oid::kContentType).empty()) {
    return no + "no content-type attribute";
  }
  if (!HasSigningCertificate(Signer)) {
    return no + "no signing-certificate attribute";
  }
  return SignatureTimeStampTokens(Signer).empty() ? Profile : TimeStamped;
}

std::vector<std::string_view> SignatureTimeStampTokens(const TSignerInfo& Signer) {
  std::vector<std::string_view> out;
  for (const TAttribute& a : Signer.UnsignedAttributes) {
    // Collects every value of every time-stamp-token attribute, in order, each as a whole token
    // encoding.
    if (a.Oid == oid::kTimeStampToken) {
      out.insert(out.end(), a.Values.begin(), a.Values.end());
    }
  }
  return out;
}

TTimeStampReport VerifyTimeStampToken(std::string_view Token, const TContentDigest& Imprinted) {
  TTimeStampReport r;
  try {
    // The token is read in extended scope so all its signers are seen. Certificates are copied
    // first, so the report lists them even when a later check fails.
    const TSignedData sd = ReadSignedData(Token, TVerifyScope::vsExtended);
    for (std::string_view c : sd.Certificates) {
      r.Certificates.emplace_back(c);
    }
    if (sd.ContentType != oid::kTstInfo || !sd.HasContent) {
      r.Reason = "the token does not carry a TSTInfo";
      return r;
    }
    std::string tstDer;
    // The chunks are joined because eContent may be a constructed string.
    for (std::string_view chunk : sd.Content) {
      tstDer += chunk;
    }
    const TTstInfo tst = ReadTstInfo(tstDer);
    r.GenTimeText = tst.GenTime;
    r.GenTime = ReadAsn1Time(tst.GenTimeTag, tst.GenTime);
    if (!r.GenTime) {
      r.Reason = "the token's genTime cannot be read: " + tst.GenTime;
      return r;
    }
    // RFC 3161 §2.4.2: the token carries the authority's signature and no other.
    if (sd.Signers.size() != 1) {
      r.Reason = "the token has " + std::to_string(sd.Signers.size()) +
                 " signers, where the authority's alone belongs";
      return r;
    }
    const TSignerInfo& signer = sd.Signers.front();
    const std::string_view cert = FindSignerCertificate(sd, signer);
    if (cert.empty()) {
      r.Reason = "the token does not carry the authority's certificate";
      return r;
    }
    r.AuthorityCertificate = std::string(cert);
    const TCertInfo info = ReadCertInfo(cert);
    r.Authority = NameToRfc4514(info.Subject);

    std::string details;
    const TDigestAlg digest = SignerDigest(signer);
    // Signed attributes are required, and their message digest must equal the TSTInfo's digest
    // under the signer's digest algorithm.
    if (signer.SignedAttrsWhole.empty() ||
        CheckMessageDigest(signer, DigestOfContent(sd, digest), details) != kValid) {
      r.Reason = "the authority's signature does not cover this TSTInfo";
      return r;
    }
    // RFC 5652 §11.1: the signed content-type attribute names the content signed.
    const std::string_view type = ValueContents(signer.SignedValue(oid::kContentType), der::kOid);
    if (OidText(type) != oid::kTstInfo) {
      r.Reason = "the authority's signature does not name a TSTInfo as its content type";
      return r;
    }
    const TPublicKey key = ReadPublicKey(info.Spki);
    const TSignatureAlgorithm alg = ReadSignatureAlgorithm(signer.SignatureAlgorithmDer, digest);
    if (CheckSignatureValue(signer, key, alg, details) != kValid) {
      r.Reason = "the authority's signature does not verify";
      return r;
    }
    if (CheckSigningCertificate(signer, cert, details) != kValid) {
      r.Reason = "the signing-certificate attribute does not name the authority's certificate";
      return r;
    }
    const std::optional<TDigestAlg> imprintAlg = DigestOfOid(tst.ImprintAlgorithm);
    if (!imprintAlg) {
      r.Reason =
          "the message imprint's hash algorithm " + tst.ImprintAlgorithm + " is not supported";
      return r;
    }
    // Imprinted hashes the stamped data with the imprint's algorithm, and the result must equal
    // the token's digest exactly.
    if (Imprinted(*imprintAlg) != tst.ImprintDigest) {
      r.Reason = "the token is for other data: its message imprint does not match";
      return r;
    }
    // A certificate listing timeStamping together with any other purpose fails, as does one whose
    // extension is not critical.
    const bool timeStamping = info.HasExtendedKeyUsage && info.ExtendedKeyUsageCritical &&
                              info.ExtendedKeyUsages.size() == 1 &&
                              info.ExtendedKeyUsages.front() == oid::kKpTimeStamping;
    if (!timeStamping) {
      r.Reason = "the certificate of " + r.Authority +
                 " lacks the critical extended key usage timeStamping";
      return r;
    }
    // Valid is set only after every check has passed.
    r.Valid = true;
  } catch (const Exception& e) {
    r.Reason = std::string("the token cannot be read: ") + e.what();
  }
  return r;
}

std::optional<std::time_t> SigningTime(const TSignerInfo& Signer) {
  std::string_view v = Signer.SignedValue(oid::kSigningTime);
  // nullopt covers both an absent attribute and a value that cannot be read.
  if (v.empty()) {
    return std::nullopt;
  }
  try {
    TDerReader r(v);
    TDerElement e = r.Next();
    return ReadAsn1Time(e.Tag, e.Contents);
  } catch (const EPalvex&) {
    return std::nullopt;
  }
}

std::string DigestOfContent(const TSignedData& Sd, TDigestAlg Alg) {
  TDigest d(Alg);
  // Chunks are fed in order, so the result equals the digest of their concatenation; with no
  // content, nothing is fed.
  for (std::string_view chunk : Sd.Content) {
    d.Update(chunk);
  }
  return d.Final();
}

}  // namespace kelm::cms
