#include "app/SignCommand.h"

#include <unistd.h>

#include <iostream>
#include <map>

#include "core/ConstantTime.h"
#include "core/errorlist.h"

namespace kelm::cli {

namespace {

constexpr const char* kUsage =
    "Usage:\n"
    "  kelmsign sign --standard xades|cades|pades\n"
    "                [--type detached|enveloping|enveloped]          (xades and cades)\n"
    "                [--template basic|spanish|spbbb|spbbbts|polish] (xades, default basic)\n"
    "                [--role supplier|customer|thirdparty]           (xades, default supplier)\n"
    "                ( --key FILE --cert FILE | --pfx FILE | --pkcs11-module FILE )\n"
    "                [--password-file FILE | --password-env VAR | --password-stdin]\n"
    "                [--tsa-url URL]                                 (xades spbbbts, cades, pades)\n"
    "                --in FILE --out FILE\n"
    "\n"
    "The password option carries the key file's password, the PKCS#12 password or the token PIN\n"
    "(a file or standard input gives its first line; a variable gives its value). Without one,\n"
    "a PKCS#12 file or a token asks for it on the terminal. The default type is enveloped for\n"
    "xades and detached for cades; pades ignores it. --tsa-url names the RFC 3161 authority: of the\n"
    "time-stamped XML layout, or for a signature time-stamp on a CAdES or PAdES signature.\n";

int32_t Choice(const std::map<std::string, int32_t>& Items, const std::string& Option,
               const std::string& Value) {
  auto it = Items.find(Value);
  if (it == Items.end()) {
    throw TUsageError{"invalid value for " + Option + ": " + Value};
  }
  return it->second;
}

int Sign(const std::vector<std::string>& Args) {
  std::vector<std::string> valued = {"--standard", "--type", "--template", "--role",
                                     "--key",      "--cert", "--pfx",      "--pkcs11-module",
                                     "--tsa-url",  "--in",   "--out"};
  valued.insert(valued.end(), kSecretOptions.begin(), kSecretOptions.end());
  TOptions options(Args, valued, kSecretFlags);
  TSigningRequest r;
  if (options.Has("--standard")) {
    r.Standard =
        Choice({{"xades", 0}, {"cades", 1}, {"pades", 2}}, "--standard", options.Get("--standard"));
  }
  // What the window shows after it opens: enveloped for XML, detached for CMS.
  r.Type = r.Standard == 1 ? 0 : 2;
  if (options.Has("--type")) {
    r.Type = Choice({{"detached", 0}, {"enveloping", 1}, {"enveloped", 2}}, "--type",
                    options.Get("--type"));
  }
  r.Template = 0;
  if (options.Has("--template")) {
    r.Template = Choice({{"basic", 0}, {"spanish", 1}, {"spbbb", 2}, {"spbbbts", 3}, {"polish", 4}},
                        "--template", options.Get("--template"));
  }
  r.Role = 0;
  if (options.Has("--role")) {
    r.Role = Choice({{"supplier", 0}, {"customer", 1}, {"thirdparty", 2}}, "--role",
                    options.Get("--role"));
  }
  r.KeyFile = options.Get("--key");
  r.CertFile = options.Get("--cert");
  r.PfxFile = options.Get("--pfx");
  r.ModulePath = options.Get("--pkcs11-module");
  r.InputFile = options.Get("--in");
  r.OutputFile = options.Get("--out");
  r.TsaUrl = options.Get("--tsa-url");

  TCommandLinePrompt prompt;
  TProgressBar bar;
  try {
    prompt.Given = ReadSecret(options);
    if (prompt.Given) {
      r.Pin = *prompt.Given;
    } else {
      // A token needs its PIN before the workflow starts; a PKCS#12 file is asked for by the
      // workflow itself. An undecidable source is left for the workflow to report.
      bool token = false;
      try {
        token = TSigningWorkflow::ChooseKeySource(r) == TKeySource::token;
      } catch (const Exception&) {
      }
      if (token && isatty(STDIN_FILENO)) {
        r.Pin = AskHidden("PIN");
      }
    }
    TSigningWorkflow workflow(prompt);
    workflow.SetOnProgress([&bar](int32_t P) { bar.Show(P); });
    workflow.Generate(r);
    SecureWipe(r.Pin);
  } catch (...) {
    SecureWipe(r.Pin);
    throw;
  }
  bar.Finish();
  std::cout << "File successfully signed\n";
  return 0;
}

}  // namespace

const TCommand kSignCommand = {"sign", kUsage, Sign};

}  // namespace kelm::cli
