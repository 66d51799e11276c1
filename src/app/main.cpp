// Entry point: the self-test mode, the log, then the program itself.
#include <cstdio>
#include <iostream>

#include "app/command_line.h"
#include "app/headless.h"
#include "app/log.h"
#include "link/selftest.h"

using namespace kavren;

int main(int argc, char** argv) {
  const CommandLine options = CommandLine::parse(argc, argv);
  // The self-test goes before everything else: it must leave the previous log untouched.
  if (options.selfTest) {
    const bool ok = runSelfTest();
    std::fputs(ok ? "Kavren Vuvo self-test: OK\n" : "Kavren Vuvo self-test: FAILED\n", stdout);
    return ok ? 0 : 1;
  }
  if (options.help) {
    std::cout << usageText();
    return 0;
  }
  if (options.version) {
    std::cout << "kavren-vuvo " << KAVREN_VERSION << "\n";
    return 0;
  }

  processLog().openFile(defaultLogPath());
  return runHeadless(options);
}
