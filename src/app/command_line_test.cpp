/*
 * Checks, case by case, that only exact, whole arguments set verbose and selfTest, wherever they
 * stand.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace kavren {
namespace {

TEST(CommandLine, OptionsCountOnlyAsWholeExactArguments) {
  struct Case {
    std::vector<std::string> args;
    bool verbose, selfTest;
  };
  const Case cases[] = {
      {{"kavren-vuvo"}, false, false},
      {{"kavren-vuvo", "--verbose"}, true, false},
      {{"kavren-vuvo", "-v"}, true, false},
      {{"kavren-vuvo", "--Verbose", "-V"}, false, false},
      {{"kavren-vuvo", "--verbose=1", "--verbosely", "--self-test=yes"}, false, false},
      {{"kavren-vuvo", "file.txt", "--self-test", "--verbose"}, true, true},
      // The program's own path is searched too.
      {{"--self-test"}, false, true},
  };
  for (const Case& c : cases) {
    const CommandLine line = CommandLine::parse(c.args);
    // The last argument is printed with a failure, to tell the cases apart.
    EXPECT_EQ(line.verbose, c.verbose) << c.args.back();
    EXPECT_EQ(line.selfTest, c.selfTest) << c.args.back();
  }
}

}  // namespace
}  // namespace kavren
