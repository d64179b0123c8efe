/*
 * Reads the parts of X.509 certificates that path checks need into TCertInfo views, and builds and
 * checks paths from them. ReadCertInfo parses the outer Certificate and the TBSCertificate, with
 * ReadExtensions filling the constraint, key-usage and key-identifier fields; ReadAsn1Time and
 * UtcText convert times in both directions. ChainCertificates orders candidate certificates
 * upwards from a signer, for a signature to carry. CheckChain walks from a signer through a pool
 * to a trusted root, checking validity, CA status and signatures on the way. Both accept an issuer
 * only when its subject name matches and SignedBy verifies, so a name match whose signature fails
 * never extends a path.
 */
#include "x509/CertChain.h"

#include <algorithm>

#include "core/Bytes.h"
#include "core/DerReader.h"
#include "core/Oids.h"
#include "core/errorlist.h"
#include "primitives/MiscObj.h"
#include "x509/SignatureCheck.h"
#include "x509/X509Obj.h"

namespace kelm {
namespace {

// Longer chains than this are not met in practice; a loop of certificates must end.
constexpr size_t kMaxPath = 10;

// Reads the next element of the Validity SEQUENCE as a time; a missing or malformed one is
// reported through TDerReader::Fail, with What naming the field.
std::time_t Time(TDerReader& Validity, const char* What) {
  TDerElement e = Validity.Next();
  std::optional<std::time_t> t = ReadAsn1Time(e.Tag, e.Contents);
  if (!t) {
    TDerReader::Fail(std::string(What) + ": not a time");
  }
  return *t;
}

// Walks the SEQUENCE inside the [3] wrapper and records only basicConstraints, keyUsage,
// extKeyUsage and subjectKeyIdentifier; every other extension, critical or not, is passed over.
// The critical flag is kept only for extKeyUsage.
void ReadExtensions(std::string_view Contents, TCertInfo& Info) {
  TDerReader top(Contents);
  TDerReader list = top.Enter(der::kSequence, "extensions");
  while (!list.Empty()) {
    TDerReader ext = list.Enter(der::kSequence, "Extension");
    const std::string id = ext.ReadOid("extnID");
    TDerElement critical;
    // critical is optional and defaults to FALSE; when it is absent, critical stays empty, and the
    // extKeyUsage test reads that as not critical.
    ext.Optional(der::kBoolean, critical);
    const std::string value = ext.ReadOctetString("extnValue");
    if (id == oid::kBasicConstraints) {
      Info.HasBasicConstraints = true;
      TDerReader v(value);
      TDerReader bc = v.Enter(der::kSequence, "BasicConstraints");
      TDerElement ca;
      // cA defaults to FALSE, so only a present BOOLEAN with a non-zero octet makes IsCA true;
      // pathLenConstraint is not read.
      Info.IsCA = bc.Optional(der::kBoolean, ca) && ca.Contents.size() == 1 && ca.Contents[0] != 0;
    } else if (id == oid::kKeyUsage) {
      Info.HasKeyUsage = true;
      TDerReader v(value);
      std::string_view bits = v.Expect(der::kBitString, "KeyUsage").Contents;
      // keyCertSign is bit 5 (RFC 5280 §4.2.1.3): the first octet after the unused-bits count.
      Info.KeyCertSign = bits.size() >= 2 && (static_cast<uint8_t>(bits[1]) & 0x04) != 0;
    } else if (id == oid::kExtKeyUsage) {
      Info.HasExtendedKeyUsage = true;
      Info.ExtendedKeyUsageCritical = critical.Contents.size() == 1 && critical.Contents[0] != 0;
      TDerReader v(value);
      TDerReader purposes = v.Enter(der::kSequence, "ExtKeyUsageSyntax");
      while (!purposes.Empty()) {
        Info.ExtendedKeyUsages.push_back(purposes.ReadOid("KeyPurposeId"));
      }
    } else if (id == oid::kSubjectKeyIdentifier) {
      TDerReader v(value);
      Info.SubjectKeyIdentifier = v.ReadOctetString("SubjectKeyIdentifier");
    }
  }
}

// Used in reasons and paths, so a name that NameToRfc4514 cannot render gives a placeholder
// instead of an exception.
std::string SubjectText(const TCertInfo& C) {
  try {
    return NameToRfc4514(C.Subject);
  } catch (const Exception&) {
    return "(unreadable name)";
  }
}

// Any failure to read the issuer's key or the certificate's algorithm, an unsupported one
// included, counts as not signed, so callers treat it like a signature that does not verify.
bool SignedBy(const TCertInfo& Cert, const TCertInfo& Issuer) {
  try {
    TPublicKey key = ReadPublicKey(Issuer.Spki);
    TSignatureAlgorithm alg = ReadSignatureAlgorithm(Cert.SignatureAlgorithm);
    return VerifySignature(key, alg, Cert.Tbs, Cert.Signature);
  } catch (const Exception&) {
    return false;
  }
}

// Both bounds are inclusive, as RFC 5280 defines the validity period.
bool ValidAt(const TCertInfo& C, std::time_t At) {
  return At >= C.NotBefore && At <= C.NotAfter;
}

std::string ValidityText(const TCertInfo& C) {
  return "valid from " + UtcText(C.NotBefore) + " to " + UtcText(C.NotAfter);
}

}  // namespace

// Keeps Der, Tbs and the outer algorithm as whole encodings, so the signature can be checked over
// exactly the octets that were signed. It then reads the TBSCertificate fields in their fixed
// order. The fields are views into Der, except Signature, SubjectKeyIdentifier and the key
// purposes, which are copies.
TCertInfo ReadCertInfo(std::string_view Der) {
  TCertInfo info;
  TDerReader top(Der);
  TDerElement whole = top.Expect(der::kSequence, "Certificate");
  info.Der = whole.Whole;
  TDerReader cert(whole.Contents);
  TDerElement tbs = cert.Expect(der::kSequence, "TBSCertificate");
  info.Tbs = tbs.Whole;
  info.SignatureAlgorithm = cert.Expect(der::kSequence, "signatureAlgorithm").Whole;
  std::string_view bits = cert.Expect(der::kBitString, "signatureValue").Contents;
  // The first octet of a BIT STRING counts its unused bits. A signature must use every bit, so an
  // empty string or a non-zero count is rejected, and the count octet is dropped from Signature.
  if (bits.empty() || bits[0] != 0) {
    TDerReader::Fail("signatureValue: BIT STRING with unused bits");
  }
  info.Signature = std::string(bits.substr(1));
  cert.ExpectEnd("Certificate");

  TDerReader t(tbs.Contents);
  TDerElement e;
  t.Optional(der::Context(0, true), e);  // version
  info.Serial = t.Expect(der::kInteger, "serialNumber").Contents;
  t.Expect(der::kSequence, "signature");
  info.Issuer = t.Expect(der::kSequence, "issuer").Whole;
  TDerReader validity = t.Enter(der::kSequence, "validity");
  info.NotBefore = Time(validity, "notBefore");
  info.NotAfter = Time(validity, "notAfter");
  info.Subject = t.Expect(der::kSequence, "subject").Whole;
  info.Spki = t.Expect(der::kSequence, "subjectPublicKeyInfo").Whole;
  // The unique identifiers are implicitly tagged primitives, hence constructed false; they are
  // read past and not kept.
  t.Optional(der::Context(1, false), e);  // issuerUniqueID
  t.Optional(der::Context(2, false), e);  // subjectUniqueID
  if (t.Optional(der::Context(3, true), e)) {
    ReadExtensions(e.Contents, info);
  }
  t.ExpectEnd("TBSCertificate");
  return info;
}

// After the year, both forms need month, day, hour, minute and second as two digits each, then Z,
// so the shortest accepted lengths are 13 for UTCTime and 15 for GeneralizedTime. Example: UTCTime
// "240501100000Z" gives year 24, which becomes 2024, and 2024-05-01 10:00:00 UTC.
std::optional<std::time_t> ReadAsn1Time(uint8_t Tag, std::string_view C) {
  // Seconds are required and the zone is Z (RFC 5280 §4.1.2.5); fractions of GeneralizedTime
  // (as time-stamps write them) are dropped.
  size_t yearDigits = Tag == der::kUtcTime ? 2 : Tag == der::kGeneralizedTime ? 4 : 0;
  if (yearDigits == 0 || C.size() < yearDigits + 11 || C.back() != 'Z') {
    return std::nullopt;
  }
  // num returns -1 on any non-digit, and the range checks below reject it because every lower
  // bound is at least 0.
  auto num = [&](size_t At, size_t Len) -> int {
    int v = 0;
    for (size_t i = At; i < At + Len; i++) {
      if (C[i] < '0' || C[i] > '9') {
        return -1;
      }
      v = v * 10 + (C[i] - '0');
    }
    return v;
  };
  int year = num(0, yearDigits);
  size_t p = yearDigits;
  std::tm t{};
  int mon = num(p, 2), day = num(p + 2, 2), hour = num(p + 4, 2), min = num(p + 6, 2),
      sec = num(p + 8, 2);
  // Each field is checked against a fixed range; a second of 60 is accepted, for a leap second.
  if (year < 0 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || min < 0 ||
      min > 59 || sec < 0 || sec > 60) {
    return std::nullopt;
  }
  size_t rest = p + 10;
  // Anything between the seconds and the Z must be a GeneralizedTime fraction, a dot and digits,
  // as in "20240501100000.123Z"; its digits are checked and then ignored.
  if (rest != C.size() - 1) {
    if (Tag != der::kGeneralizedTime || C[rest] != '.') {
      return std::nullopt;
    }
    for (size_t i = rest + 1; i + 1 < C.size(); i++) {
      if (C[i] < '0' || C[i] > '9') {
        return std::nullopt;
      }
    }
  }
  // UTCTime years 00 to 49 mean 2000 to 2049, and 50 to 99 mean 1950 to 1999.
  if (yearDigits == 2) {
    year += year < 50 ? 2000 : 1900;
  }
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  // timegm reads the fields as UTC; mktime would apply the local zone.
  return timegm(&t);
}

std::string UtcText(std::time_t T) {
  std::tm t{};
  // gmtime_r fills the caller's tm rather than static storage shared between calls.
  gmtime_r(&T, &t);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &t);
  return buf;
}

// Each block is decoded and parsed with ReadCertInfo only to reject what is not a certificate. A
// block without its end line, bad Base64 and bad DER all give the same message. Each search starts
// where the previous block ended.
std::vector<std::string> ReadPemCertificates(const std::string& Text, const std::string& Name) {
  std::vector<std::string> out;
  for (std::optional<TPemBlock> pem = FindPemBlock(Text, "CERTIFICATE"); pem;
       pem = FindPemBlock(Text, "CERTIFICATE", pem->Next)) {
    if (!pem->Closed) {
      throw EPalvex("Malformed PEM certificate in " + Name);
    }
    std::string der;
    try {
      der = TConvert::Base64ToChar(pem->Body);
      ReadCertInfo(der);
    } catch (const Exception&) {
      throw EPalvex("Malformed PEM certificate in " + Name);
    }
    out.push_back(std::move(der));
  }
  if (out.empty()) {
    throw EPalvex("No certificate in " + Name);
  }
  return out;
}

std::vector<std::string> ChainCertificates(std::string_view Signer,
                                           const std::vector<std::string>& Candidates,
                                           bool KeepOthers, bool KeepRoot) {
  std::vector<std::string> out;
  // Holds pointers into Candidates, parallel to infos, so the DER returned is the caller's own and
  // the views in infos stay valid while Candidates does.
  std::vector<const std::string*> readable;
  std::vector<TCertInfo> infos;
  for (const std::string& der : Candidates) {
    // A candidate equal to Signer or to one already read is skipped, so each repeat is kept once;
    // an unreadable candidate is dropped without a message.
    if (der == Signer || std::any_of(readable.begin(), readable.end(),
                                     [&](const std::string* d) { return *d == der; })) {
      continue;
    }
    try {
      infos.push_back(ReadCertInfo(der));
      readable.push_back(&der);
    } catch (const Exception&) {
    }
  }
  std::vector<bool> used(infos.size(), false);
  std::optional<TCertInfo> cur;
  // An unreadable signer gives no path; with KeepOthers the readable candidates are still
  // returned, in order.
  try {
    cur = ReadCertInfo(Signer);
  } catch (const Exception&) {
  }
  // A self-issued certificate (issuer equal to subject) ends the walk. used marks each certificate
  // taken, so the loop ends after at most infos.size() steps even when certificates issue each
  // other.
  while (cur && cur->Issuer != cur->Subject) {
    std::optional<size_t> next;
    for (size_t i = 0; i < infos.size() && !next; i++) {
      // The name alone may mislead (two CAs of one name): the issuer's key must verify.
      if (!used[i] && infos[i].Subject == cur->Issuer && SignedBy(*cur, infos[i])) {
        next = i;
      }
    }
    if (!next) {
      break;
    }
    used[*next] = true;
    const TCertInfo& c = infos[*next];
    // A self-issued issuer is a root: it is added only with KeepRoot, and the while condition then
    // stops the walk.
    if (c.Issuer != c.Subject || KeepRoot) {
      out.push_back(*readable[*next]);
    }
    cur = c;
  }
  // With KeepOthers, the unused readable candidates follow the path in their original order.
  for (size_t i = 0; KeepOthers && i < infos.size(); i++) {
    if (!used[i]) {
      out.push_back(*readable[i]);
    }
  }
  return out;
}

// For each certificate the checks run in this order: validity at At, the certificate itself being
// a root, an issuer among Roots, then an issuer in Pool. Example: a signer, an intermediate in
// Pool and its root in Roots give Path [signer, intermediate, root] and Trusted in the second
// round. Every outcome other than Trusted sets Reason, and Path lists the subjects reached.
TChainResult CheckChain(std::string_view Signer, const std::vector<std::string_view>& Pool,
                        const std::vector<std::string>& Roots, std::time_t At) {
  TChainResult r;
  std::vector<TCertInfo> roots, pool;
  for (const std::string& der : Roots) {
    roots.push_back(ReadCertInfo(der));
  }
  for (std::string_view der : Pool) {
    try {
      pool.push_back(ReadCertInfo(der));
    } catch (const Exception&) {
      // A certificate we cannot read cannot be on the path.
    }
  }
  TCertInfo cur;
  try {
    cur = ReadCertInfo(Signer);
  } catch (const Exception& e) {
    r.Reason = std::string("the signer's certificate cannot be read: ") + e.what();
    return r;
  }
  // Holds the DER of each certificate already on the path, so no Pool certificate is taken twice
  // and a loop of cross-signed certificates ends.
  std::vector<std::string_view> visited;
  for (size_t depth = 0; depth < kMaxPath; depth++) {
    r.Path.push_back(SubjectText(cur));
    visited.push_back(cur.Der);
    // This runs before the root test, so a trusted root given as the signer is still reported when
    // it is not valid at At.
    if (!ValidAt(cur, At)) {
      r.Reason = "the certificate " + SubjectText(cur) + " was not valid at " + UtcText(At) + " (" +
                 ValidityText(cur) + ")";
      return r;
    }
    // Set when a name matches but the key does not verify, so the final reason says the signature
    // fails rather than that no issuer was found.
    bool brokenSignature = false;
    // A root the user trusts ends the path: the certificate itself, or its issuer.
    for (const TCertInfo& root : roots) {
      if (root.Der == cur.Der) {
        r.Trusted = true;
        return r;
      }
    }
    for (const TCertInfo& root : roots) {
      if (root.Subject != cur.Issuer) {
        continue;
      }
      // A root with the right name but another key is passed over, because another root of the
      // same name may still verify.
      if (!SignedBy(cur, root)) {
        brokenSignature = true;
        continue;
      }
      // A root is checked for keyUsage only; a root without keyUsage or basicConstraints is
      // accepted.
      if (root.HasKeyUsage && !root.KeyCertSign) {
        r.Reason = "the root " + SubjectText(root) + " may not sign certificates";
        return r;
      }
      r.Path.push_back(SubjectText(root));
      // The root goes into Path before its validity is checked, so a failing result still shows
      // which root was reached.
      if (!ValidAt(root, At)) {
        r.Reason = "the root " + SubjectText(root) + " was not valid at " + UtcText(At) + " (" +
                   ValidityText(root) + ")";
        return r;
      }
      r.Trusted = true;
      return r;
    }
    const TCertInfo* next = nullptr;
    for (const TCertInfo& c : pool) {
      if (c.Subject != cur.Issuer ||
          std::find(visited.begin(), visited.end(), c.Der) != visited.end()) {
        continue;
      }
      if (!SignedBy(cur, c)) {
        brokenSignature = true;
        continue;
      }
      // RFC 5280 §6.1.4 (k), (n): an intermediate issuer is a CA allowed to sign certificates.
      if (!c.HasBasicConstraints || !c.IsCA || (c.HasKeyUsage && !c.KeyCertSign)) {
        r.Reason = "the issuer " + SubjectText(c) + " is not a certificate authority";
        return r;
      }
      // The first Pool certificate that verifies and is a CA is taken; later certificates of the
      // same name are not tried.
      next = &c;
      break;
    }
    if (next == nullptr) {
      std::string issuer;
      try {
        issuer = NameToRfc4514(cur.Issuer);
      } catch (const Exception&) {
        issuer = "(unreadable name)";
      }
      r.Reason = brokenSignature
                     ? "the issuer's signature on " + SubjectText(cur) + " does not verify"
                     : "no path to a given root: the issuer " + issuer + " of " + SubjectText(cur) +
                           " is not among them";
      return r;
    }
    cur = *next;
  }
  // Reached only after kMaxPath rounds that found no root and no failure.
  r.Reason = "the certificate path is longer than " + std::to_string(kMaxPath);
  return r;
}

}  // namespace kelm
