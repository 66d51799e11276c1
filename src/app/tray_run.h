// The program with a display: the tray icon, its menu and alerts, around the same bridge as
// the headless run, in the tray executable (kavren-vuvo-tray) that kavren-vuvo starts. A second
// copy for the same user says how to reach the running one, asks it over the control socket to
// show its status window, and exits with status 0 before it touches the log. Runs until "Quit Kavren Vuvo", SIGINT, SIGTERM or the end of the
// session, then saves the bridge's state and exits 0.
#pragma once

#include "app/command_line.h"

namespace kavren {

int runTray(const CommandLine& options, int& argc, char** argv);

}  // namespace kavren
