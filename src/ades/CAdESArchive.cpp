/*
 * Reads a CMS SignedData into views of its encoded parts, rebuilds it with added certificates,
 * revocation data and unsigned attributes, and builds and checks CAdES archive time-stamps v3 with
 * their ATSHashIndexV3. ReadLayout returns a TCmsLayout whose views point into the caller's
 * buffer, so that buffer must outlive the layout. AddToSignedData re-encodes from such a layout,
 * copying each signer's signed fields octet for octet so its signature still verifies. ExtendCms
 * drives an extension: it checks the content digest, adds a signature time-stamp and validation
 * data for each signer, and for B-LTA then time-stamps the extended result. CheckArchiveTimeStamps
 * recomputes each archive token's imprint input from the token's own hash index.
 */
#include "ades/CAdESArchive.h"

#include <algorithm>
#include <deque>

#include "ades/LongTermData.h"
#include "asn1/TimeStamp.h"
#include "cms/CmsCore.h"
#include "cms/CmsObj.h"
#include "cms/CmsVerify.h"
#include "core/DerReader.h"
#include "core/Oids.h"
#include "core/errorlist.h"
#include "primitives/MiscObj.h"

namespace kelm::cades {
namespace {

// From and To must lie in one buffer with To not before From; the view runs from From's first
// octet to To's last, e.g. From at offset 4 and To at offset 20 with 6 octets gives 22 octets.
std::string_view Span(std::string_view From, std::string_view To) {
  return std::string_view(From.data(), static_cast<size_t>(To.data() + To.size() - From.data()));
}

// The elements of a SET OF or SEQUENCE OF, each as encoded.
std::vector<std::string_view> Elements(std::string_view Contents) {
  std::vector<std::string_view> out;
  TDerReader r(Contents, true);
  while (!r.Empty()) {
    out.push_back(r.Next().Whole);
  }
  return out;
}

// The sid and the algorithm fields are stepped over without being checked; ExpectEnd rejects any
// field after unsignedAttrs.
TCmsLayout::TSigner ReadSigner(std::string_view Whole) {
  TDerReader outer(Whole, true);
  TDerReader s = outer.Enter(der::kSequence, "SignerInfo");
  TCmsLayout::TSigner out;
  const TDerElement version = s.Expect(der::kInteger, "SignerInfo version");
  s.Next();                                     // sid
  s.Expect(der::kSequence, "digestAlgorithm");  //
  TDerElement e;
  s.Optional(der::Context(0, true), e);            // signedAttrs
  s.Expect(der::kSequence, "signatureAlgorithm");  //
  const TDerElement signature = s.Expect(der::kOctetString, "signature");
  // Version through signature as encoded, so that a rebuilt SignerInfo carries exactly the octets
  // the signature was made over.
  out.SignedFields = Span(version.Whole, signature.Whole);
  out.Signature = signature.Contents;
  if (s.Optional(der::Context(1, true), e)) {
    out.UnsignedAttrs = Elements(e.Contents);
  }
  s.ExpectEnd("SignerInfo");
  return out;
}

std::string Hash(TDigestAlg Alg, std::string_view Data) {
  return TDigest::Hash(Alg, std::string(Data));
}

// The attribute's type and values.
struct TAttr {
  std::string_view TypeDer;
  std::string Oid;
  std::vector<std::string_view> Values;
};

// TypeDer keeps the whole OID encoding, tag and length included, because AttrValueHashes prefixes
// it to each value.
TAttr ReadAttr(std::string_view Whole) {
  TDerReader outer(Whole, true);
  TDerReader a = outer.Enter(der::kSequence, "Attribute");
  TAttr out;
  const TDerElement type = a.Expect(der::kOid, "attrType");
  out.TypeDer = type.Whole;
  out.Oid = DecodeOid(type.Contents);
  out.Values = Elements(a.Expect(der::kSet, "attrValues").Contents);
  return out;
}

// ETSI EN 319 122-1 §5.5.2: each attribute value is hashed together with its attribute's type.
std::vector<std::string> AttrValueHashes(std::string_view Whole, TDigestAlg Alg) {
  const TAttr a = ReadAttr(Whole);
  std::vector<std::string> out;
  for (std::string_view v : a.Values) {
    // One hash per value: an attribute with two values yields two entries.
    out.push_back(Hash(Alg, std::string(a.TypeDer) + std::string(v)));
  }
  return out;
}

// Only SHA-256, SHA-384 and SHA-512 are recognised; any other OID gives nullopt, which
// ReadHashIndex turns into an EPalvex.
std::optional<TDigestAlg> DigestOfAlgorithmId(std::string_view AlgorithmIdDer) {
  TDerReader outer(AlgorithmIdDer);
  TDerReader a = outer.Enter(der::kSequence, "hashIndAlgorithm");
  const std::string oid = a.ReadOid("hashIndAlgorithm");
  if (oid == oid::kSha256) {
    return TDigestAlg::SHA256;
  }
  if (oid == oid::kSha384) {
    return TDigestAlg::SHA384;
  }
  if (oid == oid::kSha512) {
    return TDigestAlg::SHA512;
  }
  return std::nullopt;
}

// Der keeps the whole index as encoded, because the imprint input hashes it as it appears in the
// token.
struct THashIndex {
  std::string_view Der;
  TDigestAlg Alg = TDigestAlg::SHA256;
  std::vector<std::string> Certificates, Crls, Attrs;
};

// Reads one SEQUENCE OF OCTET STRING and leaves R after it.
std::vector<std::string> OctetStrings(TDerReader& R, const char* What) {
  std::vector<std::string> out;
  TDerReader list = R.Enter(der::kSequence, What);
  while (!list.Empty()) {
    out.push_back(list.ReadOctetString(What));
  }
  return out;
}

THashIndex ReadHashIndex(std::string_view Der) {
  THashIndex out;
  out.Der = Der;
  TDerReader outer(Der);
  TDerReader r = outer.Enter(der::kSequence, "ATSHashIndexV3");
  // hashIndAlgorithm DEFAULT id-sha256: present only when another hash is used.
  if (r.PeekIs(der::kSequence)) {
    // Both the optional algorithm identifier and certificatesHashIndex are SEQUENCEs, so a copy of
    // the rest is entered: an OID as its first element marks an AlgorithmIdentifier, an OCTET
    // STRING or an empty list marks the certificate hashes.
    TDerReader probe(r.Rest());
    TDerReader first = probe.Enter(der::kSequence, "ATSHashIndexV3");
    if (first.PeekIs(der::kOid)) {
      const std::optional<TDigestAlg> alg = DigestOfAlgorithmId(r.Next().Whole);
      if (!alg) {
        throw EPalvex("CAdES: the archive time-stamp's hash index uses an unknown hash");
      }
      out.Alg = *alg;
    }
  }
  out.Certificates = OctetStrings(r, "certificatesHashIndex");
  out.Crls = OctetStrings(r, "crlsHashIndex");
  out.Attrs = OctetStrings(r, "unsignedAttrValuesHashIndex");
  r.ExpectEnd("ATSHashIndexV3");
  return out;
}

// The hash index an archive token's signer carries as its unsigned attribute.
std::string_view HashIndexOfToken(std::string_view Token) {
  // The token must have exactly one signer and that signer exactly one ATSHashIndexV3 attribute
  // with one value; the view returned points into Token.
  const TCmsLayout t = ReadLayout(Token);
  if (t.Signers.size() != 1) {
    throw EPalvex("CAdES: an archive time-stamp token must have one signer");
  }
  std::string_view found;
  for (std::string_view a : t.Signers[0].UnsignedAttrs) {
    const TAttr attr = ReadAttr(a);
    if (attr.Oid == oid::kAtsHashIndexV3) {
      if (!found.empty() || attr.Values.size() != 1) {
        throw EPalvex("CAdES: an archive time-stamp token must carry one ATSHashIndexV3");
      }
      found = attr.Values[0];
    }
  }
  if (found.empty()) {
    throw EPalvex("CAdES: the archive time-stamp token carries no ATSHashIndexV3");
  }
  return found;
}

// Tag is the outer tag; each item is added as encoded, in the order given.
std::string Set(uint8_t Tag, const std::vector<std::string_view>& Items) {
  TDerBuilder b;
  b.Nest(Tag, [&](TDerBuilder& s) {
    for (std::string_view i : Items) {
      s.AddRaw(i);
    }
  });
  return b.Take();
}

// RFC 5940 §4.1: an OCSP response in crls is the OtherRevocationInfoFormat [1].
std::string OtherOcsp(std::string_view Response) {
  TDerBuilder b;
  b.Nest(der::Context(1, true), [&](TDerBuilder& o) {
    o.AddOid(oid::kRiOcspResponse);
    o.AddRaw(Response);
  });
  return b.Take();
}

}  // namespace

// Throws for any content type other than SignedData; absent certificates or crls leave empty
// lists. Only eContentType is read from encapContentInfo, which is otherwise kept whole.
TCmsLayout ReadLayout(std::string_view ContentInfo) {
  TDerReader outer(ContentInfo, true);
  TDerReader ci = outer.Enter(der::kSequence, "ContentInfo");
  if (ci.ReadOid("contentType") != oid::kIdSignedData) {
    throw EPalvex("CAdES: the file is not a CMS SignedData");
  }
  TDerReader explicit0 = ci.Enter(der::Context(0, true), "content");
  TDerReader sd = explicit0.Enter(der::kSequence, "SignedData");
  TCmsLayout out;
  out.Version = sd.Expect(der::kInteger, "SignedData version").Whole;
  out.DigestAlgorithms = sd.Expect(der::kSet, "digestAlgorithms").Whole;
  const TDerElement encap = sd.Expect(der::kSequence, "encapContentInfo");
  out.EncapContentInfo = encap.Whole;
  TDerReader ec(encap.Contents, true);
  out.ContentTypeDer = ec.Expect(der::kOid, "eContentType").Whole;
  TDerElement e;
  if (sd.Optional(der::Context(0, true), e)) {
    out.Certificates = Elements(e.Contents);
  }
  if (sd.Optional(der::Context(1, true), e)) {
    out.Crls = Elements(e.Contents);
  }
  for (std::string_view s : Elements(sd.Expect(der::kSet, "SignerInfos").Contents)) {
    out.Signers.push_back(ReadSigner(s));
  }
  sd.ExpectEnd("SignedData");
  return out;
}

// Builds an Attribute with exactly one value, ValueDer as encoded.
std::string Attribute(const char* Oid, std::string_view ValueDer) {
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& a) {
    a.AddOid(Oid);
    a.Nest(der::kSet, [&](TDerBuilder& v) { v.AddRaw(ValueDer); });
  });
  return b.Take();
}

// The SignedData version, digest algorithms and encapContentInfo are copied as encoded; only the
// certificates, crls and unsigned attributes change.
std::string AddToSignedData(std::string_view ContentInfo, const TCmsAdditions& Add) {
  const TCmsLayout l = ReadLayout(ContentInfo);
  std::deque<std::string> owned;  // stable: the views below point into it
  // An item whose encoding equals one already in List, or one added before it, is skipped; a deque
  // keeps earlier items in place when it grows, so the views already taken stay valid.
  auto addTo = [&](std::vector<std::string_view>& List, std::string Item) {
    if (std::find(List.begin(), List.end(), Item) == List.end()) {
      owned.push_back(std::move(Item));
      List.push_back(owned.back());
    }
  };
  std::vector<std::string_view> certs = l.Certificates;
  for (const std::string& c : Add.Certificates) {
    addTo(certs, c);
  }
  std::vector<std::string_view> crls = l.Crls;
  for (const std::string& c : Add.Crls) {
    addTo(crls, c);
  }
  for (const std::string& r : Add.OcspResponses) {
    // Each response is wrapped first, so the same response given twice is added once.
    addTo(crls, OtherOcsp(r));
  }
  bool other = false;
  for (std::string_view c : crls) {
    // A first octet equal to the constructed context tag [1] marks an OtherRevocationInfoFormat
    // entry.
    other = other || (!c.empty() && static_cast<uint8_t>(c[0]) == der::Context(1, true));
  }
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& ci) {
    ci.AddOid(oid::kIdSignedData);
    ci.Nest(der::Context(0, true), [&](TDerBuilder& x) {
      x.Sequence([&](TDerBuilder& sd) {
        // RFC 5652 §5.1: other revocation information formats ask for version 5.
        if (other) {
          sd.AddSmallInt(5);
        } else {
          sd.AddRaw(l.Version);
        }
        sd.AddRaw(l.DigestAlgorithms);
        sd.AddRaw(l.EncapContentInfo);
        // Both fields are OPTIONAL, so an empty list is left out rather than written as an empty
        // SET.
        if (!certs.empty()) {
          sd.AddRaw(Set(der::Context(0, true), certs));
        }
        if (!crls.empty()) {
          sd.AddRaw(Set(der::Context(1, true), crls));
        }
        sd.Nest(der::kSet, [&](TDerBuilder& infos) {
          for (size_t i = 0; i < l.Signers.size(); i++) {
            const TCmsLayout::TSigner& s = l.Signers[i];
            std::vector<std::string_view> attrs = s.UnsignedAttrs;
            // Signer i gets Add.UnsignedAttrs[i] after its own attributes; signers beyond that
            // list keep theirs unchanged, and entries beyond the signer count are ignored.
            if (i < Add.UnsignedAttrs.size()) {
              attrs.insert(attrs.end(), Add.UnsignedAttrs[i].begin(), Add.UnsignedAttrs[i].end());
            }
            infos.Sequence([&](TDerBuilder& si) {
              si.AddRaw(s.SignedFields);
              if (!attrs.empty()) {
                si.AddRaw(Set(der::Context(1, true), attrs));
              }
            });
          }
        });
      });
    });
  });
  return b.Take();
}

// Hashes each certificate and each crls entry as encoded, then each unsigned attribute value of
// signer Index with its type, in layout order. Signers.at throws std::out_of_range for an Index
// past the signers.
std::string AtsHashIndexV3(const TCmsLayout& Layout, size_t Index, TDigestAlg Alg) {
  const TCmsLayout::TSigner& s = Layout.Signers.at(Index);
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& idx) {
    // DER leaves out the DEFAULT id-sha256 (X.690 §11.5).
    if (Alg != TDigestAlg::SHA256) {
      idx.Sequence([&](TDerBuilder& a) {
        // Any Alg other than SHA-256 and SHA-384 writes the SHA-512 identifier.
        a.AddOid(Alg == TDigestAlg::SHA384 ? oid::kSha384 : oid::kSha512);
        a.AddNull();
      });
    }
    idx.Sequence([&](TDerBuilder& l) {
      for (std::string_view c : Layout.Certificates) {
        l.AddOctetString(Hash(Alg, c));
      }
    });
    idx.Sequence([&](TDerBuilder& l) {
      for (std::string_view c : Layout.Crls) {
        l.AddOctetString(Hash(Alg, c));
      }
    });
    idx.Sequence([&](TDerBuilder& l) {
      for (std::string_view a : s.UnsignedAttrs) {
        for (const std::string& h : AttrValueHashes(a, Alg)) {
          l.AddOctetString(h);
        }
      }
    });
  });
  return b.Take();
}

// The concatenation of the eContentType encoding, the content hash octets (32 for SHA-256), the
// signer's fields from version to signature, and the hash index encoding.
std::string ArchiveImprintInput(const TCmsLayout& Layout, size_t Index,
                                std::string_view ContentHash, std::string_view IndexDer) {
  std::string in(Layout.ContentTypeDer);
  in += ContentHash;
  in += Layout.Signers.at(Index).SignedFields;
  in += IndexDer;
  return in;
}

// ContentSha256 must be the SHA-256 of the signed content, as the index declares SHA-256 by
// leaving the algorithm out. Every index is computed from the layout read before any new archive
// attribute, and each signer gets one archive-time-stamp-v3 attribute.
std::string AddArchiveTimeStamps(std::string_view ContentInfo, std::string_view ContentSha256,
                                 const std::string& TsaUrl) {
  const TCmsLayout l = ReadLayout(ContentInfo);
  TCmsAdditions add;
  for (size_t i = 0; i < l.Signers.size(); i++) {
    const std::string index = AtsHashIndexV3(l, i, TDigestAlg::SHA256);
    const std::string input = ArchiveImprintInput(l, i, ContentSha256, index);
    // Pkcs7TimeStamp returns the token in Base64; the rest of the code works on its octets.
    const std::string token =
        TConvert::Base64ToChar(Pkcs7TimeStamp(TDigest::Hash(TDigestAlg::SHA256, input), TsaUrl));
    // The index travels as an unsigned attribute of the token's signer, outside what the
    // authority signed.
    TCmsAdditions inToken;
    // One addition list, so the index goes to signer 0 of the token, its only signer.
    inToken.UnsignedAttrs = {{Attribute(oid::kAtsHashIndexV3, index)}};
    const std::string archived = AddToSignedData(token, inToken);
    add.UnsignedAttrs.push_back({Attribute(oid::kArchiveTimeStampV3, archived)});
  }
  return AddToSignedData(ContentInfo, add);
}

// Every value of every archive-time-stamp-v3 attribute of the signer, in attribute order.
std::vector<std::string_view> ArchiveTimeStampTokens(const TCmsLayout& Layout, size_t Index) {
  std::vector<std::string_view> out;
  for (std::string_view a : Layout.Signers.at(Index).UnsignedAttrs) {
    const TAttr attr = ReadAttr(a);
    if (attr.Oid == oid::kArchiveTimeStampV3) {
      out.insert(out.end(), attr.Values.begin(), attr.Values.end());
    }
  }
  return out;
}

// One report per archive token. Content returns the content digest for the index's hash. A failure
// on one token sets that report invalid with the exception text, and the next token is still
// checked.
std::vector<TTimeStampReport> CheckArchiveTimeStamps(
    const TCmsLayout& Layout, size_t Index, const std::function<std::string(TDigestAlg)>& Content) {
  std::vector<TTimeStampReport> out;
  for (std::string_view token : ArchiveTimeStampTokens(Layout, Index)) {
    TTimeStampReport r;
    try {
      const THashIndex idx = ReadHashIndex(HashIndexOfToken(token));
      // Each hash the index names must be found among the hashes of the items present now; items
      // added after the stamp do not fail the check.
      auto present = [&](const std::vector<std::string_view>& Items,
                         const std::vector<std::string>& Hashes) {
        std::vector<std::string> have;
        for (std::string_view i : Items) {
          have.push_back(Hash(idx.Alg, i));
        }
        return std::all_of(Hashes.begin(), Hashes.end(), [&](const std::string& h) {
          return std::find(have.begin(), have.end(), h) != have.end();
        });
      };
      std::vector<std::string> attrHashes;
      // The signer's current attributes include the archive attribute and any added later; only
      // the index's entries must be among their hashes.
      for (std::string_view a : Layout.Signers[Index].UnsignedAttrs) {
        for (std::string& h : AttrValueHashes(a, idx.Alg)) {
          attrHashes.push_back(std::move(h));
        }
      }
      const bool attrsPresent =
          std::all_of(idx.Attrs.begin(), idx.Attrs.end(), [&](const std::string& h) {
            return std::find(attrHashes.begin(), attrHashes.end(), h) != attrHashes.end();
          });
      if (!present(Layout.Certificates, idx.Certificates) || !present(Layout.Crls, idx.Crls) ||
          !attrsPresent) {
        r.Reason = "its hash index names data the signature no longer holds";
        out.push_back(std::move(r));
        continue;
      }
      // The token's verification calls this with the hash of its own imprint, while the content
      // hash inside follows the index's algorithm.
      const cms::TContentDigest input = [&](TDigestAlg Alg) {
        return TDigest::Hash(Alg, ArchiveImprintInput(Layout, Index, Content(idx.Alg), idx.Der));
      };
      r = cms::VerifyTimeStampToken(token, input);
    } catch (const Exception& e) {
      r.Valid = false;
      r.Reason = e.what();
    }
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// Embedded content is digested directly. For a detached signature the file at OriginalPath is
// digested and, for each signer with signed attributes, checked against its message digest under
// its own hash; the SHA-256 digest is reused instead of reading the file again.
std::string ContentSha256(const TCms& Cms, const TExtendRequest& Request) {
  const cms::TSignedData& sd = Cms.Data();
  if (sd.HasContent) {
    return cms::DigestOfContent(sd, TDigestAlg::SHA256);
  }
  if (Request.OriginalPath.empty()) {
    throw EPalvex("CAdES: the signature is detached: give the signed file with --original");
  }
  const std::string digest = cms::DigestFile(TDigestAlg::SHA256, Request.OriginalPath);
  // A wrong file would be archived as if signed: each signer's message digest must match it.
  for (const cms::TSignerInfo& s : sd.Signers) {
    if (s.SignedAttrsWhole.empty()) {
      continue;
    }
    const TDigestAlg alg = cms::SignerDigest(s);
    const std::string own =
        alg == TDigestAlg::SHA256 ? digest : cms::DigestFile(alg, Request.OriginalPath);
    std::string details;
    if (cms::CheckMessageDigest(s, own, details) != cms::kValid) {
      throw EPalvex("CAdES: the signature does not cover the file " + Request.OriginalPath);
    }
  }
  return digest;
}

std::string SignatureTimeStamp(std::string_view SignatureValue, const std::string& TsaUrl) {
  // RFC 3161 Appendix A: the imprint is a digest of the signature value octets.
  return TConvert::Base64ToChar(
      Pkcs7TimeStamp(TDigest::Hash(TDigestAlg::SHA256, std::string(SignatureValue)), TsaUrl));
}

}  // namespace

// bT adds only signature time-stamps; the other levels add validation data too, and bLTA then adds
// archive time-stamps. The input is decoded twice, by TCms for signer data and by ReadLayout for
// encoded views, and signer i of one is paired with signer i of the other.
std::string ExtendCms(std::string_view Cms, const TExtendRequest& Request) {
  // Checked before anything is decoded or fetched.
  if (Request.Level == TExtendLevel::bLTA && Request.TsaUrl.empty()) {
    throw EPalvex("CAdES: an archive time-stamp needs a time-stamp authority: give its URL");
  }
  TCms cms;
  cms.SetVerifyScope(TVerifyScope::vsExtended);
  cms.DecodeOctets(std::string(Cms));
  const cms::TSignedData& sd = cms.Data();
  const TCmsLayout layout = ReadLayout(Cms);
  const std::string content = ContentSha256(cms, Request);

  // The certificates paths are built from: those in the signature, then the request's chain and
  // roots.
  std::vector<std::string> pool(sd.Certificates.begin(), sd.Certificates.end());
  pool.insert(pool.end(), Request.Chain.begin(), Request.Chain.end());
  pool.insert(pool.end(), Request.Roots.begin(), Request.Roots.end());

  // Time-stamps and validation data first: the archive time-stamp covers them.
  TCmsAdditions add;
  add.UnsignedAttrs.resize(layout.Signers.size());
  // Once the signature holds any crls entry, long-term data is not gathered again for a signer,
  // except for bLTA from its newest archive token.
  const bool hasValidationData = !layout.Crls.empty();
  for (size_t i = 0; i < layout.Signers.size(); i++) {
    std::vector<std::string_view> tokens = cms::SignatureTimeStampTokens(sd.Signers[i]);
    // The newest signature time-stamp is used; with none, one is requested over the signature
    // value and added, and that new token is passed on to GatherLongTermData.
    std::string token = tokens.empty() ? std::string() : std::string(tokens.back());
    if (token.empty()) {
      if (Request.TsaUrl.empty()) {
        throw EPalvex("CAdES: the signature has no time-stamp yet: give a time-stamp authority");
      }
      token = SignatureTimeStamp(layout.Signers[i].Signature, Request.TsaUrl);
      add.UnsignedAttrs[i].push_back(Attribute(oid::kTimeStampToken, token));
    }
    if (Request.Level == TExtendLevel::bT) {
      continue;
    }
    TValidationValues data;
    const std::vector<std::string_view> archives = ArchiveTimeStampTokens(layout, i);
    // For bLTA on a signature already archived, the data needed to validate the newest archive
    // token is gathered, so that the next archive stamp covers it.
    if (!archives.empty() && Request.Level == TExtendLevel::bLTA) {
      data = GatherTimeStampData(std::string(archives.back()), pool);
    } else if (!hasValidationData) {
      // An empty view means the signature does not hold this signer's certificate.
      const std::string_view cert = cms.SignerCertificates()[i];
      if (cert.empty()) {
        throw EPalvex("CAdES: the signature does not carry its signer's certificate");
      }
      data = GatherLongTermData(std::string(cert), pool, token).All();
    }
    add.Certificates.insert(add.Certificates.end(), data.Certificates.begin(),
                            data.Certificates.end());
    add.Crls.insert(add.Crls.end(), data.Crls.begin(), data.Crls.end());
    add.OcspResponses.insert(add.OcspResponses.end(), data.OcspResponses.begin(),
                             data.OcspResponses.end());
  }
  // The additions are written first, so that the archive time-stamps computed over out cover them
  // in their hash index.
  std::string out = AddToSignedData(Cms, add);
  if (Request.Level == TExtendLevel::bLTA) {
    out = AddArchiveTimeStamps(out, content, Request.TsaUrl);
  }
  return out;
}

}  // namespace kelm::cades
