// The tray item and its menu as data: computed by one pure function from the bridge's status
// snapshot and the shell's own state, so every case can be checked without a display. The Qt
// side (tray_qt.cpp) only draws what this says.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "mapping/mapping_installer.h"

namespace kavren {

// The commands a menu row can carry.
enum class MenuAction {
  none,
  reviewApproval,
  denyApproval,
  reinstall,
  showMappingFiles,
  showLog,
  forgetPhones,
  toggleLogin,
  quit,
};

struct MenuRow {
  enum class Kind { text, hint, command, separator };
  Kind kind = Kind::text;
  std::string title;  // for text rows: icon + two blanks + title
  MenuAction action = MenuAction::none;
  bool enabled = false;
  bool checked = false;
  std::string keyEquivalent;

  bool operator==(const MenuRow&) const = default;
};

// How the tray icon looks. A tray item has no title text, so " Allow?" becomes the attention
// icon and leads the tooltip.
struct TrayLook {
  bool filled = false;     // "dial, filled": a phone and Mixxx answering
  bool dimmed = false;     // drawn as disabled: no phone
  bool attention = false;  // an approval waits
  std::string title;       // " Allow?" or empty (shown at the head of the tooltip)
  std::string tooltip;
};

// A running Mixxx as the system reports it.
struct MixxxProcess {
  std::optional<Time> launched;
};

struct MenuInputs {
  Bridge::Status status;
  Time now;
  std::optional<Bridge::ApprovalRequest> pendingApproval;
  std::optional<std::string> startError;
  Time startedAt;
  bool mappingInstalling = false;
  MappingInstaller::Outcome mapping;
  std::size_t approvedPhones = 0;
  bool loginEnabled = false;
  std::optional<MixxxProcess> mixxx;
};

struct MenuModel {
  TrayLook look;
  std::vector<MenuRow> rows;
};

MenuModel buildMenu(const MenuInputs& inputs);

namespace menu_icons {
inline constexpr const char* phone = "\U0001F4F1";
inline constexpr const char* red = "\U0001F534";
inline constexpr const char* yellow = "\U0001F7E1";
inline constexpr const char* green = "\U0001F7E2";
}  // namespace menu_icons

}  // namespace kavren
