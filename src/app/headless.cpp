#include "app/headless.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/approval_broker.h"
#include "app/control_commands.h"
#include "app/control_socket.h"
#include "app/diagnostics.h"
#include "app/log.h"
#include "app/menu_model.h"
#include "app/running_mixxx.h"
#include "app/runtime.h"
#include "app/service_notify.h"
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

// How long a failed start waits for the mapping installation before exiting: it still puts
// the mapping in place for the Mixxx on this computer.
constexpr auto kMappingWaitOnFailure = std::chrono::seconds(10);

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
  const Time startedAt = clock.now();

  const bool interactive = ::isatty(0) == 1;
  TerminalApprovals terminal(interactive, printLine);
  ApprovalBroker approvals([](const Bridge::ApprovalRequest& request) {
    printLine("Phone \u201C" + request.name + "\u201D (" + request.host +
              ") asks to control Mixxx; refused: no terminal to ask on, and \u201Ckavren-vuvo approve\u201D "
              "cannot reach this run. Run Kavren Vuvo in a terminal or on the desktop to approve it.");
  });
  approvals.addAnswerer({
      .ask = [&terminal](const Bridge::ApprovalRequest& request,
                         Bridge::ApprovalReply reply) { terminal.ask(request, std::move(reply)); },
      .withdraw = [&terminal](std::int64_t id) { terminal.withdraw(id); },
      .answered = [&terminal](const Bridge::ApprovalRequest& request,
                              bool allowed) { terminal.answeredElsewhere(request, allowed); },
      .canAnswer = interactive,
  });
  StatusPrinter statusPrinter(printLine);
  std::optional<std::string> startError;

  // Commands from `kavren-vuvo status`, `approve`, ... on the control socket's own thread.
  std::string socketError;
  auto control = ControlServer::start(
      controlSocketPath(),
      controlHandler({
          .bridge = bridge,
          .mainQueue = mainQueue,
          .clock = clock,
          .mapping = mapping,
          .approvals = approvals,
          .startedAt = startedAt,
          .startError = [&startError] { return startError; },
          .logPath = processLog().hasFile() ? defaultLogPath() : std::filesystem::path(),
          .show = nullptr,
          .findMixxx = [] { return findRunningMixxx(); },
          .addresses = [] { return localAddresses(); },
          .phonesKeptInFile = [&runtime] { return runtime.secrets->keptInFile(); },
      }),
      socketError);
  if (!control) log("Control socket: could not start \u2014 " + socketError);

  // Everything below that touches the shell's state runs on the main queue. The status is
  // printed when it changes, and once more when "Mixxx answering" runs out by the clock.
  bool recheckPending = false;
  std::function<void()> showStatus = [&] {
    const auto status = bridge->status();
    statusPrinter.show(status, clock.now());
    if (recheckPending) return;
    if (const auto after = StatusPrinter::recheckAfter(status, clock.now())) {
      recheckPending = true;
      mainQueue.asyncAfter(*after + 0.05, [&] {
        recheckPending = false;
        showStatus();
      });
    }
  };
  std::promise<void> mappingDone;
  mainQueue.sync([&] {
    approvals.setSocketListening(control != nullptr);
    bridge->verbose = options.verbose;
    bridge->approvalWhere = interactive ? "in the terminal" : "with \u201Ckavren-vuvo approve\u201D";
    bridge->onChange = showStatus;
    bridge->askApproval = [&](Bridge::ApprovalRequest request, Bridge::ApprovalReply reply) {
      approvals.ask(request, std::move(reply));
    };
    bridge->withdrawApproval = [&](std::int64_t id) { approvals.withdraw(id); };
    startError = startBridge(*bridge);
    if (startError) {
      log("MIDI port couldn't start. " + startFailureHint(sequencerAccess()).english());
    } else {
      // What to type into the phone when it does not find this computer by itself. (The
      // listener comes up on its own queue, so whether it listens is not known yet.)
      const auto addresses = localAddresses();
      if (!addresses.empty()) log(addressLine(addresses).english());
      notifyService("READY=1\nSTATUS=MIDI port \u201CKavren Vuvo\u201D up");
    }
    mapping->start([&mappingDone] { mappingDone.set_value(); });
    showStatus();
  });

  if (startError) {
    // Without its MIDI port the program is of no use to Mixxx: say so with the exit status,
    // which a service manager shows, after the mapping has been put in place.
    notifyService("STATUS=MIDI port couldn't start: " + *startError);
    mappingDone.get_future().wait_for(kMappingWaitOnFailure);
    control.reset();
    std::fflush(stdout);
    std::_Exit(1);
  }

  // Answers typed on the terminal. The thread is never joined: it may sit in a read when the
  // program ends, and the process exit ends it.
  if (interactive) {
    std::thread([&mainQueue, &terminal] {
      std::string line;
      while (std::getline(std::cin, line)) {
        mainQueue.async([&terminal, line] { terminal.answerLine(line); });
      }
    }).detach();
  }

  int received = 0;
  sigwait(&signals, &received);
  notifyService("STOPPING=1");
  bridge->saveState();
  // The socket goes before the state is gone; the rest ends with the process.
  control.reset();
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace kavren
