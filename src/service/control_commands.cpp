/*
 * Defines the commands that a client run sends to the running program, and how each one is checked
 * and answered. The controlCommands() table holds a name, help forms, a usage checker and a
 * handler for each command. The same table drives the help text, closestCommand's suggestions and
 * isControlCommand in the command-line parser. controlHandler wraps the table for ControlServer:
 * bad words get kExitUsage, other words go to the handler. Handlers touch the Service only inside
 * tasks on shell.mainQueue and build a ControlReply of out and err lines, an exit status or a file
 * path.
 */
#include "service/control_commands.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "support/local_addresses.h"
#include "support/printable.h"
#include "wire/diagnostics.h"
#include "wire/log.h"

namespace kavren {

namespace {

// Exactly four ASCII digits: "0042" passes, while "42" and "004a" do not. The code stays text, so
// leading zeros are kept.
bool isCode(const std::string& word) {
  return word.size() == 4 &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string curlyQuoted(const std::string& name) {
  return "\u201C" + name + "\u201D";
}

// A state row as a terminal shows it: the words without the coloured icon, hints indented and
// pointing at commands rather than menu items.
std::string rowText(const MenuRow& row) {
  if (row.kind == MenuRow::Kind::hint) return "    " + terminalText(row.text.english());
  return row.text.english();
}

std::string joined(const std::vector<std::string>& words, std::size_t from) {
  std::string text;
  // Joins the words with single spaces and no leading space, so a name typed as several words
  // ("Ana's Pixel") comes back as one.
  for (std::size_t i = from; i < words.size(); ++i) text += (text.empty() ? "" : " ") + words[i];
  return text;
}

Service::Snapshot snapshotOf(const ControlShell& shell) {
  Service::Snapshot snapshot;
  // The snapshot is taken inside the main-queue task and copied out; the caller works only on the
  // copy.
  shell.mainQueue.sync([&] { snapshot = shell.service.snapshot(); });
  return snapshot;
}

ControlReply status(const ControlShell& shell) {
  const Service::Snapshot snapshot = snapshotOf(shell);
  ControlReply reply;
  // The lines are the ones statusLines builds from the menu rows, with this machine's facts taken
  // through the clock.
  for (auto& line : statusLines(snapshot, localFacts(shell.clock))) reply.out(std::move(line));
  // As `systemctl status` does: a script can tell that Mixxx has no port to talk to.
  if (snapshot.startError) reply.exit(kExitFailed);
  return reply;
}

ControlReply requests(const ControlShell& shell) {
  const Service::Snapshot snapshot = snapshotOf(shell);
  const std::optional<ApprovalRequest>& request = snapshot.request;
  ControlReply reply;
  // An empty queue is reported on stdout and no failure status is set.
  if (!request) return reply.out("No phone is asking to connect.");
  reply.out(curlyQuoted(request->name) + " at " + request->host +
            " asks to control Mixxx over Wi-Fi.");
  // The code is not printed: the user reads it on the phone and types it, which is the check.
  if (request->code) {
    reply.out(
        "Allow it with \u201Ckavren-vuvo approve CODE\u201D, typing the four digits the phone shows.");
  } else {
    reply.out(
        "It shows no code. \u201Ckavren-vuvo approve --no-code\u201D allows it, but its key travels "
        "unprotected: allow it only if it is yours and your network is.");
  }
  reply.out("Refuse it with \u201Ckavren-vuvo deny\u201D.");
  // One at a time, but the user knows the rest are there, and that a typed code finds theirs.
  if (const std::size_t more = snapshot.moreRequests) {
    reply.out(
        (more == 1 ? std::string("1 more phone is") : std::to_string(more) + " more phones are") +
        " asking too. \u201Ckavren-vuvo approve CODE\u201D allows the one that shows the "
        "code you type, whichever is shown here.");
  }
  return reply;
}

// Turns a Service outcome into text and an exit status. request is dereferenced for every outcome
// except noRequest, so it must be set for all of those.
ControlReply answered(Service::Outcome outcome, const std::optional<ApprovalRequest>& request,
                      bool withoutCode, std::size_t othersWaiting) {
  ControlReply reply;
  using Outcome = Service::Outcome;
  switch (outcome) {
    case Outcome::allowed:
      // withoutCode is true only for a noCode check. The warning goes to stderr ahead of the
      // success line.
      if (withoutCode) {
        reply.err("Warning: " + curlyQuoted(request->name) +
                  " sends its key unprotected; anyone who saw it on this network can use it.");
      }
      return reply.out("Allowed " + curlyQuoted(request->name) +
                       ". Kavren Vuvo remembers it from now on.");
    case Outcome::refused:
      return reply.out("Refused " + curlyQuoted(request->name) + ".");
    case Outcome::wrongCode:
      // With other requests waiting, the typed code may have been meant for any of them, so this
      // message names none.
      if (othersWaiting) {
        return reply
            .err(
                "No phone asking shows that code. Check the phone and type its four digits "
                "again (they stay waiting).")
            .exit(kExitFailed);
      }
      return reply
          .err("That is not the code " + curlyQuoted(request->name) +
               " shows. Check the phone and type its four digits again (it stays waiting).")
          .exit(kExitFailed);
    case Outcome::codeShared:
      return reply
          .err(
              "More than one phone asking shows that code, so it cannot tell which is yours: "
              "none was allowed. Refuse the others with \u201Ckavren-vuvo deny\u201D "
              "(\u201Ckavren-vuvo requests\u201D shows which), then type the code again.")
          .exit(kExitFailed);
    // The request is refused after the last wrong try; the count in the text comes from
    // Service::maxCodeTries.
    case Outcome::wrongCodeLast:
      return reply
          .err("Refused " + curlyQuoted(request->name) +
               ": the code did not match the one it shows, " +
               std::to_string(Service::maxCodeTries) + " times.")
          .exit(kExitFailed);
    case Outcome::codeNeeded:
      return reply
          .err(curlyQuoted(request->name) +
               " shows a code: type it, \u201Ckavren-vuvo approve CODE\u201D.")
          .exit(kExitFailed);
    case Outcome::noCodeToCheck:
      return reply
          .err(curlyQuoted(request->name) +
               " shows no code. To allow it anyway, \u201Ckavren-vuvo approve --no-code\u201D.")
          .exit(kExitFailed);
    // Falls through to the shared message after the switch, which also covers any value outside
    // the listed cases.
    case Outcome::noRequest:
      break;
  }
  return reply.err("No phone is asking to connect.").exit(kExitFailed);
}

ControlReply answer(const ControlShell& shell, std::optional<std::int64_t> id, Service::Answer what,
                    const Service::Check& check) {
  std::optional<ApprovalRequest> request;
  std::size_t others = 0;
  Service::Outcome outcome{};
  // The shown request and the waiting count are read before answering, in the same task, so the
  // reply describes the requests as they were when the command arrived.
  shell.mainQueue.sync([&] {
    request = shell.service.snapshot().request;
    // moreRequests counts the requests beyond the shown one. answered uses it only to pick the
    // wrongCode wording.
    others = shell.service.snapshot().moreRequests;
    // A typed code may answer a request other than the one shown: the reply names that one.
    std::optional<ApprovalRequest> which;
    outcome = shell.service.answer(id, what, check, &which);
    if (which) request = std::move(which);
  });
  // Only a Check of kind noCode, which approve --no-code builds, turns on the unprotected-key
  // warning.
  return answered(outcome, request, check.kind == Service::Check::Kind::noCode, others);
}

ControlReply phones(const ControlShell& shell) {
  const std::vector<std::string> names = snapshotOf(shell).approvedPhones;
  ControlReply reply;
  if (names.empty()) return reply.out("No approved phones");
  for (const auto& name : names) reply.out(name);
  return reply;
}

ControlReply forget(const ControlShell& shell, const std::vector<std::string>& words) {
  // forgetUsage has already made sure that words[1] exists and that --all stands alone.
  if (words[1] == "--all") {
    std::size_t count = 0;
    // forgetAll returns how many phones it dropped; a count of 1 picks the singular wording.
    shell.mainQueue.sync([&] { count = shell.service.forgetAll(); });
    return ControlReply().out(
        "Forgot " + std::to_string(count) +
        (count == 1 ? " approved phone." : " approved phones.") +
        " Each will have to be approved again on this computer the next time it "
        "connects over Wi-Fi.");
  }
  // Everything after "forget" is the name, rejoined with single spaces before it is compared with
  // the approved names.
  const std::string name = joined(words, 1);
  bool forgotten = false;
  shell.mainQueue.sync([&] { forgotten = shell.service.forget(name); });
  if (!forgotten) {
    return ControlReply()
        .err("No phone is approved as " + curlyQuoted(name) +
             ". \u201Ckavren-vuvo phones\u201D lists them.")
        .exit(kExitFailed);
  }
  return ControlReply().out("Forgot " + curlyQuoted(name) +
                            ". It will have to be approved again on this computer the next time it "
                            "connects over Wi-Fi.");
}

ControlReply show(const ControlShell& shell) {
  bool shown = false;
  // false means this run has no window to open, and the user is pointed at status instead.
  shell.mainQueue.sync([&] { shown = shell.service.show(); });
  if (!shown) {
    return ControlReply()
        .err(
            "Kavren Vuvo runs without a window here; \u201Ckavren-vuvo status\u201D shows its state.")
        .exit(kExitFailed);
  }
  // Success prints nothing.
  return {};
}

}  // namespace

// Starts from the menu's state rows and adds the MIDI port, Wi-Fi and address lines that a
// terminal always wants. The approved phones come last.
std::vector<std::string> statusLines(const ServiceSnapshot& snapshot, const LocalFacts& local) {
  std::vector<std::string> lines;
  for (const MenuRow& row : buildMenu({snapshot, local}).state) lines.push_back(rowText(row));
  // With a start error, the "up" line is left out and Wi-Fi reads "not started".
  if (!snapshot.startError) lines.push_back("MIDI port \u201CKavren Vuvo\u201D: up");
  const std::string port = std::to_string(kWifiUdpPort);
  // A start error outranks the Wi-Fi flags, and listening outranks failed. With neither flag set,
  // Wi-Fi is still starting.
  if (snapshot.startError) {
    lines.push_back("Wi-Fi: not started (UDP port " + port + ")");
  } else if (snapshot.status.wifiListening) {
    lines.push_back("Wi-Fi: listening on UDP port " + port);
  } else if (snapshot.status.wifiFailed) {
    lines.push_back("Wi-Fi: not listening (UDP port " + port + ")");
  } else {
    lines.push_back("Wi-Fi: starting (UDP port " + port + ")");
  }
  // The menu shows the addresses under the phone's row while Wi-Fi listens; here they are
  // always wanted.
  const std::string where = local.addresses.empty() ? "This computer: no network address"
                                                    : addressLine(local.addresses).english();
  // The address line is skipped when a menu row already contains it word for word, so it is
  // printed only once.
  const bool shown = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(where) != std::string::npos;
  });
  if (!shown) lines.push_back(where);
  std::string approved;
  for (const auto& name : snapshot.approvedPhones)
    approved += (approved.empty() ? "" : ", ") + curlyQuoted(name);
  // Names are listed as “A”, “B”, each in curly quotes.
  lines.push_back(snapshot.approvedPhones.empty() ? std::string("No approved phones")
                                                  : "Approved phones: " + approved);
  return lines;
}

namespace {

std::optional<std::string> noArguments(const std::vector<std::string>& words) {
  // words[0] is the command's name, so "status x" gives "status takes no arguments".
  if (words.size() != 1) return words[0] + " takes no arguments";
  return std::nullopt;
}

std::optional<std::string> approveUsage(const std::vector<std::string>& words) {
  // Exactly one argument is allowed: --no-code or four digits.
  if (words.size() != 2 || (words[1] != "--no-code" && !isCode(words[1])))
    return "approve takes the four digits the phone shows, or --no-code";
  return std::nullopt;
}

std::optional<std::string> answerUsage(const std::vector<std::string>& words) {
  // The request number must have 1 to 18 digits. At most 999999999999999999 fits in std::int64_t,
  // so std::stoll in the "answer" handler cannot overflow. "12" passes; "x" and "" do not.
  const bool number =
      words.size() == 3 && !words[1].empty() && words[1].size() < 19 &&
      std::all_of(words[1].begin(), words[1].end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!number || (words[2] != "allow" && words[2] != "deny"))
    return "answer takes a request number and allow or deny";
  return std::nullopt;
}

std::optional<std::string> forgetUsage(const std::vector<std::string>& words) {
  if (words.size() == 1)
    return "forget takes the name of an approved phone (see \u201Ckavren-vuvo phones\u201D), or --all";
  // Without --all, any number of words after "forget" makes up a name.
  if (words[1] == "--all" && words.size() != 2) return "forget --all takes nothing more";
  return std::nullopt;
}

std::optional<std::string> logUsage(const std::vector<std::string>& words) {
  // Only -f or --follow is allowed. logFile does not look at the flag and only hands back the
  // log's path.
  if (words.size() > 2 || (words.size() == 2 && words[1] != "-f" && words[1] != "--follow"))
    return "log takes only -f";
  return std::nullopt;
}

using Words = std::vector<std::string>;

ControlReply approve(const ControlShell& shell, const Words& words) {
  using Check = Service::Check;
  // The typed digits go to Service as text, and Service checks them against the phone's code.
  const Check check = words[1] == "--no-code" ? Check{Check::Kind::noCode, ""}
                                              : Check{Check::Kind::typed, words[1]};
  // No request number is given, so Service picks the request: the one shown, or for a typed code
  // the one that shows it.
  return answer(shell, std::nullopt, Service::Answer::allow, check);
}

ControlReply retry(const ControlShell& shell, const Words&) {
  // Said either way: a failure that persists looks like nothing happened otherwise.
  std::optional<std::string> error;
  SequencerAccess sequencer = SequencerAccess::usable;
  shell.mainQueue.sync([&] {
    shell.service.retryMidi();
    // Both values are read after the retry, in the same task, so the reply reflects the new
    // attempt.
    error = shell.service.snapshot().startError;
    sequencer = shell.service.snapshot().sequencer;
  });
  if (!error) return ControlReply().out("The MIDI port \u201CKavren Vuvo\u201D is up.");
  // startFailureHint picks its advice from the sequencer state that was read together with the
  // error.
  return ControlReply()
      .err("The MIDI port still couldn't start (" + *error + "). " +
           terminalText(startFailureHint(sequencer).english()))
      .exit(kExitFailed);
}

ControlReply logFile(const ControlShell& shell, const Words&) {
  // An empty path means this run keeps no log file.
  if (shell.logPath.empty())
    return ControlReply().err("Kavren Vuvo has no log file.").exit(kExitFailed);
  // Only the log's path goes back in the reply.
  return ControlReply().file(shell.logPath.string());
}

}  // namespace

// One table in display order. controlUsageText prints the forms in this order, and closestCommand
// returns the first prefix match in this order. Entries with no forms are the tray's own and are
// left out of the help and the suggestions.
const std::vector<ControlCommand>& controlCommands() {
  static const std::vector<ControlCommand> commands = {
      {"status",
       {{"",
         "how each part is: phone, Mixxx, mapping, Wi-Fi, MIDI port, this\n"
         "computer's addresses and the UDP port (exit status 1 while the\n"
         "MIDI port is down)"}},
       noArguments,
       [](const ControlShell& shell, const Words&) { return status(shell); }},
      {"requests",
       {{"", "the phone asking to connect, if any"}},
       noArguments,
       [](const ControlShell& shell, const Words&) { return requests(shell); }},
      {"approve",
       {{"CODE",
         "allow it; CODE is the four digits the phone shows (after three\n"
         "wrong codes the request is refused)"},
        {"--no-code", "allow a phone that shows no code (its key travels unprotected)"}},
       approveUsage,
       approve},
      {"deny",
       {{"", "refuse it"}},
       noArguments,
       [](const ControlShell& shell, const Words&) {
         // Deny passes a default Check, because refusing needs no code.
         return answer(shell, std::nullopt, Service::Answer::deny, {});
       }},
      {"phones",
       {{"", "the approved phones, by the name each was approved under"}},
       noArguments,
       [](const ControlShell& shell, const Words&) { return phones(shell); }},
      {"forget",
       {{"NAME", "forget the approved phone NAME"}, {"--all", "forget every approved phone"}},
       forgetUsage,
       forget},
      {"retry", {{"", "try the MIDI port again after it could not start"}}, noArguments, retry},
      {"reinstall",
       {{"", "install the Mixxx mapping again"}},
       noArguments,
       [](const ControlShell& shell, const Words&) {
         // Replies with nothing on success.
         shell.mainQueue.sync([&] { shell.service.reinstallMapping(); });
         return ControlReply();
       }},
      {"log",
       {{"[-f]",
         "print the log (-f: keep printing new lines); works when Kavren\n"
         "Vuvo is not running, for the last run's log"}},
       logUsage,
       logFile},
      {"show",
       {{"", "open the status window of the desktop run"}},
       noArguments,
       [](const ControlShell& shell, const Words&) { return show(shell); }},
      {"quit",
       {{"", "stop Kavren Vuvo"}},
       noArguments,
       [](const ControlShell& shell, const Words&) {
         // Answered first; the service ends once the reply is out.
         shell.mainQueue.async([&service = shell.service] { service.quit(); });
         return ControlReply().out("Kavren Vuvo stops.");
       }},
      // The tray's own: an answer from a front end that showed the code beside the question
      // (the alert), and the welcome seen.
      {"answer",
       {},
       answerUsage,
       [](const ControlShell& shell, const Words& words) {
         // answerUsage has already limited words[1] to 18 digits, so std::stoll gets a value that
         // fits.
         return answer(shell, std::stoll(words[1]),
                       words[2] == "allow" ? Service::Answer::allow : Service::Answer::deny, {});
       }},
      {"welcomed",
       {},
       noArguments,
       [](const ControlShell& shell, const Words&) {
         // Records that the welcome was seen; the reply has no output.
         shell.mainQueue.sync([&] { shell.service.setWelcomed(); });
         return ControlReply();
       }},
  };
  return commands;
}

// Linear search by exact name. It returns nullptr for any other word, the empty string included.
const ControlCommand* findControlCommand(std::string_view name) {
  for (const auto& command : controlCommands())
    if (command.name == name) return &command;
  return nullptr;
}

// Tray-only names such as "answer" count too, so CommandLine::parse treats them as commands.
bool isControlCommand(const std::string& word) {
  return findControlCommand(word) != nullptr;
}

std::optional<std::string> closestCommand(const std::string& word) {
  // Levenshtein distance with transpositions counted once: "stauts" is one step from "status".
  auto distance = [](std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i letters of a and the first j letters of b.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
        // Swapping two adjacent letters costs one step: "lgo" to "log" is 1, not 2.
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
    return d[a.size()][b.size()];
  };
  // Words longer than 32 letters are refused before the table is built, because its size grows
  // with both lengths.
  if (word.size() > 32) return std::nullopt;
  std::optional<std::string> best;
  // A typo changes a step or two of a long word, one of a short one: "foo" is no "log".
  std::size_t bestDistance = word.size() <= 4 ? 2 : 3;
  for (const auto& command : controlCommands()) {
    // The tray's own commands are not offered to a person.
    if (command.forms.empty()) continue;
    // The start of a command ("stat", "req") means it.
    if (word.size() >= 3 && command.name.starts_with(word)) return std::string(command.name);
    const std::size_t d = distance(word, command.name);
    // Strictly less, so on a tie the earlier command in the table keeps its place.
    if (d < bestDistance) {
      bestDistance = d;
      best = std::string(command.name);
    }
  }
  return best;
}

std::optional<std::string> controlUsageError(const std::vector<std::string>& words) {
  // An empty word list is reported as plain "unknown command".
  const ControlCommand* command = words.empty() ? nullptr : findControlCommand(words[0]);
  if (!command)
    return "unknown command" + (words.empty() ? std::string() : " \u201C" + words[0] + "\u201D");
  // The command's own checker sees the whole list, with the command's name at index 0.
  return command->usage(words);
}

std::string controlUsageText() {
  // Two columns: the command as typed, then its help; a long command takes a line of its own.
  constexpr std::size_t kColumn = 18;
  std::string text = "Commands for the running program:\n";
  for (const auto& command : controlCommands()) {
    for (const auto& form : command.forms) {
      std::string left = "  " + std::string(command.name);
      if (!form.arguments.empty()) left += " " + std::string(form.arguments);
      text += left;
      if (left.size() + 2 > kColumn) {
        text += "\n" + std::string(kColumn, ' ');
      } else {
        text += std::string(kColumn - left.size(), ' ');
      }
      // Each newline in the help is followed by 18 spaces, so continuation lines line up under the
      // help column.
      for (const char c : form.help) {
        text.push_back(c);
        if (c == '\n') text += std::string(kColumn, ' ');
      }
      text += "\n";
    }
  }
  return text;
}

// The shell is moved into the returned handler, which uses that one copy for every request.
ControlServer::Handler controlHandler(ControlShell shell) {
  return [shell = std::move(shell)](const std::vector<std::string>& words) {
    if (auto problem = controlUsageError(words))
      return ControlReply().err(*problem).exit(kExitUsage);
    // controlUsageError has already found this command, so the lookup here does not return
    // nullptr.
    return findControlCommand(words[0])->handler(shell, words);
  };
}

}  // namespace kavren
