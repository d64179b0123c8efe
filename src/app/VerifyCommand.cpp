#include "app/VerifyCommand.h"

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
#include "core/errorlist.h"
#include "x509/CertChain.h"
#include "x509/X509Values.h"

namespace kelm::cli {

namespace {

constexpr const char* kUsage =
    "Usage:\n"
    "  kelmsign verify --in SIGNED|- [--original FILE] [--standard xades|cades|pades]\n"
    "                  [--ca FILE]... [--part-ok]\n"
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
    "--ca), 1 otherwise.\n";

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

// The time-stamps of one signature: each token's own checks, then with roots its authority's
// path at the time it states (RFC 3161 §2.4.2: the genTime is when the authority signed).
struct TStampChecks {
  std::vector<std::string> Lines;
  bool AllValid = true;
  std::optional<std::time_t> Proven;  // the earliest time a valid time-stamp proves
};

std::string PathText(const TChainResult& Chain) {
  std::string path;
  for (const std::string& s : Chain.Path) {
    path += (path.empty() ? "" : " < ") + s;
  }
  return path;
}

TStampChecks CheckTimeStamps(const TSignatureReport& R, const std::vector<std::string>* Roots) {
  TStampChecks out;
  if (R.TimeStamps.empty()) {
    out.Lines.push_back("Time-stamp: none");
  }
  for (const TTimeStampReport& t : R.TimeStamps) {
    if (!t.Valid) {
      out.AllValid = false;
      out.Lines.push_back("Time-stamp: invalid: " + t.Reason);
      continue;
    }
    std::string certificate = "Time-stamp certificate: not checked";
    if (Roots != nullptr) {
      std::vector<std::string_view> pool(t.Certificates.begin(), t.Certificates.end());
      TChainResult chain = CheckChain(t.AuthorityCertificate, pool, *Roots, *t.GenTime);
      if (!chain.Trusted) {
        out.AllValid = false;
        out.Lines.push_back("Time-stamp: invalid: the authority is not trusted: " + chain.Reason);
        continue;
      }
      certificate = "Time-stamp certificate: trusted (" + PathText(chain) + ")";
    }
    out.Lines.push_back("Time-stamp: valid, " + UtcText(*t.GenTime) + ", by " + t.Authority);
    out.Lines.push_back(certificate);
    if (!out.Proven || *t.GenTime < *out.Proven) {
      out.Proven = t.GenTime;
    }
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

std::string Verdict(TStandard Standard, const TSignatureReport& R, const TStampChecks& Stamps,
                    bool PartOk) {
  if (!R.Failure.empty()) {
    return R.Failure;
  }
  if ((R.Code == 0 || R.DocumentTimeStamp) && !Stamps.AllValid) {
    return "Invalid time-stamp!";
  }
  if (R.Code == 0 && !R.ChangedAfterSigning.empty()) {
    return "The document was changed after signing: " + R.ChangedAfterSigning;
  }
  if (R.Code == 0 && R.PartOfDocument && !PartOk) {
    return "Valid signature over part of the document only";
  }
  return Standard == TStandard::xades ? TXAdES::VerifyError(R.Code) : TCAdES::VerifyError(R.Code);
}

// The report of one signature; returns whether it counts as valid (and trusted). PartOk accepts
// an XML signature over part of the document.
bool Print(TStandard Standard, const TSignatureReport& R, const std::vector<std::string>* Roots,
           uint64_t FileSize, bool PartOk) {
  const TStampChecks stamps = CheckTimeStamps(R, Roots);
  std::cout << OneLine(Verdict(Standard, R, stamps, PartOk)) << "\n";
  std::cout << "Signer: " << (R.Subject.empty() ? "unknown" : R.Subject) << "\n";
  std::cout << "Signing time: "
            << (R.SigningTime ? UtcText(*R.SigningTime) : std::string("not stated")) << "\n";
  std::cout << "Digest algorithm: " << (R.DigestAlgorithm.empty() ? "-" : R.DigestAlgorithm)
            << "\n";
  std::cout << "Signature algorithm: "
            << (R.SignatureAlgorithm.empty() ? "-" : R.SignatureAlgorithm) << "\n";
  if (!R.ErrorDetails.empty() && R.ErrorDetails != R.Failure) {
    std::cout << "ErrorDetails: " << OneLine(R.ErrorDetails) << "\n";
  }
  if (!R.Form.empty()) {
    std::cout << "Form: " << R.Form << "\n";
  }
  if (R.Failure.empty()) {
    for (const std::string& l : stamps.Lines) {
      std::cout << OneLine(l) << "\n";
    }
  }
  if (Standard == TStandard::xades) {
    // What the references cover is known once each has been checked.
    std::cout << "Covers: "
              << (R.Code == 0 && R.Failure.empty() ? OneLine(CoverageText(R.Covers))
                                                   : std::string("not checked (the signature is "
                                                                 "not valid)"))
              << "\n";
  }
  if (R.HasByteRange) {
    const auto& b = R.ByteRange;
    std::cout << "Byte range: [" << b[0] << " " << b[1] << " " << b[2] << " " << b[3] << "], ";
    if (R.CoversWholeFile) {
      std::cout << "the whole file\n";
    } else {
      std::cout << "not the whole file (" << FileSize - (b[2] + b[3])
                << " bytes were added after this signature)\n";
    }
  }
  if (R.Revisions != 0) {
    std::cout << "Revision: " << R.Revision << " of " << R.Revisions << "\n";
  }
  if (R.HasByteRange) {
    std::cout << "Changes after signing: "
              << (!R.ChangedAfterSigning.empty() ? R.ChangedAfterSigning
                  : R.Revision < R.Revisions
                      ? std::string("later revisions add only signatures and validation data")
                      : std::string("none"))
              << "\n";
  }
  bool trusted = true;
  if (Roots == nullptr) {
    std::cout << "Certificate: not checked\n";
  } else if (R.SignerCertificate.empty()) {
    trusted = false;
    std::cout << "Certificate: not trusted: the signature carries no certificate\n";
  } else {
    // A time a valid time-stamp proves comes first; then the time the signer claims; without
    // either the certificates are checked at the current time.
    std::time_t at = std::time(nullptr);
    std::string used = "the current time (no signing time stated)";
    if (stamps.Proven) {
      at = *stamps.Proven;
      used = "proven by the time-stamp";
    } else if (R.SigningTime) {
      at = *R.SigningTime;
      used = "the signing time the signer claims (not proven)";
    }
    std::vector<std::string_view> pool(R.Certificates.begin(), R.Certificates.end());
    TChainResult chain = CheckChain(R.SignerCertificate, pool, *Roots, at);
    trusted = chain.Trusted;
    if (chain.Trusted) {
      std::cout << "Certificate: trusted (" << PathText(chain) << ")\n";
    } else {
      std::cout << "Certificate: not trusted: " << chain.Reason << "\n";
    }
    std::cout << "Time used: " << UtcText(at) << ", " << used << "\n";
  }
  return R.Code == 0 && R.Failure.empty() && R.ChangedAfterSigning.empty() && trusted &&
         stamps.AllValid && (!R.PartOfDocument || PartOk);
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
  TOptions options(Args, {"--in", "--original", "--standard"}, {"--part-ok"}, {"--ca"});
  std::string in = options.Required("--in");
  const std::string shown = in == kStandardStream ? "standard input" : in;
  std::optional<TScratchFile> scratch;
  if (in == kStandardStream) {
    scratch.emplace("");
    scratch->FillFromStdin();
    in = scratch->Path();
  }
  const std::string original = options.Get("--original");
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
  bool valid = true;
  for (size_t i = 0; i < reports.size(); i++) {
    if (i > 0) {
      std::cout << "\n";
    }
    valid = Print(standard, reports[i], options.Has("--ca") ? &roots : nullptr, size,
                  options.Has("--part-ok")) &&
            valid;
  }
  return valid ? 0 : 1;
}

}  // namespace

const TCommand kVerifyCommand = {"verify", kUsage, Verify};

}  // namespace kelm::cli
