// TokenCommand: `kelmsign token`, which lists a PKCS#11 module's slots, their tokens and the
// certificates on them, so that a user can choose one for `kelmsign sign`.
#pragma once

#include "app/CommandLine.h"

namespace kelm::cli {

extern const TCommand kTokenCommand;

}  // namespace kelm::cli
