/*
 * Implements the verify subcommand. Verify parses and checks the options, copies standard input to
 * a scratch file when --in is "-", and takes the standard from --standard or recognises it from
 * the content. It then fills a TVerifyOptions and hands it to VerifyFile. Reports always name the
 * file the user gave, or "standard input", never the scratch path. A progress bar follows
 * VerifyFile's percentages, and the result is printed as text or JSON. The exit code is 0 only
 * when the whole verification is valid.
 */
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
    "                  [--ca FILE]... [--chain FILE]... [--offline] [--soft-fail]\n"
    "                  [--part-ok] [--format text|json]\n"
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
    "authority's, at its time-stamp's time. --chain names a PEM file of intermediate\n"
    "certificates that may complete the path (not trusted themselves); the certificates' "
    "caIssuers\n"
    "addresses complete it too. With --ca, the revocation status of each certificate of the\n"
    "signer's path but the root is checked at the time a valid time-stamp proves, else now:\n"
    "from the OCSP responses and CRLs the signature carries, then from the certificate's OCSP\n"
    "responder, then from its CRL (\"Revocation: good, OCSP by ... at ...\"). A certificate "
    "revoked\n"
    "by then makes the signature fail; so does an unknown status (a responder that does not know\n"
    "the certificate or cannot be reached), unless --soft-fail accepts it; a certificate that\n"
    "names no responder and no CRL is reported as not checked. The time-stamping authority's\n"
    "path is checked the same way at its time-stamp's time (\"Time-stamp revocation: ...\"): an\n"
    "authority revoked by then, or of unknown status without --soft-fail, makes the time-stamp\n"
    "invalid, so it proves no time and the signature fails (\"Invalid time-stamp!\"). --offline\n"
    "uses no network: only what the file carries and the files given. Each RFC 3161 time-stamp\n"
    "is checked (the authority's signature, its message imprint, its certificate's key\n"
    "purpose). \"Form:\" names the level the signature has, B-LT when it carries the validation\n"
    "data of its paths (a PDF's in its document security store). An XML signature says what\n"
    "its references cover (\"Covers:\"): the whole document, an element named by its Id, a\n"
    "detached file or its enveloping Object. A valid signature over elements of SIGNED but not\n"
    "the whole of it is \"Valid signature over part of the document only\" and fails, unless\n"
    "--part-ok accepts it. Exit 0 when every signature and time-stamp is valid (and trusted with\n"
    "--ca), 1 otherwise. --format json prints the same report as one JSON document (the fields\n"
    "are listed in the README).\n";

int Verify(const std::vector<std::string>& Args) {
  // Three groups of options: those with one value, flags without a value, and --ca and --chain,
  // which may each be given more than once.
  TOptions options(Args, {"--in", "--original", "--standard", "--format"},
                   {"--part-ok", "--offline", "--soft-fail"}, {"--ca", "--chain"});
  std::string in = options.Required("--in");
  const std::string original = options.Get("--original");
  // The format defaults to text. Any value other than text or json is a usage error, raised before
  // any input is read.
  const std::string format = options.Has("--format") ? options.Get("--format") : "text";
  if (format != "text" && format != "json") {
    throw TUsageError{"invalid value for --format: " + format};
  }
  // shown keeps the name for the reports, while in may be replaced by the scratch file's path
  // below.
  const std::string shown = in == kStandardStream ? "standard input" : in;
  std::optional<TScratchFile> scratch;
  // Standard input is copied to a file because Recognise and VerifyFile take a path. scratch is
  // declared at function scope so that it outlives the verification.
  if (in == kStandardStream) {
    scratch.emplace("");
    scratch->FillFromStdin();
    in = scratch->Path();
  }
  TStandard standard;
  if (options.Has("--standard")) {
    // Names are matched exactly, so "PAdES" in capitals is a usage error.
    static const std::map<std::string, TStandard> kNames = {
        {"xades", TStandard::xades}, {"cades", TStandard::cades}, {"pades", TStandard::pades}};
    auto it = kNames.find(options.Get("--standard"));
    if (it == kNames.end()) {
      throw TUsageError{"invalid value for --standard: " + options.Get("--standard")};
    }
    standard = it->second;
  } else {
    // Without --standard the content decides: a PDF header means pades, XML means xades, and
    // anything else means cades.
    standard = Recognise(in);
  }
  // Rejected whether the PDF standard was named or recognised.
  if (standard == TStandard::pades && options.Has("--original")) {
    throw TUsageError{"--original is for detached signatures (xades, cades)"};
  }
  // The certificates are read even without --ca, in which case the list is empty. They go into the
  // settings only when --ca is given; otherwise Roots stays unset and VerifyFile checks no
  // certificate path.
  std::vector<std::string> roots = PemCertificatesOf(options, "--ca");
  TVerifyOptions settings;
  // Intermediates only help build paths; they are not trust anchors.
  settings.Intermediates = PemCertificatesOf(options, "--chain");
  settings.Offline = options.Has("--offline");
  settings.SoftFail = options.Has("--soft-fail");
  settings.Original = original;
  settings.Standard = standard;
  if (options.Has("--ca")) {
    settings.Roots = std::move(roots);
  }
  settings.PartOk = options.Has("--part-ok");
  settings.Shown = shown;
  TProgressBar bar;
  // bar is declared before the call, so the captured reference stays valid for every progress
  // callback.
  settings.OnProgress = [&bar](int32_t Percent) { bar.Show(Percent); };
  // A failure leaves the bar through its destructor, before the message is printed.
  const TVerification verification = VerifyFile(in, settings);
  // Reached only when VerifyFile returns without throwing.
  bar.Finish();
  if (format == "json") {
    // The JSON report names the file as shown, not as the scratch path.
    std::cout << JsonReport(verification, shown);
  } else {
    std::cout << TextReport(verification);
  }
  // Exit 1 covers a file whose signatures were checked but are not all valid; failures that throw
  // leave Verify as exceptions instead.
  return verification.Valid ? 0 : 1;
}

}  // namespace

// Registers the subcommand under the name verify, with its usage text and its entry point.
const TCommand kVerifyCommand = {"verify", kUsage, Verify};

}  // namespace kelm::cli
