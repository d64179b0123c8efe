/*
 * Implements the single-signer checks declared in CmsVerify.h over a TSignerInfo and TSignedData
 * read by CmsReader. Each check reads one signed attribute, computes a digest or verifies the
 * signature, and returns kValid, or a failure code with Details holding the hexadecimal values
 * compared. SignerDigest supplies the algorithm for the content digest, and FindSignerCertificate
 * supplies the certificate passed to CheckSigningCertificate. Nothing is kept between calls. A
 * malformed signing-certificate or signing-time attribute is treated as absent rather than thrown.
 */
#include "ades/CmsVerify.h"

#include "ades/CmsCore.h"
#include "core/DerReader.h"
#include "core/Oids.h"
#include "core/errorlist.h"
#include "primitives/MiscObj.h"
#include "x509/CertChain.h"

namespace kelm::cms {
namespace {

std::string Hex(std::string_view Octets) {
  return TConvert::ToHexString(Octets);
}

// The contents of a single-valued attribute's value, which must carry Tag.
std::string_view ValueContents(std::string_view Value, uint8_t Tag) {
  // An absent attribute gives empty contents, which differ from any non-empty digest.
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
  std::string_view v2 = Signer.SignedValue(oid::kSigningCertificateV2);
  std::string_view v1 = Signer.SignedValue(oid::kSigningCertificate);
  if (v2.empty() && v1.empty()) {
    return false;
  }
  try {
    // When both attributes are present, the v2 attribute is used and the v1 attribute is ignored.
    TDerReader top(v2.empty() ? v1 : v2, true);
    TDerReader sc = top.Enter(der::kSequence, "SigningCertificate");
    TDerReader certs = sc.Enter(der::kSequence, "certs");
    TDerReader id = certs.Enter(der::kSequence, "ESSCertID");
    Alg = TDigestAlg::SHA1;
    if (!v2.empty()) {
      Alg = TDigestAlg::SHA256;
      // In ESSCertIDv2 the hashAlgorithm is optional and comes before certHash. If the next
      // element is not a SEQUENCE, the SHA-256 default stands.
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
    return false;
  }
}

}  // namespace

TDigestAlg SignerDigest(const TSignerInfo& Signer) {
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
    // An empty IssuerNameDer means the signer is identified by subject key identifier. Requiring a
    // non-empty certificate identifier stops two empty identifiers from matching.
    bool match = Signer.IssuerNameDer.empty()
                     ? !c.SubjectKeyIdentifier.empty() &&
                           c.SubjectKeyIdentifier == Signer.SubjectKeyIdentifier
                     : c.Issuer == Signer.IssuerNameDer && c.Serial == Signer.SerialContents;
    if (match) {
      return der;
    }
  }
  return {};
}

int32_t CheckMessageDigest(const TSignerInfo& Signer, std::string_view ContentDigest,
                           std::string& Details) {
  std::string_view expected =
      ValueContents(Signer.SignedValue(oid::kMessageDigest), der::kOctetString);
  // The comparison is byte-exact on the raw digest octets, not on their hexadecimal form.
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
  // The certificate is hashed even when the attribute is missing, so Details always shows a
  // computed value. An empty CertificateDer fails the check whatever the hashes are.
  std::string computed = TDigest::Hash(alg, CertificateDer);
  if (present && !CertificateDer.empty() && computed == expected) {
    return kValid;
  }
  Details = "Hash value of data = " + Hex(computed) + "\nexpected hash value = " + Hex(expected);
  return kCertificateDigestMismatch;
}

int32_t CheckSignatureValue(const TSignerInfo& Signer, const TPublicKey& Key,
                            const TSignatureAlgorithm& Algorithm, std::string& Details) {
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

std::optional<std::time_t> SigningTime(const TSignerInfo& Signer) {
  std::string_view v = Signer.SignedValue(oid::kSigningTime);
  if (v.empty()) {
    return std::nullopt;
  }
  try {
    TDerReader r(v);
    TDerElement e = r.Next();
    // The tag selects UTCTime or GeneralizedTime decoding. An unreadable time yields no signing
    // time rather than an error.
    return ReadAsn1Time(e.Tag, e.Contents);
  } catch (const EPalvex&) {
    return std::nullopt;
  }
}

std::string DigestOfContent(const TSignedData& Sd, TDigestAlg Alg) {
  TDigest d(Alg);
  // The content is hashed chunk by chunk, so it need not be contiguous. Empty content gives the
  // digest of zero octets.
  for (std::string_view chunk : Sd.Content) {
    d.Update(chunk);
  }
  return d.Final();
}

}  // namespace kelm::cms
