/*
 * Checks the diagnostics text and its helpers on real temporary files. The status rows are built
 * by buildMenu from a small snapshot rather than typed by hand.
 */
#include "wire/diagnostics.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kavren {
namespace {

TEST(Diagnostics, HoldsVersionRowsSystemAndLogButNoCode) {
  MenuInputs in;
  in.snapshot.status.wifiListening = true;
  in.snapshot.mapping.updated = {"Mixxx"};
  DiagnosticsFacts facts;
  facts.version = "0.1.0";
  facts.date = "2026-12-17 02:50";
  // The rows come from buildMenu, so the menu's own wording decides the status lines that are
  // searched for below.
  facts.rows = buildMenu(in).status;
  facts.system = {{"Desktop", "GNOME"}};
  facts.logLines = {"[02:49:00] Wi-Fi: \"Ana\" (192.168.1.20) asks to connect, code 0427",
                    "[02:49:05] Wi-Fi: \"Ana\" approved (code 0427)"};
  const std::string text = diagnosticsText(facts);
  for (const char* part : {"Kavren Vuvo 0.1.0", "Phone: not connected", "Mixxx mapping: installed",
                           "Desktop: GNOME", "asks to connect, code \u00B7\u00B7\u00B7\u00B7",
                           "approved (code \u00B7\u00B7\u00B7\u00B7)"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  // 0427 appears nowhere, so both codes in the log were masked, including the one inside
  // parentheses.
  EXPECT_EQ(text.find("0427"), std::string::npos) << text;
  // Commands are not status.
  EXPECT_EQ(text.find("Stop Kavren Vuvo"), std::string::npos) << text;
}

TEST(Diagnostics, LastLinesKeepsTheEnd) {
  const auto file =
      std::filesystem::temp_directory_path() / ("kavren-diag-" + std::to_string(::getpid()));
  {
    std::ofstream out(file);
    for (int i = 1; i <= 5; ++i) out << "line " << i << "\n";
  }
  EXPECT_EQ(lastLines(file, 2), (std::vector<std::string>{"line 4", "line 5"}));
  // Asking for more lines than the file holds returns all five.
  EXPECT_EQ(lastLines(file, 10).size(), 5u);
  // A file that does not exist gives no lines, not an error.
  EXPECT_TRUE(lastLines(file.string() + ".missing", 3).empty());
  std::filesystem::remove(file);
}

TEST(Diagnostics, SequencerAccessTellsMissingFromDenied) {
  EXPECT_EQ(sequencerAccess("/nonexistent/snd/seq"), SequencerAccess::missing);
  const auto file =
      std::filesystem::temp_directory_path() / ("kavren-seq-" + std::to_string(::getpid()));
  {
    std::ofstream out(file);
  }
  EXPECT_EQ(sequencerAccess(file.string()), SequencerAccess::usable);
  // With every permission bit cleared, access fails for reading and writing although the file
  // exists.
  std::filesystem::permissions(file, std::filesystem::perms::none);
  // root may open anything.
  if (::geteuid() != 0) {
    EXPECT_EQ(sequencerAccess(file.string()), SequencerAccess::denied);
  }
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace kavren
