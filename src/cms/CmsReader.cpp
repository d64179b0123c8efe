/*
 * Parses a signed-data ContentInfo into a TSignedData record in a single pass of TWalk. Each TWalk
 * method consumes its own field from a TDerReader placed on the enclosing structure, and reports a
 * missing or malformed field through Fail with that field's number. Run checks the envelope and
 * hands the SignedData sequence to SignedData, which calls Content, RevocationChoices and
 * SignerInfo in encoding order; SignerInfo in turn uses IssuerName and the attribute readers. The
 * scope fixed at construction decides whether unsupported algorithms, content types, name
 * attributes and signed attributes fail or are read. The record holds string_views into the input.
 */
#include "cms/CmsReader.h"

#include "cms/CmsCore.h"
#include "core/DerReader.h"
#include "core/Oids.h"
#include "core/errorlist.h"
#include "primitives/MiscObj.h"
#include "x509/SignatureCheck.h"

namespace kelm::cms {
namespace {

// X.520 attribute types the component records from the signer's issuer name.

// A message names its input by a prefix: a whole signature on one line helps nobody.
std::string Excerpt(std::string_view Octets) {
  // At most 32 octets are shown: a 40-octet input gives 64 hex characters followed by "...", and a
  // 20-octet one gives its 40 hex characters alone.
  constexpr size_t kShown = 32;
  std::string hex = TConvert::ToHexString(Octets.substr(0, kShown));
  return Octets.size() > kShown ? hex + "..." : hex;
}

// The walk over one ContentInfo. Each field has the number its failure is reported with.
class TWalk {
 public:
  // The walk keeps only a view of Der, so the input must outlive both the walk and the record it
  // returns; vsComponent switches on every stricter branch guarded by FComponent.
  TWalk(std::string_view Der, TVerifyScope Scope)
      : FDer(Der), FComponent(Scope == TVerifyScope::vsComponent) {}

  TSignedData Run() {
    TSignedData sd;
    TDerReader top(FDer, true);
    // The envelope checks at [00], [03] and [04] throw their own messages, two of them with an
    // excerpt. A tag that is present but cannot be read still goes through Fail.
    if (!top.PeekIs(der::kSequence)) {
      throw EPalvex("Error: not a valid CMS blob [00] " + Excerpt(FDer));
    }
    TDerElement info = Element(top, der::kSequence, 0);
    // Whole covers the ContentInfo element alone, so octets after it, such as padding, never
    // become part of the record.
    sd.Whole = info.Whole;
    TDerReader ci(info.Contents, true);
    if (!ci.PeekIs(der::kOid)) {
      Fail(1);
    }
    // OidText returns "" for a malformed OID, which never equals the signed-data constant, so a
    // broken type and a different type both fail with code 2.
    if (OidText(Element(ci, der::kOid, 1).Contents) != oid::kIdSignedData) {
      Fail(2);
    }
    if (!ci.PeekIs(der::Context(0, true))) {
      throw EPalvex("Error: not a valid CMS blob [03] " + Excerpt(FDer));
    }
    TDerReader explicitContent = Enter(ci, der::Context(0, true), 3);
    if (!explicitContent.PeekIs(der::kSequence)) {
      throw EPalvex("Error: not a CMS blob [04]");
    }
    TDerReader s = Enter(explicitContent, der::kSequence, 4);
    SignedData(s, sd);
    return sd;
  }

 private:
  // Maps a field number to one of three messages. Codes up to 3 give "not a valid CMS blob", 4 to
  // 14 give "not a valid signed data sequence", and higher codes give "not a valid SignerInfos
  // sequence"; code 7, for example, becomes "...signed data sequence [07]".
  [[noreturn]] void Fail(int Code) const {
    char num[8];
    std::snprintf(num, sizeof num, "[%02d]", Code);
    if (Code <= 3) {
      throw EPalvex(std::string("Error: not a valid CMS blob ") + num);
    }
    if (Code <= 14) {
      throw EPalvex(std::string("Error: not a valid signed data sequence ") + num);
    }
    throw EPalvex(std::string("Error: not a valid SignerInfos sequence ") + num);
  }

  // The next element, which must carry Tag; a missing, different or malformed element fails
  // with Code.
  TDerElement Element(TDerReader& R, uint8_t Tag, int Code) const {
    // The tag is checked before Next so a wrong tag consumes nothing. A reader error from Next is
    // caught and reported again with the caller's code, so each failure here carries one field
    // number.
    if (!R.PeekIs(Tag)) {
      Fail(Code);
    }
    try {
      return R.Next();
    } catch (const EPalvex&) {
      Fail(Code);
    }
  }
  TDerReader Enter(TDerReader& R, uint8_t Tag, int Code) const {
    return TDerReader(Element(R, Tag, Code).Contents, true);
  }
  std::string Oid(TDerReader& R, int Code) const {
    std::string o = OidText(Element(R, der::kOid, Code).Contents);
    // A contents that cannot be decoded comes back empty from OidText and fails with the caller's
    // code, so callers never see an empty OID.
    if (o.empty()) {
      Fail(Code);
    }
    return o;
  }
  // The parameters of a digest or signature algorithm: NULL or absent; the extended scope also
  // takes other parameters (RSASSA-PSS).
  void Parameters(TDerReader& R, int Code) const {
    // An absent parameters field is accepted. Otherwise exactly one element may follow the OID,
    // and anything after it fails with Code.
    if (R.Empty()) {
      return;
    }
    if (R.PeekIs(der::kNull)) {
      TDerElement e = Element(R, der::kNull, Code);
      // A NULL parameter must have empty contents.
      if (!e.Contents.empty()) {
        Fail(Code);
      }
    } else if (FComponent) {
      Fail(Code);
    } else {
      // The extended scope consumes one element of whatever tag comes next without interpreting
      // it.
      Element(R, R.PeekTag(), Code);
    }
    if (!R.Empty()) {
      Fail(Code);
    }
  }

  void SignedData(TDerReader& S, TSignedData& Sd) const {
    Sd.Version = SmallInt(S, 5);
    TDerReader digests = Enter(S, der::kSet, 6);
    // The do-while reads the first AlgorithmIdentifier unconditionally, so an empty
    // digestAlgorithms SET fails with code 7 instead of yielding an empty list.
    do {
      TDerReader alg = Enter(digests, der::kSequence, 7);
      std::string o = Oid(alg, 8);
      if (FComponent && o != oid::kSha256) {
        throw EPalvex("Error: the digital signature algorithm is not supported [09] " + o);
      }
      Parameters(alg, 10);
      Sd.DigestAlgorithmOids.push_back(o);
    } while (!digests.Empty());

    TDerReader encap = Enter(S, der::kSequence, 11);
    Sd.ContentType = Oid(encap, 12);
    if (FComponent && Sd.ContentType != oid::kIdData) {
      throw EPalvex("Error: signature type is not recognised [13]");
    }
    Content(encap, Sd);

    // Only SEQUENCE-tagged certificate choices are listed in Certificates. Other choices are
    // stepped over but stay inside CertificatesContents.
    if (S.PeekIs(der::Context(0, true))) {
      TDerElement certs = Element(S, der::Context(0, true), 14);
      Sd.CertificatesContents = certs.Contents;
      TDerReader list(certs.Contents, true);
      while (!list.Empty()) {
        TDerElement c = ElementAny(list, 14);
        if (c.Tag == der::kSequence) {
          Sd.Certificates.push_back(c.Whole);
        }
      }
    }
    // In component scope the certificates field must be present and its first octet must be the
    // SEQUENCE tag 0x30, so a signature that carries no certificates fails with [14-3].
    if (FComponent && (Sd.CertificatesContents.empty() || Sd.CertificatesContents[0] != 0x30)) {
      throw EPalvex("Error: not a valid signed certificate sequence [14-3] " +
                    Excerpt(Sd.CertificatesContents));
    }
    if (S.PeekIs(der::Context(1, true))) {
      // A crls element that cannot be read fails with 15, the same number the SignerInfos SET
      // uses, but its contents never cause a failure.
      RevocationChoices(Element(S, der::Context(1, true), 15).Contents, Sd);
    }

    TDerReader infos = Enter(S, der::kSet, 15);
    // In component scope the loop stops after the first SignerInfo, and whatever follows inside
    // the SignedData is left unchecked. The extended scope reads every SignerInfo and then
    // requires the SignedData to end.
    do {
      Sd.Signers.push_back(SignerInfo(Enter(infos, der::kSequence, 16)));
      // The component reads the first signer.
    } while (!FComponent && !infos.Empty());
    if (!FComponent) {
      S.ExpectEnd("SignedData");
    }
  }

  // eContent [0] EXPLICIT OCTET STRING, or its constructed form in chunks (X.690 §8.7.3).
  // The revocation data is read for the revocation checks only, which judge each item: an item
  // that cannot be read ends the list without failing the signature.
  static void RevocationChoices(std::string_view Contents, TSignedData& Sd) {
    try {
      TDerReader list(Contents);
      while (!list.Empty()) {
        TDerElement e = list.Next();
        // A bare SEQUENCE is taken as a CertificateList. A [1] constructed choice counts only when
        // its format OID is the OCSP-response constant, and then its SEQUENCE is kept whole; other
        // tags are skipped.
        if (e.Tag == der::kSequence) {
          Sd.Crls.push_back(e.Whole);
        } else if (e.Tag == der::Context(1, true)) {
          TDerReader other(e.Contents);
          if (other.ReadOid("otherRevInfoFormat") == oid::kRiOcspResponse) {
            Sd.OcspResponses.push_back(other.Expect(der::kSequence, "OCSPResponse").Whole);
          }
        }
      }
    } catch (const EPalvex&) {
    }
  }

  void Content(TDerReader& Encap, TSignedData& Sd) const {
    // An encapContentInfo holding only the content type is a detached signature: HasContent stays
    // false and Content stays empty.
    if (Encap.Empty()) {
      return;
    }
    if (!Encap.PeekIs(der::Context(0, true))) {
      // The content type's OID octets as characters, as the component reports them.
      throw EPalvex("Error: not a valid signed data sequence [14-1] " + EncodeOid(Sd.ContentType));
    }
    TDerReader wrapper = Enter(Encap, der::Context(0, true), 14);
    Sd.HasContent = true;
    TDerElement octets = ElementAny(wrapper, 14);
    Chunks(octets, Sd.Content, 0);
    // Exactly one eContent element is allowed, with nothing after it inside the [0] or the
    // encapContentInfo.
    if (!wrapper.Empty() || !Encap.Empty()) {
      Fail(14);
    }
  }
  void Chunks(const TDerElement& E, std::vector<std::string_view>& Out, int Depth) const {
    // A primitive OCTET STRING adds one chunk, at any depth. Constructed strings may nest at depth
    // 0 and 1 but fail at depth 2, and any other tag fails with 14; parts of 1000 and 24 octets
    // give two views.
    if (E.Tag == der::kOctetString) {
      Out.push_back(E.Contents);
      return;
    }
    if (E.Tag != (der::kOctetString | der::kConstructed) || Depth > 1) {
      Fail(14);
    }
    TDerReader parts(E.Contents, true);
    while (!parts.Empty()) {
      Chunks(ElementAny(parts, 14), Out, Depth + 1);
    }
  }

  TDerElement ElementAny(TDerReader& R, int Code) const {
    // Works like Element but accepts whatever tag comes next; an empty reader fails with Code.
    if (R.Empty()) {
      Fail(Code);
    }
    try {
      return R.Next();
    } catch (const EPalvex&) {
      Fail(Code);
    }
  }

  int64_t SmallInt(TDerReader& R, int Code) const {
    TDerElement e = Element(R, der::kInteger, Code);
    // The contents must be 1 to 8 octets; a nine-octet or empty INTEGER fails with the caller's
    // code before decoding. The value is then read by a fresh reader over the whole encoding.
    if (e.Contents.empty() || e.Contents.size() > 8) {
      Fail(Code);
    }
    TDerReader again(e.Whole);
    return again.ReadSmallInt();
  }

  TSignerInfo SignerInfo(TDerReader Si) const {
    TSignerInfo s;
    s.Version = SmallInt(Si, 17);
    // Only the extended scope accepts a primitive [0] subjectKeyIdentifier. Component scope always
    // expects issuerAndSerialNumber, and IssuerNameDer stays empty in the key-identifier case,
    // which FindSignerCertificate relies on.
    if (!FComponent && Si.PeekIs(der::Context(0, false))) {
      s.SubjectKeyIdentifier = Element(Si, der::Context(0, false), 18).Contents;
    } else {
      TDerReader sid = Enter(Si, der::kSequence, 18);
      TDerElement name = Element(sid, der::kSequence, 19);
      s.IssuerNameDer = name.Whole;
      IssuerName(name.Contents, s);
      TDerElement serial = Element(sid, der::kInteger, 28);
      // The serial number must have at least one contents octet.
      if (serial.Contents.empty()) {
        Fail(28);
      }
      s.SerialContents = serial.Contents;
    }

    TDerReader digest = Enter(Si, der::kSequence, 29);
    s.DigestAlgorithmOid = Oid(digest, 30);
    if (FComponent && s.DigestAlgorithmOid != oid::kSha256) {
      throw EPalvex("Error: the digital hash algorithm is not supported [31]");
    }
    Parameters(digest, 32);

    // Both the whole [0] element and its contents are kept, because SignedAttributesForSignature
    // needs both to rebuild the signed SET.
    if (Si.PeekIs(der::Context(0, true))) {
      TDerElement attrs = Element(Si, der::Context(0, true), 34);
      s.SignedAttrsWhole = attrs.Whole;
      s.SignedAttrsContents = attrs.Contents;
      TDerReader list(attrs.Contents, true);
      while (!list.Empty()) {
        s.SignedAttributes.push_back(SignedAttribute(list));
      }
    }

    TDerElement sigAlg = Element(Si, der::kSequence, 40);
    // The AlgorithmIdentifier is kept as encoded so the verifier can read its parameters later.
    s.SignatureAlgorithmDer = sigAlg.Whole;
    TDerReader alg(sigAlg.Contents, true);
    s.SignatureAlgorithmOid = Oid(alg, 41);
    Parameters(alg, 43);
    s.Signature = Element(Si, der::kOctetString, 44).Contents;

    // Unsigned attributes are read only in extended scope. In component scope, whatever follows
    // the signature value is left unread.
    if (!FComponent) {
      if (Si.PeekIs(der::Context(1, true))) {
        TDerReader list = Enter(Si, der::Context(1, true), 45);
        while (!list.Empty()) {
          s.UnsignedAttributes.push_back(Attribute(list, 45));
        }
      }
      // In extended scope nothing may follow the unsigned attributes.
      if (!Si.Empty()) {
        Fail(45);
      }
    }
    return s;
  }

  // The issuer Name of the signer identifier. The component walks it RDN by RDN and knows five
  // attribute types; the extended scope keeps the name as encoded and records what it knows.
  void IssuerName(std::string_view Contents, TSignerInfo& S) const {
    TDerReader rdns(Contents, true);
    while (!rdns.Empty()) {
      // The extended scope steps over an element that is not an RDN SET instead of failing.
      if (!FComponent && !rdns.PeekIs(der::kSet)) {
        ElementAny(rdns, 20);
        continue;
      }
      TDerReader rdn = Enter(rdns, der::kSet, 20);
      while (!rdn.Empty()) {
        TDerReader atv = Enter(rdn, der::kSequence, 21);
        std::string type = Oid(atv, 22);
        std::string* field = nullptr;
        int code = 0;
        // Each known type has its own failure code, 23 to 27. A repeated type overwrites the
        // earlier value, so the last occurrence wins.
        if (type == oid::kCountryName) {
          field = &S.CountryName, code = 23;
        } else if (type == oid::kOrganizationName) {
          field = &S.OrganizationName, code = 24;
        } else if (type == oid::kCommonName) {
          field = &S.CommonName, code = 25;
        } else if (type == oid::kOrganizationIdentifier) {
          field = &S.OrganizationIdentifier, code = 26;
        } else if (type == oid::kOrganizationalUnitName) {
          field = &S.OrganizationalUnitName, code = 27;
        }
        if (field == nullptr) {
          if (FComponent) {
            // The component's walk expects the next RDN where the value stands.
            Fail(20);
          }
          // In extended scope an unknown type's value is left unread and the walk moves on to the
          // next attribute of the RDN.
          continue;
        }
        // Only UTF8String and PrintableString values are taken: an IA5String country fails with 23
        // in component scope and leaves CountryName empty in extended scope.
        bool text = atv.PeekIs(der::kUtf8String) || atv.PeekIs(der::kPrintableString);
        if (!text) {
          if (FComponent) {
            Fail(code);
          }
          continue;
        }
        *field = std::string(ElementAny(atv, code).Contents);
      }
    }
  }

  // Values are kept as whole encodings, tag included. An empty SET gives no values, and anything
  // after the SET fails with Code.
  TAttribute Attribute(TDerReader& List, int Code) const {
    TDerReader a = Enter(List, der::kSequence, Code);
    TAttribute attr;
    attr.Oid = Oid(a, Code);
    TDerReader values = Enter(a, der::kSet, Code);
    while (!values.Empty()) {
      attr.Values.push_back(ElementAny(values, Code).Whole);
    }
    if (!a.Empty()) {
      Fail(Code);
    }
    return attr;
  }

  TAttribute SignedAttribute(TDerReader& List) const {
    if (!FComponent) {
      return Attribute(List, 34);
    }
    TDerReader a = Enter(List, der::kSequence, 34);
    TAttribute attr;
    attr.Oid = Oid(a, 35);
    const std::string& o = attr.Oid;
    // Component scope knows six attribute types, each with its expected value tag, and records
    // only the first value of the SET.
    if (o == oid::kContentType) {
      TDerReader v = Enter(a, der::kSet, 36);
      attr.Values.push_back(Element(v, der::kOid, 37).Whole);
    } else if (o == oid::kMessageDigest) {
      TDerReader v = Enter(a, der::kSet, 37);
      attr.Values.push_back(Element(v, der::kOctetString, 38).Whole);
    } else if (o == oid::kRevocationInfoArchival || o == oid::kSigningCertificateV2) {
      TDerReader v = Enter(a, der::kSet, 39);
      attr.Values.push_back(ElementAny(v, 39).Whole);
    } else if (o == oid::kSigningTime) {
      TDerReader v = Enter(a, der::kSet, 39);
      // The signing time must be a UTCTime, GeneralizedTime or T61String.
      if (!v.PeekIs(der::kUtcTime) && !v.PeekIs(der::kGeneralizedTime) &&
          !v.PeekIs(der::kT61String)) {
        throw EPalvex("Error: invaled time tag in SignerInfos sequence [39-1]");
      }
      attr.Values.push_back(ElementAny(v, 39).Whole);
    } else if (o == oid::kAlgorithmProtection) {
      TDerReader v = Enter(a, der::kSet, 39);
      auto need = [&](uint8_t Tag, const char* Message) {
        if (!v.PeekIs(Tag)) {
          throw EPalvex(Message);
        }
      };
      // For algorithm protection only tags are checked: the value must be a SEQUENCE that starts
      // with a SEQUENCE followed by a constructed [1].
      need(der::kSequence, "Error: invalid time tag in SignerInfos sequence [39-1]");
      TDerElement value = ElementAny(v, 39);
      attr.Values.push_back(value.Whole);
      TDerReader inner(value.Contents, true);
      if (!inner.PeekIs(der::kSequence)) {
        throw EPalvex("Error: SignerInfos sequence [39-2]");
      }
      ElementAny(inner, 39);
      if (!inner.PeekIs(der::Context(1, true))) {
        throw EPalvex("Error: SignerInfos sequence [39-3]");
      }
    } else {
      // The component's walk knows no other attribute: it fails where it expects the next one.
      Fail(34);
    }
    if (!a.Empty()) {
      Fail(34);
    }
    return attr;
  }

  std::string_view FDer;
  bool FComponent;
};

}  // namespace

// Decoding errors are caught so callers can compare against "" instead of handling exceptions.
std::string OidText(std::string_view Contents) {
  try {
    return DecodeOid(Contents);
  } catch (const EPalvex&) {
    return {};
  }
}

// Searches linearly for the first attribute with this OID that has at least one value. An
// attribute with an empty SET is passed over, so a later one with the same OID may answer.
std::string_view TSignerInfo::SignedValue(const char* Oid) const {
  for (const TAttribute& a : SignedAttributes) {
    if (a.Oid == Oid && !a.Values.empty()) {
      return a.Values.front();
    }
  }
  return {};
}

// Without signed attributes both views are empty when passed on.
std::string TSignerInfo::SignedAttributesForSignature() const {
  return SignedAttributesAsSigned(SignedAttrsWhole, SignedAttrsContents);
}

TSignedData ReadSignedData(std::string_view Der, TVerifyScope Scope) {
  // The walk is temporary, but the returned record still points into Der.
  return TWalk(Der, Scope).Run();
}

}  // namespace kelm::cms
