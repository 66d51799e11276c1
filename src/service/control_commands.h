// The commands of `kavren-vuvo COMMAND`: their usage, the running program's side (answering
// over the control socket from the shell's state) and the client's side (sending a command
// and printing the answer).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "service/control_server.h"
#include "service/service.h"
#include "support/clock.h"
#include "support/queue.h"
#include "wire/local_facts.h"
#include "wire/menu_model.h"

namespace kavren {

// What the running program answers from. The handler runs on the control socket's thread and
// reaches the service on the main queue; it never waits on the Wi-Fi queue itself (only through
// the bridge's own calls for the key store).
struct ControlShell {
  Service& service;  // main queue
  Queue& mainQueue;
  const Clock& clock;
  std::filesystem::path logPath;  // empty: no log file
};

// What `kavren-vuvo status` prints: the state rows of the menu drawn from the snapshot and the
// local facts, Wi-Fi and the MIDI port, the addresses, and the approved phones by the names they
// were approved under.
std::vector<std::string> statusLines(const ServiceSnapshot& snapshot, const LocalFacts& local);

// The commands, once: --help, the usage check, the dispatcher and the manual's list (checked
// by a test) all come from this table.
struct ControlCommand {
  struct Form {
    std::string_view arguments;  // as --help shows them: "CODE", "--no-code", ""
    std::string_view help;       // lines of the help column, broken with '\n'
  };
  std::string_view name;
  // The ways to call it, each a row of --help and an entry of the manual; none for the tray's
  // own commands, which a person is not offered.
  std::vector<Form> forms;
  // Nothing when `words` (the command first) are well-formed, else what is wrong.
  std::optional<std::string> (*usage)(const std::vector<std::string>& words);
  // The running program's side.
  ControlReply (*handler)(const ControlShell& shell, const std::vector<std::string>& words);
};
const std::vector<ControlCommand>& controlCommands();

// Whether `word` names a command of the client.
bool isControlCommand(const std::string& word);
// Nothing when `words` (the command first) is a well-formed command, else what is wrong.
std::optional<std::string> controlUsageError(const std::vector<std::string>& words);
// The commands' part of --help.
std::string controlUsageText();

// The closest command to a mistyped one, for "did you mean …?"; nothing when none is close.
std::optional<std::string> closestCommand(const std::string& word);

ControlServer::Handler controlHandler(ControlShell shell);

}  // namespace kavren
