// The tray item and its menu as data: computed by one pure function from the bridge's status
// snapshot and the shell's own state, so every case can be checked without a display. The Qt
// side (tray_widgets_qt.cpp) only draws what this says, in the tray menu and in the status
// window that stands in for it on desktops without a tray. Every text is a Phrase, so the Qt
// side shows it translated; `title` is the English text the tests read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "wire/phrase.h"
#include "wire/service_state.h"

namespace kavren {

// The commands a menu row can carry.
enum class MenuAction {
  none,
  reviewApproval,
  denyApproval,
  retryMidi,
  reinstall,
  showMappingFiles,
  showLog,
  copyDiagnostics,
  forgetPhones,
  forgetPhone,  // the row's `argument` names it
  toggleLogin,
  about,
  showStatus,
  close,  // the tray goes; the service keeps serving Mixxx
  quit,   // "Stop Kavren Vuvo": the service stops, and the tray with it
};

struct MenuRow {
  enum class Kind { text, hint, command, separator };
  Kind kind = Kind::text;
  std::string title;   // English as shown: prefix + text (for text rows: icon + two blanks + text)
  std::string prefix;  // the row's icon and blanks, or a hint's indent; never translated
  Phrase text;
  MenuAction action = MenuAction::none;
  bool enabled = false;
  bool checked = false;
  std::string shortcut;
  std::string argument;  // what the command is about (forgetPhone: the phone's name)

  bool operator==(const MenuRow&) const = default;
};

// How the tray icon looks. A tray item has no title text, so " Allow?" becomes the attention
// icon and leads the tooltip.
struct TrayLook {
  bool filled = false;     // "dial, filled": a phone and Mixxx answering
  bool dimmed = false;     // drawn as disabled: no phone
  bool attention = false;  // an approval waits
  bool error = false;      // the MIDI port could not start: nothing works until it does
  Phrase title;            // " Allow?" or empty (shown at the head of the tooltip)
  Phrase tooltip;

  bool operator==(const TrayLook&) const = default;
};

// A running Mixxx as the system reports it.
struct MixxxProcess {
  std::optional<Time> launched;
};

// What the front end's own machine says now, beside the service's snapshot: the clock, a
// running Mixxx, this computer's addresses (for the phone's manual connection), login.
struct LocalFacts {
  Time now;
  std::optional<MixxxProcess> mixxx;
  std::vector<std::string> addresses;
  bool loginEnabled = false;
};

// The menu is drawn from the service's snapshot as it stands and the local facts.
struct MenuInputs {
  ServiceSnapshot snapshot;
  LocalFacts local;
};

struct MenuModel {
  TrayLook look;
  // The tray's short menu: an approval that waits, the state in two rows (the worst first; a
  // click opens the status window), the commands wanted while playing, Close and Stop.
  std::vector<MenuRow> rows;
  // The whole status with every hint and command: the status window and the diagnostics.
  std::vector<MenuRow> status;
  // Only what the status says, its text rows and their hints in the same order, without the
  // title and the commands: what `kavren-vuvo status` prints.
  std::vector<MenuRow> state;
};

MenuModel buildMenu(const MenuInputs& inputs);

// How many state rows the short menu shows.
inline constexpr std::size_t kMenuStateRows = 2;

// The grey hint of a failed MIDI start: what to do, in plain words. The raw error follows it
// in a row of its own.
Phrase startFailureHint(SequencerAccess access);

// A hint as a terminal says it: the menu's commands become the command line's ("choose “Try
// the MIDI port again”" becomes "run “kavren-vuvo retry”").
std::string terminalText(const std::string& english);

// "192.168.1.20, fd00::2 · UDP port 21928": at most kShownAddresses addresses, IPv4 first.
Phrase addressLine(const std::vector<std::string>& addresses);
inline constexpr std::size_t kShownAddresses = 3;

namespace menu_icons {
inline constexpr const char* phone = "\U0001F4F1";
inline constexpr const char* red = "\U0001F534";
inline constexpr const char* yellow = "\U0001F7E1";
inline constexpr const char* green = "\U0001F7E2";
}  // namespace menu_icons

}  // namespace kavren
