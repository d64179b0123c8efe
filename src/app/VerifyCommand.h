// VerifyCommand: `kelmsign verify`, which checks a signed file with the verifiers of the three
// standards in their extended scope, and optionally the signer's certificate path up to roots the
// user names.
#pragma once

#include "app/CommandLine.h"

namespace kelm::cli {

extern const TCommand kVerifyCommand;

}  // namespace kelm::cli
