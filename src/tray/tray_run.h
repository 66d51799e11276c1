// The tray executable (kavren-vuvo-tray), which kavren-vuvo starts when there is a display once
// the service runs: the tray icon, its menu and alerts, attached to the service as a front end.
// A second tray for the same user asks the service to show the first one's status window and
// exits 0. Runs until "Close" or "Stop Kavren Vuvo" (which ends the service too), SIGINT,
// SIGTERM, the end of the session, or the service's end; exits 1 when no service answers.
#pragma once

namespace kavren {

int runTray(int& argc, char** argv);

}  // namespace kavren
