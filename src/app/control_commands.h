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

#include "app/approval_broker.h"
#include "app/control_socket.h"
#include "app/mapping_job.h"
#include "app/menu_model.h"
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
// reads the shell's state on the main queue; it never waits on the Wi-Fi queue itself (only
// through the bridge's own calls for the key store).
struct ControlShell {
  std::shared_ptr<Bridge> bridge;
  Queue& mainQueue;
  const Clock& clock;
  std::shared_ptr<MappingJob> mapping;
  ApprovalBroker& approvals;   // main queue
  Time startedAt;
  // Main queue: the start failure's text, when the MIDI port could not start.
  std::function<std::optional<std::string>()> startError;
  std::filesystem::path logPath;  // empty: no log file
  // Brings up the status window; null where there is none (the headless run).
  std::function<void()> show;
  std::function<std::optional<MixxxProcess>()> findMixxx;
  std::function<std::vector<std::string>()> addresses;
  // Any thread: whether approved phones are kept in the private file (no keyring took them).
  std::function<bool()> phonesKeptInFile;
};

ControlServer::Handler controlHandler(ControlShell shell);

// The client: runs the command against the running program, prints its answer (following the
// log for "log -f") and returns the exit status.
int runControlClient(const std::vector<std::string>& words);

}  // namespace kavren
