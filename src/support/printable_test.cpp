/*
 * Checks printable() on fixed inputs, and PrintableStream on pieces cut inside UTF-8 characters.
 */
#include "support/printable.h"

#include <gtest/gtest.h>

namespace kavren {
namespace {

TEST(Printable, KeepsTextAndReplacesWhatATerminalWouldObey) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Pixel 8 \xE2\x80\x94 Anas", "Pixel 8 \xE2\x80\x94 Anas"},
      {"\x1B]0;owned\x07\x1B[2J", r + "]0;owned" + r + r + "[2J"},
      {"a\tb\nc\rd\x7F", "a b" + r + "c" + r + "d" + r},
      {"csi \xC2\x9B"
       "2J nbsp \xC2\xA0",
       "csi " + r + "2J nbsp \xC2\xA0"},
      {"bad \xFF \xC0\xAF \xED\xA0\x80 cut \xE2\x80",
       "bad " + r + " " + r + r + " " + r + r + r + " cut " + r + r},
      {"\xF0\x9F\x8E\xA7", "\xF0\x9F\x8E\xA7"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

// The three-byte character E2 80 94 is cut after two bytes, and the C1 control C2 9B after one.
// Each held part joins the next piece, so the character comes out whole and the control becomes a
// single U+FFFD.
TEST(Printable, AStreamKeepsLinesAndCharactersCutBetweenPieces) {
  PrintableStream stream;
  std::string out = stream.feed("[12:00:00] one \xE2\x80");
  out += stream.feed("\x94 two\n\x1B[2J\xC2");
  out += stream.feed("\x9B\n");
  EXPECT_EQ(out, "[12:00:00] one \xE2\x80\x94 two\n\xEF\xBF\xBD[2J\xEF\xBF\xBD\n");
}

}  // namespace
}  // namespace kavren
