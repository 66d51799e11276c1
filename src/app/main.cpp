// Entry point: the self-test mode, a command for the running program, or the program itself:
// in the tray when there is a display (a separate executable that holds every Qt library, so
// that this one maps none of them), else on the terminal or as a service.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/command_line.h"
#include "app/control_commands.h"
#include "app/headless.h"
#include "app/log.h"
#include "app/single_instance.h"
#include "link/selftest.h"

using namespace kavren;

namespace {

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* value = std::getenv(name); value && *value) return true;
  }
  return false;
}

// The tray executable: beside this one in a build folder, in <prefix>/libexec when installed.
std::optional<std::filesystem::path> trayProgram() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto folder = self.parent_path();
  for (const auto& candidate : {folder / "kavren-vuvo-tray", (folder / ".." / KAVREN_TRAY_RELATIVE).lexically_normal()}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef NDEBUG
  // A crash must not leave the phones' keys in a core file: none for this process, nor for the
  // tray executable it may become (the limit outlives exec), and this one is not dumpable at
  // all. Debug builds keep them for whoever is debugging.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  const CommandLine options = CommandLine::parse(argc, argv);
  for (const auto& warning : ignoredWarnings(options)) std::cerr << warning << "\n";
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
  if (!options.command.empty()) return runControlClient(options.command);

  // Huge pages would round the program's few small heaps up to 2 MB each; the setting passes
  // on to the tray executable.
  ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);

  if (!options.headless && hasDisplay()) {
    if (const auto tray = trayProgram()) {
      ::execv(tray->c_str(), argv);
      std::perror(("kavren-vuvo: cannot start " + tray->string()).c_str());
    }
    std::fputs("kavren-vuvo: no tray program here; running without the tray icon.\n", stderr);
  }
  // One copy per user, checked before the log is emptied so that a second copy leaves the
  // running one's log alone.
  auto lock = SingleInstanceLock::acquire();
  if (!lock) {
    std::fputs(alreadyRunningText().c_str(), stderr);
    return 0;
  }
  processLog().openFile(defaultLogPath(), olderLogPath());
  return runHeadless(options);
}
