// DemoCommand: `kelmsign demo`, which signs the bundled samples with a throw-away identity.
#pragma once

#include "app/CommandLine.h"

namespace kelm::cli {

extern const TCommand kDemoCommand;

}  // namespace kelm::cli
