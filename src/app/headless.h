// The program without a display: the same bridge, its log on the terminal (or the journal),
// approvals asked on the terminal when there is one and answered over the control socket
// (`kavren-vuvo approve`) in any case, the mapping installed at start. Tells systemd when the
// MIDI port is up. Runs until SIGINT, SIGTERM or SIGHUP, then saves the bridge's state and
// exits 0; exits 1 when the MIDI port cannot start, so that a service manager sees the failure.
#pragma once

#include "app/command_line.h"

namespace kavren {

int runHeadless(const CommandLine& options);

}  // namespace kavren
