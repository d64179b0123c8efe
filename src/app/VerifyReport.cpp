#include "app/VerifyReport.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ades/CAdESObj.h"
#include "ades/PAdESObj.h"
#include "ades/XAdESObj.h"
#include "ades/XAdESVerify.h"
#include "app/CommandLine.h"
#include "core/JsonWriter.h"
#include "core/errorlist.h"
#include "pdf/PdfForm.h"
#include "primitives/MiscObj.h"
#include "x509/CertChain.h"
#include "x509/X509Values.h"

namespace kelm {

// A PDF names itself in its first kilobyte (ISO 32000-1 §7.5.2 allows junk before the header); an
// XML document starts with "<" after an optional byte-order mark and blanks (in UTF-16 too, by its
// byte-order mark or its first "<"); anything else is taken for a CMS signature.
TStandard Recognise(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) {
    throw Exception("Cannot open file " + Path);
  }
  std::string head(1024, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  if (head.find("%PDF-") != std::string::npos) {
    return TStandard::pades;
  }
  if (head.compare(0, 2, "\xFF\xFE") == 0 || head.compare(0, 2, "\xFE\xFF") == 0 ||
      head.compare(0, 2, std::string("<\0", 2)) == 0 ||
      head.compare(0, 2, std::string("\0<", 2)) == 0) {
    return TStandard::xades;
  }
  size_t p = head.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  p = head.find_first_not_of(" \t\r\n", p);
  if (p != std::string::npos && head[p] == '<') {
    return TStandard::xades;
  }
  return TStandard::cades;
}

namespace {

// What the CAdES and XAdES verifiers say of a detached signature checked without its file.
constexpr std::string_view kDetachedNeedsFile =
    "The signature is detached: the signed file is needed to check it";

const char* StandardName(TStandard Standard) {
  switch (Standard) {
    case TStandard::xades:
      return "xades";
    case TStandard::cades:
      return "cades";
    case TStandard::pades:
      break;
  }
  return "pades";
}

TPathCheck CheckPath(std::string_view Certificate, const std::vector<std::string>& Pool,
                     const std::vector<std::string>& Roots, std::time_t At, std::string AtSource) {
  TPathCheck out;
  std::vector<std::string_view> pool(Pool.begin(), Pool.end());
  TChainResult chain = CheckChain(Certificate, pool, Roots, At);
  out.Status = chain.Trusted ? TTrust::tTrusted : TTrust::tNotTrusted;
  out.Reason = chain.Reason;
  out.Path = chain.Path;
  out.At = At;
  out.AtSource = std::move(AtSource);
  return out;
}

// The revocation status of each certificate of a trusted Path at At, into C; returns why the
// path is no longer trusted (a certificate revoked at or before At, or of unknown status without
// --soft-fail), empty when it still is. A certificate that names no OCSP responder and no CRL, and
// of which the file holds no data, is reported as such and counts as not revoked: its issuer
// publishes no status to check.
std::string CheckRevocation(const TVerifyOptions& Options, TRevocationChecker& Checker,
                            const std::vector<std::string>& Path, std::time_t At,
                            std::string AtSource, TRevocationCheck& C) {
  C.Checked = true;
  C.At = At;
  C.AtSource = std::move(AtSource);
  C.SoftFail = Options.SoftFail;
  // The path ends at the anchor, which is not checked.
  C.Statuses = Checker.CheckPath(Path, At);
  for (const TRevocationStatus& s : C.Statuses) {
    if (s.Status == TCertStatus::revoked && s.RevocationTime <= At) {
      return "the certificate " + s.Subject + " was revoked on " + UtcText(s.RevocationTime) +
             " (" + (s.Reason ? ReasonName(*s.Reason) : std::string("no reason given")) + ")";
    }
  }
  for (const TRevocationStatus& s : C.Statuses) {
    if (s.Status == TCertStatus::unknown && s.Published && !Options.SoftFail) {
      return "the revocation status of " + s.Subject + " is unknown (--soft-fail accepts it)";
    }
  }
  return {};
}

// The path of Cert from Pool up to a root of Roots, as DER; the certificate alone when it cannot
// be read (the path check says why).
std::vector<std::string> DerPath(TRevocationChecker& Checker, const std::string& Cert,
                                 const std::vector<std::string>& Pool,
                                 const std::vector<std::string>& Roots) {
  try {
    return Checker.BuildPath(Cert, Pool, Roots);
  } catch (const Exception&) {
    return {Cert};
  }
}

// Each token's own checks, then with roots its authority's path and the revocation status of its
// certificates at the time it states (RFC 3161 §2.4.2: the genTime is when the authority signed).
// Pool: the certificates the signature and the caller give, which may complete the path.
std::vector<TStampCheck> CheckTimeStamps(const std::vector<TTimeStampReport>& Stamps,
                                         const std::vector<std::string>* Roots,
                                         TRevocationChecker* Checker,
                                         const std::vector<std::string>& Pool,
                                         const TVerifyOptions& Options) {
  std::vector<TStampCheck> out;
  for (const TTimeStampReport& t : Stamps) {
    TStampCheck c;
    c.Valid = t.Valid;
    c.Reason = t.Reason;
    c.GenTime = t.GenTime;
    c.Authority = t.Authority;
    if (t.Valid && Roots != nullptr) {
      std::vector<std::string> pool = t.Certificates;
      pool.insert(pool.end(), Pool.begin(), Pool.end());
      c.Certificate =
          CheckPath(t.AuthorityCertificate, pool, *Roots, *t.GenTime, "the time-stamp's time");
      if (c.Certificate.Status != TTrust::tTrusted) {
        c.Valid = false;
        c.Reason = "the authority is not trusted: " + c.Certificate.Reason;
      } else if (Checker != nullptr) {
        const std::string why = CheckRevocation(
            Options, *Checker, DerPath(*Checker, t.AuthorityCertificate, pool, *Roots), *t.GenTime,
            "the time-stamp's time", c.Revocation);
        if (!why.empty()) {
          c.Valid = false;
          c.Reason = "the authority is not trusted: " + why;
        }
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// What an XML signature's data references cover, one phrase each.
std::string CoverageText(const std::vector<TCoverage>& Covers) {
  std::string out;
  for (const TCoverage& c : Covers) {
    out += out.empty() ? "" : "; ";
    switch (c.Kind) {
      case TCoverKind::wholeDocument:
        out += "the whole document (signatures excluded)";
        break;
      case TCoverKind::element:
        out += "element <" + c.Element + "> with Id " + c.Id + " \u2014 not the whole document";
        break;
      case TCoverKind::detachedFile:
        out += "detached file " + c.File;
        break;
      case TCoverKind::envelopingObject:
        out += "the enveloping Object";
        break;
      case TCoverKind::encapsulatedContent:
        out += "the encapsulated content";
        if (!c.File.empty()) {
          out += " (the same as the file " + c.File + ")";
        }
        break;
    }
  }
  return out;
}

// The archive time-stamps protect one another: an authority revoked after its token leaves the
// token valid, since a later archive time-stamp proves the token and its revocation data were
// there already; one revoked before it invalidates it (the revocation data the renewals embedded
// say so, else the network unless offline). The last one protects everything until the first
// certificate of its path expires.
// Checker holds the signature's embedded data; Pool the certificates it and the caller give.
void CheckArchiveChain(const TSignatureReport& R, const std::vector<std::string>* Roots,
                       TRevocationChecker& Checker, const std::vector<std::string>& Pool,
                       TSignatureCheck& C) {
  if (R.ArchiveTimeStamps.empty()) {
    return;
  }
  const std::vector<std::string> roots = Roots != nullptr ? *Roots : std::vector<std::string>();
  for (size_t i = 0; i < C.ArchiveTimeStamps.size(); i++) {
    TStampCheck& c = C.ArchiveTimeStamps[i];
    const TTimeStampReport& t = R.ArchiveTimeStamps[i];
    if (!c.Valid || t.AuthorityCertificate.empty()) {
      continue;
    }
    std::vector<std::string> tokenPool = t.Certificates;
    tokenPool.insert(tokenPool.end(), Pool.begin(), Pool.end());
    std::vector<std::string> path;
    try {
      path = Checker.BuildPath(t.AuthorityCertificate, tokenPool, roots);
    } catch (const Exception&) {
      path = {t.AuthorityCertificate};
    }
    const bool last = i + 1 == C.ArchiveTimeStamps.size();
    if (Roots != nullptr && c.GenTime) {
      for (const TRevocationStatus& s : Checker.CheckPath(path, *c.GenTime)) {
        if (s.Status == TCertStatus::revoked && s.RevocationTime <= *c.GenTime) {
          c.Valid = false;
          c.Reason = "the authority's certificate " + s.Subject + " was revoked on " +
                     UtcText(s.RevocationTime) + ", before its time-stamp";
        }
      }
    }
    if (last && c.Valid) {
      for (const std::string& der : path) {
        try {
          const std::time_t end = ReadCertInfo(der).NotAfter;
          if (!C.ProtectedUntil || end < *C.ProtectedUntil) {
            C.ProtectedUntil = end;
          }
        } catch (const Exception&) {
        }
      }
    }
  }
}

// PartOk accepts an XML signature over part of the document.
TSignatureCheck Check(TStandard Standard, const TSignatureReport& R,
                      const std::vector<std::string>* Roots, uint64_t FileSize, bool PartOk,
                      const TVerifyOptions& Options) {
  TSignatureCheck c;
  c.Code = R.Code;
  c.Signer = R.Subject;
  c.SigningTime = R.SigningTime;
  c.DigestAlgorithm = R.DigestAlgorithm;
  c.SignatureAlgorithm = R.SignatureAlgorithm;
  if (R.ErrorDetails != R.Failure) {
    c.ErrorDetails = R.ErrorDetails;
  }
  c.Form = R.Form;
  c.ProtectedUntil = R.ProtectedUntil;
  if (Standard != TStandard::pades) {
    // What the references (XML) or the signer (CMS) cover is known once each has been checked; a
    // PDF signature's byte range says it.
    c.HasCoverage = true;
    c.Covers = R.Code == 0 && R.Failure.empty() ? CoverageText(R.Covers)
                                                : "not checked (the signature is not valid)";
    c.PartOfDocument = R.PartOfDocument;
  }
  c.StampsChecked = R.Failure.empty();
  // With roots, the revocation data the signature carries serve its paths first; the network
  // (unless offline) completes them, each address asked once for both paths.
  TRevocationOptions revocation;
  revocation.Offline = Options.Offline;
  TRevocationChecker checker(revocation);
  checker.AddEmbedded(R.OcspResponses, R.Crls);
  std::vector<std::string> pool = R.Certificates;
  pool.insert(pool.end(), Options.Intermediates.begin(), Options.Intermediates.end());
  c.TimeStamps = CheckTimeStamps(R.TimeStamps, Roots, &checker, pool, Options);
  // The archive time-stamps' revocation follows their own rule (CheckArchiveChain).
  c.ArchiveTimeStamps = CheckTimeStamps(R.ArchiveTimeStamps, Roots, nullptr, pool, Options);
  CheckArchiveChain(R, Roots, checker, pool, c);
  auto valid = [](const TStampCheck& T) { return T.Valid; };
  const bool stampsValid =
      std::all_of(c.TimeStamps.begin(), c.TimeStamps.end(), valid) &&
      std::all_of(c.ArchiveTimeStamps.begin(), c.ArchiveTimeStamps.end(), valid);
  // The earliest time a valid time-stamp proves.
  std::optional<std::time_t> proven;
  for (const TStampCheck& t : c.TimeStamps) {
    if (t.Valid && (!proven || *t.GenTime < *proven)) {
      proven = t.GenTime;
    }
  }
  c.HasByteRange = R.HasByteRange;
  c.ByteRange = R.ByteRange;
  c.CoversWholeFile = R.CoversWholeFile;
  if (R.HasByteRange) {
    c.BytesAfter = FileSize - (R.ByteRange[2] + R.ByteRange[3]);
    c.ChangesAfterSigning = !R.ChangedAfterSigning.empty() ? R.ChangedAfterSigning
                            : R.Revision < R.Revisions
                                ? "later revisions add only signatures and validation data"
                                : "none";
  }
  if (R.HasByteRange && R.ChangedAfterSigning.empty() && !R.PermittedAfterSigning.empty()) {
    c.ChangesAfterSigning = "only what the certification permits: " + R.PermittedAfterSigning;
  }
  c.Revision = R.Revision;
  c.Revisions = R.Revisions;
  c.Field = R.FieldName;
  c.Reason = R.Reason;
  c.Location = R.Location;
  c.Contact = R.ContactInfo;
  static const char* const kPermissions[] = {"", "no changes", "form filling and signing",
                                             "form filling, signing and annotations"};
  if (R.Certification >= 1 && R.Certification <= 3) {
    c.Certification = std::string(kPermissions[R.Certification]) + " (DocMDP /P " +
                      std::to_string(R.Certification) + ")";
  }

  if (Roots != nullptr && R.SignerCertificate.empty()) {
    c.Certificate.Status = TTrust::tNotTrusted;
    c.Certificate.Reason = "the signature carries no certificate";
  } else if (Roots != nullptr) {
    // The path: intermediates the signature carries, the caller's, and those its caIssuers
    // addresses serve (unless offline).
    const std::vector<std::string> path = DerPath(checker, R.SignerCertificate, pool, *Roots);
    pool.insert(pool.end(), path.begin(), path.end());
    // A time a valid time-stamp proves comes first; then the time the signer claims; without
    // either the certificates are checked at the current time.
    if (proven) {
      c.Certificate =
          CheckPath(R.SignerCertificate, pool, *Roots, *proven, "proven by the time-stamp");
    } else if (R.SigningTime) {
      c.Certificate = CheckPath(R.SignerCertificate, pool, *Roots, *R.SigningTime,
                                "the signing time the signer claims (not proven)");
    } else {
      c.Certificate = CheckPath(R.SignerCertificate, pool, *Roots, std::time(nullptr),
                                "the current time (no signing time stated)");
    }
    // A claimed signing time proves nothing about revocation: a key revoked for compromise
    // signs with any date. Without a time-stamp the status must hold now.
    if (c.Certificate.Status == TTrust::tTrusted) {
      const std::string why =
          proven ? CheckRevocation(Options, checker, path, *proven, "proven by the time-stamp",
                                   c.Revocation)
                 : CheckRevocation(Options, checker, path, std::time(nullptr),
                                   "the current time (no time-stamp)", c.Revocation);
      if (!why.empty()) {
        c.Certificate.Status = TTrust::tNotTrusted;
        c.Certificate.Reason = why;
      }
    }
  }

  if (!R.Failure.empty()) {
    c.Verdict = R.Failure;
  } else if ((R.Code == 0 || R.DocumentTimeStamp) && !stampsValid) {
    c.Verdict = "Invalid time-stamp!";
  } else if (R.Code == 0 && !R.ChangedAfterSigning.empty()) {
    c.Verdict = "The document was changed after signing: " + R.ChangedAfterSigning;
  } else if (R.Code == 0 && R.PartOfDocument && !PartOk) {
    c.Verdict = "Valid signature over part of the document only";
  } else {
    c.Verdict =
        Standard == TStandard::xades ? TXAdES::VerifyError(R.Code) : TCAdES::VerifyError(R.Code);
  }
  c.Valid = R.Code == 0 && R.Failure.empty() && R.ChangedAfterSigning.empty() &&
            c.Certificate.Status != TTrust::tNotTrusted && stampsValid &&
            (!R.PartOfDocument || PartOk);
  return c;
}

std::string PathText(const std::vector<std::string>& Path) {
  std::string path;
  for (const std::string& s : Path) {
    path += (path.empty() ? "" : " < ") + s;
  }
  return path;
}

// A line for each certificate, Label first.
void PrintRevocation(std::ostream& out, const std::string& Label, const TRevocationCheck& R) {
  for (const TRevocationStatus& s : R.Statuses) {
    out << Label << cli::OneLine(StatusText(s));
    if (s.Status == TCertStatus::unknown && s.Published && R.SoftFail) {
      out << " (accepted: --soft-fail)";
    } else if (!s.Published && s.Status == TCertStatus::unknown) {
      out << " (not checked)";
    }
    out << ", for " << s.Subject << "\n";
  }
}

// Each time-stamp's lines, headed Label ("Time-stamp", "Archive time-stamp"); the archive
// time-stamps' revocation is judged along their chain, not per token.
void PrintStamps(std::ostream& out, const std::string& Label,
                 const std::vector<TStampCheck>& Stamps, bool WithRevocation) {
  for (const TStampCheck& t : Stamps) {
    if (!t.Valid) {
      out << Label << ": invalid: " << cli::OneLine(t.Reason) << "\n";
    } else {
      out << Label << ": valid, " << UtcText(*t.GenTime) << ", by " << t.Authority << "\n";
      out << Label << " certificate: "
          << (t.Certificate.Status == TTrust::tTrusted
                  ? "trusted (" + PathText(t.Certificate.Path) + ")"
                  : std::string("not checked"))
          << "\n";
    }
    if (WithRevocation) {
      PrintRevocation(out, Label + " revocation: ", t.Revocation);
    }
  }
}

void PrintText(std::ostream& out, const TSignatureCheck& C) {
  out << cli::OneLine(C.Verdict) << "\n";
  out << "Signer: " << (C.Signer.empty() ? "unknown" : C.Signer) << "\n";
  out << "Signing time: " << (C.SigningTime ? UtcText(*C.SigningTime) : std::string("not stated"))
      << "\n";
  out << "Digest algorithm: " << (C.DigestAlgorithm.empty() ? "-" : C.DigestAlgorithm) << "\n";
  out << "Signature algorithm: " << (C.SignatureAlgorithm.empty() ? "-" : C.SignatureAlgorithm)
      << "\n";
  if (!C.ErrorDetails.empty()) {
    out << "ErrorDetails: " << cli::OneLine(C.ErrorDetails) << "\n";
  }
  if (!C.Form.empty()) {
    out << "Form: " << C.Form << "\n";
  }
  if (C.StampsChecked) {
    if (C.TimeStamps.empty()) {
      out << "Time-stamp: none\n";
    }
    PrintStamps(out, "Time-stamp", C.TimeStamps, true);
    PrintStamps(out, "Archive time-stamp", C.ArchiveTimeStamps, false);
  }
  if (C.ProtectedUntil) {
    out << "Protected by archive time-stamps until " << UtcText(*C.ProtectedUntil) << "\n";
  }
  if (C.HasCoverage) {
    out << "Covers: " << cli::OneLine(C.Covers) << "\n";
  }
  if (C.HasByteRange) {
    const auto& b = C.ByteRange;
    out << "Byte range: [" << b[0] << " " << b[1] << " " << b[2] << " " << b[3] << "], ";
    if (C.CoversWholeFile) {
      out << "the whole file\n";
    } else {
      out << "not the whole file (" << C.BytesAfter << " bytes were added after this signature)\n";
    }
  }
  const std::pair<const char*, const std::string*> pdfLines[] = {
      {"Field: ", &C.Field},
      {"Reason: ", &C.Reason},
      {"Location: ", &C.Location},
      {"Contact: ", &C.Contact},
      {"Certification: ", &C.Certification}};
  for (const auto& [label, value] : pdfLines) {
    if (!value->empty()) {
      out << label << cli::OneLine(*value) << "\n";
    }
  }
  if (C.Revisions != 0) {
    out << "Revision: " << C.Revision << " of " << C.Revisions << "\n";
  }
  if (C.HasByteRange) {
    out << "Changes after signing: " << C.ChangesAfterSigning << "\n";
  }
  const TPathCheck& p = C.Certificate;
  if (p.Status == TTrust::tNotChecked) {
    out << "Certificate: not checked\n";
    return;
  }
  if (p.Status == TTrust::tTrusted) {
    out << "Certificate: trusted (" << PathText(p.Path) << ")\n";
  } else {
    out << "Certificate: not trusted: " << p.Reason << "\n";
  }
  if (p.At) {
    out << "Time used: " << UtcText(*p.At) << ", " << p.AtSource << "\n";
  }
  if (!C.Revocation.Checked) {
    return;
  }
  PrintRevocation(out, "Revocation: ", C.Revocation);
  out << "Revocation time used: " << UtcText(*C.Revocation.At) << ", " << C.Revocation.AtSource
      << "\n";
}

// RFC 3339 in UTC, or null.
void JsonTime(TJsonWriter& W, const std::optional<std::time_t>& T) {
  if (!T) {
    W.Null();
    return;
  }
  std::tm t{};
  gmtime_r(&*T, &t);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t);
  W.String(buf);
}

void JsonText(TJsonWriter& W, const std::string& Text) {
  if (Text.empty()) {
    W.Null();
  } else {
    W.String(Text);
  }
}

void JsonPath(TJsonWriter& W, const TPathCheck& P) {
  W.BeginObject();
  W.Key("status");
  W.String(P.Status == TTrust::tTrusted      ? "trusted"
           : P.Status == TTrust::tNotTrusted ? "not trusted"
                                             : "not checked");
  W.Key("reason");
  JsonText(W, P.Reason);
  W.Key("path");
  W.BeginArray();
  for (const std::string& s : P.Path) {
    W.String(s);
  }
  W.EndArray();
  W.Key("timeUsed");
  JsonTime(W, P.At);
  W.Key("timeSource");
  JsonText(W, P.AtSource);
  W.EndObject();
}

const char* StatusName(TCertStatus S) {
  switch (S) {
    case TCertStatus::good:
      return "good";
    case TCertStatus::revoked:
      return "revoked";
    case TCertStatus::unknown:
      break;
  }
  return "unknown";
}

// Each status with the response or list it comes from (Base64 DER), so that a reader can check
// it again.
// null when not checked.
void JsonRevocation(TJsonWriter& W, const TRevocationCheck& C) {
  if (!C.Checked) {
    W.Null();
    return;
  }
  W.BeginObject();
  W.Key("timeUsed");
  JsonTime(W, C.At);
  W.Key("timeSource");
  JsonText(W, C.AtSource);
  W.Key("softFail");
  W.Bool(C.SoftFail);
  W.Key("certificates");
  W.BeginArray();
  for (const TRevocationStatus& s : C.Statuses) {
    W.BeginObject();
    W.Key("subject");
    W.String(s.Subject);
    W.Key("status");
    W.String(s.Published || s.Status != TCertStatus::unknown ? StatusName(s.Status)
                                                             : "not checked");
    W.Key("text");
    W.String(StatusText(s));
    W.Key("source");
    W.String(s.Source == TRevocationSource::ocsp  ? "ocsp"
             : s.Source == TRevocationSource::crl ? "crl"
                                                  : "none");
    W.Key("responder");
    JsonText(W, s.Responder);
    W.Key("issuedAt");
    JsonTime(W, s.Source == TRevocationSource::none ? std::nullopt
                                                    : std::optional<std::time_t>(s.IssuedAt));
    W.Key("revocationTime");
    JsonTime(W, s.Status == TCertStatus::revoked ? std::optional<std::time_t>(s.RevocationTime)
                                                 : std::nullopt);
    W.Key("reason");
    if (s.Reason) {
      W.String(ReasonName(*s.Reason));
    } else {
      W.Null();
    }
    W.Key("note");
    JsonText(W, s.Note);
    W.Key("embedded");
    W.Bool(s.Embedded);
    W.Key("url");
    JsonText(W, s.Url);
    W.Key("response");
    JsonText(W, s.Data.empty() ? std::string() : TConvert::ToBase64String(s.Data));
    W.EndObject();
  }
  W.EndArray();
  W.EndObject();
}

// Time-stamps as the JSON report lists them; null when the signature could not be checked at all.
// The archive time-stamps' revocation is judged along their chain, not per token.
void JsonStamps(TJsonWriter& W, bool Checked, const std::vector<TStampCheck>& Stamps,
                bool WithRevocation) {
  if (!Checked) {
    W.Null();
    return;
  }
  W.BeginArray();
  for (const TStampCheck& t : Stamps) {
    W.BeginObject();
    W.Key("valid");
    W.Bool(t.Valid);
    W.Key("reason");
    JsonText(W, t.Reason);
    W.Key("time");
    JsonTime(W, t.GenTime);
    W.Key("authority");
    JsonText(W, t.Authority);
    W.Key("certificate");
    JsonPath(W, t.Certificate);
    if (WithRevocation) {
      W.Key("revocation");
      JsonRevocation(W, t.Revocation);
    }
    W.EndObject();
  }
  W.EndArray();
}

void JsonSignature(TJsonWriter& W, const TSignatureCheck& C) {
  W.BeginObject();
  W.Key("verdict");
  W.String(C.Verdict);
  W.Key("valid");
  W.Bool(C.Valid);
  W.Key("code");
  W.Number(int64_t{C.Code});
  W.Key("signer");
  JsonText(W, C.Signer);
  W.Key("signingTime");
  JsonTime(W, C.SigningTime);
  W.Key("digestAlgorithm");
  JsonText(W, C.DigestAlgorithm);
  W.Key("signatureAlgorithm");
  JsonText(W, C.SignatureAlgorithm);
  W.Key("errorDetails");
  JsonText(W, C.ErrorDetails);
  W.Key("form");
  JsonText(W, C.Form);
  W.Key("covers");
  JsonText(W, C.Covers);
  W.Key("partOfDocument");
  if (!C.HasCoverage) {
    W.Null();
  } else {
    W.Bool(C.PartOfDocument);
  }
  W.Key("timeStamps");
  JsonStamps(W, C.StampsChecked, C.TimeStamps, true);
  W.Key("archiveTimeStamps");
  JsonStamps(W, C.StampsChecked, C.ArchiveTimeStamps, false);
  W.Key("protectedUntil");
  JsonTime(W, C.ProtectedUntil);
  W.Key("byteRange");
  if (!C.HasByteRange) {
    W.Null();
  } else {
    W.BeginObject();
    W.Key("range");
    W.BeginArray();
    for (uint64_t v : C.ByteRange) {
      W.Number(v);
    }
    W.EndArray();
    W.Key("wholeFile");
    W.Bool(C.CoversWholeFile);
    W.Key("bytesAfter");
    W.Number(C.BytesAfter);
    W.EndObject();
  }
  W.Key("revision");
  if (C.Revisions == 0) {
    W.Null();
  } else {
    W.Number(uint64_t{C.Revision});
  }
  W.Key("revisions");
  if (C.Revisions == 0) {
    W.Null();
  } else {
    W.Number(uint64_t{C.Revisions});
  }
  W.Key("changesAfterSigning");
  JsonText(W, C.ChangesAfterSigning);
  W.Key("field");
  JsonText(W, C.Field);
  W.Key("reason");
  JsonText(W, C.Reason);
  W.Key("location");
  JsonText(W, C.Location);
  W.Key("contact");
  JsonText(W, C.Contact);
  W.Key("certification");
  JsonText(W, C.Certification);
  W.Key("certificate");
  JsonPath(W, C.Certificate);
  W.Key("revocation");
  JsonRevocation(W, C.Revocation);
  W.EndObject();
}

std::vector<TSignatureReport> Reports(TStandard Standard, const std::string& In,
                                      const std::string& Original,
                                      const std::function<void(TAdES&)>& Progress) {
  if (Standard == TStandard::xades) {
    TXAdES v;
    v.SetVerifyScope(TVerifyScope::vsExtended);
    v.SetPathToOriginalFile(Original);
    v.SetOnChange(Progress);
    v.VerifySignature(In);
    return v.Reports();
  }
  if (Standard == TStandard::cades) {
    TCAdES v;
    v.SetVerifyScope(TVerifyScope::vsExtended);
    v.SetOnChange(Progress);
    v.VerifySignature(In, Original);
    return v.Reports();
  }
  TPAdES v;
  v.SetVerifyScope(TVerifyScope::vsExtended);
  v.SetOnChange(Progress);
  v.VerifySignature(In);
  return v.Reports();
}

// The verifier's failure in the user's words: a file that is no CMS signature is said to be
// none (the reader's message names its own function), and a message that does not name the file
// gets it.
std::string Explained(std::string Message, TStandard Standard, const std::string& In,
                      const std::string& Shown) {
  for (size_t at; In != Shown && (at = Message.find(In)) != std::string::npos;) {
    Message.replace(at, In.size(), Shown);
  }
  if (Standard == TStandard::cades &&
      Message.rfind("DecodeFromFile: not a valid CMS file", 0) == 0) {
    return Shown +
           " is not a signature kelmsign reads: not a PDF, an XML document or a CMS signature "
           "(DER or PEM)";
  }
  if (Message.find(Shown) == std::string::npos) {
    return Message + " (while verifying " + Shown + ")";
  }
  return Message;
}

}  // namespace

std::string JsonReport(const TVerification& V, const std::string& File) {
  TJsonWriter w;
  w.BeginObject();
  w.Key("file");
  w.String(File);
  w.Key("standard");
  w.String(StandardName(V.Standard));
  w.Key("valid");
  w.Bool(V.Valid);
  w.Key("signatures");
  w.BeginArray();
  for (const TSignatureCheck& c : V.Signatures) {
    JsonSignature(w, c);
  }
  w.EndArray();
  if (V.Standard == TStandard::pades) {
    w.Key("signatureFields");
    w.BeginArray();
    for (const TPdfFieldLine& f : V.Fields) {
      w.BeginObject();
      w.Key("name");
      w.String(f.Name);
      w.Key("signed");
      w.Bool(f.Signed);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Text();
}

std::string TextReport(const TVerification& V) {
  std::ostringstream out;
  for (size_t i = 0; i < V.Signatures.size(); i++) {
    if (i > 0) {
      out << "\n";
    }
    PrintText(out, V.Signatures[i]);
  }
  if (!V.Fields.empty()) {
    out << "\nSignature fields: ";
    for (size_t i = 0; i < V.Fields.size(); ++i) {
      out << (i > 0 ? ", " : "") << cli::OneLine(V.Fields[i].Name)
          << (V.Fields[i].Signed ? " (signed)" : " (empty)");
    }
    out << "\n";
  }
  return out.str();
}

std::vector<TPdfFieldLine> PdfSignatureFields(const std::string& Path) {
  std::vector<TPdfFieldLine> out;
  try {
    const std::string pdf = pdf::ReadPdfFile(Path);
    pdf::TPdfMemoryInput input(pdf);
    pdf::TPdfReader reader(input);
    for (const pdf::TPdfFormField& f : pdf::ReadFormFields(reader, pdf::ReadCatalog(reader))) {
      if (f.Signature) {
        out.push_back({f.Name, f.Signed});
      }
    }
  } catch (const Exception&) {
    // a file the verifier could not read has already said so
  }
  return out;
}

TVerification VerifyFile(const std::string& Path, const TVerifyOptions& Options) {
  const std::string shown = Options.Shown.empty() ? Path : Options.Shown;
  const TStandard standard = Options.Standard ? *Options.Standard : Recognise(Path);
  auto progress = [&Options](TAdES& A) {
    if (Options.OnProgress) {
      Options.OnProgress(A.Progress());
    }
  };
  std::vector<TSignatureReport> reports;
  try {
    reports = Reports(standard, Path, Options.Original, progress);
  } catch (const std::exception& e) {
    std::string listed;
    for (const TPdfFieldLine& f :
         standard == TStandard::pades ? PdfSignatureFields(Path) : std::vector<TPdfFieldLine>()) {
      listed += (listed.empty() ? "; its signature fields: " : ", ") + f.Name +
                (f.Signed ? " (signed)" : " (empty)");
    }
    throw Exception(Explained(e.what(), standard, Path, shown) + listed);
  }
  if (reports.empty()) {
    throw EPalvex("No signature found in " + shown);
  }
  std::vector<TPdfFieldLine> fields;
  if (standard == TStandard::pades) {
    fields = PdfSignatureFields(Path);
  }
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(Path, ec);
  TVerification verification;
  verification.Standard = standard;
  verification.Fields = std::move(fields);
  for (const TSignatureReport& r : reports) {
    verification.Signatures.push_back(Check(standard, r, Options.Roots ? &*Options.Roots : nullptr,
                                            size, Options.PartOk, Options));
    verification.Valid = verification.Valid && verification.Signatures.back().Valid;
  }
  return verification;
}

bool NeedsOriginal(const std::exception& Failure) {
  return std::string_view(Failure.what()).find(kDetachedNeedsFile) != std::string_view::npos;
}

bool NeedsOriginal(const TVerification& V) {
  return std::any_of(V.Signatures.begin(), V.Signatures.end(),
                     [](const TSignatureCheck& C) { return C.Code == xades::kOriginalMissing; });
}

}  // namespace kelm
