#include "service/headless.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "service/control_commands.h"
#include "service/control_server.h"
#include "service/desktop_notifier.h"
#include "service/remote_front_ends.h"
#include "service/runtime.h"
#include "service/service_notify.h"
#include "service/terminal_front_end.h"
#include "support/local_addresses.h"
#include "wire/log.h"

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

int runHeadless(const CommandLine& options, bool desktop) {
  // Block the termination signals before any thread starts, so that every thread inherits the
  // mask and the main thread alone receives them through sigwait.
  const sigset_t signals = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  SerialQueue mainQueue("kavren.main");
  // The notification client lives on the queue whose tasks its choices become.
  std::unique_ptr<DesktopNotifier> notifier;
  mainQueue.sync([&] {
    notifier =
        std::make_unique<DesktopNotifier>(mainQueue, TextCatalog::forUser(textCatalogFolder()));
  });
  // `kavren-vuvo quit` ends the run as SIGTERM does, through the same sigwait.
  Runtime runtime(mainQueue, notifier.get(), [] { ::kill(::getpid(), SIGTERM); }, desktop);
  Service& service = runtime.service;
  notifier->setService(&service);

  const bool interactive = ::isatty(0) == 1;
  TerminalFrontEnd terminal(service, runtime.clock, interactive, printLine);

  // Commands from `kavren-vuvo status`, `approve`, ... and the tray's subscription, on the
  // control socket's own thread.
  RemoteFrontEnds remotes(service, mainQueue, [](std::string_view line) { log(line); });
  std::string socketError;
  auto control = ControlServer::start(
      controlSocketPath(),
      controlHandler({
          .service = service,
          .mainQueue = mainQueue,
          .clock = runtime.clock,
          .logPath = processLog().hasFile() ? defaultLogPath() : std::filesystem::path(),
      }),
      socketError, remotes.subscriptions());
  if (control) {
    remotes.setSend([server = control.get()](std::uint64_t id, std::string_view line) {
      server->send(id, line);
    });
  } else {
    log("Control socket: could not start \u2014 " + socketError);
  }

  mainQueue.sync([&] {
    service.setVerbose(options.verbose);
    service.setControlSocket(control != nullptr);
    service.attach(&terminal);
    if (service.start()) {
      // What to type into the phone when it does not find this computer by itself. (The
      // listener comes up on its own queue, so whether it listens is not known yet.)
      const auto addresses = localAddresses();
      if (!addresses.empty()) log(addressLine(addresses).english());
      notifyService("READY=1\nSTATUS=MIDI port \u201CKavren Vuvo\u201D up");
    } else {
      // Without its port the program still runs: it waits for the sequencer and brings the
      // port up by itself, `kavren-vuvo retry` reaches it, and a service manager sees it up
      // and waiting rather than restarting it over and over.
      notifyService("READY=1\nSTATUS=Waiting for the MIDI port: " +
                    service.snapshot().startError.value_or(""));
    }
  });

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
  mainQueue.sync([&] {
    service.saveState();
    remotes.detachAll();
    // An urgent bubble with live-looking buttons must not outlive the program that answers it.
    notifier->closeRequest();
  });
  // The socket goes before the state is gone; the rest ends with the process.
  control.reset();
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace kavren
