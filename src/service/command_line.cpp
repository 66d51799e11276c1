/*
 * Splits the arguments into options, a command for the running program, an unknown word or ignored
 * options, and builds the help and warning text. The scan starts after argument 0 and stops at the
 * first control command, "help" or bare word. Options are then looked for only among the arguments
 * before a command or "help", argument 0 included. Any remaining dash word that is no known option
 * is collected for ignoredWarnings.
 */
#include "service/command_line.h"

#include <algorithm>

#include "service/control_commands.h"

namespace kavren {

namespace {

// Every option that parse recognises; any dash word outside this list goes to ignored. It has to
// list each option that the has() checks test, or that option would be both set and warned about.
const std::vector<std::string>& optionWords() {
  static const std::vector<std::string> words = {
      "--self-test", "--verbose", "-v", "--headless", "--help", "-h", "--version", "-V"};
  return words;
}

}  // namespace

CommandLine CommandLine::parse(const std::vector<std::string>& arguments) {
  // Argument 0, the program's own path, is searched for options but is never a command.
  std::vector<std::string> own = arguments;
  CommandLine line;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (isControlCommand(arguments[i])) {
      line.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
      // Cutting own here keeps the command's flags out of the option search. For example, -V in
      // "approve --no-code -V" stays the command's.
      own.resize(i);
      break;
    }
    // As git and systemctl take it.
    if (arguments[i] == "help") {
      own.resize(i);
      line.help = true;
      return line;
    }
    // An empty argument is skipped. A bare word does not cut own, so options after it still count.
    // The caller treats unknownCommand as a usage error.
    if (!arguments[i].empty() && arguments[i][0] != '-') {
      line.unknownCommand = arguments[i];
      break;
    }
  }
  auto has = [&](const char* option) {
    return std::find(own.begin(), own.end(), option) != own.end();
  };
  line.selfTest = has("--self-test");
  line.verbose = has("--verbose") || has("-v");
  line.headless = has("--headless");
  line.help = has("--help") || has("-h");
  line.version = has("--version") || has("-V");
  const auto& options = optionWords();
  // Starts at 1, so argument 0 never lands in ignored, even when it begins with a dash.
  for (std::size_t i = 1; i < own.size(); ++i) {
    if (own[i].starts_with("-") &&
        std::find(options.begin(), options.end(), own[i]) == options.end())
      line.ignored.push_back(own[i]);
  }
  return line;
}

CommandLine CommandLine::parse(int argc, char** argv) {
  return parse(std::vector<std::string>(argv, argv + argc));
}

std::vector<std::string> ignoredWarnings(const CommandLine& line) {
  std::vector<std::string> warnings;
  for (const auto& word : line.ignored) {
    // A dash word is named as an unknown option; any other word gets the second wording.
    warnings.push_back(word.starts_with("-")
                           ? "kavren-vuvo: ignoring unknown option \u201C" + word +
                                 "\u201D (see --help)"
                           : "kavren-vuvo: ignoring \u201C" + word +
                                 "\u201D: not an option or a command (see --help)");
  }
  return warnings;
}

// The command list comes from controlUsageText, so it follows the controlCommands() table.
std::string usageText() {
  return "Usage: kavren-vuvo [--verbose | -v] [--headless]\n"
         "       kavren-vuvo COMMAND [ARGUMENT]\n"
         "       kavren-vuvo --self-test | --help | --version\n"
         "\n"
         "Connects the Kavren DJ controller app on your phone to Mixxx through the MIDI port\n"
         "\"Kavren Vuvo\", over Wi-Fi or Bluetooth. Without a command it runs: in the system\n"
         "tray when there is a display, else in the terminal or as a service.\n"
         "\n"
         "  -v, --verbose  log every MIDI message relayed\n"
         "  --headless     run without the tray icon (the default when there is no display)\n"
         "  --self-test    check the protocol against built-in known answers and exit\n"
         "  -h, --help     show this text and exit\n"
         "  -V, --version  show the version and exit\n"
         "\n" +
         controlUsageText() +
         "\n"
         "Exit status:\n"
         "  0  done\n"
         "  1  refused or failed (a wrong code, no request, the MIDI port could not start)\n"
         "  2  usage error\n"
         "  3  Kavren Vuvo is not running (commands only)\n";
}

}  // namespace kavren
