/*
 * Tests that options match only whole arguments, that the first command takes the rest of the
 * line, and that a bare word becomes unknownCommand. It also tests that closestCommand suggests
 * through typos and prefixes, and that controlUsageError accepts or refuses each command's
 * arguments.
 */
#include "service/command_line.h"
#include "service/control_commands.h"

#include <gtest/gtest.h>

namespace kavren {
namespace {

TEST(CommandLine, OptionsCountOnlyAsWholeExactArguments) {
  struct Case {
    std::vector<std::string> args;
    bool verbose, selfTest;
  };
  // "--Verbose" and "-V" set nothing, because matching is case-sensitive and -V means version.
  // "file.txt" becomes unknownCommand, but options after it still count.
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
    // The last argument names a failing case.
    EXPECT_EQ(line.verbose, c.verbose) << c.args.back();
    EXPECT_EQ(line.selfTest, c.selfTest) << c.args.back();
  }
}

}  // namespace
}  // namespace kavren

namespace kavren {
namespace {

TEST(CommandLine, ACommandTakesTheRestAndUnknownArgumentsAreWarnedAbout) {
  // "approve" stops the scan: -v before it counts, --bogus is ignored, and everything from approve
  // on is the command.
  const CommandLine line =
      CommandLine::parse({"kavren-vuvo", "-v", "--bogus", "approve", "--no-code", "-V"});
  EXPECT_TRUE(line.verbose);
  EXPECT_FALSE(line.version);  // -V after the command is the command's
  EXPECT_EQ(line.command, (std::vector<std::string>{"approve", "--no-code", "-V"}));
  EXPECT_EQ(line.ignored, std::vector<std::string>{"--bogus"});
  ASSERT_EQ(ignoredWarnings(line).size(), 1u);
  EXPECT_NE(ignoredWarnings(line)[0].find("unknown option"), std::string::npos);

  // A word that names no command is a usage error (the program never starts for a typo).
  const CommandLine run = CommandLine::parse({"kavren-vuvo", "-v", "stauts", "approve"});
  EXPECT_EQ(run.unknownCommand, "stauts");
  EXPECT_TRUE(run.command.empty());
  EXPECT_TRUE(run.ignored.empty());
  // "stauts" is one transposition from "status"; "aprove" is one deletion from "approve".
  EXPECT_EQ(closestCommand("stauts"), "status");
  EXPECT_EQ(closestCommand("aprove"), "approve");
  EXPECT_EQ(closestCommand("forgte"), "forget");
  EXPECT_EQ(closestCommand("xylophone"), std::nullopt);
  // "foo" is two substitutions from "log". A word of up to four letters needs a distance under 2,
  // so nothing is suggested.
  EXPECT_EQ(closestCommand("foo"), std::nullopt);
  // "lgo" reaches "log" by one swap of adjacent letters; "stat" returns "status" as a prefix of
  // three or more letters.
  EXPECT_EQ(closestCommand("lgo"), "log");
  EXPECT_EQ(closestCommand("stat"), "status");
  // "help" is a command, as in git and systemctl.
  EXPECT_TRUE(CommandLine::parse({"kavren-vuvo", "help"}).help);
  EXPECT_FALSE(CommandLine::parse({"kavren-vuvo", "help"}).unknownCommand);
}

TEST(CommandLine, CommandUsage) {
  struct Case {
    std::vector<std::string> words;
    bool ok;
  };
  // The cases pin each checker's rules. "approve 42" fails because a code must be exactly four
  // digits. "forget" with no name fails, while several words form one name. "answer x deny" fails
  // because the request number must be digits.
  const Case cases[] = {
      {{"status"}, true},
      {{"status", "x"}, false},
      {{"approve", "0042"}, true},
      {{"approve", "42"}, false},
      {{"approve", "004a"}, false},
      {{"approve", "--no-code"}, true},
      {{"approve"}, false},
      {{"log", "-f"}, true},
      {{"log", "-x"}, false},
      {{"forget"}, false},
      {{"forget", "Ana's", "Pixel"}, true},
      {{"forget", "--all"}, true},
      {{"forget", "--all", "x"}, false},
      {{"answer", "12", "allow"}, true},
      {{"answer", "12", "maybe"}, false},
      {{"answer", "x", "deny"}, false},
      {{"quit"}, true},
      {{"fly"}, false},
  };
  // A case is ok when controlUsageError returns nullopt.
  for (const Case& c : cases) EXPECT_EQ(!controlUsageError(c.words), c.ok) << c.words.back();
}

}  // namespace
}  // namespace kavren
