#include "app/VerifyCommand.h"

#include <fstream>
#include <iostream>
#include <map>
#include <optional>

#include "app/VerifyReport.h"
#include "core/errorlist.h"
#include "x509/CertChain.h"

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
  TVerifyOptions settings;
  settings.Original = original;
  settings.Standard = standard;
  if (options.Has("--ca")) {
    settings.Roots = std::move(roots);
  }
  settings.PartOk = options.Has("--part-ok");
  settings.Shown = shown;
  TProgressBar bar;
  settings.OnProgress = [&bar](int32_t Percent) { bar.Show(Percent); };
  // A failure leaves the bar through its destructor, before the message is printed.
  const TVerification verification = VerifyFile(in, settings);
  bar.Finish();
  if (format == "json") {
    std::cout << JsonReport(verification, shown);
  } else {
    std::cout << TextReport(verification);
  }
  return verification.Valid ? 0 : 1;
}

}  // namespace

const TCommand kVerifyCommand = {"verify", kUsage, Verify};

}  // namespace kelm::cli
