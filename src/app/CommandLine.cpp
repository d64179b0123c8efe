/*
 * Gives the commands their shared pieces. TOptions parses the arguments after a command's name.
 * ReadSecret and AskHidden get secrets from a file, a variable, standard input or a terminal with
 * echo off, and TCommandLinePrompt answers a workflow from what the options set. TScratchFile
 * stands in for standard input or output as a temporary file registered for removal. RunCommand
 * ends every command, turning --help, TUsageError and other exceptions into statuses 0, 2 and 1,
 * with messages passed through OneLine.
 */
#include "app/CommandLine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "core/SignalCleanup.h"
#include "core/errorlist.h"
#include "x509/CertChain.h"

namespace kelm::cli {

namespace {

// Removes the line end; a secret read from a file or a pipe is its first line.
TSecret FirstLine(std::istream& In) {
  TSecret line;
  std::getline(In, line.Buffer());
  // A file saved with CRLF line ends would otherwise keep the carriage return in the secret.
  if (!line.empty() && line.Str().back() == '\r') {
    line.Buffer().pop_back();
  }
  return line;
}

bool Contains(const std::vector<std::string>& List, const std::string& Item) {
  return std::find(List.begin(), List.end(), Item) != List.end();
}

}  // namespace

TOptions::TOptions(const std::vector<std::string>& Args, const std::vector<std::string>& Valued,
                   const std::vector<std::string>& Flags,
                   const std::vector<std::string>& Repeatable, bool TakesOperands) {
  bool operandsOnly = false;
  for (size_t i = 0; i < Args.size(); ++i) {
    std::string arg = Args[i];
    // With TakesOperands, anything not starting with "--" is an operand, "-x" included; without
    // it, "FILE" reaches the lookup below and is an unknown argument.
    if (TakesOperands && (operandsOnly || arg.rfind("--", 0) != 0)) {
      FOperands.push_back(arg);
      continue;
    }
    if (TakesOperands && arg == "--") {
      operandsOnly = true;
      continue;
    }
    std::string value;
    bool inlineValue = false;
    // The split is at the first '=': "--in=a=b" gives the option "--in" and the value "a=b".
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    const bool repeated = Contains(Repeatable, arg);
    bool valued = repeated || Contains(Valued, arg);
    if (!valued && !Contains(Flags, arg)) {
      throw TUsageError{"unknown argument: " + arg};
    }
    // A repeatable option may come again; anything else given twice is refused, a flag included.
    if (FValues.count(arg) != 0 && !repeated) {
      throw TUsageError{"option given twice: " + arg};
    }
    if (!valued) {
      if (inlineValue) {
        throw TUsageError{"option takes no value: " + arg};
      }
      FValues[arg] = "";
      continue;
    }
    if (!inlineValue) {
      if (i + 1 >= Args.size()) {
        throw TUsageError{"missing value for " + arg};
      }
      // The next argument is taken as the value even if it starts with "--": "--in --out" sets
      // --in to "--out".
      value = Args[++i];
    }
    // For a repeatable option, FValues holds the last value and FRepeated holds all of them in
    // order.
    FValues[arg] = value;
    if (repeated) {
      FRepeated[arg].push_back(value);
    }
  }
}

std::vector<std::string> TOptions::GetAll(const std::string& Name) const {
  auto it = FRepeated.find(Name);
  return it == FRepeated.end() ? std::vector<std::string>() : it->second;
}

std::string TOptions::Get(const std::string& Name) const {
  auto it = FValues.find(Name);
  return it == FValues.end() ? std::string() : it->second;
}

std::string TOptions::Required(const std::string& Name) const {
  auto it = FValues.find(Name);
  // An empty value, as from "--in=", counts as missing.
  if (it == FValues.end() || it->second.empty()) {
    throw TUsageError{"missing " + Name};
  }
  return it->second;
}

void RequireReadable(const std::string& Path, const std::string& What) {
  int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    throw Exception("Cannot read the " + What + " " + Path + ": " + std::strerror(errno));
  }
  struct stat st {};
  const bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  close(fd);
  if (folder) {
    throw Exception("Cannot read the " + What + " " + Path + ": it is a folder");
  }
}

std::optional<TSecret> ReadSecret(const TOptions& Options) {
  int sources = static_cast<int>(Options.Has("--password-file")) +
                static_cast<int>(Options.Has("--password-env")) +
                static_cast<int>(Options.Has("--password-stdin"));
  // The count is checked first, so two sources are refused even when one of them would fail.
  if (sources > 1) {
    throw TUsageError{"give at most one of --password-file, --password-env, --password-stdin"};
  }
  if (Options.Has("--password-file")) {
    const std::string path = Options.Get("--password-file");
    // This gives the system's reason, or the folder case, which the stream below does not report.
    RequireReadable(path, "password file");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      throw Exception("Cannot open the password file " + path);
    }
    return FirstLine(in);
  }
  if (Options.Has("--password-env")) {
    const std::string name = Options.Get("--password-env");
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) {
      throw Exception("The environment variable " + name + " is not set");
    }
    // A variable set to the empty text gives an empty secret, not an error.
    return TSecret(v);
  }
  if (Options.Has("--password-stdin")) {
    return FirstLine(std::cin);
  }
  return std::nullopt;
}

int32_t SlotOption(const std::string& Value) {
  // At most six digits keeps the value inside int32_t; signs, spaces and the empty text are
  // refused. "007" gives 7.
  bool digits = !Value.empty() && Value.size() <= 6;
  for (char c : Value) {
    digits = digits && c >= '0' && c <= '9';
  }
  if (!digits) {
    throw TUsageError{"invalid value for --slot: " + Value};
  }
  return static_cast<int32_t>(std::stol(Value));
}

std::string HexOption(const std::string& Option, const std::string& Value) {
  std::string hex;
  for (char c : Value) {
    if (c != ':') {
      hex += c;
    }
  }
  // Colons are dropped wherever they stand, then an even count of hex digits is required: "0a:0b"
  // gives the two octets 0x0A and 0x0B, while "abc" is refused.
  const bool valid = !hex.empty() && hex.size() % 2 == 0 &&
                     hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (!valid) {
    throw TUsageError{"invalid value for " + Option + ": " + Value + " (hexadecimal octets)"};
  }
  std::string octets;
  for (size_t i = 0; i < hex.size(); i += 2) {
    octets += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return octets;
}

TSecret AskHidden(const std::string& Prompt) {
  // Echo goes off before the prompt shows, so that nothing typed after it is echoed.
  termios old{};
  // When standard input is not a terminal, tcgetattr fails and the line is read with nothing
  // changed.
  bool restore = tcgetattr(STDIN_FILENO, &old) == 0;
  if (restore) {
    // The terminal is registered before echo goes off, so the cleanup on a signal can put the
    // saved settings back.
    RegisterTerminal(STDIN_FILENO, old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed before the prompt, and on restore it discards anything
    // left unread.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::cerr << Prompt << ": " << std::flush;
  TSecret line = FirstLine(std::cin);
  if (restore) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    ForgetTerminal();
  }
  // The Enter key was not echoed, so the line is ended here.
  std::cerr << "\n";
  return line;
}

void Say(const std::string& Text) {
  std::cerr << "kelmsign: " << OneLine(Text) << "\n" << std::flush;
}

TSecret TCommandLinePrompt::AskPassword(const std::string& Title, const std::string& Prompt) {
  // A secret from the options comes before any terminal; with neither, the empty secret is
  // returned and the case is recorded.
  if (Given) {
    return *Given;
  }
  if (isatty(STDIN_FILENO)) {
    return AskHidden(Prompt);
  }
  AskedWithoutTerminal = true;
  return TSecret();
}

bool TCommandLinePrompt::AcceptInvalidCertificate(const std::string& Problem) {
  if (AllowInvalidCertificate) {
    Say("warning: signing anyway (--allow-invalid-certificate): " + Problem);
    return true;
  }
  RefusedCertificate = true;
  return false;
}

void TCommandLinePrompt::Notice(const std::string& Text) {
  Say("note: " + Text);
}

TProgressBar::TProgressBar() : FEnabled(isatty(STDERR_FILENO) != 0) {}

void TProgressBar::Show(int32_t Percent, const std::string& Note) {
  if (!FEnabled) {
    return;
  }
  constexpr int kWidth = 30;
  // With Percent 50, 15 of the 30 cells are filled. The number printed is Percent as given; the
  // clamp only bounds the bar.
  int filled = std::clamp(Percent, 0, 100) * kWidth / 100;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), ' ');
  // The leading "\r" returns to the start of the line, so each call draws over the last one.
  std::fprintf(stderr, "\r[%s] %3d%%%s%s", bar.c_str(), Percent, Note.empty() ? "" : " ",
               Note.c_str());
  std::fflush(stderr);
  FShown = true;
}

void TProgressBar::Finish() {
  if (FShown) {
    // Writes 72 spaces between two returns to blank the line, leaving the cursor at its start.
    std::fprintf(stderr, "\r%*s\r", 72, "");
    std::fflush(stderr);
    FShown = false;
  }
}

std::vector<std::string> PemCertificatesOf(const TOptions& Options, const char* Option) {
  std::vector<std::string> out;
  for (const std::string& file : Options.GetAll(Option)) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      throw Exception("Cannot open file " + file);
    }
    for (std::string& der :
         ReadPemCertificates(std::string(std::istreambuf_iterator<char>(in), {}), file)) {
      out.push_back(std::move(der));
    }
  }
  return out;
}

std::string OneLine(const std::string& Message) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : Message) {
    const auto u = static_cast<uint8_t>(c);
    if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (u < 0x20 || u == 0x7F) {
      // Never raw on the terminal: a control character could rewrite what it shows.
      out += "\\x";
      // ESC (0x1B) becomes "\x1B", built from its high and low four bits; bytes from 0x80 up, as
      // in UTF-8 text, pass unchanged.
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Copies In to its end into Out; false when either fails (an empty In is no failure, which
// "Out << In.rdbuf()" would report).
bool Copy(std::istream& In, std::ostream& Out) {
  char buf[1 << 16];
  // read fails on the last, short block, but gcount still holds its bytes, so they are written
  // before the loop ends. End of file leaves failbit set, so only bad() counts as a failure.
  while (In.read(buf, sizeof buf) || In.gcount() > 0) {
    Out.write(buf, In.gcount());
  }
  return !In.bad() && static_cast<bool>(Out.flush());
}

}  // namespace

TScratchFile::TScratchFile(const std::string& Suffix) {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkostemps replaces the six X characters and keeps
  // Suffix after them.
  std::string name = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/kelmsign-XXXXXX";
  name += Suffix;
  // The block spans creating the file and registering it, just as the destructor's block spans
  // removing and forgetting it.
  TSignalBlock block;
  const int fd = mkostemps(name.data(), static_cast<int>(Suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    throw Exception("Cannot make a temporary file in " + name.substr(0, name.rfind('/')) + ": " +
                    std::strerror(errno));
  }
  // Only the name is kept; the components open the file again by its path.
  close(fd);
  FPath = name;
  FSlot = RegisterTempFile(FPath.c_str());
}

TScratchFile::~TScratchFile() {
  TSignalBlock block;
  unlink(FPath.c_str());
  ForgetTempFile(FSlot);
}

void TScratchFile::FillFromStdin() {
  std::ofstream out(FPath, std::ios::binary | std::ios::trunc);
  if (!Copy(std::cin, out)) {
    throw Exception("Cannot read standard input into the temporary file " + FPath);
  }
}

void TScratchFile::DrainToStdout() const {
  // A reader that goes away fails the write instead of ending the program with the scratch file
  // left behind.
  signal(SIGPIPE, SIG_IGN);
  std::ifstream in(FPath, std::ios::binary);
  if (!Copy(in, std::cout)) {
    throw Exception("Cannot write to standard output");
  }
}

int RunCommand(const TCommand& Command, const std::vector<std::string>& Args) {
  // --help anywhere in the arguments wins, even where it would be an option's value.
  if (std::find(Args.begin(), Args.end(), "--help") != Args.end()) {
    std::cout << Command.Usage;
    return 0;
  }
  try {
    return Command.Run(Args);
  } catch (const TUsageError& e) {
    std::cerr << "kelmsign: " << OneLine(e.Message) << "\nTry 'kelmsign " << Command.Name
              << " --help'\n";
    return 2;
  } catch (const std::exception& e) {
    Say(e.what());
    return 1;
  } catch (...) {
    // Every failure unwinds (removing unfinished outputs) and ends with a message.
    Say("unexpected failure");
    return 1;
  }
}

}  // namespace kelm::cli
