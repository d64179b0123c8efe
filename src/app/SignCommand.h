// SignCommand: `kelmsign sign`, the signing workflow of the window's "Generate" button from the
// command line.
#pragma once

#include "app/CommandLine.h"

namespace kelm::cli {

extern const TCommand kSignCommand;

}  // namespace kelm::cli
