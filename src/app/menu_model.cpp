/*
 * Turns MenuInputs into a TrayLook and a flat list of menu rows without touching any display. The
 * phone label and whether Mixxx answers are computed once and shared by the icon's look and the
 * Mixxx rows. Rows are appended in a fixed order: the title, a pending approval with its two
 * commands, a start error, the phone, Mixxx, the mapping, then the fixed commands with Quit last.
 */
#include "app/menu_model.h"

#include "app/status_summary.h"

namespace kavren {

namespace {

// Only command rows set enabled and an action; text, hint and separator rows keep MenuRow's
// defaults of disabled and MenuAction::none.
class Rows {
 public:
  void text(std::string title) { add(MenuRow::Kind::text, std::move(title)); }
  // A status row, and when there is something to do about it, its grey hint below.
  void info(const char* icon, const std::string& title,
            const std::optional<std::string>& detail = std::nullopt) {
    text(std::string(icon) + "  " + title);
    // The six blanks indent the grey hint past the icon and its two blanks, under the title's
    // text.
    if (detail) add(MenuRow::Kind::hint, "      " + *detail);
  }
  void command(std::string title, MenuAction action, bool checked = false,
               std::string key = "") {
    MenuRow& row = add(MenuRow::Kind::command, std::move(title));
    row.action = action;
    row.enabled = true;
    row.checked = checked;
    row.keyEquivalent = std::move(key);
  }
  void separator() { add(MenuRow::Kind::separator, ""); }
  // Moves the rows out, so it is called once, when the list is complete.
  std::vector<MenuRow> take() { return std::move(rows_); }

 private:
  MenuRow& add(MenuRow::Kind kind, std::string title) {
    MenuRow& row = rows_.emplace_back();
    row.kind = kind;
    row.title = std::move(title);
    return row;
  }
  std::vector<MenuRow> rows_;
};

// A pending approval takes over the look: the attention case never sets dimmed, even with no phone
// connected, and its tooltip names the asking phone.
TrayLook trayLook(const MenuInputs& in, const std::optional<std::string>& phone, bool answering) {
  TrayLook look;
  look.filled = phone && answering;
  if (in.pendingApproval) {
    look.attention = true;
    look.title = " Allow?";
    look.tooltip = "Kavren Vuvo \u2014 \u201C" + in.pendingApproval->name +
                   "\u201D asks to control Mixxx. Click to review.";
  } else {
    look.dimmed = !phone;
    look.tooltip = phone && answering ? "Kavren Vuvo \u2014 playing nicely"
                                      : "Kavren Vuvo \u2014 click for what's missing";
  }
  return look;
}

void mixxxBlock(Rows& rows, const MenuInputs& in, const std::optional<std::string>& phone,
                bool answering) {
  using namespace menu_icons;
  // Answering wins before any process check; a Mixxx that is open but was launched before
  // startedAt gets the red restart hint, since it would not see the port.
  if (answering) {
    rows.info(green, "Mixxx: answering");
  } else if (!in.mixxx) {
    // Red when a phone is waiting on Mixxx, yellow when neither is there yet.
    rows.info(phone ? red : yellow, "Mixxx: not open", "Open Mixxx.");
  } else if (in.mixxx->launched && *in.mixxx->launched < in.startedAt) {
    rows.info(red, "Mixxx was opened before Kavren Vuvo",
              "Quit and reopen Mixxx so it sees the \u201CKavren Vuvo\u201D port.");
  } else if (phone) {
    rows.info(red, "Mixxx: not answering",
              "Mixxx \u203A Options \u203A Preferences \u203A Controllers \u203A \u201CKavren Vuvo\u201D "
              "\u203A load \u201CKavren\u201D \u203A Enabled \u203A Apply.");
  } else {
    rows.info(yellow, "Mixxx: open \u2014 waiting for the phone");
  }
}

void mappingBlock(Rows& rows, const MenuInputs& in) {
  using namespace menu_icons;
  // An install in progress hides the previous outcome's error until the new outcome arrives.
  if (in.mappingInstalling) {
    rows.info(yellow, "Mixxx mapping: installing\u2026",
              "Copying the mapping into Mixxx's settings folder.");
  } else if (in.mapping.error) {
    rows.info(red, "Mixxx mapping: not installed", *in.mapping.error);
  } else if (in.mapping.mixxxFound()) {
    rows.info(green, "Mixxx mapping: installed");
  } else {
    rows.info(yellow, "Mixxx mapping: Mixxx not found",
              "Install Mixxx and open it once, then click \u201CInstall mapping again\u201D.");
  }
}

}  // namespace

MenuModel buildMenu(const MenuInputs& in) {
  using namespace menu_icons;
  const std::optional<std::string> phone = phoneLabel(in.status);
  const bool answering = mixxxAnswering(in.status, in.now);

  Rows rows;
  rows.text("  Kavren Vuvo");
  rows.separator();
  if (const auto& request = in.pendingApproval) {
    // With a pairing code, it appears in both the row and the hint, so the user can compare it
    // with the phone's screen.
    if (request->code) {
      rows.info(menu_icons::phone, "\u201C" + request->name + "\u201D asks to control Mixxx \u00B7 code " + *request->code,
                "Phone at " + request->host + ", over Wi-Fi. Allow it only if it's yours and shows code " +
                    *request->code + ".");
    } else {
      rows.info(menu_icons::phone, "\u201C" + request->name + "\u201D asks to control Mixxx",
                "Phone at " + request->host + ", over Wi-Fi. Allow it only if it's yours.");
    }
    rows.command("Review request\u2026", MenuAction::reviewApproval);
    rows.command("Don't Allow", MenuAction::denyApproval);
    rows.separator();
  }
  // The start error is an extra row; the phone and Mixxx rows still follow it.
  if (in.startError) rows.info(red, "MIDI port couldn't start", *in.startError);
  if (phone) {
    rows.info(green, "Phone: " + *phone);
  } else if (in.status.wifiListening) {
    rows.info(red, "Phone: not connected",
              "Open Kavren on the phone \u203A Settings \u203A choose WI-FI (same network as this computer).");
  } else {
    rows.info(red, "Phone: not connected",
              "Wi-Fi is unavailable (is another copy running?). Bluetooth still works.");
  }
  mixxxBlock(rows, in, phone, answering);
  mappingBlock(rows, in);
  rows.separator();
  rows.command("Install mapping again", MenuAction::reinstall);
  rows.command("Show mapping files", MenuAction::showMappingFiles);
  rows.command("Show log", MenuAction::showLog);
  // With zero approved phones there is nothing to forget, so a plain text row replaces the
  // command.
  if (in.approvedPhones > 0) {
    rows.command("Forget approved phones (" + std::to_string(in.approvedPhones) + ")",
                 MenuAction::forgetPhones);
  } else {
    rows.text("No approved phones");
  }
  rows.command("Open at login", MenuAction::toggleLogin, in.loginEnabled);
  rows.separator();
  // The only row with a key equivalent.
  rows.command("Quit Kavren Vuvo", MenuAction::quit, false, "q");

  return {trayLook(in, phone, answering), rows.take()};
}

}  // namespace kavren
