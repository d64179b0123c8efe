// Shell: running the peers (openssl, xmlsec1, pdfsig, SoftHSM2's tools) and the scripts of the
// source tree from a test. Nothing throws; a command that cannot be started counts as failed.
#pragma once

#include <string>

namespace kelm::test {

// SourceDir: the source tree (KELM_SOURCE_DIR), or "." when the variable is not set.
std::string SourceDir();

// ShellStatus: the exit status of Cmd run by /bin/sh, or -1 when it did not exit normally.
int ShellStatus(const std::string& Cmd);

// ShellOutput: what Cmd wrote on its standard output; its wait status into Status when given
// (-1 when it could not be started).
std::string ShellOutput(const std::string& Cmd, int* Status = nullptr);

// ShellQuote: Text as one word for /bin/sh, whatever it holds.
std::string ShellQuote(const std::string& Text);

}  // namespace kelm::test
