/*
 * Decodes the extensions of an X.509 certificate into a TX509Extensions record.
 * ProcessExtensionData walks the Extension SEQUENCEs in order, reads each OID and optional
 * critical flag, and passes the OCTET STRING value to a reader chosen by that OID. Every reader
 * walks DER through TCertWalker, whose Need, Any and Peek throw EPalvex with a coded message when
 * an element is missing or has the wrong tag. Name strings become UTF-8 through NameValueToUtf8.
 * Fields of X are assigned or appended as extensions arrive, so a later extension of the same kind
 * replaces string fields and adds to lists.
 */
#include "x509/X509Values.h"

#include "core/Bytes.h"
#include "core/Diagnostics.h"
#include "core/Oids.h"
#include "core/errorlist.h"

namespace kelm {

namespace {

// ExtMsg("53") gives "ProcessExtensionData: not a valid certificate [53]"; the code in brackets
// tells which check failed.
const std::string kExt = "ProcessExtensionData: not a valid certificate [";

std::string ExtMsg(const std::string& Code) {
  return kExt + Code + "]";
}

// The caller completes it with a code and "]", as in kPolicy + "01]".
const std::string kPolicy = "GetPolicyInformation: not a valid certificate [";

bool StartsWith(const std::string& S, const std::string& Prefix) {
  // With position 0, compare never throws. An S shorter than Prefix compares unequal, so
  // StartsWith("1.2", "1.2.840.") is false.
  return S.compare(0, Prefix.size(), Prefix) == 0;
}

// A code point a name's string cannot hold (a surrogate, or beyond U+10FFFF) shows as U+FFFD.
void AppendCodePoint(std::string& Out, uint32_t Cp) {
  // Examples: 0xD800 and 0x110000 both append U+FFFD, while 0x41 appends "A".
  AppendUtf8(Out, Cp > 0x10FFFF || (Cp >= 0xD800 && Cp <= 0xDFFF) ? 0xFFFD : Cp);
}

// The string value of an element, for the places where any DisplayText or DirectoryString may
// appear; empty for other tags.
std::string StringValue(const TDerElement& E) {
  // Any other tag gives an empty string, which callers treat as no text.
  if (IsNameStringTag(E.Tag) || E.Tag == 0x1A) {
    return NameValueToUtf8(E.Tag, E.Contents);
  }
  return std::string();
}

void SetPolicy(TX509Extensions& X, const std::string& Oid, bool& Known) {
  // Known starts true and is cleared only at the end of the chain, so any match counts as known,
  // even one that sets no field.
  Known = true;
  static const char* const kQcp[] = {"0.4.0.194112.1.0", "0.4.0.194112.1.1", "0.4.0.194112.1.2",
                                     "0.4.0.194112.1.3", "0.4.0.194112.1.4", "0.4.0.194112.1.5",
                                     "0.4.0.194112.1.6"};
  for (int i = 0; i < 7; i++) {
    if (Oid == kQcp[i]) {
      // The position in kQcp is cast to the enum, so the array order must follow TEuQCTypes. The
      // loop bound 7 matches the array size.
      X.EuCertificatePractice = static_cast<TEuQCTypes>(i);
      return;
    }
  }
  // ETSI EN 319 411-1 §5.3: NCP, NCP+, LCP, EVCP, EVCP+ (historic), DVCP, OVCP, IVCP.
  static const char* const kCp[] = {"0.4.0.2042.1.1", "0.4.0.2042.1.2", "0.4.0.2042.1.3",
                                    "0.4.0.2042.1.4", "0.4.0.2042.1.5", "0.4.0.2042.1.6",
                                    "0.4.0.2042.1.7", "0.4.0.2042.1.8"};
  for (int i = 0; i < 8; i++) {
    if (Oid == kCp[i]) {
      // The same rule holds here, with TEtsiPolicyTypes and 8 entries.
      X.NormalisedCertificatePolicy = static_cast<TEtsiPolicyTypes>(i);
      return;
    }
  }
  if (Oid == "2.16.724.1.3.5.8") {
    X.PKIDisclosureStatements = true;
  } else if (Oid == oid::kAnyPolicy) {
    X.AnyPolicy = true;
  } else if (Oid == oid::kCabfDomainValidated) {
    X.DomainValidated = true;
  } else if (Oid == oid::kCabfOrganizationValidated) {
    X.IdentityValidated = true;
  } else if (Oid == "2.23.140.1.4.1" || Oid == "2.23.140.1.3") {
    X.CodeSigning = true;
  } else if (Oid == "2.23.140.1.2" || Oid == "2.23.140.1.5.2.1" || Oid == "2.23.140.1.5.2.2" ||
             Oid == "2.23.140.1.5.2.3" || Oid == "1.3.6.1.4.1.4146.1.20" ||
             Oid == "1.3.6.1.4.1.11129.2.5.1" || Oid == "1.3.6.1.4.1.44947.1.1.1" ||
             Oid == "1.3.6.1.4.1.311.21.47" || Oid == "1.3.76.16.5" ||
             Oid == "1.2.840.113741.1.5.1.105.1") {
    // Recognised; no field.
  } else {
    // An unknown OID changes nothing here; GetPolicyInformation stores it only when it carries no
    // qualifiers.
    Known = false;
  }
}

// ProcessPolicyQualifier: one PolicyQualifierInfo (RFC 5280 §4.2.1.4) after its OID.
void ProcessPolicyQualifier(TX509Extensions& X, const std::string& Oid, TCertWalker& Q) {
  // Every failure inside a qualifier reports code 03.
  const std::string msg = kPolicy + "03]";
  if (Oid == oid::kQtCps) {
    TDerElement uri = Q.Need(der::kIa5String, msg);
    // This overwrites CertificatePolicies, including an unknown policy OID stored there earlier.
    X.CertificatePolicies = std::string(uri.Contents);
  } else if (Oid == oid::kQtUnotice) {
    // UserNotice ::= SEQUENCE { noticeRef NoticeReference OPTIONAL, explicitText DisplayText
    // OPTIONAL }; only the explicit text is kept.
    TCertWalker notice(Q.Need(der::kSequence, msg).Contents);
    // The noticeRef SEQUENCE is skipped. Any other element is taken as the text, and the last one
    // wins.
    while (!notice.Empty()) {
      TDerElement e = notice.Any(msg);
      if (e.Tag != der::kSequence) {
        X.CertificateUnotice = StringValue(e);
      }
    }
  } else if (Oid == "1.3.6.1.5.5.7.2.3") {
    // Each element with a string value replaces the previous one, and elements of other tags are
    // passed over. Qualifier OIDs not listed leave X unchanged.
    while (!Q.Empty()) {
      TDerElement e = Q.Any(msg);
      std::string v = StringValue(e);
      if (!v.empty()) {
        X.CertificateTextNotice = v;
      }
    }
  }
}

void GetPolicyInformation(TX509Extensions& X, std::string_view Value) {
  TCertWalker outer(Value);
  TCertWalker list(outer.Need(der::kSequence, kPolicy + "01]").Contents);
  std::string last;
  while (!list.Empty()) {
    // The message names the previous policy OID, or nothing for the first, to locate a malformed
    // entry.
    TCertWalker info(list.Need(der::kSequence, kPolicy + "02]: " + last).Contents);
    std::string oid = DecodeOid(info.Need(der::kOid, kPolicy + "03]").Contents);
    last = oid;
    bool known = false;
    SetPolicy(X, oid, known);
    // A PolicyInformation without qualifiers ends here, and an unknown OID is stored as text.
    if (info.Empty()) {
      if (!known) {
        X.CertificatePolicies = oid;
      }
      continue;
    }
    TCertWalker qualifiers(info.Need(der::kSequence, kPolicy + "02]").Contents);
    // policyQualifiers must be the last element; anything after it is refused with code 02.
    if (!info.Empty()) {
      throw EPalvex(kPolicy + "02]");
    }
    while (!qualifiers.Empty()) {
      TCertWalker q(qualifiers.Need(der::kSequence, kPolicy + "03]").Contents);
      std::string qoid = DecodeOid(q.Need(der::kOid, kPolicy + "03]").Contents);
      ProcessPolicyQualifier(X, qoid, q);
    }
  }
}

void ProcessQcStatements(TX509Extensions& X, std::string_view Contents) {
  TCertWalker list(Contents);
  while (!list.Empty()) {
    TCertWalker st(list.Need(der::kSequence, ExtMsg("113")).Contents);
    std::string oid = DecodeOid(st.Need(der::kOid, ExtMsg("114")).Contents);
    // Statements whose OID is not listed are ignored, and their remaining contents are left
    // unread.
    if (oid == oid::kQcCompliance) {
      X.EtsiQcs.Compliance = true;
    } else if (oid == oid::kQcLimitValue) {
      X.EtsiQcs.QcLimitValue = true;
    } else if (oid == oid::kQcRetentionPeriod) {
      TDerElement n = st.Need(der::kInteger, ExtMsg("120"));
      // Only a one-octet INTEGER is kept: 02 01 0F sets 15. A two-octet value such as 00 80 (128)
      // leaves the field unchanged.
      if (n.Contents.size() == 1) {
        X.EtsiQcs.RetentionPeriod = static_cast<uint8_t>(n.Contents[0]);
      }
    } else if (oid == oid::kQcSscd) {
      X.EtsiQcs.QcSSCD = true;
    } else if (oid == oid::kQcPds) {
      X.PKIDisclosureStatements = true;
      TCertWalker locations(st.Need(der::kSequence, ExtMsg("121")).Contents);
      // An empty location list is refused with code 124.
      if (locations.Empty()) {
        throw EPalvex(ExtMsg("124"));
      }
      bool first = true;
      while (!locations.Empty()) {
        // first picks the codes for the first location (122, 123) over those for later ones (125,
        // 126, 127). Each location adds a "(document) url" entry, then a "(language) …" entry when
        // more follows.
        TCertWalker loc(locations.Need(der::kSequence, ExtMsg(first ? "122" : "125")).Contents);
        TDerElement url = loc.Need(der::kIa5String, ExtMsg(first ? "123" : "126"));
        X.PKIDisclosureStatementList.push_back("(document) " + std::string(url.Contents));
        if (!loc.Empty()) {
          TDerElement lang = loc.Any(ExtMsg(first ? "123" : "127"));
          X.PKIDisclosureStatementList.push_back("(language) " + StringValue(lang));
        }
        first = false;
      }
    } else if (oid == oid::kQcType) {
      TCertWalker types(st.Need(der::kSequence, ExtMsg("128")).Contents);
      // Only the first type OID is read. Known types set 1, 2 or 3, and any other leaves QcType
      // unchanged.
      std::string t = DecodeOid(types.Need(der::kOid, ExtMsg("129")).Contents);
      if (t == oid::kQcTypeESign) {
        X.EtsiQcs.QcType = 1;
      } else if (t == oid::kQcTypeESeal) {
        X.EtsiQcs.QcType = 2;
      } else if (t == oid::kQcTypeWeb) {
        X.EtsiQcs.QcType = 3;
      }
    } else if (oid == oid::kQcCClegislation) {
      X.EtsiQcs.QcCClegislation = true;
    }
  }
}

// ProcessAccessDescriptors: AccessDescription list (RFC 5280 §4.2.2.1).
void ProcessAccessDescriptors(TX509Extensions& X, std::string_view Contents) {
  TCertWalker list(Contents);
  while (!list.Empty()) {
    TCertWalker ad(list.Need(der::kSequence, ExtMsg("81")).Contents);
    std::string method = DecodeOid(ad.Need(der::kOid, ExtMsg("82")).Contents);
    // Only the low four bits of the tag are checked, so tag number 6 (the
    // uniformResourceIdentifier choice, 0x86) passes in any class; other GeneralName forms are
    // refused with code 83.
    if ((ad.Peek(ExtMsg("83")) & 0x0F) != 6) {
      throw EPalvex(ExtMsg("83"));
    }
    std::string uri(ad.Any(ExtMsg("83")).Contents);
    TPkixAccessDescriptors& d = X.PkixAccessDescriptors;
    const std::string base = "1.3.6.1.5.5.7.48.";
    // Methods outside this arc are skipped after their element has been read.
    if (!StartsWith(method, base)) {
      continue;
    }
    const std::string n = method.substr(base.size());
    // The last arc picks the field. Arcs 8, 9, 10 and any above 14 have no field, and their URI is
    // dropped.
    std::string* target = n == "1"    ? &d.OCSP
                          : n == "2"  ? &d.CAIssuers
                          : n == "3"  ? &d.TimeStamping
                          : n == "4"  ? &d.AuthorityDVCS
                          : n == "5"  ? &d.CertificateAuthorityRepository
                          : n == "6"  ? &d.IdAdHttpCerts
                          : n == "7"  ? &d.IdAdHttpCRLs
                          : n == "11" ? &d.IdAdSignedObject
                          : n == "12" ? &d.IdAdCmc
                          : n == "13" ? &d.IdAdRpkiNotify
                          : n == "14" ? &d.IdAdStirTNList
                                      : nullptr;
    if (target != nullptr) {
      *target = uri;
    }
  }
}

// Attributes of a Name as "(OID) value" entries.
void AppendNameEntries(std::string_view NameContents, TStringList& L, const std::string& Msg) {
  TCertWalker rdns(NameContents);
  while (!rdns.Empty()) {
    TCertWalker set(rdns.Need(der::kSet, Msg).Contents);
    while (!set.Empty()) {
      TCertWalker atv(set.Need(der::kSequence, Msg).Contents);
      std::string oid = DecodeOid(atv.Need(der::kOid, Msg).Contents);
      TDerElement v = atv.Any(Msg);
      if (IsNameStringTag(v.Tag)) {
        L.push_back("(" + oid + ") " + NameValueToUtf8(v.Tag, v.Contents));
      }
    }
  }
}

std::string IpText(std::string_view A) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (A.size() == 4) {
    for (size_t i = 0; i < 4; i++) {
      if (i > 0) {
        out += '.';
      }
      out += std::to_string(static_cast<uint8_t>(A[i]));
    }
    return out;
  }
  if (A.size() == 16) {
    // RFC 4291 §2.2 first form: eight groups of hexadecimal, leading zeros dropped.
    for (size_t i = 0; i < 16; i += 2) {
      if (i > 0) {
        out += ':';
      }
      // Each pair of octets forms one group, printed as uppercase hex without leading zeros and
      // with no "::" shortening. So 20 01 0D B8 00 00 … gives "2001:DB8:0:…".
      unsigned v = (static_cast<uint8_t>(A[i]) << 8) | static_cast<uint8_t>(A[i + 1]);
      // Eight bytes hold the widest group, "FFFF", plus its terminator.
      char buf[8];
      snprintf(buf, sizeof buf, "%X", v);
      out += buf;
    }
    return out;
  }
  // Any other length, such as an 8-octet address and mask, is written as plain uppercase hex.
  for (char c : A) {
    out += kHex[static_cast<uint8_t>(c) >> 4];
    out += kHex[static_cast<uint8_t>(c) & 15];
  }
  return out;
}

// ProcessAltNames: GeneralNames contents (RFC 5280 §4.2.1.6) into L.
void ProcessAltNames(TX509Extensions& X, std::string_view Contents, TStringList& L) {
  const std::string msg = ExtMsg("61");
  const std::string altMsg = "ProcessExtensionData: not a valid alt name sequence [";
  TCertWalker names(Contents);
  while (!names.Empty()) {
    TDerElement g = names.Any(msg);
    switch (g.Tag) {
      // rfc822Name, dNSName and uniformResourceIdentifier are copied as their raw octets.
      case 0x81:
      case 0x82:
      case 0x86:
        L.emplace_back(g.Contents);
        break;
      case 0x88:
        // registeredID: keep the OID text, not its octets.
        L.push_back(DecodeOid(g.Contents));
        break;
      case 0xA4: {
        TCertWalker dn(g.Contents);
        // directoryName is EXPLICIT: its contents hold the Name SEQUENCE, and each attribute is
        // added as an "(OID) value" entry.
        AppendNameEntries(dn.Need(der::kSequence, msg).Contents, L, msg);
        break;
      }
      case 0xA0: {
        // OtherName ::= SEQUENCE { type-id OID, value [0] EXPLICIT ANY }
        TCertWalker on(g.Contents);
        std::string oid = DecodeOid(on.Need(der::kOid, msg).Contents);
        // Only a value with a name string tag is kept; other values add nothing.
        TCertWalker value(on.Need(0xA0, msg).Contents);
        TDerElement v = value.Any(msg);
        if (IsNameStringTag(v.Tag)) {
          L.push_back("(" + oid + ") " + NameValueToUtf8(v.Tag, v.Contents));
        }
        break;
      }
      case 0x80:
      case 0x84: {
        // For primitive [0] and [4], the contents are read as a SEQUENCE of an OID and a primitive
        // [0] whose octets are kept. Codes 148-1 to 148-3 name the step that failed.
        TCertWalker in(g.Contents);
        TCertWalker seq(in.Need(der::kSequence, altMsg + "148-1]").Contents);
        seq.Need(der::kOid, altMsg + "148-2]");
        L.emplace_back(seq.Need(0x80, altMsg + "148-3]").Contents);
        break;
      }
      case 0x83: {
        TCertWalker in(g.Contents);
        TCertWalker seq(in.Need(der::kSequence, msg).Contents);
        while (!seq.Empty()) {
          // Elements with an even tag number go to nameAssigner and odd ones to partyName, so [0]
          // sets nameAssigner and [1] sets partyName; a repeated element overwrites.
          TDerElement e = seq.Any(msg);
          ((e.Tag & 0x1F) % 2 == 0 ? X.EdiPartyName.nameAssigner : X.EdiPartyName.partyName) =
              std::string(e.Contents);
        }
        break;
      }
      case 0x87:
        L.push_back(IpText(g.Contents));
        break;
      // Other tags are passed over without error.
      default:
        break;
    }
  }
}

// authorityCertIssuer names the issuer of the issuing CA's certificate (RFC 5280 §4.2.1.1), not
// this certificate's issuer: below an intermediate CA the two differ, so the name is only walked
// for its structure and never compared.
void CompareAkiName(std::string_view NameContents, const TExtensionContext& C) {
  const std::string structure = ExtMsg("22");
  TCertWalker rdns(NameContents);
  while (!rdns.Empty()) {
    TCertWalker set(rdns.Need(der::kSet, structure).Contents);
    while (!set.Empty()) {
      TCertWalker atv(set.Need(der::kSequence, structure).Contents);
      atv.Need(der::kOid, structure);
      // Each attribute value is read whatever its tag and then discarded; only the nesting is
      // checked.
      atv.Any(structure);
    }
  }
}

void ProcessAuthorityKeyId(TX509Extensions& X, std::string_view Value, const std::string& Oid,
                           const TExtensionContext& C) {
  const std::string msg = ExtMsg("22");
  TCertWalker v(Value);
  // The value is accepted both wrapped in a SEQUENCE and as bare fields.
  TCertWalker aki = v.PeekIs(der::kSequence) ? TCertWalker(v.Need(der::kSequence, msg).Contents)
                                             : TCertWalker(Value);
  while (!aki.Empty()) {
    TDerElement e = aki.Any(msg);
    // The low four bits of the tag select the field, so 0x80 and 0xA0 both count as keyIdentifier.
    // [1] holds issuer names and [2] is skipped; anything else is logged with code 190.
    switch (e.Tag & 0x0F) {
      case 0:
        X.AuthorityKeyIdentifier = UpperHex(e.Contents);
        break;
      case 1: {
        // authorityCertIssuer GeneralNames: the directory names are compared.
        TCertWalker names(e.Contents);
        while (!names.Empty()) {
          TDerElement g = names.Any(msg);
          // Only directoryName entries are walked; other GeneralName forms are skipped.
          if (g.Tag == 0xA4) {
            TCertWalker dn(g.Contents);
            CompareAkiName(dn.Need(der::kSequence, msg).Contents, C);
          }
        }
        break;
      }
      case 2:
        break;
      default:
        DebugLog("Unknown OID [190] " + Oid);
        break;
    }
  }
}

}  // namespace

bool IsNameStringTag(uint8_t Tag) {
  // These are the universal tags of UTF8String, PrintableString, TeletexString, IA5String,
  // VisibleString, UniversalString and BMPString.
  return Tag == 0x0C || Tag == 0x13 || Tag == 0x14 || Tag == 0x16 || Tag == 0x1A || Tag == 0x1C ||
         Tag == 0x1E;
}

std::string NameValueToUtf8(uint8_t Tag, std::string_view C) {
  std::string out;
  if (Tag == der::kBmpString) {
    // Each big-endian 16-bit unit is a code point on its own: 00 E9 gives U+00E9, a surrogate unit
    // becomes U+FFFD, and an odd trailing octet is dropped.
    for (size_t i = 0; i + 1 < C.size(); i += 2) {
      uint32_t u = (static_cast<uint8_t>(C[i]) << 8) | static_cast<uint8_t>(C[i + 1]);
      AppendCodePoint(out, u);
    }
    return out;
  }
  if (Tag == 0x1C) {
    // Four big-endian octets make each code point; 1 to 3 trailing octets are dropped.
    for (size_t i = 0; i + 3 < C.size(); i += 4) {
      uint32_t u = (static_cast<uint32_t>(static_cast<uint8_t>(C[i])) << 24) |
                   (static_cast<uint32_t>(static_cast<uint8_t>(C[i + 1])) << 16) |
                   (static_cast<uint32_t>(static_cast<uint8_t>(C[i + 2])) << 8) |
                   static_cast<uint8_t>(C[i + 3]);
      AppendCodePoint(out, u);
    }
    return out;
  }
  if (Tag == der::kT61String) {
    // Each octet is taken as the code point of the same value (0 to 255) and re-encoded, so E9
    // becomes C3 A9.
    for (char c : C) {
      AppendCodePoint(out, static_cast<uint8_t>(c));
    }
    return out;
  }
  // UTF8String, PrintableString, IA5String and VisibleString contents are returned unchanged.
  return std::string(C);
}

uint8_t TCertWalker::Peek(const std::string& Msg) const {
  // Empty input throws rather than returning a tag, so callers never see a made-up value.
  if (FReader.Empty()) {
    throw EPalvex(Msg);
  }
  return FReader.PeekTag();
}

TDerElement TCertWalker::Need(uint8_t Tag, const std::string& Msg) {
  // A wrong tag throws Msg before anything is consumed.
  if (!FReader.PeekIs(Tag)) {
    throw EPalvex(Msg);
  }
  return Any(Msg);
}

TDerElement TCertWalker::Any(const std::string& Msg) {
  if (FReader.Empty()) {
    throw EPalvex(Msg);
  }
  try {
    return FReader.Next();
  } catch (const EPalvex&) {
    throw EPalvex(Msg);
  }
}

std::string ExtKeyUsageName(const std::string& Oid) {
  static const struct {
    const char* Oid;
    const char* Name;
  } kNames[] = {
      {"1.2.840.113583.1.1.5", "pdfAuthenticDocumentsTrust (Adobe Acrobat security)"},
      {"1.3.6.1.4.1.311.10.3.12", "documentSigning (Microsoft extended key usage)"},
      {"1.3.6.1.5.5.7.3.1", "TLSServerAuthentication (PKIX key purpose)"},
      {"1.3.6.1.5.5.7.3.2", "clientAuth (PKIX key purpose)"},
      {"1.3.6.1.5.5.7.3.3", "Signing of downloadable executable code (PKIX key purpose)"},
      {"1.3.6.1.5.5.7.3.4", "emailProtection (PKIX key purpose)"},
      {"1.3.6.1.5.5.7.3.5", "IPSEC end system certificate (PKIX key purpose)"},
      {"1.3.6.1.5.5.7.3.6", "IPSEC tunnel certificate (PKIX key purpose)"},
      {"1.3.6.1.5.5.7.3.7", "IPSEC end user certificate (PKIX key purpose)"},
      {"1.3.6.1.5.5.7.3.8", "timeStamping (PKIX key purpose)"},
      {"1.3.6.1.5.5.7.3.9", "id-kp-OCSPSigning (PKIX key purpose)"},
      {"1.3.6.1.4.1.311.20.2.2", "smartcardLogon (Microsoft extended key usage) "},
      {"2.16.840.1.113730.4.1", "serverGatedCrypto (Netscape)"},
      {"2.16.840.1.113733.1.8.1", "verisignISSStrongCrypto (Verisign)"},
  };
  // This is a linear search of the table, and an OID not in it is returned as its dotted text.
  for (const auto& n : kNames) {
    if (Oid == n.Oid) {
      return n.Name;
    }
  }
  return Oid;
}

namespace {

// BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE, pathLenConstraint INTEGER OPTIONAL }
// (RFC 5280 §4.2.1.9): cA is read from the value, not from the criticality.
void ReadBasicConstraints(std::string_view Value, TX509Extensions& X) {
  const std::string msg = "ProcessExtensionData: not a valid certificate (\x55\x1D\x13) [03]";
  TCertWalker v(Value);
  TCertWalker bc(v.Need(der::kSequence, msg).Contents);
  // The field is reset first because cA is DEFAULT FALSE, so an absent cA clears any value left by
  // an earlier extension.
  X.isCA = false;
  if (bc.PeekIs(der::kBoolean)) {
    TDerElement ca = bc.Any(msg);
    // Any single nonzero octet counts as TRUE; pathLenConstraint is not read.
    X.isCA = ca.Contents.size() == 1 && ca.Contents[0] != 0;
  }
}

// CRLDistributionPoints (RFC 5280 §4.2.1.13): the URIs of each fullName; directory names are
// passed over, any other form refused.
void ReadCrlDistributionPoints(std::string_view Value, TX509Extensions& X) {
  TCertWalker v(Value);
  TCertWalker points(v.Need(der::kSequence, ExtMsg("05")).Contents);
  while (!points.Empty()) {
    TCertWalker dp(points.Need(der::kSequence, ExtMsg("10")).Contents);
    // Each point must start with distributionPoint [0] holding fullName [0]. Reasons and cRLIssuer
    // after it are left unread.
    TCertWalker dpName(dp.Need(0xA0, ExtMsg("11")).Contents);
    TCertWalker full(dpName.Need(0xA0, ExtMsg("12")).Contents);
    while (!full.Empty()) {
      uint8_t tag = full.Peek(ExtMsg("13"));
      TDerElement n = full.Any(ExtMsg("13"));
      // Low nibble 6 is uniformResourceIdentifier, which is kept; 4 is directoryName, which is
      // passed over.
      if ((tag & 0x0F) == 6) {
        X.CRLDistributionPoint.emplace_back(n.Contents);
      } else if ((tag & 0x0F) != 4) {
        throw EPalvex(ExtMsg("13"));
      }
    }
  }
}

// A commonName carried as an extension must repeat the subject's, once the algorithm is known.
void CheckCommonNameExtension(std::string_view Value, const TExtensionContext& C) {
  TCertWalker v(Value);
  TDerElement cn = v.Any(ExtMsg("45"));
  if (!IsNameStringTag(cn.Tag)) {
    throw EPalvex(ExtMsg("45"));
  }
  // The comparison runs only when C.HashKnown is set and the subject's common name is non-empty;
  // otherwise only the tag is checked.
  if (C.HashKnown && !C.SubjectCommonName.empty() &&
      NameValueToUtf8(cn.Tag, cn.Contents) != C.SubjectCommonName) {
    throw EPalvex("ProcessExtensionData: common name values do not match [46]");
  }
}

// A title carried as an extension joins the subject's alternative names, its zero octets
// dropped.
void ReadTitleExtension(std::string_view Value, TX509Extensions& X) {
  TCertWalker v(Value);
  TCertWalker s(v.Need(der::kSequence, ExtMsg("48")).Contents);
  std::string title;
  // Zero octets are dropped, so 00 41 00 42 gives "AB", and the title is appended even when it
  // ends up empty.
  for (char ch : s.Need(0x81, ExtMsg("177")).Contents) {
    if (ch != 0) {
      title += ch;
    }
  }
  X.SubjectAltName.push_back(title);
}

// KeyUsage (RFC 5280 §4.2.1.3): the first octet of the BIT STRING after its unused-bits count.
void ReadKeyUsage(std::string_view Value, TX509Extensions& X) {
  TCertWalker v(Value);
  std::string_view bits = v.Need(der::kBitString, ExtMsg("53")).Contents;
  if (bits.empty()) {
    throw EPalvex(ExtMsg("53"));
  }
  // bits[0] is the unused-bits count, and bits[1] is the first octet of usage bits, whose top bit
  // is digitalSignature. A second usage octet is not kept, and a BIT STRING holding only the count
  // gives 0.
  X.KeyUsage = bits.size() > 1 ? static_cast<uint8_t>(bits[1]) : 0;
}

// PrivateKeyUsagePeriod (RFC 3280 §4.2.1.4): notBefore [0] and notAfter [1], both optional.
void ReadPrivateKeyPeriod(std::string_view Value, TX509Extensions& X) {
  TCertWalker v(Value);
  TCertWalker p(v.Need(der::kSequence, ExtMsg("51")).Contents);
  if (p.PeekIs(0x80)) {
    // The time contents are kept as raw text. [0] must come before [1] for both to be read.
    X.PrivateKeyPeriod.Start = std::string(p.Any(ExtMsg("51")).Contents);
  }
  if (p.PeekIs(0x81)) {
    X.PrivateKeyPeriod.Stop = std::string(p.Any(ExtMsg("51")).Contents);
  }
}

// Entrust's version extension: nested SEQUENCEs down to an OID, then the policy issuer as a name
// string or, after a CPS qualifier OID, as an IA5String.
void ReadEntrustVersion(std::string_view Value, TX509Extensions& X) {
  TCertWalker v(Value);
  while (v.PeekIs(der::kSequence)) {
    // Each pass descends into the first SEQUENCE, and any elements after it at that level are
    // dropped.
    v = TCertWalker(v.Any(ExtMsg("100")).Contents);
  }
  // The OID is not kept, but one that does not decode is refused.
  DecodeOid(v.Need(der::kOid, ExtMsg("100")).Contents);
  if (v.Empty()) {
    return;
  }
  TDerElement next = v.Any(ExtMsg("101"));
  if (IsNameStringTag(next.Tag)) {
    X.PKIPolicyIssuer = NameValueToUtf8(next.Tag, next.Contents);
  } else if (next.Tag == der::kOid && DecodeOid(next.Contents) == oid::kQtCps) {
    // After a CPS OID, the IA5String that follows is required.
    X.PKIPolicyIssuer =
        std::string(v.Need(der::kIa5String, "Error: not a valid certificate [101]").Contents);
  }
}

}  // namespace

void ProcessExtensionData(std::string_view Contents, TX509Extensions& X,
                          const TExtensionContext& C) {
  TCertWalker list(Contents);
  std::string oid;
  while (!list.Empty()) {
    // The message carries the previous extension's OID, so a malformed entry is reported with the
    // OID of the one before it; it is empty for the first.
    const std::string seqMsg = "ProcessExtensionData: not a valid certificate (" + oid + ") [01]";
    TDerElement extension = list.Need(der::kSequence, seqMsg);
    // position is the offset of the extension's contents from the certificate start, plus one, or
    // 0 when no start is given. It only appears in the OID error message.
    size_t position = C.CertStart != nullptr
                          ? static_cast<size_t>(extension.Contents.data() - C.CertStart) + 1
                          : 0;
    TCertWalker e(extension.Contents);
    oid = DecodeOid(e.Need(der::kOid, "ProcessExtensionData: not a valid certificate (" + oid +
                                          std::to_string(position) + ") [02]")
                        .Contents);

    // Critical ::= BOOLEAN DEFAULT FALSE (RFC 5280 §4.1). DER encodes only TRUE (01 01 FF);
    // two extensions refuse any other form.
    bool critical = false;
    if (e.PeekIs(der::kBoolean)) {
      TDerElement b = e.Any(seqMsg);
      // Only 01 01 FF counts as TRUE. FALSE or any other form leaves the extension non-critical,
      // except for extended key usage (code 69) and certificate policies (code 65), which refuse
      // it. For example, 01 01 00 on extKeyUsage throws.
      bool isTrue = b.Contents.size() == 1 && static_cast<uint8_t>(b.Contents[0]) == 0xFF;
      if (!isTrue && oid == oid::kExtKeyUsage) {
        throw EPalvex("ProcessExtensionData: unexpected boolean sequence [69]");
      }
      if (!isTrue && oid == oid::kCertificatePolicies) {
        throw EPalvex("ProcessExtensionData: unexpected boolean sequence [65]");
      }
      critical = isTrue;
    }
    // Each reader takes the next element, which must be the OCTET STRING holding the value.
    auto value = [&e](const std::string& Msg) -> std::string_view {
      return e.Need(der::kOctetString, Msg).Contents;
    };

    if (oid == oid::kBasicConstraints) {
      ReadBasicConstraints(
          value("ProcessExtensionData: not a valid certificate (\x55\x1D\x13) [03]"), X);
    } else if (oid == oid::kCrlDistributionPoints) {
      ReadCrlDistributionPoints(value(ExtMsg("04")), X);
    } else if (oid == oid::kAuthorityInfoAccess) {
      TCertWalker v(value(ExtMsg("20")));
      ProcessAccessDescriptors(X, v.Need(der::kSequence, ExtMsg("21")).Contents);
    } else if (oid == oid::kAuthorityKeyIdentifier || oid == oid::kAuthorityKeyIdentifierOld) {
      ProcessAuthorityKeyId(X, value("Error: not a valid certificate [22]"), oid, C);
    } else if (oid == oid::kNetscapeCertType) {
      TCertWalker v(value(ExtMsg("40")));
      // The element is only checked to be a BIT STRING; nothing is kept.
      v.Need(der::kBitString, ExtMsg("41"));
    } else if (oid == oid::kQcStatements) {
      TCertWalker v(value(ExtMsg("42")));
      ProcessQcStatements(X, v.Need(der::kSequence, ExtMsg("43")).Contents);
    } else if (oid == oid::kCommonName) {
      // The value is taken from an OCTET STRING when one is present, otherwise from the rest of
      // the element.
      CheckCommonNameExtension(e.PeekIs(der::kOctetString) ? value(ExtMsg("45")) : e.Rest(), C);
    } else if (oid == oid::kBasicConstraintsOld) {
      TCertWalker v(value("ProcessExtensionData: not a valid certificate 200]"));
      TCertWalker s(v.Need(der::kSequence, ExtMsg("201")).Contents);
      s.Need(der::kBitString, ExtMsg("202"));
    } else if (oid == oid::kTitle) {
      ReadTitleExtension(value("ProcessExtensionData: not a valid certificate 47]"), X);
    } else if (oid == oid::kSubjectKeyIdentifier) {
      TCertWalker v(value(ExtMsg("50")));
      // The key id is an OCTET STRING inside the extension's OCTET STRING, and it is stored as
      // uppercase hex.
      X.SubjectKeyIdentifier = UpperHex(v.Need(der::kOctetString, ExtMsg("51")).Contents);
    } else if (oid == oid::kKeyUsage) {
      // Both flags are set before the value is read, so they stay set if ReadKeyUsage throws.
      X.KeyUsagePresent = true;
      X.KeyUsageCritical = critical;
      ReadKeyUsage(value(ExtMsg("52")), X);
    } else if (oid == oid::kSubjectAltName) {
      TCertWalker v(value(ExtMsg("60")));
      ProcessAltNames(X, v.Need(der::kSequence, "Error: not a valid certificate [61]").Contents,
                      X.SubjectAltName);
    } else if (oid == oid::kPrivateKeyUsagePeriod) {
      ReadPrivateKeyPeriod(value(ExtMsg("50")), X);
    } else if (oid == oid::kIssuerAltName) {
      TCertWalker v(value(ExtMsg("62")));
      ProcessAltNames(X, v.Need(der::kSequence, "Error: not a valid certificate [63]").Contents,
                      X.IssuerAltName);
    } else if (oid == oid::kNameConstraints) {
      // The value is only required to be present; the constraints are not read.
      value(ExtMsg("64"));
    } else if (oid == oid::kExtKeyUsage) {
      TCertWalker v(value(ExtMsg("70")));
      TCertWalker purposes(v.Need(der::kSequence, ExtMsg("71")).Contents);
      while (!purposes.Empty()) {
        // Each purpose is appended by its display name, so several such extensions accumulate.
        X.ExtendedKeyUsage.push_back(
            ExtKeyUsageName(DecodeOid(purposes.Need(der::kOid, ExtMsg("72")).Contents)));
      }
    } else if (oid == oid::kNetscapeComment) {
      TCertWalker v(value(ExtMsg("73")));
      X.InfoData = std::string(v.Need(der::kIa5String, ExtMsg("74")).Contents);
    } else if (oid == oid::kCabfOrganizationValidated) {
      // This is set from the OID alone, and the value is not read.
      X.SubjectIdentityAsserted = true;
    } else if (oid == oid::kMsCertificateTemplate) {
      // These values are required to be present but are not decoded.
      value(ExtMsg("80"));
    } else if (oid == oid::kMsEnrollCertTypeExtension) {
      value(ExtMsg("81"));
    } else if (oid == oid::kMsCertSrvCaVersion) {
      value(ExtMsg("82"));
    } else if (oid == oid::kLogotype) {
      value(ExtMsg("83"));
    } else if (oid == oid::kCtPrecertScts) {
      value("ProcessExtensionData: not a valid Google SignedCertificateTimestamp [90]");
    } else if (StartsWith(oid, "1.2.840.113635.100.") || oid == "1.2.840.113635.100") {
      // Any OID under this arc adds a label to IssuerAltName, and its value is not read.
      X.IssuerAltName.push_back(oid == oid::kAppleTimeStamping ? "Apple Time Stamp Authority"
                                                               : "Apple Certificate (" + oid + ")");
    } else if (StartsWith(oid, "1.3.6.1.4.1.311.")) {
      X.IssuerAltName.push_back("Microsoft OID (" + oid + ")");
    } else if (oid == oid::kEntrustVersion) {
      ReadEntrustVersion(value(ExtMsg("100")), X);
    } else if (oid == oid::kCertificatePolicies) {
      GetPolicyInformation(X, value(ExtMsg("66")));
    }
    // Any other extension: its OCTET STRING is skipped with the rest of the element.
  }
}

}  // namespace kelm
