// The running program: the service, its control socket (commands and the tray's subscription),
// its log on the terminal (or the journal), approvals asked on the terminal when there is one
// and answered over the control socket (`kavren-vuvo approve`, the tray) in any case, the
// mapping installed at start. Tells systemd when the MIDI port is up. Runs until SIGINT, SIGTERM,
// SIGHUP or `kavren-vuvo quit`, then saves the bridge's state and exits 0. When the MIDI port
// cannot start it stays up all the same, says why, and brings the port up by itself once the
// sequencer is there (or at `kavren-vuvo retry`). `desktop`: started for the tray.
#pragma once

#include "service/command_line.h"

namespace kavren {

int runHeadless(const CommandLine& options, bool desktop);

}  // namespace kavren
