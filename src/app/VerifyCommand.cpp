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
    "                  [--ca FILE]\n"
    "\n"
    "\"--in -\" reads the signed file from standard input, to its end.\n"
    "\n"
    "Checks the signatures of SIGNED and prints, for each, the verdict on its first line, then\n"
    "the signer, the signing time, the algorithms, and what did not match. The standard is\n"
    "recognised from the content when --standard is absent (a PDF, an XML document, otherwise CMS\n"
    "in DER, PEM or hexadecimal text). --original names the signed file of a detached signature.\n"
    "--ca names a PEM file of one or more root certificates: the signer's certificate must chain\n"
    "up to one of them, each certificate valid at the signing time. Exit 0 when every signature\n"
    "is valid (and trusted with --ca), 1 otherwise.\n";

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

std::string Verdict(TStandard Standard, const TSignatureReport& R) {
  if (!R.Failure.empty()) {
    return R.Failure;
  }
  return Standard == TStandard::xades ? TXAdES::VerifyError(R.Code) : TCAdES::VerifyError(R.Code);
}

// The report of one signature; returns whether it counts as valid (and trusted).
bool Print(TStandard Standard, const TSignatureReport& R, const std::vector<std::string>* Roots,
           uint64_t FileSize) {
  std::cout << OneLine(Verdict(Standard, R)) << "\n";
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
  bool trusted = true;
  if (Roots == nullptr) {
    std::cout << "Certificate: not checked\n";
  } else if (R.SignerCertificate.empty()) {
    trusted = false;
    std::cout << "Certificate: not trusted: the signature carries no certificate\n";
  } else {
    // Without a signing time the certificates are checked at the current time.
    const std::time_t at = R.SigningTime.value_or(std::time(nullptr));
    std::vector<std::string_view> pool(R.Certificates.begin(), R.Certificates.end());
    TChainResult chain = CheckChain(R.SignerCertificate, pool, *Roots, at);
    trusted = chain.Trusted;
    if (chain.Trusted) {
      std::string path;
      for (const std::string& s : chain.Path) {
        path += (path.empty() ? "" : " < ") + s;
      }
      std::cout << "Certificate: trusted (" << path << ")\n";
    } else {
      std::cout << "Certificate: not trusted: " << chain.Reason << "\n";
    }
  }
  return R.Code == 0 && R.Failure.empty() && trusted;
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
  TOptions options(Args, {"--in", "--original", "--standard", "--ca"}, {});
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
  if (options.Has("--ca")) {
    std::ifstream ca(options.Get("--ca"), std::ios::binary);
    if (!ca) {
      throw Exception("Cannot open file " + options.Get("--ca"));
    }
    roots = ReadPemCertificates(std::string(std::istreambuf_iterator<char>(ca), {}),
                                options.Get("--ca"));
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
    valid = Print(standard, reports[i], options.Has("--ca") ? &roots : nullptr, size) && valid;
  }
  return valid ? 0 : 1;
}

}  // namespace

const TCommand kVerifyCommand = {"verify", kUsage, Verify};

}  // namespace kelm::cli
