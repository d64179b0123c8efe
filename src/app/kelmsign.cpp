// kelmsign: the signing workflow from the command line, for scripts and servers. Each command
// lives in its own unit; this file only dispatches. Exit status 0 when done, 1 when the command
// failed (its message on one line on standard error), 2 for a usage error.
#include <iostream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/DemoCommand.h"
#include "app/ExtendCommand.h"
#include "app/KeyCommands.h"
#include "app/SignCommand.h"
#include "app/TokenCommand.h"
#include "app/VerifyCommand.h"
#include "core/SignalCleanup.h"

namespace {

using kelm::cli::TCommand;

const TCommand* const kCommands[] = {
    &kelm::cli::kSignCommand,    &kelm::cli::kVerifyCommand, &kelm::cli::kExtendCommand,
    &kelm::cli::kDemoCommand,    &kelm::cli::kKeygenCommand, &kelm::cli::kSelfSignedCommand,
    &kelm::cli::kRequestCommand, &kelm::cli::kIssueCommand,  &kelm::cli::kTokenCommand,
};

void PrintUsage(std::ostream& Out) {
  Out << "Usage:\n  kelmsign COMMAND [OPTIONS]   (kelmsign COMMAND --help lists its options)\n"
         "  kelmsign --help | --version\n\nCommands:";
  for (const TCommand* c : kCommands) {
    Out << " " << c->Name;
  }
  Out << "\n\n";
  for (const TCommand* c : kCommands) {
    // Each command's synopsis, without its own "Usage:" line and explanations.
    std::string usage = c->Usage;
    size_t start = usage.find('\n') + 1;
    size_t end = usage.find("\n\n", start);
    Out << usage.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C, SIGTERM and SIGHUP remove unfinished outputs and give the terminal its echo back.
  kelm::InstallSignalCleanup();
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "--help" || command == "-h") {
    PrintUsage(std::cout);
    return 0;
  }
  if (command == "--version") {
    std::cout << "kelmsign " KELM_VERSION "\n";
    return 0;
  }
  for (const TCommand* c : kCommands) {
    if (command == c->Name) {
      return kelm::cli::RunCommand(*c, std::vector<std::string>(argv + 2, argv + argc));
    }
  }
  std::cerr << "kelmsign: " << (command.empty() ? "missing command" : "unknown command: " + command)
            << "\nTry 'kelmsign --help'\n";
  return 2;
}
