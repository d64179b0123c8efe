/*
 * Runs the demo command. It makes, or reuses, a throw-away key and self-signed certificate in the
 * output folder, copies the bundled samples there, and signs them with one TSigningWorkflow: XAdES
 * enveloped, then PAdES, then CAdES detached, printing each output's path.
 */
#include "app/DemoCommand.h"

#include <filesystem>
#include <iostream>

#include "app/KeyCommands.h"

namespace kelm::cli {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "Usage:\n"
    "  kelmsign demo [--out-dir DIR]\n"
    "\n"
    "Makes a throw-away identity in DIR (default kelm-demo), signs the bundled sample invoice\n"
    "(XAdES enveloped, Spanish layout), sample PDF (PAdES) and sample text (CAdES detached) there\n"
    "and prints where the signed files are.\n";

fs::path ExecutableDir() {
  std::error_code ec;
  // When the link cannot be read, the path is empty, so the installed samples are then looked for
  // relative to the current directory.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// The bundled samples: beside an installed program, else in the source tree it was built from.
fs::path SamplesDir() {
  fs::path installed = ExecutableDir() / ".." / "share" / "kelmsigner" / "samples";
  // Only invoice.xml is checked; the other samples are expected beside it.
  if (fs::exists(installed / "invoice.xml")) {
    return installed;
  }
  return fs::path(KELM_SOURCE_SAMPLES);
}

// A throw-away identity for the demonstration, made where the signed files go. The product
// carries no key of its own: each demo folder gets a fresh one, made by the same steps as
// `kelmsign keygen` and `kelmsign self-signed`.
void MakeDemoIdentity(const fs::path& Key, const fs::path& Cert) {
  WriteNewKey("rsa-2048", Key.string(), std::nullopt);
  CERTINFSTRUCT subject = ParseSubject("C=ES,O=KelmSigner Demo,CN=KelmSigner Demo Signer");
  subject.ValidityDays = 365;
  WriteSelfSigned(Key.string(), std::string(), subject, {}, Cert.string());
}

int Demo(const std::vector<std::string>& Args) {
  TOptions options(Args, {"--out-dir"}, {});
  fs::path dir =
      options.Has("--out-dir") ? fs::path(options.Get("--out-dir")) : fs::path("kelm-demo");
  fs::create_directories(dir);
  fs::path key = dir / "demo-key.pem";
  fs::path cert = dir / "demo-cert.pem";
  // If both files are present they are reused; if either is missing, both are made again.
  if (!fs::exists(key) || !fs::exists(cert)) {
    MakeDemoIdentity(key, cert);
  }
  fs::path samples = SamplesDir();
  for (const char* name : {"invoice.xml", "sample.pdf", "sample.txt"}) {
    // Overwriting puts fresh samples over any left by an earlier run; the signed outputs have
    // other names.
    fs::copy_file(samples / name, dir / name, fs::copy_options::overwrite_existing);
  }
  TCommandLinePrompt prompt;
  TSigningWorkflow workflow(prompt);
  struct TJob {
    TSignStandard Standard;
    TPackaging Type;
    TTemplate Template;
    const char *In, *Out, *What;
  };
  const TJob jobs[] = {
      {TSignStandard::xades, TPackaging::enveloped, TTemplate::xSpEnveloped, "invoice.xml",
       "invoice-signed.xml", "XAdES enveloped, Spanish layout"},
      {TSignStandard::pades, TPackaging::detached, TTemplate::xBasic, "sample.pdf",
       "sample-signed.pdf", "PAdES"},
      {TSignStandard::cades, TPackaging::detached, TTemplate::xBasic, "sample.txt",
       "sample.txt.p7s", "CAdES detached"},
  };
  for (const TJob& j : jobs) {
    // A fresh request is made for each job, so no option of one job carries into the next.
    TSigningRequest r;
    r.KeyFile = key.string();
    r.CertFile = cert.string();
    r.InputFile = (dir / j.In).string();
    r.OutputFile = (dir / j.Out).string();
    r.Standard = j.Standard;
    r.Type = j.Type;
    r.Template = j.Template;
    r.Role = TRole::xSupplier;
    workflow.Generate(r);
    std::cout << j.What << ": " << r.OutputFile << "\n";
  }
  std::cout << "Demo identity: " << cert.string() << " (key " << key.string() << ")\n";
  return 0;
}

}  // namespace

// Registers the command under "demo" with its usage text and entry point.
const TCommand kDemoCommand = {"demo", kUsage, Demo};

}  // namespace kelm::cli
