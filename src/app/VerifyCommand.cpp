#include "app/VerifyCommand.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include "ades/CAdESObj.h"
#include "ades/PAdESObj.h"
#include "ades/XAdESObj.h"
#include "core/JsonWriter.h"
#include "core/errorlist.h"
#include "x509/CertChain.h"
#include "x509/X509Values.h"

namespace kelm::cli {

namespace {

constexpr const char* kUsage =
    "Usage:\n"
    "  kelmsign verify --in SIGNED|- [--original FILE] [--standard xades|cades|pades]\n"
    "                  [--ca FILE]... [--part-ok] [--format text|json]\n"
    "\n"
    "\"--in -\" reads the signed file from standard input, to its end.\n"
    "\n"
    "Checks the signatures of SIGNED and prints, for each, the verdict on its first line, then\n"
    "the signer, the signing time, the algorithms, and what did not match. The standard is\n"
    "recognised from the content when --standard is absent (a PDF, an XML document, otherwise CMS\n"
    "in DER, PEM or hexadecimal text). --original names the signed file of a detached signature.\n"
    "--ca names a PEM file of one or more root certificates (it may be given more than once):\n"
    "the signer's certificate must chain up to one of them, each certificate valid at the time a\n"
    "valid time-stamp proves, else at the claimed signing time; so must each time-stamping\n"
    "authority's, at its time-stamp's time. Each RFC 3161 time-stamp is checked (the authority's\n"
    "signature, its message imprint, its certificate's key purpose). An XML signature says what\n"
    "its references cover (\"Covers:\"): the whole document, an element named by its Id, a\n"
    "detached file or its enveloping Object. A valid signature over elements of SIGNED but not\n"
    "the whole of it is \"Valid signature over part of the document only\" and fails, unless\n"
    "--part-ok accepts it. Exit 0 when every signature and time-stamp is valid (and trusted with\n"
    "--ca), 1 otherwise. --format json prints the same report as one JSON document (the fields\n"
    "are listed in the README).\n";

enum class TStandard { xades, cades, pades };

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

// What was checked of one signature: the record both renderings (text and JSON) print, so
// nothing is computed while printing.
enum class TTrust { tNotChecked, tTrusted, tNotTrusted };

// A certificate path: not checked without roots; else trusted with its path, or why not, and the
// time it was checked at with where that time comes from.
struct TPathCheck {
  TTrust Status = TTrust::tNotChecked;
  std::string Reason;
  std::vector<std::string> Path;  // the subjects from the signer up to the root (RFC 4514)
  std::optional<std::time_t> At;
  std::string AtSource;  // where At comes from ("proven by the time-stamp", ...)
};

struct TStampCheck {
  bool Valid = false;
  std::string Reason;  // why not, when not valid
  std::optional<std::time_t> GenTime;
  std::string Authority;
  TPathCheck Certificate;  // the authority's path, at its time-stamp's time
};

struct TSignatureCheck {
  std::string Verdict;
  bool Valid = false;  // valid, its time-stamps valid, unchanged, and trusted when roots are given
  int32_t Code = 0;
  std::string Signer;  // empty when unknown
  std::optional<std::time_t> SigningTime;
  std::string DigestAlgorithm, SignatureAlgorithm;
  std::string ErrorDetails;  // empty when the verdict says all
  std::string Form;
  bool HasCoverage = false;  // XML: what the data references cover is stated
  std::string Covers;        // XML: that statement, or why it is not known
  bool PartOfDocument = false;
  bool StampsChecked = false;  // false when the signature could not be checked at all
  std::vector<TStampCheck> TimeStamps;
  bool HasByteRange = false;
  std::array<uint64_t, 4> ByteRange{};
  bool CoversWholeFile = false;
  uint64_t BytesAfter = 0;  // bytes the file holds after the byte range
  size_t Revision = 0, Revisions = 0;
  std::string ChangesAfterSigning;  // PDF: "none", "later revisions add only ...", or the change
  TPathCheck Certificate;
};

struct TVerification {
  TStandard Standard = TStandard::xades;
  std::vector<TSignatureCheck> Signatures;
  bool Valid = true;
};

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

// Each token's own checks, then with roots its authority's path at the time it states (RFC 3161
// §2.4.2: the genTime is when the authority signed).
std::vector<TStampCheck> CheckTimeStamps(const TSignatureReport& R,
                                         const std::vector<std::string>* Roots) {
  std::vector<TStampCheck> out;
  for (const TTimeStampReport& t : R.TimeStamps) {
    TStampCheck c;
    c.Valid = t.Valid;
    c.Reason = t.Reason;
    c.GenTime = t.GenTime;
    c.Authority = t.Authority;
    if (t.Valid && Roots != nullptr) {
      c.Certificate = CheckPath(t.AuthorityCertificate, t.Certificates, *Roots, *t.GenTime,
                                "the time-stamp's time");
      if (c.Certificate.Status != TTrust::tTrusted) {
        c.Valid = false;
        c.Reason = "the authority is not trusted: " + c.Certificate.Reason;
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
    }
  }
  return out;
}

// PartOk accepts an XML signature over part of the document.
TSignatureCheck Check(TStandard Standard, const TSignatureReport& R,
                      const std::vector<std::string>* Roots, uint64_t FileSize, bool PartOk) {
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
  if (Standard == TStandard::xades) {
    // What the references cover is known once each has been checked.
    c.HasCoverage = true;
    c.Covers = R.Code == 0 && R.Failure.empty() ? CoverageText(R.Covers)
                                                : "not checked (the signature is not valid)";
    c.PartOfDocument = R.PartOfDocument;
  }
  c.StampsChecked = R.Failure.empty();
  c.TimeStamps = CheckTimeStamps(R, Roots);
  const bool stampsValid = std::all_of(c.TimeStamps.begin(), c.TimeStamps.end(),
                                       [](const TStampCheck& T) { return T.Valid; });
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
  c.Revision = R.Revision;
  c.Revisions = R.Revisions;

  if (Roots != nullptr && R.SignerCertificate.empty()) {
    c.Certificate.Status = TTrust::tNotTrusted;
    c.Certificate.Reason = "the signature carries no certificate";
  } else if (Roots != nullptr) {
    // A time a valid time-stamp proves comes first; then the time the signer claims; without
    // either the certificates are checked at the current time.
    if (proven) {
      c.Certificate = CheckPath(R.SignerCertificate, R.Certificates, *Roots, *proven,
                                "proven by the time-stamp");
    } else if (R.SigningTime) {
      c.Certificate = CheckPath(R.SignerCertificate, R.Certificates, *Roots, *R.SigningTime,
                                "the signing time the signer claims (not proven)");
    } else {
      c.Certificate = CheckPath(R.SignerCertificate, R.Certificates, *Roots, std::time(nullptr),
                                "the current time (no signing time stated)");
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

void PrintText(const TSignatureCheck& C) {
  std::cout << OneLine(C.Verdict) << "\n";
  std::cout << "Signer: " << (C.Signer.empty() ? "unknown" : C.Signer) << "\n";
  std::cout << "Signing time: "
            << (C.SigningTime ? UtcText(*C.SigningTime) : std::string("not stated")) << "\n";
  std::cout << "Digest algorithm: " << (C.DigestAlgorithm.empty() ? "-" : C.DigestAlgorithm)
            << "\n";
  std::cout << "Signature algorithm: "
            << (C.SignatureAlgorithm.empty() ? "-" : C.SignatureAlgorithm) << "\n";
  if (!C.ErrorDetails.empty()) {
    std::cout << "ErrorDetails: " << OneLine(C.ErrorDetails) << "\n";
  }
  if (!C.Form.empty()) {
    std::cout << "Form: " << C.Form << "\n";
  }
  if (C.StampsChecked) {
    if (C.TimeStamps.empty()) {
      std::cout << "Time-stamp: none\n";
    }
    for (const TStampCheck& t : C.TimeStamps) {
      if (!t.Valid) {
        std::cout << "Time-stamp: invalid: " << OneLine(t.Reason) << "\n";
        continue;
      }
      std::cout << "Time-stamp: valid, " << UtcText(*t.GenTime) << ", by " << t.Authority << "\n";
      std::cout << "Time-stamp certificate: "
                << (t.Certificate.Status == TTrust::tTrusted
                        ? "trusted (" + PathText(t.Certificate.Path) + ")"
                        : std::string("not checked"))
                << "\n";
    }
  }
  if (C.HasCoverage) {
    std::cout << "Covers: " << OneLine(C.Covers) << "\n";
  }
  if (C.HasByteRange) {
    const auto& b = C.ByteRange;
    std::cout << "Byte range: [" << b[0] << " " << b[1] << " " << b[2] << " " << b[3] << "], ";
    if (C.CoversWholeFile) {
      std::cout << "the whole file\n";
    } else {
      std::cout << "not the whole file (" << C.BytesAfter
                << " bytes were added after this signature)\n";
    }
  }
  if (C.Revisions != 0) {
    std::cout << "Revision: " << C.Revision << " of " << C.Revisions << "\n";
  }
  if (C.HasByteRange) {
    std::cout << "Changes after signing: " << C.ChangesAfterSigning << "\n";
  }
  const TPathCheck& p = C.Certificate;
  if (p.Status == TTrust::tNotChecked) {
    std::cout << "Certificate: not checked\n";
    return;
  }
  if (p.Status == TTrust::tTrusted) {
    std::cout << "Certificate: trusted (" << PathText(p.Path) << ")\n";
  } else {
    std::cout << "Certificate: not trusted: " << p.Reason << "\n";
  }
  if (p.At) {
    std::cout << "Time used: " << UtcText(*p.At) << ", " << p.AtSource << "\n";
  }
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
  if (!C.StampsChecked) {
    W.Null();
  } else {
    W.BeginArray();
    for (const TStampCheck& t : C.TimeStamps) {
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
      W.EndObject();
    }
    W.EndArray();
  }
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
  W.Key("certificate");
  JsonPath(W, C.Certificate);
  W.EndObject();
}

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
  w.EndObject();
  return w.Text();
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

int Verify(const std::vector<std::string>& Args) {
  TOptions options(Args, {"--in", "--original", "--standard", "--format"}, {"--part-ok"}, {"--ca"});
  std::string in = options.Required("--in");
  const std::string original = options.Get("--original");
  const std::string format = options.Has("--format") ? options.Get("--format") : "text";
  if (format != "text" && format != "json") {
    throw TUsageError{"invalid value for --format: " + format};
  }
  const std::string shown = in == kStandardStream ? "standard input" : in;
  std::optional<TScratchFile> scratch;
  if (in == kStandardStream) {
    scratch.emplace("");
    scratch->FillFromStdin();
    in = scratch->Path();
  }
  TStandard standard;
  if (options.Has("--standard")) {
    static const std::map<std::string, TStandard> kNames = {
        {"xades", TStandard::xades}, {"cades", TStandard::cades}, {"pades", TStandard::pades}};
    auto it = kNames.find(options.Get("--standard"));
    if (it == kNames.end()) {
      throw TUsageError{"invalid value for --standard: " + options.Get("--standard")};
    }
    standard = it->second;
  } else {
    standard = Recognise(in);
  }
  if (standard == TStandard::pades && options.Has("--original")) {
    throw TUsageError{"--original is for detached signatures (xades, cades)"};
  }
  std::vector<std::string> roots;
  for (const std::string& file : options.GetAll("--ca")) {
    std::ifstream ca(file, std::ios::binary);
    if (!ca) {
      throw Exception("Cannot open file " + file);
    }
    for (std::string& root :
         ReadPemCertificates(std::string(std::istreambuf_iterator<char>(ca), {}), file)) {
      roots.push_back(std::move(root));
    }
  }
  TProgressBar bar;
  auto progress = [&bar](TAdES& A) { bar.Show(A.Progress()); };
  std::vector<TSignatureReport> reports;
  try {
    reports = Reports(standard, in, original, progress);
  } catch (const std::exception& e) {
    bar.Finish();
    throw Exception(Explained(e.what(), standard, in, shown));
  }
  bar.Finish();
  if (reports.empty()) {
    throw EPalvex("No signature found in " + shown);
  }
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(in, ec);
  TVerification verification;
  verification.Standard = standard;
  for (const TSignatureReport& r : reports) {
    verification.Signatures.push_back(
        Check(standard, r, options.Has("--ca") ? &roots : nullptr, size, options.Has("--part-ok")));
    verification.Valid = verification.Valid && verification.Signatures.back().Valid;
  }
  if (format == "json") {
    std::cout << JsonReport(verification, shown);
  } else {
    for (size_t i = 0; i < verification.Signatures.size(); i++) {
      if (i > 0) {
        std::cout << "\n";
      }
      PrintText(verification.Signatures[i]);
    }
  }
  return verification.Valid ? 0 : 1;
}

}  // namespace

const TCommand kVerifyCommand = {"verify", kUsage, Verify};

}  // namespace kelm::cli
