#include "app/tray_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/app_delegate.h"
#include "app/diagnostics.h"
#include "app/approval_broker.h"
#include "app/control_commands.h"
#include "app/control_socket.h"
#include "app/log.h"
#include "app/running_mixxx.h"
#include "app/main_thread_queue.h"
#include "app/runtime.h"
#include "app/single_instance.h"
#include "mapping/mapping_resources.h"
#include "support/local_addresses.h"

namespace kavren {

namespace {

// SIGINT and SIGTERM end the event loop through this pipe: the handler may only write.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(signalPipe[1], &byte, 1);
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void installSignalHandlers() {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int runTray(const CommandLine& options, int& argc, char** argv) {
  // Before anything else, so that a second copy leaves the running copy's log alone.
  auto instance = SingleInstanceLock::acquire();
  if (!instance) {
    // Started again from the desktop: bring up the running copy's status window.
    std::fputs(alreadyRunningText().c_str(), stderr);
    std::string error;
    bool notRunning = false;
    sendControlCommand(controlSocketPath(), {"show"}, error, notRunning);
    return 0;
  }
  processLog().openFile(defaultLogPath(), olderLogPath());

  // The bridge's threads inherit a mask without the termination signals, so they reach the
  // main thread (and its pipe) rather than interrupting a worker.
  const sigset_t termination = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &termination, nullptr);

  QApplication app(argc, argv);
  QApplication::setApplicationName("kavren-vuvo");
  QApplication::setApplicationDisplayName("Kavren Vuvo");
  QGuiApplication::setDesktopFileName("org.kavren.Vuvo");
  // The program lives in the tray: closing an alert must not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  installTranslations();

  MainThreadQueue mainQueue;
  Runtime runtime(mainQueue);

  installSignalHandlers();
  pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);
  QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] {
    char drained[16];
    while (::read(signalPipe[0], drained, sizeof drained) > 0) {
    }
    QCoreApplication::quit();
  });

  std::optional<std::string> startError;
  AppDelegate delegate({
      .bridge = runtime.bridge,
      .mainQueue = mainQueue,
      .clock = runtime.clock,
      .mapping = runtime.mapping,
      .settings = runtime.settings,
      .verbose = options.verbose,
      .logPath = defaultLogPath(),
      .mappingFolder = mappingSourceFolder(),
      .startBridge = [&runtime, &startError] { return startError = startBridge(*runtime.bridge); },
      .sequencer = [] { return sequencerAccess(); },
      .phonesKeptInFile = [&runtime] { return runtime.secrets->keptInFile(); },
  });
  // Saved when the session asks (it may end the process without a quit) and again on quit.
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &app,
                   [&delegate] { delegate.applicationWillTerminate(); });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&delegate] { delegate.applicationWillTerminate(); });
  mainQueue.async([&delegate] { delegate.applicationDidFinishLaunching(); });

  // `kavren-vuvo status`, `approve`, ... and a second start's "show" reach this run through
  // the control socket; "show" opens the status window.
  ApprovalBroker approvals;
  std::string socketError;
  auto control = ControlServer::start(
      controlSocketPath(),
      controlHandler({
          .bridge = runtime.bridge,
          .mainQueue = mainQueue,
          .clock = runtime.clock,
          .mapping = runtime.mapping,
          .approvals = approvals,
          .startedAt = runtime.clock.now(),
          .startError = [&startError] { return startError; },
          .logPath = processLog().hasFile() ? defaultLogPath() : std::filesystem::path(),
          .show = [&delegate] { delegate.showStatusWindow(); },
          .findMixxx = [] { return findRunningMixxx(); },
          .addresses = [] { return localAddresses(); },
          .phonesKeptInFile = [&runtime] { return runtime.secrets->keptInFile(); },
      }),
      socketError);
  if (!control) log("Control socket: could not start \u2014 " + socketError);
  // The delegate installed its approval hooks at launch (the task before this one, so before
  // any request): route them through the broker, so that the alert and `kavren-vuvo approve`
  // both answer, the first one winning.
  mainQueue.async([&runtime, &approvals, hasSocket = control != nullptr] {
    auto& bridge = *runtime.bridge;
    approvals.addAnswerer({.ask = [ask = bridge.askApproval](const Bridge::ApprovalRequest& request,
                                                            Bridge::ApprovalReply reply) {
                             if (ask) ask(request, std::move(reply));
                           },
                           .withdraw = bridge.withdrawApproval,
                           .answered = nullptr,
                           .canAnswer = true});
    approvals.setSocketListening(hasSocket);
    bridge.askApproval = [&approvals](Bridge::ApprovalRequest request, Bridge::ApprovalReply reply) {
      approvals.ask(request, std::move(reply));
    };
    bridge.withdrawApproval = [&approvals](std::int64_t id) { approvals.withdraw(id); };
  });

  app.exec();
  std::fflush(stdout);
  // Nothing is torn down: the queues' threads and the MIDI port end with the process.
  std::_Exit(0);
}

}  // namespace kavren
