// Diagnostics: notes for whoever debugs the program, on standard error and only when the
// environment variable KELM_DEBUG is set to something other than "" or "0" (nothing is ever
// written to a file: a signer writes only the output its user named); and how a message quotes
// octets of its input, which must never reach a terminal raw.
#pragma once

#include <string>
#include <string_view>

namespace kelm {

// True when KELM_DEBUG asks for diagnostics (read at each call, so tests may set it).
bool DebugEnabled();
// Writes "kelm debug: " + Line on one line of standard error when DebugEnabled().
void DebugLog(const std::string& Line);

// Octets quoted in a message: as they are when every one is printable ASCII, otherwise as
// upper-case hexadecimal.
std::string QuotedOctets(std::string_view Octets);

}  // namespace kelm
