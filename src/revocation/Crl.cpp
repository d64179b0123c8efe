/*
 * Parses a DER CertificateList into a TCrl and decides what a parsed list says about one
 * certificate. ReadCrl keeps the encoded tbsCertList, algorithm and issuer Name as byte copies.
 * CheckCrl then compares these byte for byte and verifies the signature over exactly the signed
 * bytes. Entry and list extensions are first split by ReadExtensionList; each reader then refuses
 * the features it does not support and any critical extension it does not know.
 */
#include "revocation/Crl.h"

#include "core/DerReader.h"
#include "core/Oids.h"
#include "core/errorlist.h"
#include "revocation/CertExtensions.h"
#include "x509/SignatureCheck.h"
#include "x509/X509Obj.h"

namespace kelm {
namespace {

// Universal tag of ENUMERATED, used only for CRLReason.
constexpr uint8_t kEnumerated = 0x0A;

// Accepts whatever ReadAsn1Time can read; any other tag or contents fails with the field's name.
std::time_t ReadTime(const TDerElement& E, const char* What) {
  std::optional<std::time_t> t = ReadAsn1Time(E.Tag, E.Contents);
  if (!t) {
    TDerReader::Fail(std::string(What) + ": not a time");
  }
  return *t;
}

bool IsTimeTag(uint8_t Tag) {
  return Tag == der::kUtcTime || Tag == der::kGeneralizedTime;
}

// CRLReason must be a one-octet ENUMERATED from 0 to 10. The unused value 7 passes this check and
// is cast, so ReasonName renders it as "reason 7".
TRevocationReason ReadReason(std::string_view Value) {
  TDerReader v(Value);
  TDerElement e = v.Expect(kEnumerated, "CRLReason");
  v.ExpectEnd("CRLReason");
  if (e.Contents.size() != 1 || static_cast<uint8_t>(e.Contents[0]) > 10) {
    TDerReader::Fail("CRLReason: out of range");
  }
  return static_cast<TRevocationReason>(static_cast<uint8_t>(e.Contents[0]));
}

// An extension we do not understand may be skipped only when it is not critical (RFC 5280 §5.2,
// §5.3).
struct TExtension {
  std::string Id;
  bool Critical = false;
  std::string Value;
};

std::vector<TExtension> ReadExtensionList(std::string_view Contents, const char* What) {
  std::vector<TExtension> out;
  TDerReader list(Contents);
  while (!list.Empty()) {
    TDerReader ext = list.Enter(der::kSequence, What);
    TExtension x;
    x.Id = ext.ReadOid("extnID");
    TDerElement critical;
    if (ext.Optional(der::kBoolean, critical)) {
      // An absent BOOLEAN leaves the default false; a present one counts as true only as a single
      // nonzero octet.
      x.Critical = critical.Contents.size() == 1 && critical.Contents[0] != 0;
    }
    x.Value = ext.ReadOctetString("extnValue");
    ext.ExpectEnd(What);
    out.push_back(std::move(x));
  }
  return out;
}

// Advances Revoked past one entry. The serial is kept as the INTEGER's raw contents, so CheckCrl
// matches it byte for byte.
TCrlEntry ReadEntry(TDerReader& Revoked, bool Version2) {
  TDerReader r = Revoked.Enter(der::kSequence, "revokedCertificates entry");
  TCrlEntry entry;
  entry.Serial = std::string(r.Expect(der::kInteger, "userCertificate").Contents);
  entry.RevocationDate = ReadTime(r.Next(), "revocationDate");
  // Anything after the revocation date is taken as crlEntryExtensions, which a version 1 list may
  // not carry.
  if (!r.Empty()) {
    if (!Version2) {
      throw EPalvex("CRL: a version 1 list with entry extensions");
    }
    TDerReader exts = r.Enter(der::kSequence, "crlEntryExtensions");
    for (const TExtension& x : ReadExtensionList(exts.Rest(), "crlEntryExtension")) {
      if (x.Id == oid::kCrlReason) {
        entry.Reason = ReadReason(x.Value);
      } else if (x.Id == oid::kCertificateIssuer) {
        throw EPalvex("CRL: indirect CRLs (certificateIssuer entries) are not supported");
      } else if (x.Critical && x.Id != oid::kInvalidityDate) {
        throw EPalvex("CRL: unsupported critical entry extension " + oid::Name(x.Id));
      }
    }
  }
  r.ExpectEnd("revokedCertificates entry");
  return entry;
}

// Contents is the [0] wrapper's body, which must hold exactly one SEQUENCE of extensions.
void ReadCrlExtensions(std::string_view Contents, TCrl& Out) {
  TDerReader wrap(Contents);
  TDerReader list = wrap.Enter(der::kSequence, "crlExtensions");
  wrap.ExpectEnd("crlExtensions");
  for (const TExtension& x : ReadExtensionList(list.Rest(), "crlExtension")) {
    // These two are refused even when not critical.
    if (x.Id == oid::kIssuingDistributionPoint) {
      throw EPalvex(
          "CRL: lists with an issuing distribution point (partitioned or indirect) are not "
          "supported");
    }
    if (x.Id == oid::kDeltaCrlIndicator) {
      throw EPalvex("CRL: delta CRLs are not supported");
    }
    if (x.Id == oid::kCrlNumber) {
      TDerReader v(x.Value);
      Out.CrlNumber = v.ReadUnsigned("cRLNumber");
    } else if (x.Id == oid::kAuthorityKeyIdentifier) {
      TDerReader v(x.Value);
      TDerReader aki = v.Enter(der::kSequence, "AuthorityKeyIdentifier");
      TDerElement keyId;
      if (aki.Optional(der::Context(0, false), keyId)) {
        Out.AuthorityKeyIdentifier = std::string(keyId.Contents);
      }
    } else if (x.Critical) {
      throw EPalvex("CRL: unsupported critical extension " + oid::Name(x.Id));
    }
  }
}

}  // namespace

std::string ReasonName(TRevocationReason Reason) {
  switch (Reason) {
    case TRevocationReason::unspecified:
      return "unspecified";
    case TRevocationReason::keyCompromise:
      return "keyCompromise";
    case TRevocationReason::cACompromise:
      return "cACompromise";
    case TRevocationReason::affiliationChanged:
      return "affiliationChanged";
    case TRevocationReason::superseded:
      return "superseded";
    case TRevocationReason::cessationOfOperation:
      return "cessationOfOperation";
    case TRevocationReason::certificateHold:
      return "certificateHold";
    case TRevocationReason::removeFromCRL:
      return "removeFromCRL";
    case TRevocationReason::privilegeWithdrawn:
      return "privilegeWithdrawn";
    case TRevocationReason::aACompromise:
      return "aACompromise";
  }
  return "reason " + std::to_string(static_cast<int32_t>(Reason));
}

// The CertificateList must fill the whole input. Tbs and SignatureAlgorithm keep their full
// encodings, tag and length included, so Tbs is exactly what the signature covers.
TCrl ReadCrl(std::string_view Der) {
  TCrl out;
  TDerReader top(Der);
  TDerElement whole = top.Expect(der::kSequence, "CertificateList");
  top.ExpectEnd("CertificateList");
  out.Der = std::string(whole.Whole);
  TDerReader list(whole.Contents);
  TDerElement tbs = list.Expect(der::kSequence, "tbsCertList");
  out.Tbs = std::string(tbs.Whole);
  out.SignatureAlgorithm = std::string(list.Expect(der::kSequence, "signatureAlgorithm").Whole);
  out.Signature = list.ReadBitStringOctets("signatureValue");
  list.ExpectEnd("CertificateList");

  TDerReader t(tbs.Contents);
  bool version2 = false;
  // When the optional version is absent, the list is read as version 1. An INTEGER 1 means v2 and
  // allows extensions; any other value, for example 2, throws "unsupported version 3".
  if (t.PeekIs(der::kInteger)) {
    const int64_t version = t.ReadSmallInt("version");
    if (version != 1) {
      throw EPalvex("CRL: unsupported version " + std::to_string(version + 1));
    }
    version2 = true;
  }
  // RFC 5280 §5.1.1.2: the algorithm inside what is signed must be the one outside it.
  if (t.Expect(der::kSequence, "signature").Whole != out.SignatureAlgorithm) {
    TDerReader::Fail("tbsCertList: signature differs from signatureAlgorithm");
  }
  out.Issuer = std::string(t.Expect(der::kSequence, "issuer").Whole);
  out.ThisUpdate = ReadTime(t.Next(), "thisUpdate");
  // nextUpdate is optional and is recognised only by its time tag.
  if (!t.Empty() && IsTimeTag(t.PeekTag())) {
    out.NextUpdate = ReadTime(t.Next(), "nextUpdate");
  }
  // An empty list may omit revokedCertificates; its SEQUENCE tag tells it apart from the [0]
  // extensions.
  if (t.PeekIs(der::kSequence)) {
    TDerReader revoked = t.Enter(der::kSequence, "revokedCertificates");
    while (!revoked.Empty()) {
      out.Entries.push_back(ReadEntry(revoked, version2));
    }
  }
  TDerElement exts;
  if (t.Optional(der::Context(0, true), exts)) {
    if (!version2) {
      throw EPalvex("CRL: a version 1 list with extensions");
    }
    ReadCrlExtensions(exts.Contents, out);
  }
  t.ExpectEnd("tbsCertList");
  return out;
}

TCrlVerdict CheckCrl(const TCrl& List, const TCertInfo& Cert, const TCertInfo& Issuer,
                     std::time_t At, std::time_t Now) {
  // Names are compared as encoded bytes, so the same name encoded differently is refused.
  if (List.Issuer != Cert.Issuer || Issuer.Subject != Cert.Issuer) {
    throw EPalvex("CRL: the list of " + NameToRfc4514(List.Issuer) + " is not from the issuer of " +
                  NameToRfc4514(Cert.Subject));
  }
  const TRevocationExtensions issuerExt = ReadRevocationExtensions(Issuer);
  // An issuer with no keyUsage extension may sign lists.
  if (issuerExt.HasKeyUsage && !issuerExt.CrlSign) {
    throw EPalvex("CRL: the issuer " + NameToRfc4514(Issuer.Subject) + " may not sign CRLs");
  }
  if (!SignedWith(Issuer.Spki, List.SignatureAlgorithm, List.Tbs, List.Signature)) {
    throw EPalvex("CRL: the signature of the list of " + NameToRfc4514(List.Issuer) +
                  " does not verify with its issuer's key");
  }
  // With Now at 1000, a thisUpdate up to 1300 is accepted and 1301 throws.
  if (List.ThisUpdate > Now + kRevocationClockSkew) {
    throw EPalvex("CRL: issued in the future (thisUpdate " + UtcText(List.ThisUpdate) + ")");
  }
  // A list without nextUpdate never expires here, and a nextUpdate equal to At still passes.
  if (List.NextUpdate && *List.NextUpdate < At) {
    throw EPalvex("CRL: out of date at " + UtcText(At) + " (nextUpdate " +
                  UtcText(*List.NextUpdate) + ")");
  }
  TCrlVerdict v;
  // The first entry whose serial bytes match decides; with no match the verdict stays good.
  for (const TCrlEntry& e : List.Entries) {
    if (e.Serial == Cert.Serial) {
      v.Status = TCertStatus::revoked;
      v.RevocationDate = e.RevocationDate;
      v.Reason = e.Reason;
      break;
    }
  }
  return v;
}

}  // namespace kelm
