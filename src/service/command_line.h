// The command line. An option counts only when a whole argument equals it exactly (case
// matters, no "=value" forms, no prefixes); position does not matter. The first argument that
// names a command ("status", "approve", ...) makes the run a client of the running program:
// it and everything after it are the command. A word before it that names no command is a
// usage error, as git and systemctl have it; unknown options are ignored with a warning.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavren {

struct CommandLine {
  bool selfTest = false;
  bool verbose = false;
  bool headless = false;
  bool help = false;
  bool version = false;
  // A command for the running program and its arguments; empty for a run of the program.
  std::vector<std::string> command;
  // Arguments that look like options but are none, in order; each gets a warning.
  std::vector<std::string> ignored;
  // The first word that is neither an option nor a command ("stauts"): a usage error, never a
  // start of the program.
  std::optional<std::string> unknownCommand;

  static CommandLine parse(const std::vector<std::string>& arguments);
  static CommandLine parse(int argc, char** argv);
};

std::string usageText();
// "kavren-vuvo: ignoring unknown option “--x”" and the like, one line each.
std::vector<std::string> ignoredWarnings(const CommandLine& line);

}  // namespace kavren
