// kelmsign: the signing workflow from the command line, for scripts and servers.
//
// Exit status 0 on success, 1 when the signature fails (the message on one line on standard
// error), 2 for a usage error. Secrets (the key file's password, the PKCS#12 password, the token
// PIN) come from a file, an environment variable or standard input, or are asked for without echo
// on a terminal: never from the argument list, which other users of the machine can read.
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/SigningWorkflow.h"
#include "core/ConstantTime.h"
#include "core/errorlist.h"

extern char** environ;

namespace {

using kelm::TSigningRequest;
using kelm::TSigningWorkflow;
namespace fs = std::filesystem;

constexpr const char* kUsage =
    "Usage:\n"
    "  kelmsign sign --standard xades|cades|pades\n"
    "                [--type detached|enveloping|enveloped]          (xades and cades)\n"
    "                [--template basic|spanish|spbbb|spbbbts|polish] (xades, default basic)\n"
    "                [--role supplier|customer|thirdparty]           (xades, default supplier)\n"
    "                ( --key FILE --cert FILE | --pfx FILE | --pkcs11-module FILE )\n"
    "                [--password-file FILE | --password-env VAR | --password-stdin]\n"
    "                [--tsa-url URL]\n"
    "                --in FILE --out FILE\n"
    "  kelmsign demo [--out-dir DIR]\n"
    "  kelmsign --help | --version\n"
    "\n"
    "The password option carries the key file's password, the PKCS#12 password or the token PIN\n"
    "(a file or standard input gives its first line; a variable gives its value). Without one,\n"
    "a PKCS#12 file or a token asks for it on the terminal. The default type is enveloped for\n"
    "xades and detached for cades; pades ignores it.\n";

struct TUsageError {
  std::string Message;
};

// Removes the line end; a secret read from a file or a pipe is its first line.
std::string FirstLine(std::istream& In) {
  std::string line;
  std::getline(In, line);
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

// Reads a line from standard input with the terminal's echo off.
std::string AskHidden(const std::string& Prompt) {
  std::cerr << Prompt << ": " << std::flush;
  termios old{};
  bool restore = tcgetattr(STDIN_FILENO, &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line = FirstLine(std::cin);
  if (restore) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  }
  std::cerr << "\n";
  return line;
}

class TCommandLinePrompt : public kelm::IPasswordPrompt {
 public:
  std::optional<std::string> Given;
  ~TCommandLinePrompt() override {
    if (Given) {
      kelm::SecureWipe(*Given);
    }
  }
  std::string AskPassword(const std::string& Title, const std::string& Prompt) override {
    if (Given) {
      return *Given;
    }
    if (isatty(STDIN_FILENO)) {
      return AskHidden(Prompt);
    }
    return std::string();
  }
};

// A bar on standard error, redrawn in place; only on a terminal.
class TProgressBar {
 public:
  TProgressBar() : FEnabled(isatty(STDERR_FILENO) != 0) {}
  ~TProgressBar() { Finish(); }
  void Show(int32_t Percent) {
    if (!FEnabled) {
      return;
    }
    constexpr int kWidth = 30;
    int filled = Percent * kWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), ' ');
    std::fprintf(stderr, "\r[%s] %3d%%", bar.c_str(), Percent);
    std::fflush(stderr);
    FShown = true;
  }
  void Finish() {
    if (FShown) {
      std::fprintf(stderr, "\r%*s\r", 40, "");
      std::fflush(stderr);
      FShown = false;
    }
  }

 private:
  bool FEnabled;
  bool FShown = false;
};

int32_t Choice(const std::map<std::string, int32_t>& Items, const std::string& Option,
               const std::string& Value) {
  auto it = Items.find(Value);
  if (it == Items.end()) {
    throw TUsageError{"invalid value for " + Option + ": " + Value};
  }
  return it->second;
}

// Options that take a value, and the flags.
std::map<std::string, std::string> ParseOptions(int Argc, char** Argv, int First,
                                                const std::vector<std::string>& Valued,
                                                const std::vector<std::string>& Flags) {
  std::map<std::string, std::string> options;
  for (int i = First; i < Argc; ++i) {
    std::string arg = Argv[i];
    std::string value;
    bool inlineValue = false;
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    bool valued = std::find(Valued.begin(), Valued.end(), arg) != Valued.end();
    bool flag = std::find(Flags.begin(), Flags.end(), arg) != Flags.end();
    if (!valued && !flag) {
      throw TUsageError{"unknown argument: " + arg};
    }
    if (options.count(arg) != 0) {
      throw TUsageError{"option given twice: " + arg};
    }
    if (flag) {
      if (inlineValue) {
        throw TUsageError{"option takes no value: " + arg};
      }
      options[arg] = "";
      continue;
    }
    if (!inlineValue) {
      if (i + 1 >= Argc) {
        throw TUsageError{"missing value for " + arg};
      }
      value = Argv[++i];
    }
    options[arg] = value;
  }
  return options;
}

std::string OneLine(std::string Message) {
  for (char& c : Message) {
    if (c == '\r' || c == '\n') {
      c = ' ';
    }
  }
  return Message;
}

// Reads the secret from the one source given; nullopt when none is.
std::optional<std::string> ReadSecret(const std::map<std::string, std::string>& Options) {
  int sources =
      static_cast<int>(Options.count("--password-file") + Options.count("--password-env") +
                       Options.count("--password-stdin"));
  if (sources > 1) {
    throw TUsageError{"give at most one of --password-file, --password-env, --password-stdin"};
  }
  if (auto it = Options.find("--password-file"); it != Options.end()) {
    std::ifstream in(it->second, std::ios::binary);
    if (!in) {
      throw kelm::Exception("Cannot open the password file " + it->second);
    }
    return FirstLine(in);
  }
  if (auto it = Options.find("--password-env"); it != Options.end()) {
    const char* v = std::getenv(it->second.c_str());
    if (v == nullptr) {
      throw kelm::Exception("The environment variable " + it->second + " is not set");
    }
    return std::string(v);
  }
  if (Options.count("--password-stdin") != 0) {
    return FirstLine(std::cin);
  }
  return std::nullopt;
}

int Sign(int Argc, char** Argv) {
  auto options = ParseOptions(
      Argc, Argv, 2,
      {"--standard", "--type", "--template", "--role", "--key", "--cert", "--pfx",
       "--pkcs11-module", "--password-file", "--password-env", "--tsa-url", "--in", "--out"},
      {"--password-stdin"});
  auto get = [&](const char* Name) {
    auto it = options.find(Name);
    return it == options.end() ? std::string() : it->second;
  };
  TSigningRequest r;
  if (options.count("--standard") != 0) {
    r.Standard =
        Choice({{"xades", 0}, {"cades", 1}, {"pades", 2}}, "--standard", get("--standard"));
  }
  // What the window shows after it opens: enveloped for XML, detached for CMS.
  r.Type = r.Standard == 1 ? 0 : 2;
  if (options.count("--type") != 0) {
    r.Type =
        Choice({{"detached", 0}, {"enveloping", 1}, {"enveloped", 2}}, "--type", get("--type"));
  }
  r.Template = 0;
  if (options.count("--template") != 0) {
    r.Template = Choice({{"basic", 0}, {"spanish", 1}, {"spbbb", 2}, {"spbbbts", 3}, {"polish", 4}},
                        "--template", get("--template"));
  }
  r.Role = 0;
  if (options.count("--role") != 0) {
    r.Role = Choice({{"supplier", 0}, {"customer", 1}, {"thirdparty", 2}}, "--role", get("--role"));
  }
  r.KeyFile = get("--key");
  r.CertFile = get("--cert");
  r.PfxFile = get("--pfx");
  r.ModulePath = get("--pkcs11-module");
  r.InputFile = get("--in");
  r.OutputFile = get("--out");
  r.TsaUrl = get("--tsa-url");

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
        token = TSigningWorkflow::ChooseKeySource(r) == kelm::TKeySource::token;
      } catch (const kelm::Exception&) {
      }
      if (token && isatty(STDIN_FILENO)) {
        r.Pin = AskHidden("PIN");
      }
    }
    TSigningWorkflow workflow(prompt);
    workflow.SetOnProgress([&bar](int32_t P) { bar.Show(P); });
    workflow.Generate(r);
    kelm::SecureWipe(r.Pin);
  } catch (const std::exception& e) {
    kelm::SecureWipe(r.Pin);
    bar.Finish();
    std::cerr << OneLine(e.what()) << "\n";
    return 1;
  }
  bar.Finish();
  std::cout << "File successfully signed\n";
  return 0;
}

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
    throw kelm::Exception("Cannot start " + Args[0]);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw kelm::Exception(Args[0] + " failed");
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

int Demo(int Argc, char** Argv) {
  auto options = ParseOptions(Argc, Argv, 2, {"--out-dir"}, {});
  fs::path dir =
      options.count("--out-dir") != 0 ? fs::path(options["--out-dir"]) : fs::path("kelm-demo");
  try {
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
  } catch (const std::exception& e) {
    std::cerr << OneLine(e.what()) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (command == "--version") {
      std::cout << "kelmsign " KELM_VERSION "\n";
      return 0;
    }
    if (command == "sign") {
      return Sign(argc, argv);
    }
    if (command == "demo") {
      return Demo(argc, argv);
    }
    throw TUsageError{command.empty() ? "missing command" : "unknown command: " + command};
  } catch (const TUsageError& e) {
    std::cerr << "kelmsign: " << e.Message << "\n" << kUsage;
    return 2;
  }
}
