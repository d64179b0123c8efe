/*
 * Implements the token subcommand. Token parses the options, loads the PKCS#11 module, lists its
 * slots and passes each chosen slot to PrintSlot. PrintSlot prints the token, logs in when a PIN
 * was given, and passes each listed certificate to PrintCertificate. A failed login does not stop
 * the listing: Token keeps the first failure and throws it after every chosen slot is printed. The
 * PIN is wiped on both the normal path and the exception path.
 */
#include "app/TokenCommand.h"

#include <iostream>

#include "core/ConstantTime.h"
#include "core/errorlist.h"
#include "pkcs11/TokenCertificates.h"
#include "primitives/MiscObj.h"

namespace kelm::cli {

namespace {

constexpr const char* kUsage =
    "Usage:\n"
    "  kelmsign token --pkcs11-module FILE [--slot N]\n"
    "                 [--password-file FILE | --password-env VAR | --password-stdin]\n"
    "\n"
    "Lists each slot of the module that holds a token (or only slot N) with the token's label,\n"
    "manufacturer and serial number, and each certificate on it: its label and CKA_ID (what\n"
    "`kelmsign sign --cert-label` and `--cert-id` choose by), subject, issuer, validity and key\n"
    "usage. With the token's PIN (the password option) it logs in and also says whether the token\n"
    "holds the certificate's private key. Exit 1 when a login fails (after the listing).\n";

// Any value other than present or absent is shown as unknown, and the text tells the user that
// logging in reveals it.
const char* KeyText(TKeyPresence P) {
  switch (P) {
    case TKeyPresence::present:
      return "yes";
    case TKeyPresence::absent:
      return "no";
    default:
      return "unknown (log in with the PIN to see it)";
  }
}

void PrintCertificate(const TTokenCertificate& C) {
  std::cout << "  Certificate \"" << C.Label << "\"\n"
            << "    ID: " << TConvert::ToHexString(C.Id) << "\n";
  // An object that could not be decoded still shows its label, ID and private-key line; only the
  // fields read from the certificate are skipped.
  if (!C.Decoded) {
    std::cout << "    (not a certificate this program can read)\n";
  } else {
    std::cout << "    Subject: " << C.Subject << "\n"
              << "    Issuer: " << C.Issuer << "\n"
              << "    Valid: " << C.NotBefore << " to " << C.NotAfter << "\n"
              << "    Key usage: " << KeyUsageText(C.KeyUsage) << "\n";
  }
  std::cout << "    Private key: " << KeyText(C.PrivateKey) << "\n";
}

// The certificates of one slot; the login's failure message, empty when it did not fail.
std::string PrintSlot(TPKCS11& Token, const TTokenSlot& Slot,
                      const std::optional<std::string>& Pin) {
  std::cout << "Slot " << Slot.Index << ": " << Slot.Description << "\n";
  if (!Slot.Initialized) {
    std::cout << "  Token: not initialised\n";
    return {};
  }
  std::cout << "  Token: \"" << Slot.Label << "\", manufacturer " << Slot.Manufacturer << ", model "
            << Slot.Model << ", serial " << Slot.Serial << "\n";
  // Opened on the Token object before Login and ListTokenCertificates, which are both called on
  // that same object.
  Token.OpenSessionOnSlot(Slot.Index);
  bool loggedIn = false;
  std::string failure;
  if (Pin) {
    // A failed login is caught so that the certificates are still listed, with loggedIn left
    // false; the one-line message is returned for Token to report.
    try {
      Token.Login(*Pin);
      loggedIn = true;
    } catch (const Exception& e) {
      failure = OneLine(e.what());
      std::cout << "  Login failed: " << failure << "\n";
    }
  }
  const std::vector<TTokenCertificate> certs = ListTokenCertificates(Token, loggedIn);
  if (certs.empty()) {
    std::cout << "  No certificate\n";
  }
  for (const TTokenCertificate& c : certs) {
    PrintCertificate(c);
  }
  // Logout is called only after Login succeeded.
  if (loggedIn) {
    Token.Logout();
  }
  return failure;
}

int Token(const std::vector<std::string>& Args) {
  // Options that take a value are the module, the slot and the shared secret options; kSecretFlags
  // are passed as the value-less flags.
  std::vector<std::string> valued = {"--pkcs11-module", "--slot"};
  valued.insert(valued.end(), kSecretOptions.begin(), kSecretOptions.end());
  TOptions options(Args, valued, kSecretFlags);
  const std::string module = options.Required("--pkcs11-module");
  std::optional<int32_t> only;
  if (options.Has("--slot")) {
    only = SlotOption(options.Get("--slot"));
  }
  // The module loader's own message names its function; said here with the file's name.
  RequireReadable(module, "PKCS#11 module");
  // The secret is read once, before the module is loaded, and the same PIN is used for every
  // chosen slot.
  std::optional<std::string> pin = ReadSecret(options);
  std::string failure;
  try {
    TPKCS11 token(module);
    const std::vector<TTokenSlot> slots = ListTokenSlots(token);
    // Slot numbers count from 0. With 3 listed slots, --slot 3 or higher is rejected here before
    // anything is printed.
    if (only && *only >= static_cast<int32_t>(slots.size())) {
      throw Exception("There is no slot " + std::to_string(*only) + ": the module has " +
                      std::to_string(slots.size()) + " slot(s) with a token, counted from 0");
    }
    for (const TTokenSlot& s : slots) {
      if (!only || *only == s.Index) {
        const std::string f = PrintSlot(token, s, pin);
        // Only the first login failure is kept, and the later slots are still printed.
        if (failure.empty() && !f.empty()) {
          failure = "Logging in to slot " + std::to_string(s.Index) + " failed: " + f;
        }
      }
    }
  } catch (...) {
    // The PIN is wiped before any exception is rethrown; the block below wipes it on the normal
    // path.
    if (pin) {
      SecureWipe(*pin);
    }
    throw;
  }
  if (pin) {
    SecureWipe(*pin);
  }
  // Thrown only after the full listing and the wipe, so a failed login still shows every chosen
  // slot before the command fails.
  if (!failure.empty()) {
    throw Exception(failure);
  }
  return 0;
}

}  // namespace

// Registers the subcommand under the name token, with its usage text and its entry point.
const TCommand kTokenCommand = {"token", kUsage, Token};

}  // namespace kelm::cli
