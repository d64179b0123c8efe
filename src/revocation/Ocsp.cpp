/*
 * Encodes OCSP requests, decodes DER OCSP responses into TOcspResponse records, and decides
 * whether a decoded response vouches for one certificate. ReadOcspResponse unwraps the outer
 * status and responseBytes, then hands the BasicOCSPResponse to ReadBasicResponse, which keeps the
 * signed bytes verbatim and decodes each SingleResponse and the extensions. Every reader ends with
 * ExpectEnd, so trailing bytes fail. CheckOcspResponse works on a record ReadOcspResponse filled:
 * it finds the SingleResponse whose CertID MakeCertId reproduces, settles on a signer key,
 * verifies the signature over TbsResponseData, then checks the nonce and dates. BuildOcspRequest
 * writes the same CertID layout that ReadCertId reads.
 */
#include "revocation/Ocsp.h"

#include <algorithm>

#include "core/DerReader.h"
#include "core/Oids.h"
#include "core/errorlist.h"
#include "revocation/CertExtensions.h"
#include "x509/SignatureCheck.h"
#include "x509/X509Obj.h"

namespace kelm {
namespace {

// Universal ENUMERATED tag (primitive, number 10), read for responseStatus and revocationReason.
constexpr uint8_t kEnumerated = 0x0A;

// The OID BuildOcspRequest writes for Alg; SHA512, and any value outside the named cases, falls
// through to the SHA-512 OID.
const char* DigestOid(TDigestAlg Alg) {
  switch (Alg) {
    case TDigestAlg::SHA1:
      return oid::kSha1;
    case TDigestAlg::SHA224:
      return oid::kSha224;
    case TDigestAlg::SHA256:
      return oid::kSha256;
    case TDigestAlg::SHA384:
      return oid::kSha384;
    case TDigestAlg::SHA512:
      break;
  }
  return oid::kSha512;
}

// The element must carry the GeneralizedTime tag, so a UTCTime fails in Expect; contents that
// ReadAsn1Time cannot convert fail with What named.
std::time_t ReadGeneralizedTime(TDerReader& R, const char* What) {
  TDerElement e = R.Expect(der::kGeneralizedTime, What);
  std::optional<std::time_t> t = ReadAsn1Time(e.Tag, e.Contents);
  if (!t) {
    TDerReader::Fail(std::string(What) + ": not a time");
  }
  return *t;
}

// Produces a CertID that compares field by field with MakeCertId's output. Only the OID is read
// from hashAlgorithm and its parameters are left unread; an OID that DigestOfOid does not map
// fails the whole response.
TOcspCertId ReadCertId(TDerReader& R) {
  TDerReader c = R.Enter(der::kSequence, "CertID");
  TDerReader alg = c.Enter(der::kSequence, "hashAlgorithm");
  const std::string hashOid = alg.ReadOid("hashAlgorithm");
  std::optional<TDigestAlg> hash = DigestOfOid(hashOid);
  if (!hash) {
    TDerReader::Fail("hashAlgorithm: unsupported digest " + hashOid);
  }
  TOcspCertId id;
  id.Hash = *hash;
  id.IssuerNameHash = c.ReadOctetString("issuerNameHash");
  id.IssuerKeyHash = c.ReadOctetString("issuerKeyHash");
  // The serial stays as raw INTEGER content octets, so matching it with a certificate is byte
  // equality, not numeric equality.
  id.Serial = std::string(c.Expect(der::kInteger, "serialNumber").Contents);
  c.ExpectEnd("CertID");
  return id;
}

TOcspSingleResponse ReadSingleResponse(TDerReader& List) {
  TDerReader s = List.Enter(der::kSequence, "SingleResponse");
  TOcspSingleResponse r;
  r.Id = ReadCertId(s);
  // certStatus is a CHOICE told apart by context tag: [0] good and [2] unknown are primitive
  // NULLs, while [1] revoked is constructed and holds RevokedInfo.
  TDerElement status = s.Next();
  if (status.Tag == der::Context(0, false)) {
    r.Status = TCertStatus::good;
  } else if (status.Tag == der::Context(1, true)) {
    r.Status = TCertStatus::revoked;
    TDerReader info(status.Contents);
    r.RevocationTime = ReadGeneralizedTime(info, "revocationTime");
    TDerElement reason;
    // revocationReason is [0] EXPLICIT, so its ENUMERATED sits inside the wrapper's contents.
    if (info.Optional(der::Context(0, true), reason)) {
      TDerReader rr(reason.Contents);
      TDerElement e = rr.Expect(kEnumerated, "revocationReason");
      // Exactly one content byte from 0 to 10 is accepted. A content of 0x01 casts to the
      // TRevocationReason with value 1; 0x0B, or a two-byte encoding, fails.
      if (e.Contents.size() != 1 || static_cast<uint8_t>(e.Contents[0]) > 10) {
        TDerReader::Fail("revocationReason: out of range");
      }
      r.Reason = static_cast<TRevocationReason>(static_cast<uint8_t>(e.Contents[0]));
    }
    // Any bytes after the reason inside RevokedInfo fail.
    info.ExpectEnd("RevokedInfo");
  } else if (status.Tag == der::Context(2, false)) {
    r.Status = TCertStatus::unknown;
  } else {
    TDerReader::Fail("certStatus: unexpected tag");
  }
  r.ThisUpdate = ReadGeneralizedTime(s, "thisUpdate");
  TDerElement e;
  // nextUpdate is [0] EXPLICIT; when it is absent, NextUpdate stays empty and CheckOcspResponse
  // applies no staleness test.
  if (s.Optional(der::Context(0, true), e)) {
    TDerReader n(e.Contents);
    r.NextUpdate = ReadGeneralizedTime(n, "nextUpdate");
    n.ExpectEnd("nextUpdate");
  }
  // singleExtensions are skipped unread, critical or not, so that ExpectEnd below sees the end of
  // the SingleResponse.
  s.Optional(der::Context(1, true), e);  // singleExtensions
  s.ExpectEnd("SingleResponse");
  return r;
}

// Contents is the [1] EXPLICIT wrapper's contents; each Extension is an OID, an optional critical
// BOOLEAN, then the value.
void ReadResponseExtensions(std::string_view Contents, TOcspResponse& Out) {
  TDerReader wrap(Contents);
  TDerReader list = wrap.Enter(der::kSequence, "responseExtensions");
  while (!list.Empty()) {
    TDerReader ext = list.Enter(der::kSequence, "Extension");
    const std::string id = ext.ReadOid("extnID");
    TDerElement critical;
    // When the BOOLEAN is absent, critical stays default-constructed with empty Contents, so the
    // extension counts as non-critical, matching DEFAULT FALSE.
    ext.Optional(der::kBoolean, critical);
    const std::string value = ext.ReadOctetString("extnValue");
    if (id == oid::kPkixOcspNonce) {
      // RFC 8954 §2.1: the value is an OCTET STRING; responders of RFC 2560's time wrote the
      // octets bare, so a value that is not one is taken as it is.
      TDerReader v(value);
      TDerElement inner;
      // A value that is an OCTET STRING followed by further bytes fails the Empty test and is kept
      // whole.
      if (v.Optional(der::kOctetString, inner) && v.Empty()) {
        Out.Nonce = std::string(inner.Contents);
      } else {
        Out.Nonce = value;
      }
    } else if (critical.Contents.size() == 1 && critical.Contents[0] != 0) {
      throw EPalvex("OCSP: unsupported critical response extension " + oid::Name(id));
    }
  }
}

// Der is the content of the response OCTET STRING; it must hold exactly one BasicOCSPResponse
// SEQUENCE.
void ReadBasicResponse(std::string_view Der, TOcspResponse& Out) {
  TDerReader top(Der);
  TDerReader basic = top.Enter(der::kSequence, "BasicOCSPResponse");
  top.ExpectEnd("BasicOCSPResponse");
  TDerElement tbs = basic.Expect(der::kSequence, "tbsResponseData");
  // Whole keeps the tag and length with the contents, which are the exact bytes the signature
  // covers, so SignedWith verifies them without re-encoding.
  Out.TbsResponseData = std::string(tbs.Whole);
  // The AlgorithmIdentifier is kept as its whole TLV for SignedWith.
  Out.SignatureAlgorithm = std::string(basic.Expect(der::kSequence, "signatureAlgorithm").Whole);
  Out.Signature = basic.ReadBitStringOctets("signature");
  TDerElement certs;
  // certs is [0] EXPLICIT SEQUENCE OF Certificate; each one is stored as its whole DER so that
  // CheckOcspResponse can pass it to ReadCertInfo.
  if (basic.Optional(der::Context(0, true), certs)) {
    TDerReader wrap(certs.Contents);
    TDerReader list = wrap.Enter(der::kSequence, "certs");
    while (!list.Empty()) {
      Out.Certificates.emplace_back(list.Expect(der::kSequence, "Certificate").Whole);
    }
  }
  basic.ExpectEnd("BasicOCSPResponse");

  TDerReader t(tbs.Contents);
  TDerElement e;
  // version is [0] EXPLICIT with DEFAULT v1; when present it must hold 0.
  if (t.Optional(der::Context(0, true), e)) {
    TDerReader v(e.Contents);
    if (v.ReadSmallInt("version") != 0) {
      throw EPalvex("OCSP: unsupported response version");
    }
  }
  // responderID is a CHOICE: [1] wraps a Name and [2] wraps the OCTET STRING key hash. Only one
  // record field is set, and NamesResponder tests which one is empty.
  TDerElement responder = t.Next();
  TDerReader rid(responder.Contents);
  if (responder.Tag == der::Context(1, true)) {
    Out.ResponderName = std::string(rid.Expect(der::kSequence, "responderID byName").Whole);
  } else if (responder.Tag == der::Context(2, true)) {
    Out.ResponderKeyHash = rid.ReadOctetString("responderID byKey");
  } else {
    TDerReader::Fail("responderID: unexpected tag");
  }
  rid.ExpectEnd("responderID");
  Out.ProducedAt = ReadGeneralizedTime(t, "producedAt");
  // An empty responses list is accepted here; CheckOcspResponse then finds no match.
  TDerReader list = t.Enter(der::kSequence, "responses");
  while (!list.Empty()) {
    Out.Responses.push_back(ReadSingleResponse(list));
  }
  // e is reused from the version step; responseExtensions is [1] EXPLICIT.
  if (t.Optional(der::Context(1, true), e)) {
    ReadResponseExtensions(e.Contents, Out);
  }
  t.ExpectEnd("ResponseData");
}

// Produces text for error messages; a Name that NameToRfc4514 cannot render yields a placeholder,
// so building a message does not itself throw.
std::string NameText(std::string_view Name) {
  try {
    return NameToRfc4514(Name);
  } catch (const Exception&) {
    return "(unreadable name)";
  }
}

// Whether the ResponderID names the certificate C (RFC 6960 §4.2.2.3: byKey is the SHA-1 of the
// public key bits).
bool NamesResponder(const TOcspResponse& R, const TCertInfo& C) {
  // byName compares the encoded Name bytes exactly, so equal names in different encodings do not
  // match.
  if (!R.ResponderName.empty()) {
    return R.ResponderName == C.Subject;
  }
  // A key whose bits cannot be extracted counts as no match rather than failing the check.
  try {
    return R.ResponderKeyHash == TDigest::Hash(TDigestAlg::SHA1, PublicKeyBits(C.Spki));
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace

// The name hash covers Cert's issuer field as encoded in Cert; the key hash covers the public key
// bits of Issuer's SubjectPublicKeyInfo. Hash picks the digest for both, and CheckOcspResponse
// passes each SingleResponse's own algorithm.
TOcspCertId MakeCertId(const TCertInfo& Cert, const TCertInfo& Issuer, TDigestAlg Hash) {
  TOcspCertId id;
  id.Hash = Hash;
  id.IssuerNameHash = TDigest::Hash(Hash, Cert.Issuer);
  id.IssuerKeyHash = TDigest::Hash(Hash, PublicKeyBits(Issuer.Spki));
  id.Serial = std::string(Cert.Serial);
  return id;
}

// The nesting builds OCSPRequest { TBSRequest { requestList { Request { CertID } }, [2]
// requestExtensions } }, with no version, requestor name or optionalSignature.
std::string BuildOcspRequest(const TOcspCertId& Id, std::string_view Nonce) {
  TDerBuilder b;
  b.Sequence([&](TDerBuilder& req) {
    req.Sequence([&](TDerBuilder& tbs) {
      tbs.Sequence([&](TDerBuilder& list) {
        list.Sequence([&](TDerBuilder& one) {
          one.Sequence([&](TDerBuilder& certId) {
            certId.Sequence([&](TDerBuilder& alg) {
              alg.AddOid(DigestOid(Id.Hash));
              // The digest AlgorithmIdentifier carries explicit NULL parameters.
              alg.AddNull();
            });
            certId.AddOctetString(Id.IssuerNameHash);
            certId.AddOctetString(Id.IssuerKeyHash);
            // Serial goes out as the raw content octets it was read with, which keeps it
            // byte-equal to the certificate's serial.
            certId.Add(der::kInteger, Id.Serial);
          });
        });
      });
      // An empty Nonce omits requestExtensions entirely.
      if (!Nonce.empty()) {
        tbs.Nest(der::Context(2, true), [&](TDerBuilder& wrap) {
          wrap.Sequence([&](TDerBuilder& exts) {
            exts.Sequence([&](TDerBuilder& ext) {
              ext.AddOid(oid::kPkixOcspNonce);
              // extnValue is an OCTET STRING whose content is itself a DER OCTET STRING holding
              // the nonce, the form ReadResponseExtensions unwraps first.
              ext.AddOctetString(TDerBuilder().AddOctetString(Nonce).Bytes());
            });
          });
        });
      }
    });
  });
  return b.Take();
}

// Gives message text for a status; a value outside the enumerators, such as one cast from 9, gives
// "status 9".
std::string ResponseStatusName(TOcspResponseStatus Status) {
  switch (Status) {
    case TOcspResponseStatus::successful:
      return "successful";
    case TOcspResponseStatus::malformedRequest:
      return "malformedRequest";
    case TOcspResponseStatus::internalError:
      return "internalError";
    case TOcspResponseStatus::tryLater:
      return "tryLater";
    case TOcspResponseStatus::sigRequired:
      return "sigRequired";
    case TOcspResponseStatus::unauthorized:
      return "unauthorized";
  }
  return "status " + std::to_string(static_cast<int32_t>(Status));
}

// The input must be exactly one OCSPResponse SEQUENCE with no trailing bytes; Der keeps a copy of
// that TLV.
TOcspResponse ReadOcspResponse(std::string_view Der) {
  TOcspResponse out;
  TDerReader top(Der);
  TDerElement whole = top.Expect(der::kSequence, "OCSPResponse");
  top.ExpectEnd("OCSPResponse");
  out.Der = std::string(whole.Whole);
  TDerReader r(whole.Contents);
  TDerElement status = r.Expect(kEnumerated, "responseStatus");
  // Accepts one content byte valued 0 to 6 except 4, the values TOcspResponseStatus defines; 0x04
  // or 0x07 fail.
  if (status.Contents.size() != 1 || static_cast<uint8_t>(status.Contents[0]) > 6 ||
      status.Contents[0] == 4) {
    TDerReader::Fail("responseStatus: out of range");
  }
  out.Status = static_cast<TOcspResponseStatus>(static_cast<uint8_t>(status.Contents[0]));
  TDerElement bytes;
  // responseBytes is [0] EXPLICIT; when present, it is decoded even if the status is unsuccessful.
  if (r.Optional(der::Context(0, true), bytes)) {
    TDerReader wrap(bytes.Contents);
    TDerReader rb = wrap.Enter(der::kSequence, "ResponseBytes");
    wrap.ExpectEnd("responseBytes");
    const std::string type = rb.ReadOid("responseType");
    const std::string response = rb.ReadOctetString("response");
    rb.ExpectEnd("ResponseBytes");
    // Only id-pkix-ocsp-basic is decoded; any other type is refused with an EPalvex rather than a
    // DER failure.
    if (type != oid::kPkixOcspBasic) {
      throw EPalvex("OCSP: unsupported response type " + oid::Name(type));
    }
    ReadBasicResponse(response, out);
  } else if (out.Status == TOcspResponseStatus::successful) {
    TDerReader::Fail("OCSPResponse: successful without responseBytes");
  }
  r.ExpectEnd("OCSPResponse");
  return out;
}

// Checks run in a fixed order: status, subject, signer, signature, nonce, then dates. The first
// failure throws, so the message names the earliest reason.
TOcspVerdict CheckOcspResponse(const TOcspResponse& Response, const TCertInfo& Cert,
                               const TCertInfo& Issuer, std::time_t At, std::time_t Now,
                               std::string_view Nonce) {
  if (Response.Status != TOcspResponseStatus::successful) {
    throw EPalvex("OCSP: the responder answered " + ResponseStatusName(Response.Status));
  }
  const TOcspSingleResponse* single = nullptr;
  // Each SingleResponse is compared with a CertID recomputed under that response's own digest, so
  // a SHA-256 CertID matches as well as a SHA-1 one; the first match is taken.
  for (const TOcspSingleResponse& s : Response.Responses) {
    if (s.Id == MakeCertId(Cert, Issuer, s.Id.Hash)) {
      single = &s;
      break;
    }
  }
  if (single == nullptr) {
    throw EPalvex("OCSP: the response is not about " + NameText(Cert.Subject));
  }

  TOcspVerdict v;
  // The issuer itself, or a responder it issued a certificate for id-kp-OCSPSigning (RFC 6960
  // §4.2.2.2); the name alone proves nothing, the issuer's signature on the responder must hold.
  std::string_view signerSpki;
  // The issuer signs directly when the responder ID names it; signerSpki then views Issuer's key.
  if (NamesResponder(Response, Issuer)) {
    signerSpki = Issuer.Spki;
    v.Responder = NameText(Issuer.Subject);
  } else {
    for (const std::string& der : Response.Certificates) {
      TCertInfo c;
      try {
        c = ReadCertInfo(der);
      } catch (const Exception&) {
        continue;
      }
      // Certificates that do not name the responder, or that Issuer did not both name and sign,
      // are passed over. The first one that passes decides, and if it lacks the EKU or validity,
      // the check throws instead of trying the next.
      if (!NamesResponder(Response, c) || c.Issuer != Issuer.Subject ||
          !SignedWith(Issuer.Spki, c.SignatureAlgorithm, c.Tbs, c.Signature)) {
        continue;
      }
      if (std::find(c.ExtendedKeyUsages.begin(), c.ExtendedKeyUsages.end(), oid::kKpOcspSigning) ==
          c.ExtendedKeyUsages.end()) {
        throw EPalvex("OCSP: the responder " + NameText(c.Subject) +
                      " is not authorised to sign OCSP responses (no id-kp-OCSPSigning)");
      }
      // Validity is judged at ProducedAt, not at Now, and both bounds are inclusive.
      if (Response.ProducedAt < c.NotBefore || Response.ProducedAt > c.NotAfter) {
        throw EPalvex("OCSP: the responder's certificate " + NameText(c.Subject) +
                      " was not valid when the response was produced");
      }
      // c's views point into der, which Response owns.
      signerSpki = c.Spki;
      v.Responder = NameText(c.Subject);
      v.Delegated = true;
      v.ResponderCertificate = der;
      v.ResponderNoCheck = ReadRevocationExtensions(c).OcspNoCheck;
      break;
    }
  }
  // An empty view means no candidate qualified.
  if (signerSpki.empty()) {
    throw EPalvex("OCSP: the response is signed neither by the issuer of " +
                  NameText(Cert.Subject) + " nor by a responder it authorised");
  }
  if (!SignedWith(signerSpki, Response.SignatureAlgorithm, Response.TbsResponseData,
                  Response.Signature)) {
    throw EPalvex("OCSP: the signature of the response by " + v.Responder + " does not verify");
  }
  // The nonce is compared only when one was sent and the response carries one; a response without
  // a nonce passes.
  if (!Nonce.empty() && Response.Nonce && *Response.Nonce != Nonce) {
    throw EPalvex("OCSP: the nonce of the response is not the one sent");
  }
  // A thisUpdate of exactly Now + kRevocationClockSkew passes; one second later it is refused.
  if (single->ThisUpdate > Now + kRevocationClockSkew) {
    throw EPalvex("OCSP: the response is dated in the future (thisUpdate " +
                  UtcText(single->ThisUpdate) + ")");
  }
  // A nextUpdate equal to At passes; without a nextUpdate, no upper bound applies.
  if (single->NextUpdate && *single->NextUpdate < At) {
    throw EPalvex("OCSP: the response is out of date at " + UtcText(At) + " (nextUpdate " +
                  UtcText(*single->NextUpdate) + ")");
  }
  // An unknown status is returned as a verdict, not thrown.
  v.Status = single->Status;
  v.RevocationTime = single->RevocationTime;
  v.Reason = single->Reason;
  v.ProducedAt = Response.ProducedAt;
  v.ThisUpdate = single->ThisUpdate;
  v.NextUpdate = single->NextUpdate;
  return v;
}

}  // namespace kelm
