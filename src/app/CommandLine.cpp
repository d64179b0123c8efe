#include "app/CommandLine.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "core/ConstantTime.h"
#include "core/errorlist.h"

namespace kelm::cli {

namespace {

// Removes the line end; a secret read from a file or a pipe is its first line.
std::string FirstLine(std::istream& In) {
  std::string line;
  std::getline(In, line);
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

bool Contains(const std::vector<std::string>& List, const std::string& Item) {
  return std::find(List.begin(), List.end(), Item) != List.end();
}

}  // namespace

TOptions::TOptions(const std::vector<std::string>& Args, const std::vector<std::string>& Valued,
                   const std::vector<std::string>& Flags,
                   const std::vector<std::string>& Repeatable) {
  for (size_t i = 0; i < Args.size(); ++i) {
    std::string arg = Args[i];
    std::string value;
    bool inlineValue = false;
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
      value = Args[++i];
    }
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
  if (it == FValues.end() || it->second.empty()) {
    throw TUsageError{"missing " + Name};
  }
  return it->second;
}

std::optional<std::string> ReadSecret(const TOptions& Options) {
  int sources = static_cast<int>(Options.Has("--password-file")) +
                static_cast<int>(Options.Has("--password-env")) +
                static_cast<int>(Options.Has("--password-stdin"));
  if (sources > 1) {
    throw TUsageError{"give at most one of --password-file, --password-env, --password-stdin"};
  }
  if (Options.Has("--password-file")) {
    const std::string path = Options.Get("--password-file");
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
    return std::string(v);
  }
  if (Options.Has("--password-stdin")) {
    return FirstLine(std::cin);
  }
  return std::nullopt;
}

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

TCommandLinePrompt::~TCommandLinePrompt() {
  if (Given) {
    SecureWipe(*Given);
  }
}

std::string TCommandLinePrompt::AskPassword(const std::string& Title, const std::string& Prompt) {
  if (Given) {
    return *Given;
  }
  if (isatty(STDIN_FILENO)) {
    return AskHidden(Prompt);
  }
  return std::string();
}

TProgressBar::TProgressBar() : FEnabled(isatty(STDERR_FILENO) != 0) {}

void TProgressBar::Show(int32_t Percent) {
  if (!FEnabled) {
    return;
  }
  constexpr int kWidth = 30;
  int filled = std::clamp(Percent, 0, 100) * kWidth / 100;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), ' ');
  std::fprintf(stderr, "\r[%s] %3d%%", bar.c_str(), Percent);
  std::fflush(stderr);
  FShown = true;
}

void TProgressBar::Finish() {
  if (FShown) {
    std::fprintf(stderr, "\r%*s\r", 40, "");
    std::fflush(stderr);
    FShown = false;
  }
}

std::string OneLine(std::string Message) {
  for (char& c : Message) {
    if (c == '\r' || c == '\n') {
      c = ' ';
    }
  }
  return Message;
}

int RunCommand(const TCommand& Command, const std::vector<std::string>& Args) {
  if (std::find(Args.begin(), Args.end(), "--help") != Args.end()) {
    std::cout << Command.Usage;
    return 0;
  }
  try {
    return Command.Run(Args);
  } catch (const TUsageError& e) {
    std::cerr << "kelmsign: " << e.Message << "\n" << Command.Usage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "kelmsign: " << OneLine(e.what()) << "\n";
    return 1;
  }
}

}  // namespace kelm::cli
