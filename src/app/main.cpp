// Entry point: the self-test mode, then the program itself, in the tray when there is a
// display (and the build has Qt), else on the terminal.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/command_line.h"
#include "app/headless.h"
#include "app/log.h"
#include "app/single_instance.h"
#include "link/selftest.h"
#ifdef KAVREN_HAVE_QT
#include "app/tray_run.h"
#endif

using namespace kavren;

namespace {

[[maybe_unused]] bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* value = std::getenv(name); value && *value) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine options = CommandLine::parse(argc, argv);
  // The self-test goes before everything else: it must leave the previous log untouched.
  if (options.selfTest) {
    const bool ok = runSelfTest();
    std::fputs(ok ? "Kavren Vuvo self-test: OK\n" : "Kavren Vuvo self-test: FAILED\n", stdout);
    return ok ? 0 : 1;
  }
  if (options.help) {
    std::cout << usageText();
    return 0;
  }
  if (options.version) {
    std::cout << "kavren-vuvo " << KAVREN_VERSION << "\n";
    return 0;
  }

#ifdef KAVREN_HAVE_QT
  if (!options.headless && hasDisplay()) return runTray(options, argc, argv);
#endif
  // One copy per user, checked before the log is emptied so that a second copy leaves the
  // running one's log alone. A second copy on the desktop quits silently; on a terminal it
  // says why.
  auto lock = SingleInstanceLock::acquire();
  if (!lock) {
    std::fputs("Kavren Vuvo is already running.\n", stderr);
    return 0;
  }
  processLog().openFile(defaultLogPath(), olderLogPath());
  return runHeadless(options);
}
