// The program without a display: the same bridge, its log on the terminal, approvals asked on
// the terminal, the mapping installed at start. Runs until SIGINT or SIGTERM, then saves the
// bridge's state and exits 0.
#pragma once

#include "app/command_line.h"

namespace kavren {

int runHeadless(const CommandLine& options);

}  // namespace kavren
