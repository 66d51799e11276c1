// Entry point: the self-test mode, a command for the running program, or the program itself.
// With a display, the tray (a separate executable that holds every Qt library, so that this one
// maps none of them) attaches to the running service, which is started in the background first
// when none runs. Without one, the service runs here, on the terminal or under systemd.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "cli/control_client.h"
#include "link/selftest.h"
#include "service/command_line.h"
#include "service/control_commands.h"
#include "service/headless.h"
#include "wire/log.h"
#include "wire/service_link.h"
#include "wire/single_instance.h"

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
  for (const auto& candidate :
       {folder / "kavren-vuvo-tray", (folder / ".." / KAVREN_TRAY_RELATIVE).lexically_normal()}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Set in the service started for the desktop: it stays up when the MIDI port fails, so that the
// tray can show why and try again.
constexpr const char* kDesktopVariable = "KAVREN_VUVO_DESKTOP";

// Starts `kavren-vuvo --headless` in a session of its own, detached from this process and its
// terminal, and waits until it answers on the control socket. False when it never did.
bool startServiceInBackground(const CommandLine& options) {
  const auto socket = controlSocketPath();
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // Forked twice, so that the service is nobody's child here: the tray this process becomes
    // would otherwise keep it as a zombie once it ends.
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::setenv(kDesktopVariable, "1", 1);
    const char* args[] = {"kavren-vuvo", "--headless", options.verbose ? "--verbose" : nullptr,
                          nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(args));
    ::_exit(127);
  }
  int status = 0;
  (void)::waitpid(child, &status, 0);
  // The service may take the key store's deadline (3 s) before its socket listens. A second
  // start racing this one loses the lock: the winner's service answers instead.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (serviceAnswers(socket)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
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
  if (options.unknownCommand) {
    std::cerr << "kavren-vuvo: unknown command \u201C" << *options.unknownCommand << "\u201D";
    if (const auto close = closestCommand(*options.unknownCommand))
      std::cerr << "; did you mean " << *close << "?";
    std::cerr << "\nTry \u201Ckavren-vuvo --help\u201D.\n";
    return kExitUsage;
  }
  if (!options.command.empty()) return runControlClient(options.command);

  // Huge pages would round the program's few small heaps up to 2 MB each; the setting passes
  // on to the tray executable.
  ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);

  if (!options.headless && hasDisplay()) {
    if (const auto tray = trayProgram()) {
      if (!serviceAnswers(controlSocketPath()) && !startServiceInBackground(options)) {
        std::fputs("kavren-vuvo: the service did not start; see \u201Ckavren-vuvo log\u201D.\n",
                   stderr);
      }
      ::execv(tray->c_str(), argv);
      std::perror(("kavren-vuvo: cannot start " + tray->string()).c_str());
    }
    std::fputs("kavren-vuvo: no tray program here; running without the tray icon.\n", stderr);
  }
  // One copy per user, checked before the log is emptied so that a second copy leaves the
  // running one's log alone.
  SingleInstanceLock::Refusal refusal;
  auto lock = SingleInstanceLock::acquire(SingleInstanceLock::defaultPath(), &refusal);
  if (!lock) {
    if (refusal.held) {
      std::fputs(alreadyRunningText(refusal.holder, controlSocketPath()).c_str(), stderr);
    } else {
      std::fputs(("kavren-vuvo: cannot make sure no other copy runs, so this one does not: " +
                  refusal.problem + "\n")
                     .c_str(),
                 stderr);
    }
    return kExitFailed;
  }
  processLog().openFile(defaultLogPath(), olderLogPath(), kGoodRunMarker);
  const char* desktop = std::getenv(kDesktopVariable);
  const bool fromDesktop = desktop && std::string_view(desktop) == "1";
  ::unsetenv(kDesktopVariable);
  return runHeadless(options, fromDesktop);
}
