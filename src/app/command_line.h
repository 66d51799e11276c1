// The command line. An option counts only when a whole argument equals it exactly (case
// matters, no "=value" forms, no prefixes); position does not matter. The first argument that
// names a command ("status", "approve", ...) makes the run a client of the running program:
// it and everything after it are the command. Other arguments are ignored, with a warning for
// those that look like options, so desktop launchers that append file arguments do no harm.
#pragma once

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
  // Arguments that are neither options nor a command, in order; each gets a warning.
  std::vector<std::string> ignored;

  static CommandLine parse(const std::vector<std::string>& arguments);
  static CommandLine parse(int argc, char** argv);
};

std::string usageText();
// "kavren-vuvo: ignoring unknown option “--x”" and the like, one line each.
std::vector<std::string> ignoredWarnings(const CommandLine& line);

}  // namespace kavren
