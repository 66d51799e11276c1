// Entry point: the self-test mode, the log, then the program itself.
#include <csignal>
#include <cstdio>
#include <iostream>

#include "app/command_line.h"
#include "app/log.h"
#include "link/selftest.h"

using namespace kavren;

namespace {

// Blocks the termination signals in every thread (threads inherit the mask) and waits for
// one on the main thread, so shutdown runs as ordinary code instead of inside a handler.
sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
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

  const sigset_t signals = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  processLog().openFile(defaultLogPath());

  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
