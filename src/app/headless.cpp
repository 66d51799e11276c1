#include "app/headless.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/diagnostics.h"
#include "app/log.h"
#include "app/menu_model.h"
#include "app/runtime.h"
#include "app/status_printer.h"
#include "app/terminal_approvals.h"
#include "support/local_addresses.h"

namespace kavren {

namespace {

// Terminal-only lines (approval questions, status changes): stamped like the log but not
// written to the log file, which keeps the bridge's own record.
void printLine(std::string_view text) {
  const std::string line = formatLogLine(text);
  [[maybe_unused]] ssize_t written = ::write(1, line.data(), line.size());
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal ends the run like Ctrl-C does, with the state saved.
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

int runHeadless(const CommandLine& options) {
  // Block the termination signals before any thread starts, so that every thread inherits the
  // mask and the main thread alone receives them through sigwait.
  const sigset_t signals = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  SerialQueue mainQueue("kavren.main");
  Runtime runtime(mainQueue, /*terminal=*/true);
  auto& bridge = runtime.bridge;
  auto& mapping = runtime.mapping;
  const Clock& clock = runtime.clock;

  const bool interactive = ::isatty(0) == 1;
  TerminalApprovals approvals(interactive, printLine);
  StatusPrinter statusPrinter(printLine);

  // Everything below that touches the shell's state runs on the main queue.
  std::unique_ptr<RepeatingTimer> refreshTimer;
  mainQueue.sync([&] {
    bridge->verbose = options.verbose;
    bridge->approvalWhere = "in the terminal";
    bridge->onChange = [&] { statusPrinter.show(bridge->status(), clock.now()); };
    bridge->askApproval = [&](Bridge::ApprovalRequest request, Bridge::ApprovalReply reply) {
      approvals.ask(request, std::move(reply));
    };
    bridge->withdrawApproval = [&](std::int64_t id) { approvals.withdraw(id); };
    if (startBridge(*bridge)) {
      log("MIDI port couldn't start. " + startFailureHint(sequencerAccess()).english());
    } else {
      // What to type into the phone when it does not find this computer by itself. (The
      // listener comes up on its own queue, so whether it listens is not known yet.)
      const auto addresses = localAddresses();
      if (!addresses.empty()) log(addressLine(addresses).english());
    }
    mapping->start(nullptr);
    // "Mixxx answering" ends by the clock, not by an event, so look again regularly.
    refreshTimer = mainQueue.every(2.0, 2.0, [&] { statusPrinter.show(bridge->status(), clock.now()); });
  });

  // Answers typed on the terminal. The thread is never joined: it may sit in a read when the
  // program ends, and the process exit ends it.
  if (interactive) {
    std::thread([&mainQueue, &approvals] {
      std::string line;
      while (std::getline(std::cin, line)) {
        mainQueue.async([&approvals, line] { approvals.answerLine(line); });
      }
    }).detach();
  }

  int received = 0;
  sigwait(&signals, &received);
  bridge->saveState();
  std::fflush(stdout);
  // Nothing is torn down: the queues' threads and the MIDI port end with the process.
  std::_Exit(0);
}

}  // namespace kavren
