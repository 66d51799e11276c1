// The program with a display: the tray icon, its menu and alerts, around the same bridge as
// the headless run. A second copy for the same user exits at once, silently, with status 0,
// before it touches the log. Runs until "Quit Kavren Vuvo", SIGINT, SIGTERM or the end of the
// session, then saves the bridge's state and exits 0.
#pragma once

#include "app/command_line.h"

namespace kavren {

int runTray(const CommandLine& options, int& argc, char** argv);

}  // namespace kavren
