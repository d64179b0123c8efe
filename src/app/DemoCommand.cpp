#include "app/DemoCommand.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "core/errorlist.h"

extern char** environ;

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
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// The bundled samples: beside an installed program, else in the source tree it was built from.
fs::path SamplesDir() {
  fs::path installed = ExecutableDir() / ".." / "share" / "kelmsigner" / "samples";
  if (fs::exists(installed / "invoice.xml")) {
    return installed;
  }
  return fs::path(KELM_SOURCE_SAMPLES);
}

// Runs a program found on PATH with an argument vector (no shell); throws on failure.
void Run(const std::vector<std::string>& Args) {
  std::vector<char*> argv;
  for (const std::string& a : Args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The tool's chatter would mix with ours.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw Exception("Cannot start " + Args[0]);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw Exception(Args[0] + " failed");
  }
}

// A throw-away identity for the demonstration, made where the signed files go. The product
// carries no key of its own: each demo folder gets a fresh one.
void MakeDemoIdentity(const fs::path& Key, const fs::path& Cert) {
  Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "365",
       "-keyout", Key.string(), "-out", Cert.string(), "-subj",
       "/C=ES/O=KelmSigner Demo/CN=KelmSigner Demo Signer", "-addext",
       "keyUsage=critical,digitalSignature,nonRepudiation"});
}

int Demo(const std::vector<std::string>& Args) {
  TOptions options(Args, {"--out-dir"}, {});
  fs::path dir =
      options.Has("--out-dir") ? fs::path(options.Get("--out-dir")) : fs::path("kelm-demo");
  fs::create_directories(dir);
  fs::path key = dir / "demo-key.pem";
  fs::path cert = dir / "demo-cert.pem";
  if (!fs::exists(key) || !fs::exists(cert)) {
    MakeDemoIdentity(key, cert);
  }
  fs::path samples = SamplesDir();
  for (const char* name : {"invoice.xml", "sample.pdf", "sample.txt"}) {
    fs::copy_file(samples / name, dir / name, fs::copy_options::overwrite_existing);
  }
  TCommandLinePrompt prompt;
  TSigningWorkflow workflow(prompt);
  struct TJob {
    int32_t Standard, Type, Template;
    const char *In, *Out, *What;
  };
  const TJob jobs[] = {
      {0, 2, 1, "invoice.xml", "invoice-signed.xml", "XAdES enveloped, Spanish layout"},
      {2, 0, 0, "sample.pdf", "sample-signed.pdf", "PAdES"},
      {1, 0, 0, "sample.txt", "sample.txt.p7s", "CAdES detached"},
  };
  for (const TJob& j : jobs) {
    TSigningRequest r;
    r.KeyFile = key.string();
    r.CertFile = cert.string();
    r.InputFile = (dir / j.In).string();
    r.OutputFile = (dir / j.Out).string();
    r.Standard = j.Standard;
    r.Type = j.Type;
    r.Template = j.Template;
    r.Role = 0;
    workflow.Generate(r);
    std::cout << j.What << ": " << r.OutputFile << "\n";
  }
  std::cout << "Demo identity: " << cert.string() << " (key " << key.string() << ")\n";
  return 0;
}

}  // namespace

const TCommand kDemoCommand = {"demo", kUsage, Demo};

}  // namespace kelm::cli
