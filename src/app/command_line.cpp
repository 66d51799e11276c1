/*
 * Sets each flag by checking whether its option appears as a whole argument anywhere in the list;
 * order and other arguments play no part. The argv overload copies every argument, the program's
 * own path included.
 */
#include "app/command_line.h"

#include <algorithm>

namespace kavren {

CommandLine CommandLine::parse(const std::vector<std::string>& arguments) {
  // Exact string comparison: "--verbose=1" and "--Verbose" match nothing.
  auto has = [&](const char* option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
  };
  CommandLine line;
  line.selfTest = has("--self-test");
  line.verbose = has("--verbose") || has("-v");
  line.headless = has("--headless");
  line.help = has("--help") || has("-h");
  line.version = has("--version");
  return line;
}

CommandLine CommandLine::parse(int argc, char** argv) {
  return parse(std::vector<std::string>(argv, argv + argc));
}

std::string usageText() {
  return "Usage: kavren-vuvo [--verbose | -v] [--headless] [--self-test] [--help] [--version]\n"
         "\n"
         "Connects the Kavren DJ controller app on your phone to Mixxx through the MIDI port\n"
         "\"Kavren Vuvo\", over Wi-Fi or Bluetooth.\n"
         "\n"
         "  -v, --verbose  log every MIDI message relayed\n"
         "  --headless     run without the tray icon (the default when there is no display)\n"
         "  --self-test    check the protocol against built-in known answers and exit\n"
         "  --help         show this text and exit\n"
         "  --version      show the version and exit\n";
}

}  // namespace kavren
