// The running program: the service, its control socket (commands and the tray's subscription),
// its log on the terminal (or the journal), approvals asked on the terminal when there is one
// and answered over the control socket (`kavren-vuvo approve`, the tray) in any case, the
// mapping installed at start. Tells systemd when the MIDI port is up. Runs until SIGINT, SIGTERM,
// SIGHUP or `kavren-vuvo quit`, then saves the bridge's state and exits 0. Exits 1 when the
// MIDI port cannot start, so that a service manager sees the failure; started for the desktop
// (`desktop`), it stays, so that the tray can show the error and try again.
#pragma once

#include "app/command_line.h"

namespace kavren {

int runHeadless(const CommandLine& options, bool desktop);

}  // namespace kavren
