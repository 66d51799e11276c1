/*
 * Runs the commands that a second start of the program sends to the running one. In the running
 * program, controlHandler checks the words with controlUsageError and dispatches to one function
 * per command. These read the bridge and approval state inside mainQueue.sync and answer with a
 * ControlReply of out and err lines and an exit code. In the client, runControlClient checks the
 * same words, sends them over the control socket and prints the reply. For log, the reply names
 * the file and the client prints it itself, following it with -f.
 */
#include "app/control_commands.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "app/diagnostics.h"

namespace kavren {

namespace {

// A word added here passes controlUsageError, but without its own branch in controlHandler it
// falls through to the log branch.
const std::vector<std::string>& commandWords() {
  static const std::vector<std::string> words = {"status", "requests", "approve", "deny", "phones",
                                                 "forget", "log", "show"};
  return words;
}

// Exactly four ASCII digits: "0427" passes, "427" and "04a7" do not.
bool isCode(const std::string& word) {
  return word.size() == 4 && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string curlyQuoted(const std::string& name) { return "\u201C" + name + "\u201D"; }

// A menu row without its coloured icon: the terminal shows words.
std::string rowText(const MenuRow& row) {
  // Hint rows lose their leading spaces and get a fixed four-space indent, e.g. "  try x" becomes
  // "    try x".
  if (row.kind == MenuRow::Kind::hint) {
    const auto start = row.title.find_first_not_of(' ');
    return "    " + (start == std::string::npos ? std::string() : row.title.substr(start));
  }
  // Other rows keep what follows the first double space, the gap after the icon; a title without
  // one is kept whole.
  const auto gap = row.title.find("  ");
  return gap == std::string::npos ? row.title : row.title.substr(gap + 2);
}

ControlReply status(const ControlShell& shell) {
  MenuInputs inputs;
  // The state owned by the main thread is copied inside one sync; the rest is gathered outside it.
  shell.mainQueue.sync([&] {
    inputs.status = shell.bridge->status();
    inputs.now = shell.clock.now();
    inputs.pendingApproval = shell.approvals.pending();
    inputs.startError = shell.startError ? shell.startError() : std::nullopt;
    inputs.mappingInstalling = shell.mapping->installing();
    inputs.mapping = shell.mapping->outcome();
  });
  inputs.startedAt = shell.startedAt;
  inputs.mixxx = shell.findMixxx ? shell.findMixxx() : std::nullopt;
  inputs.addresses = shell.addresses ? shell.addresses() : std::vector<std::string>();
  if (inputs.startError) inputs.sequencer = sequencerAccess();
  const std::size_t approved = shell.bridge->approvedPhones().size();
  inputs.approvedPhones = approved;
  inputs.phonesKeptInFile = shell.phonesKeptInFile && shell.phonesKeptInFile();

  ControlReply reply;
  const MenuModel model = buildMenu(inputs);
  // The status rows: text rows and their hints, without the title and the command section's
  // "No approved phones".
  bool started = false;
  for (const MenuRow& row : model.rows) {
    if (row.kind == MenuRow::Kind::separator) {
      started = true;
      continue;
    }
    if (!started || row.kind == MenuRow::Kind::command) continue;
    if (row.kind == MenuRow::Kind::text && row.title == "No approved phones") continue;
    reply.out(rowText(row));
  }
  if (!inputs.startError) reply.out("MIDI port \u201CKavren Vuvo\u201D: up");
  // E.g. "Wi-Fi: listening on UDP port N" or "Wi-Fi: not listening (UDP port N)", with N taken
  // from Bridge::wifiPort.
  reply.out(std::string(inputs.status.wifiListening ? "Wi-Fi: listening on UDP port "
                                                    : "Wi-Fi: not listening (UDP port ") +
            std::to_string(Bridge::wifiPort) + (inputs.status.wifiListening ? "" : ")"));
  // The menu shows the addresses under the phone's row while Wi-Fi listens; here they are
  // always wanted.
  const std::string where = inputs.addresses.empty() ? "This computer: no network address"
                                                     : addressLine(inputs.addresses).english();
  // The address line is skipped when a menu row already carries it, so it never prints twice.
  const bool shown = std::any_of(reply.lines.begin(), reply.lines.end(), [&](const ControlReply::Line& line) {
    return line.text.find(where) != std::string::npos;
  });
  if (!shown) reply.out(where);
  // Printed for every count, zero included, since the menu's own "No approved phones" row was
  // dropped above.
  reply.out(approved == 0 ? std::string("No approved phones")
                          : "Approved phones: " + std::to_string(approved));
  return reply;
}

ControlReply requests(const ControlShell& shell) {
  std::optional<Bridge::ApprovalRequest> request;
  shell.mainQueue.sync([&] { request = shell.approvals.pending(); });
  ControlReply reply;
  if (!request) return reply.out("No phone is asking to connect.");
  reply.out(curlyQuoted(request->name) + " at " + request->host + " asks to control Mixxx over Wi-Fi.");
  // The code is not printed: the user reads it on the phone and types it, which is the check.
  if (request->code) {
    reply.out("Allow it with \u201Ckavren-vuvo approve CODE\u201D, typing the four digits the phone shows.");
  } else {
    reply.out("It shows no code. \u201Ckavren-vuvo approve --no-code\u201D allows it, but its key travels "
              "unprotected: allow it only if it is yours and your network is.");
  }
  return reply.out("Refuse it with \u201Ckavren-vuvo deny\u201D.");
}

ControlReply approve(const ControlShell& shell, const std::string& argument) {
  // controlUsageError has already limited the argument to four digits or --no-code; --no-code
  // becomes an absent code.
  const std::optional<std::string> code = argument == "--no-code" ? std::nullopt : std::optional(argument);
  std::optional<Bridge::ApprovalRequest> request;
  ApprovalBroker::Outcome outcome{};
  // Reading the request and approving it in one sync makes the name in the reply that of the
  // request the broker acted on.
  shell.mainQueue.sync([&] {
    request = shell.approvals.pending();
    outcome = shell.approvals.approve(code);
  });
  ControlReply reply;
  using Outcome = ApprovalBroker::Outcome;
  switch (outcome) {
    case Outcome::allowed:
      if (!code) {
        reply.err("Warning: " + curlyQuoted(request->name) +
                  " sends its key unprotected; anyone who saw it on this network can use it.");
      }
      return reply.out("Allowed " + curlyQuoted(request->name) + ". Kavren Vuvo remembers it from now on.");
    case Outcome::wrongCode:
      return reply.err("Refused " + curlyQuoted(request->name) + ": the code does not match the one it shows.")
          .exit(kExitFailed);
    case Outcome::codeNeeded:
      return reply.err(curlyQuoted(request->name) + " shows a code: type it, \u201Ckavren-vuvo approve CODE\u201D.")
          .exit(kExitFailed);
    case Outcome::noCodeToCheck:
      return reply.err(curlyQuoted(request->name) +
                       " shows no code. To allow it anyway, \u201Ckavren-vuvo approve --no-code\u201D.")
          .exit(kExitFailed);
    // noRequest and refused both end in the message below, with kExitFailed.
    case Outcome::noRequest:
    case Outcome::refused:
      break;
  }
  return reply.err("No phone is asking to connect.").exit(kExitFailed);
}

ControlReply deny(const ControlShell& shell) {
  std::optional<Bridge::ApprovalRequest> request;
  ApprovalBroker::Outcome outcome{};
  shell.mainQueue.sync([&] {
    request = shell.approvals.pending();
    outcome = shell.approvals.deny();
  });
  // Only a missing request is a failure; any other outcome is reported as a refusal of the request
  // read before deny.
  if (outcome == ApprovalBroker::Outcome::noRequest) {
    return ControlReply().err("No phone is asking to connect.").exit(kExitFailed);
  }
  return ControlReply().out("Refused " + curlyQuoted(request->name) + ".");
}

// Only the names are kept, sorted by byte value; the keys are not shown.
ControlReply phones(const ControlShell& shell) {
  std::vector<std::string> names;
  for (const auto& [key, name] : shell.bridge->approvedPhones()) names.push_back(name);
  std::sort(names.begin(), names.end());
  ControlReply reply;
  if (names.empty()) return reply.out("No approved phones");
  for (const auto& name : names) reply.out(name);
  return reply;
}

ControlReply forget(const ControlShell& shell) {
  // Counted before forgetting: 1 gives "Forgot 1 approved phone.", any other count the plural.
  const std::size_t count = shell.bridge->approvedPhones().size();
  shell.bridge->forgetApprovedPhones();
  return ControlReply().out("Forgot " + std::to_string(count) + (count == 1 ? " approved phone." : " approved phones.") +
                            " Each will have to be approved again on this computer the next time it "
                            "connects over Wi-Fi.");
}

ControlReply show(const ControlShell& shell) {
  // shell.show is empty where there is no window; then the command fails.
  if (!shell.show) {
    return ControlReply()
        .err("Kavren Vuvo runs without a window here; \u201Ckavren-vuvo status\u201D shows its state.")
        .exit(kExitFailed);
  }
  // Queued, not waited for: the reply is empty.
  shell.mainQueue.async(shell.show);
  return {};
}

// Prints the file from `offset` on; returns the new offset.
off_t printFrom(int fd, off_t offset) {
  char buffer[8192];
  for (;;) {
    // pread reads at offset without moving the descriptor's position; the loop stops at end of
    // file or on an error, and the returned offset lies past the last byte written.
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got <= 0) break;
    std::fwrite(buffer, 1, static_cast<std::size_t>(got), stdout);
    offset += got;
  }
  std::fflush(stdout);
  return offset;
}

int printLog(const std::string& path, bool follow) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::cerr << "kavren-vuvo: cannot read the log " << path << "\n";
    return kExitFailed;
  }
  // The whole file is printed once; without follow that is all.
  off_t offset = printFrom(fd, 0);
  if (!follow) return kExitDone;
  // Each start of the program empties the log: then read again from the top.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch >= 0) ::inotify_add_watch(watch, path.c_str(), IN_MODIFY);
  // The follow loop has no exit of its own; it runs until the client process is stopped.
  for (;;) {
    pollfd polled{watch, POLLIN, 0};
    // Without inotify, look twice a second.
    if (watch < 0 || ::poll(&polled, 1, -1) < 0) ::usleep(500000);
    if (watch >= 0 && (polled.revents & POLLIN)) {
      char events[4096];
      // Reading the queued events empties the inotify descriptor, so the next poll blocks until a
      // new change.
      [[maybe_unused]] ssize_t drained = ::read(watch, events, sizeof events);
    }
    struct stat info {};
    // A file shorter than what was printed was emptied: a log with 5000 bytes printed that now
    // holds 120 is read again from offset 0.
    if (::fstat(fd, &info) == 0 && info.st_size < offset) offset = 0;
    offset = printFrom(fd, offset);
  }
}

}  // namespace

bool isControlCommand(const std::string& word) {
  const auto& words = commandWords();
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Returns the problem with the words, or nothing when they are fine. E.g. no words gives "unknown
// command"; approve 0427 and log --follow pass; approve 427 fails; status x gives "status takes no
// arguments".
std::optional<std::string> controlUsageError(const std::vector<std::string>& words) {
  if (words.empty() || !isControlCommand(words[0])) {
    return "unknown command" + (words.empty() ? std::string() : " \u201C" + words[0] + "\u201D");
  }
  const std::string& command = words[0];
  const std::size_t arguments = words.size() - 1;
  if (command == "approve") {
    if (arguments != 1 || (words[1] != "--no-code" && !isCode(words[1]))) {
      return "approve takes the four digits the phone shows, or --no-code";
    }
    return std::nullopt;
  }
  if (command == "log") {
    if (arguments > 1 || (arguments == 1 && words[1] != "-f" && words[1] != "--follow")) {
      return "log takes only -f";
    }
    return std::nullopt;
  }
  if (arguments != 0) return command + " takes no arguments";
  return std::nullopt;
}

std::string controlUsageText() {
  return "Commands for the running program:\n"
         "  status          what the menu shows: phone, Mixxx, mapping, Wi-Fi, MIDI port,\n"
         "                  this computer's addresses and the UDP port\n"
         "  requests        the phone asking to connect, if any\n"
         "  approve CODE    allow it; CODE is the four digits the phone shows (a wrong code\n"
         "                  refuses it)\n"
         "  approve --no-code\n"
         "                  allow a phone that shows no code (its key travels unprotected)\n"
         "  deny            refuse it\n"
         "  phones          the approved phones' names\n"
         "  forget          forget every approved phone\n"
         "  log [-f]        print the log (-f: keep printing new lines)\n"
         "  show            open the status window of the desktop run\n";
}

ControlServer::Handler controlHandler(ControlShell shell) {
  return [shell = std::move(shell)](const std::vector<std::string>& words) {
    // The words are checked again here because the branches below rely on them, e.g. words[1] for
    // approve.
    if (auto problem = controlUsageError(words)) return ControlReply().err(*problem).exit(kExitUsage);
    const std::string& command = words[0];
    if (command == "status") return status(shell);
    if (command == "requests") return requests(shell);
    if (command == "approve") return approve(shell, words[1]);
    if (command == "deny") return deny(shell);
    if (command == "phones") return phones(shell);
    if (command == "forget") return forget(shell);
    if (command == "show") return show(shell);
    // log
    if (shell.logPath.empty()) return ControlReply().err("Kavren Vuvo has no log file.").exit(kExitFailed);
    return ControlReply().file(shell.logPath.string());
  };
}

int runControlClient(const std::vector<std::string>& words) {
  // Bad words are refused with kExitUsage before any connection is made.
  if (auto problem = controlUsageError(words)) {
    std::cerr << "kavren-vuvo: " << *problem << "\nTry \u201Ckavren-vuvo --help\u201D.\n";
    return kExitUsage;
  }
  std::string error;
  bool notRunning = false;
  const auto reply = sendControlCommand(controlSocketPath(), words, error, notRunning);
  if (!reply) {
    // A program that is not running gets its own message and exit code, apart from other send
    // failures.
    if (notRunning) {
      std::cerr << "Kavren Vuvo is not running.\n";
      return kExitNotRunning;
    }
    std::cerr << "kavren-vuvo: " << error << "\n";
    return kExitFailed;
  }
  // Only log accepts -f, so this holds just for log -f and log --follow.
  const bool follow = words.size() > 1 && (words[1] == "-f" || words[1] == "--follow");
  for (const auto& line : reply->lines) {
    switch (line.kind) {
      case ControlReply::Kind::out: std::cout << line.text << "\n"; break;
      case ControlReply::Kind::err: std::cerr << line.text << "\n"; break;
      case ControlReply::Kind::file:
        // Flushes the lines already written through std::cout before the log goes out through
        // stdio.
        std::cout.flush();
        // A log that cannot be opened ends the run with its status; otherwise the remaining reply
        // lines follow.
        if (const int status = printLog(line.text, follow); status != kExitDone) return status;
        break;
    }
  }
  return reply->exitCode;
}

}  // namespace kavren
