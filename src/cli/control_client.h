// The command line's side of `kavren-vuvo COMMAND`: sends the command to the running program
// and prints its answer (following the log for "log -f"); with nothing running, "log" prints the
// last run's log.
#pragma once

#include <string>
#include <vector>

namespace kavren {

// Returns the exit status.
int runControlClient(const std::vector<std::string>& words);

}  // namespace kavren
