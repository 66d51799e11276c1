// The commands of `kavren-vuvo COMMAND`: their usage, the running program's side (answering
// over the control socket from the shell's state) and the client's side (sending a command
// and printing the answer).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/control_socket.h"
#include "app/mapping_job.h"
#include "app/menu_model.h"
#include "app/service.h"
#include "bridge/bridge.h"
#include "support/clock.h"
#include "support/queue.h"

namespace kavren {

// Whether `word` names a command of the client.
bool isControlCommand(const std::string& word);
// Nothing when `words` (the command first) is a well-formed command, else what is wrong.
std::optional<std::string> controlUsageError(const std::vector<std::string>& words);
// The commands' part of --help.
std::string controlUsageText();

// What the running program answers from. The handler runs on the control socket's thread and
// reaches the service on the main queue; it never waits on the Wi-Fi queue itself (only through
// the bridge's own calls for the key store).
struct ControlShell {
  Service& service;  // main queue
  Queue& mainQueue;
  const Clock& clock;
  std::filesystem::path logPath;  // empty: no log file
};

// The status rows and the menu's inputs, the same for every front end: the service's snapshot
// and what the front end's own machine says now (the clock, a running Mixxx, the addresses).
struct LocalFacts {
  Time now;
  std::optional<MixxxProcess> mixxx;
  std::vector<std::string> addresses;
  bool loginEnabled = false;
};
LocalFacts localFacts(const Clock& clock);
MenuInputs menuInputs(const Service::Snapshot& snapshot, const LocalFacts& local);
// What `kavren-vuvo status` prints; the approved phones by the names they were approved under.
std::vector<std::string> statusLines(const MenuInputs& inputs,
                                     const std::vector<std::string>& approvedNames);

// The closest command to a mistyped one, for "did you mean …?"; nothing when none is close.
std::optional<std::string> closestCommand(const std::string& word);

ControlServer::Handler controlHandler(ControlShell shell);

// The client: runs the command against the running program, prints its answer (following the
// log for "log -f") and returns the exit status. With nothing running, "log" prints the last
// run's log.
int runControlClient(const std::vector<std::string>& words);

}  // namespace kavren
