// The command line. An option counts only when a whole argument equals it exactly (case
// matters, no "=value" forms, no prefixes); position does not matter and every other argument
// is ignored, so desktop launchers that append file arguments do no harm.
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

  static CommandLine parse(const std::vector<std::string>& arguments);
  static CommandLine parse(int argc, char** argv);
};

std::string usageText();

}  // namespace kavren
