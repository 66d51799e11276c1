#include "tray/tray_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "mapping/mapping_resources.h"
#include "support/clock.h"
#include "tray/main_thread_queue.h"
#include "tray/tray_app.h"
#include "wire/control_socket.h"
#include "wire/diagnostics.h"
#include "wire/log.h"
#include "wire/running_mixxx.h"
#include "wire/single_instance.h"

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
  struct sigaction action{};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int runTray(int& argc, char** argv) {
  // One tray per user; a second start brings up the first one's status window.
  auto instance = SingleInstanceLock::acquire(
      SingleInstanceLock::defaultPath().replace_filename("kavren-vuvo-tray.lock"));
  if (!instance) {
    std::string error;
    bool notRunning = false;
    sendControlCommand(controlSocketPath(), {"show"}, error, notRunning);
    return 0;
  }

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
  SystemClock clock;

  installSignalHandlers();
  pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);
  QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] {
    char drained[16];
    while (::read(signalPipe[0], drained, sizeof drained) > 0) {
    }
    QCoreApplication::quit();
  });

  TrayApp tray({
      .mainQueue = mainQueue,
      .clock = clock,
      .socket = controlSocketPath(),
      .logPath = defaultLogPath(),
      .mappingFolder = mappingSourceFolder(),
  });
  if (!tray.attach()) {
    std::fputs(
        "kavren-vuvo: the Kavren Vuvo service is not running; see \u201Ckavren-vuvo log\u201D.\n",
        stderr);
    return 1;
  }
  mainQueue.async([&tray] { tray.start(); });

  app.exec();
  std::fflush(stdout);
  // Nothing is torn down: the link's threads end with the process.
  std::_Exit(0);
}

}  // namespace kavren
