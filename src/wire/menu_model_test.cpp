/*
 * Checks buildMenu by starting from baseline(), changing a few inputs per case, and comparing rows
 * rendered as short strings. baseline() gives Wi-Fi listening, no phone, no Mixxx, an installed
 * mapping, and a bridge started 100 s before the fixed clock. render maps each row kind to a
 * marker so whole menus compare as string lists, and hasRow searches only the full status list.
 * Tables of cases cover the phone, Mixxx, mapping, Wi-Fi, approval, MIDI failure and short-menu
 * branches, and a final pair of tests covers Phrase filling and terminalText.
 */
#include "wire/menu_model.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace kavren {
namespace {

// A fixed clock keeps the time-based answers repeatable; every time below is an offset from it.
const Time kNow = Time{std::chrono::seconds{1767225600}};

MenuInputs baseline() {
  MenuInputs in;
  in.local.now = kNow;
  // Lets a Mixxx launched 10 s ago count as started after the bridge, and one launched 1000 s ago
  // as before it.
  in.snapshot.startedAt = kNow + -100.0;
  // With Wi-Fi listening the phone block shows the connect instructions and the firewall hint.
  in.snapshot.status.wifiListening = true;
  // With this the mapping reads as installed, as the first test expects.
  in.snapshot.mapping.updated = {"Mixxx"};
  return in;
}

// The rows as short text, so whole menus compare at a glance: "-" separator, "> " command,
// "~ " hint, "= " plain row; a tick for checked commands.
std::vector<std::string> render(const std::vector<MenuRow>& rows) {
  std::vector<std::string> out;
  for (const MenuRow& row : rows) {
    switch (row.kind) {
      case MenuRow::Kind::separator:
        out.push_back("-");
        break;
      case MenuRow::Kind::command:
        // A checked command gets a tick mark, as "Open at login [x]".
        out.push_back("> " + row.title + (row.checked ? " [x]" : ""));
        break;
      case MenuRow::Kind::hint:
        // Drops the six-blank hint indent so expected hints are written without it.
        out.push_back("~ " + row.title.substr(6));
        break;
      case MenuRow::Kind::text:
        // The plain title has an empty prefix and its own two leading blanks, hence "=   Kavren
        // Vuvo".
        out.push_back("= " + row.title);
        break;
    }
  }
  return out;
}

// In the full status (the status window, `kavren-vuvo status`).
bool hasRow(const MenuModel& model, const std::string& rendered) {
  // Looks only in `status`, never in the short menu `rows`.
  for (const auto& row : render(model.status))
    if (row == rendered) return true;
  return false;
}

TEST(MenuModel, NoPhoneNoMixxxMappingInstalled) {
  // Baseline: no phone, no Mixxx, mapping installed, no approved phones, login off.
  const MenuModel model = buildMenu(baseline());
  const std::vector<std::string> expected = {
      "=   Kavren Vuvo",
      "-",
      "= \U0001F534  Phone: not connected",
      "~ Open Kavren on the phone \u203A Settings \u203A choose Wi-Fi (same network as this computer).",
      "~ Phone doesn't find this computer? Let UDP port 21928 through the firewall.",
      "= \U0001F7E1  Mixxx: not open",
      "~ Open Mixxx.",
      "= \U0001F7E2  Mixxx mapping: installed",
      "-",
      "> Install mapping again",
      "> Show mapping files",
      "> Show log",
      "> Copy diagnostics",
      "= No approved phones",
      "> Open at login",
      "-",
      "> About Kavren Vuvo",
      "> Close",
      "> Stop Kavren Vuvo",
  };
  EXPECT_EQ(render(model.status), expected);
  EXPECT_TRUE(model.look.dimmed);
  EXPECT_FALSE(model.look.filled);
  EXPECT_EQ(model.look.tooltip.english(), "Kavren Vuvo \u2014 click for what's missing");
  // end()[-2] is the row before Stop Kavren Vuvo.
  EXPECT_EQ(model.status.end()[-2].shortcut, "q");  // Close
  // Only commands are enabled; text, hints and separators keep the default false.
  for (const MenuRow& row : model.status) {
    if (row.kind != MenuRow::Kind::command) {
      EXPECT_FALSE(row.enabled) << row.title;
    }
  }
}

TEST(MenuModel, PhoneAndMixxxRowsFollowTheStatus) {
  struct Case {
    const char* name;
    std::optional<std::string> wifi, bluetooth;
    // A negative value puts lastFromMixxx in the future.
    std::optional<double> mixxxAgo;  // seconds since Mixxx last sent MIDI
    std::optional<MixxxProcess> mixxx;
    std::vector<std::string> rows;  // rows that must be present
    bool filled, dimmed;
  };
  // Launched 10 s ago, after startedAt at minus 100 s.
  const MixxxProcess running{kNow + -10.0};
  // Launched 1000 s ago, before startedAt, which triggers the reopen row.
  const MixxxProcess before{kNow + -1000.0};
  // clang-format off
  const std::vector<Case> cases = {
      {"wifi phone", "Ana", std::nullopt, std::nullopt, running,
       {"= \U0001F7E2  Phone: Ana \u00B7 Wi-Fi", "= \U0001F534  Mixxx: not answering"}, false, false},
      {"bluetooth phone, no Mixxx", std::nullopt, "iPhone Bluetooth", std::nullopt, std::nullopt,
       {"= \U0001F7E2  Phone: iPhone Bluetooth \u00B7 Bluetooth", "= \U0001F534  Mixxx: not open"}, false, false},
      {"both: Wi-Fi wins", "Ana", "iPhone Bluetooth", 1.0, running,
       {"= \U0001F7E2  Phone: Ana \u00B7 Wi-Fi", "= \U0001F7E2  Mixxx: answering"}, true, false},
      {"answering at 5.9 s", "Ana", std::nullopt, 5.9, running, {"= \U0001F7E2  Mixxx: answering"}, true, false},
      {"not answering at 6.0 s", "Ana", std::nullopt, 6.0, running, {"= \U0001F534  Mixxx: not answering"}, false, false},
      {"future time stamp counts", "Ana", std::nullopt, -2.0, running, {"= \U0001F7E2  Mixxx: answering"}, true, false},
      {"Mixxx opened before us", "Ana", std::nullopt, std::nullopt, before,
       {"= \U0001F534  Mixxx was opened before Kavren Vuvo",
        "~ Quit and reopen Mixxx so it sees the \u201CKavren Vuvo\u201D port."}, false, false},
      {"opened before, no phone", std::nullopt, std::nullopt, std::nullopt, before,
       {"= \U0001F534  Mixxx was opened before Kavren Vuvo"}, false, true},
      {"Mixxx open, waiting", std::nullopt, std::nullopt, std::nullopt, MixxxProcess{},
       {"= \U0001F7E1  Mixxx: open \u2014 waiting for the phone"}, false, true},
      {"answering without a phone", std::nullopt, std::nullopt, 1.0, running,
       {"= \U0001F7E2  Mixxx: answering"}, false, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    MenuInputs in = baseline();
    in.snapshot.status.wifiPhone = c.wifi;
    in.snapshot.status.bluetoothPhone = c.bluetooth;
    // Without mixxxAgo, lastFromMixxx keeps its baseline value.
    if (c.mixxxAgo) in.snapshot.status.lastFromMixxx = kNow + -*c.mixxxAgo;
    in.local.mixxx = c.mixxx;
    const MenuModel model = buildMenu(in);
    for (const auto& row : c.rows) EXPECT_TRUE(hasRow(model, row)) << c.name << ": " << row;
    EXPECT_EQ(model.look.filled, c.filled) << c.name;
    EXPECT_EQ(model.look.dimmed, c.dimmed) << c.name;
    // No case has a request or a MIDI failure, so the tooltip follows `filled` alone.
    EXPECT_EQ(model.look.tooltip.english(), c.filled
                                                ? "Kavren Vuvo \u2014 playing nicely"
                                                : "Kavren Vuvo \u2014 click for what's missing")
        << c.name;
  }
}

TEST(MenuModel, MappingStartErrorWifiAndPhoneCountRows) {
  struct Case {
    const char* name;
    // Captureless lambdas convert to this plain function pointer.
    void (*change)(MenuInputs&);
    std::vector<std::string> rows;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"installing", [](MenuInputs& in) { in.snapshot.mappingInstalling = true; },
       {"= \U0001F7E1  Mixxx mapping: installing\u2026", "~ Copying the mapping into Mixxx's settings folder."}},
      {"failed", [](MenuInputs& in) { in.snapshot.mapping = {{}, {"Mixxx"}, "Couldn't write to Mixxx's folder (no)."}; },
       {"= \U0001F534  Mixxx mapping: not installed", "~ Couldn't write to Mixxx's folder (no)."}},
      {"not found", [](MenuInputs& in) { in.snapshot.mapping = {}; },
       {"= \U0001F7E1  Mixxx mapping: Mixxx not found",
        "~ Install Mixxx and open it once, then click \u201CInstall mapping\u201D.", "> Install mapping"}},
      {"failed: installing is not again",
       [](MenuInputs& in) { in.snapshot.mapping = {{}, {"Mixxx"}, "Couldn't write to Mixxx's folder (no)."}; },
       {"> Install mapping"}},
      {"Wi-Fi failed", [](MenuInputs& in) { in.snapshot.status.wifiListening = false; in.snapshot.status.wifiFailed = true; },
       {"~ Wi-Fi is off: UDP port 21928 couldn't be opened (another program may hold it; the log says why). "
        "Bluetooth still works."}},
      {"Wi-Fi port held by another program",
       [](MenuInputs& in) {
         in.snapshot.status.wifiListening = false;
         in.snapshot.status.wifiFailed = true;
         in.snapshot.status.wifiPortHolder = "rtpmidid";
       },
       {"~ Wi-Fi is off: UDP port 21928 is in use by \u201Crtpmidid\u201D. Quit that program: Wi-Fi comes on by "
        "itself once the port is free. Bluetooth still works."}},
      {"port held by another copy", [](MenuInputs& in) {
         in.snapshot.status.wifiListening = false;
         in.snapshot.status.wifiFailed = true;
         in.snapshot.status.wifiPortHolder = "kavren-vuvo";
       },
       {"~ Wi-Fi is off: another copy of Kavren Vuvo (another login or a service) uses UDP port 21928. Quit it: "
        "Wi-Fi comes on here by itself once the port is free. Bluetooth still works."}},
      // Before the listener has reported: not a failure.
      {"Wi-Fi starting", [](MenuInputs& in) { in.snapshot.status.wifiListening = false; },
       {"= \U0001F534  Phone: not connected", "~ Wi-Fi is starting\u2026"}},
      {"addresses", [](MenuInputs& in) { in.local.addresses = {"192.168.1.20", "10.0.0.2", "fd00::2", "fe80::1%wlan0"}; },
       {"~ This computer: 192.168.1.20, 10.0.0.2, fd00::2, \u2026 \u00B7 UDP port 21928"}},
      {"three phones, login on", [](MenuInputs& in) { in.snapshot.approvedPhones = std::vector<std::string>(3, "phone"); in.local.loginEnabled = true; },
       {"> Forget approved phones (3)", "> Open at login [x]"}},
      // One by one in the status window, then all at once.
      {"two named phones", [](MenuInputs& in) { in.snapshot.approvedPhones = {"Ana", "Studio"}; },
       {"> Forget \u201CAna\u201D", "> Forget \u201CStudio\u201D", "> Forget approved phones (2)"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    MenuInputs in = baseline();
    c.change(in);
    const MenuModel model = buildMenu(in);
    // Only presence is checked here, not position or order.
    for (const auto& row : c.rows) EXPECT_TRUE(hasRow(model, row)) << c.name << ": " << row;
  }
}

TEST(MenuModel, PendingApprovalLeadsTheMenuAndTheTooltip) {
  MenuInputs in = baseline();
  // The rows use the name, host and code; the code "0042" appears in both title and hint.
  in.snapshot.request = ApprovalRequest{4, "Ana", "192.168.1.20", "0042"};
  MenuModel model = buildMenu(in);
  const std::vector<std::string> head = {
      "=   Kavren Vuvo",
      "-",
      "= \U0001F4F1  \u201CAna\u201D asks to control Mixxx \u00B7 code 0042",
      "~ Phone at 192.168.1.20, over Wi-Fi. Allow it only if it's yours and shows code 0042.",
      "> Review request\u2026",
      "> Don't Allow",
      "-",
  };
  auto rows = render(model.status);
  // The approval block fills rows two to seven, right after the title and separator.
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 7), head);
  EXPECT_TRUE(model.look.attention);
  EXPECT_FALSE(model.look.dimmed);
  EXPECT_EQ(model.look.title.english(), " Allow?");
  EXPECT_EQ(model.look.tooltip.english(),
            "Kavren Vuvo \u2014 \u201CAna\u201D asks to control Mixxx. Click to review.");

  // Without a code the title drops the code and the hint switches to the warning.
  in.snapshot.request->code.reset();
  model = buildMenu(in);
  EXPECT_TRUE(hasRow(model, "= \U0001F4F1  \u201CAna\u201D asks to control Mixxx"));
  EXPECT_TRUE(
      hasRow(model,
             "~ Phone at 192.168.1.20, over Wi-Fi, with an older app: no code to compare, its "
             "key travels unprotected. Allow it only if it's yours."));
}

// A failed MIDI start is the one state where nothing works: the icon, the tooltip and the rows
// say so, in words a person can act on, with the raw error after them.
TEST(MenuModel, MidiStartFailureSaysWhatToDoAndWhyThePhoneIsOff) {
  struct Case {
    SequencerAccess access;
    const char* hint;
  };
  const std::vector<Case> cases = {
      {SequencerAccess::missing,
       "Linux's MIDI sequencer isn't loaded. Run \u201Csudo modprobe snd-seq\u201D in a terminal: the port "
       "comes up by itself as soon as it is loaded."},
      {SequencerAccess::denied,
       "You aren't allowed to use MIDI yet. Run \u201Csudo usermod -aG audio $USER\u201D in a terminal, log out "
       "and back in, then start Kavren Vuvo again."},
      {SequencerAccess::usable,
       "Linux's MIDI system refused the port. Choose \u201CTry the MIDI port again\u201D; if it fails again, the "
       "log says more."},
  };
  for (const Case& c : cases) {
    MenuInputs in = baseline();
    // The text is shown unchanged in the "Error:" hint.
    in.snapshot.startError = "client: ALSA error -2 (No such file or directory)";
    in.snapshot.sequencer = c.access;
    // The bridge never got to Wi-Fi.
    in.snapshot.status.wifiListening = false;
    in.local.addresses = {"192.168.1.20"};
    const MenuModel model = buildMenu(in);
    const auto rows = render(model.status);
    const std::vector<std::string> head = {
        "=   Kavren Vuvo",
        "-",
        "= \U0001F534  MIDI port couldn't start",
        std::string("~ ") + c.hint,
        "~ Error: client: ALSA error -2 (No such file or directory)",
        "> Try the MIDI port again",
        "= \U0001F534  Phone: not connected",
        "~ Wi-Fi and Bluetooth start once the MIDI port is up.",
        "= \U0001F7E1  Mixxx: not open",
    };
    // Covers the failure block, the phone's start hint and the yellow Mixxx row.
    EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 9), head);
    EXPECT_TRUE(model.look.error);
    // trayLook's error branch never sets dimmed, even with no phone.
    EXPECT_FALSE(model.look.dimmed);
    EXPECT_EQ(model.look.tooltip.english(),
              "Kavren Vuvo \u2014 the MIDI port couldn't start. Click for what to do.");
  }
  // An approval still leads: it needs an answer now.
  MenuInputs in = baseline();
  // Any non-empty error counts as a failed start.
  in.snapshot.startError = "x";
  in.snapshot.request = ApprovalRequest{4, "Ana", "192.168.1.20", "0042"};
  EXPECT_TRUE(buildMenu(in).look.attention);
  // With a request waiting, trayLook takes the attention branch, so the error flag stays false.
  EXPECT_FALSE(buildMenu(in).look.error);
}

TEST(MenuModel, ThePhonesKeptInFileHintSitsUnderTheForgetCommand) {
  MenuInputs in = baseline();
  in.snapshot.approvedPhones = std::vector<std::string>(1, "phone");
  in.snapshot.phonesKeptInFile = true;
  const auto rows = render(buildMenu(in).status);
  // The hint must come directly after the forget-all command.
  const auto forget = std::find(rows.begin(), rows.end(), "> Forget approved phones (1)");
  ASSERT_NE(forget, rows.end());
  ASSERT_NE(forget + 1, rows.end());
  EXPECT_EQ(*(forget + 1), "~ Approved phones are kept in a private file (keyring not available)");
  // With no phones the "No approved phones" branch runs, so the hint is absent even though
  // phonesKeptInFile is still true.
  in.snapshot.approvedPhones = std::vector<std::string>(0, "phone");
  EXPECT_FALSE(hasRow(buildMenu(in),
                      "~ Approved phones are kept in a private file (keyring not available)"));
}

// The tray's menu is short: what waits for an answer, the state in two rows with the worst
// first (a click opens the status window), the live commands and Quit; everything else is in the
// status window.
TEST(MenuModel, ShortMenuShowsTheWorstTwoStatesThenTheLiveCommands) {
  struct Case {
    const char* name;
    void (*change)(MenuInputs&);
    std::vector<std::string> rows;
  };
  // Every case's short menu ends with these four rows.
  const std::string tail[] = {"> Status and settings\u2026", "-", "> Close", "> Stop Kavren Vuvo"};
  // In the first case the green mapping row is the third state row and is cut by the two-row
  // limit.
  const std::vector<Case> cases = {
      {"no phone, Mixxx not open",
       [](MenuInputs&) {},
       {"> \U0001F534  Phone: not connected", "> \U0001F7E1  Mixxx: not open"}},
      {"playing",
       [](MenuInputs& in) {
         in.snapshot.status.wifiPhone = "Ana";
         in.snapshot.status.lastFromMixxx = kNow + -1.0;
         in.local.mixxx = MixxxProcess{kNow + -10.0};
       },
       {"> \U0001F7E2  Phone: Ana \u00B7 Wi-Fi", "> \U0001F7E2  Mixxx: answering"}},
      {"two reds, in the status's order, before the green phone",
       [](MenuInputs& in) {
         // Status order is phone (green), Mixxx not answering (red), mapping failed (red); worst
         // first gives the two reds and drops the green phone.
         in.snapshot.status.wifiPhone = "Ana";
         in.local.mixxx = MixxxProcess{kNow + -10.0};
         in.snapshot.mapping = {{}, {"Mixxx"}, "Couldn't write."};
       },
       {"> \U0001F534  Mixxx: not answering", "> \U0001F534  Mixxx mapping: not installed"}},
      {"MIDI port failed: the retry is a live command",
       [](MenuInputs& in) {
         // The yellow Mixxx row is third and is cut; the retry command then leads the tail.
         in.snapshot.startError = "client: ALSA error -2";
         in.snapshot.status.wifiListening = false;
       },
       {"> \U0001F534  MIDI port couldn't start", "> \U0001F534  Phone: not connected",
        "> Try the MIDI port again"}},
      {"an approval leads, without its long hint",
       [](MenuInputs& in) {
         // The approval title stays a text row ("= "), not a command, and its hint is left out.
         in.snapshot.request = ApprovalRequest{4, "Ana", "192.168.1.20", "0042"};
       },
       {"= \U0001F4F1  \u201CAna\u201D asks to control Mixxx \u00B7 code 0042",
        "> Review request\u2026", "> Don't Allow", "-", "> \U0001F534  Phone: not connected",
        "> \U0001F7E1  Mixxx: not open"}},
  };
  for (const Case& c : cases) {
    MenuInputs in = baseline();
    c.change(in);
    const MenuModel model = buildMenu(in);
    std::vector<std::string> expected = c.rows;
    expected.insert(expected.end(), std::begin(tail), std::end(tail));
    EXPECT_EQ(render(model.rows), expected) << c.name;
    for (const MenuRow& row : model.rows) {
      if (row.kind != MenuRow::Kind::command) continue;
      EXPECT_TRUE(row.enabled) << c.name << ": " << row.title;
      // Fixed commands have an empty prefix; state rows keep their icon prefix.
      if (row.prefix.empty()) continue;
      // Every state row is one the status window shows too, and opens it.
      EXPECT_EQ(row.action, MenuAction::showStatus) << c.name << ": " << row.title;
      // The title already holds the prefix, so "= " plus it matches the text row in the status.
      EXPECT_TRUE(hasRow(model, "= " + row.title)) << c.name << ": " << row.title;
    }
    EXPECT_EQ(model.rows.end()[-2].shortcut, "q");  // Close
  }
}

TEST(Phrase, FillsValuesWithoutReadingThemAsPatterns) {
  // A value containing "%2" is not filled again, a "%3" with no value stays, and a lone "%" is
  // kept.
  EXPECT_EQ(Phrase("Phone: %1 (%2)", {"Ana %2", "Wi-Fi"}).english(), "Phone: Ana %2 (Wi-Fi)");
  EXPECT_EQ(Phrase("100% sure %3", {"a"}).english(), "100% sure %3");
}

}  // namespace
}  // namespace kavren

namespace kavren {
namespace {

TEST(MenuModel, TerminalHintsNameCommandsNotMenuRows) {
  // Only the usable case's hint names the retry menu row.
  for (auto access : {SequencerAccess::usable}) {
    const std::string text = terminalText(startFailureHint(access).english());
    EXPECT_EQ(text.find("Try the MIDI port again"), std::string::npos) << text;
    EXPECT_NE(text.find("kavren-vuvo retry"), std::string::npos) << text;
  }
  // The "again" entry replaces the whole quoted menu label, not just its shorter form.
  EXPECT_EQ(
      terminalText("Install Mixxx and open it once, then click \u201CInstall mapping again\u201D."),
      "Install Mixxx and open it once, then run \u201Ckavren-vuvo reinstall\u201D.");
}

}  // namespace
}  // namespace kavren
