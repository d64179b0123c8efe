// CommandLine: what every kelmsign command shares — its option parser, where secrets come from,
// the progress bar on a terminal, and how a failure is reported.
//
// Conventions of every command: `--help` prints its usage and exits 0; a usage error prints
// "kelmsign: <what>" and "Try 'kelmsign COMMAND --help'" on standard error and exits 2; a failure
// prints one line on standard error and exits 1. Secrets (key-file passwords, PKCS#12 passwords,
// token PINs) come from a file, an environment variable or standard input, or are asked for without
// echo on a terminal: never from the argument list, which other users of the machine can read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/SigningWorkflow.h"
#include "core/Secret.h"

namespace kelm::cli {

// A mistake in the arguments: exit status 2, with a pointer to the command's --help.
struct TUsageError {
  std::string Message;
};

// The options of one command after its name: options that take a value ("--in FILE" or
// "--in=FILE") and flags; a Repeatable option takes a value and may be given any number of
// times. With TakesOperands, an argument that is no option ("FILE", "-x") is an operand, kept in
// order; after "--" every argument is one. Throws TUsageError for an unknown option, one given
// twice, a missing value, a value given to a flag, or an operand where none is taken.
class TOptions {
 public:
  TOptions(const std::vector<std::string>& Args, const std::vector<std::string>& Valued,
           const std::vector<std::string>& Flags, const std::vector<std::string>& Repeatable = {},
           bool TakesOperands = false);

  bool Has(const std::string& Name) const { return FValues.count(Name) != 0; }
  // The option's value, or the empty text when it is absent.
  std::string Get(const std::string& Name) const;
  // The value of an option that must be given; TUsageError naming it otherwise.
  std::string Required(const std::string& Name) const;
  // Every value of a repeatable option, in the order given.
  std::vector<std::string> GetAll(const std::string& Name) const;
  const std::vector<std::string>& Operands() const { return FOperands; }

 private:
  std::vector<std::string> FOperands;
  std::map<std::string, std::string> FValues;
  std::map<std::string, std::vector<std::string>> FRepeated;
};

// The password options every command that opens a key takes.
inline const std::vector<std::string> kSecretOptions = {"--password-file", "--password-env"};
inline const std::vector<std::string> kSecretFlags = {"--password-stdin"};

// Throws the general Exception "Cannot read the <What> <Path>: <why>" unless Path can be opened
// for reading and is not a folder.
void RequireReadable(const std::string& Path, const std::string& What);

// The secret from the one password option given (the first line of a file or of standard input,
// or a variable's value); nullopt when none is given. TUsageError when several are given; the
// general Exception when the file cannot be read or the variable is not set.
std::optional<TSecret> ReadSecret(const TOptions& Options);

// A slot number as the module counts the slots with a token (0, 1, ...); TUsageError otherwise.
int32_t SlotOption(const std::string& Value);
// Hexadecimal octets ("0A0B" or "0a:0b") of a token object's CKA_ID; TUsageError naming Option for
// anything else.
std::string HexOption(const std::string& Option, const std::string& Value);

// Reads one line from standard input with the terminal's echo off, after Prompt on standard error.
// The echo comes back also when a signal ends the program meanwhile.
TSecret AskHidden(const std::string& Prompt);

// A line on standard error: "kelmsign: " + Text.
void Say(const std::string& Text);

// The workflow's front end on a command line: the PKCS#12 password is the secret given on the
// command line, else asked on a terminal, else empty; a certificate validators would reject is
// refused unless AllowInvalidCertificate (then a warning names the problem); notices go to
// standard error.
class TCommandLinePrompt : public IPasswordPrompt {
 public:
  std::optional<TSecret> Given;
  bool AllowInvalidCertificate = false;
  // Set when a certificate was refused, so that the message can name the option that overrides.
  bool RefusedCertificate = false;
  // Set when a password was needed with neither a password option nor a terminal (the empty
  // password was tried), so that a failure can say how to give one.
  bool AskedWithoutTerminal = false;
  TSecret AskPassword(const std::string& Title, const std::string& Prompt) override;
  bool AcceptInvalidCertificate(const std::string& Problem) override;
  void Notice(const std::string& Text) override;
};

// A bar on standard error, redrawn in place; only on a terminal.
class TProgressBar {
 public:
  TProgressBar();
  ~TProgressBar() { Finish(); }
  // Note follows the percentage ("3/100 files").
  void Show(int32_t Percent, const std::string& Note = std::string());
  void Finish();

 private:
  bool FEnabled;
  bool FShown = false;
};

// The certificates (DER) of every PEM file given with the repeatable Option. Exception "Cannot
// open file <path>", and the PEM reader's failures.
std::vector<std::string> PemCertificatesOf(const TOptions& Options, const char* Option);

// The message on one line for a terminal: line ends become spaces, other control characters
// are written as \xNN.
std::string OneLine(const std::string& Message);

// "-" for a file option: standard input or output, as openssl and most tools read it.
inline constexpr const char* kStandardStream = "-";

// A file in the temporary folder that stands for standard input or output, so that the
// components read and write files as always: removed when the command ends, or by a signal
// before. Its suffix gives the components the type they know a file by. Exception when it cannot
// be made, filled or drained.
class TScratchFile {
 public:
  explicit TScratchFile(const std::string& Suffix);
  ~TScratchFile();
  TScratchFile(const TScratchFile&) = delete;
  TScratchFile& operator=(const TScratchFile&) = delete;
  const std::string& Path() const { return FPath; }
  // Copies standard input, to its end, into the file.
  void FillFromStdin();
  // Copies the file to standard output.
  void DrainToStdout() const;

 private:
  std::string FPath;
  int FSlot = -1;
};

// One command of kelmsign. Run receives the arguments after the command's name and returns the
// exit status; it may throw TUsageError (status 2) or any std::exception (status 1).
struct TCommand {
  const char* Name;
  const char* Usage;  // the synopsis and the options, printed by --help
  int (*Run)(const std::vector<std::string>& Args);
};

// Runs Command with Args: handles --help and maps exceptions to their status and message.
int RunCommand(const TCommand& Command, const std::vector<std::string>& Args);

}  // namespace kelm::cli
