// The tray's Qt widgets: the icons of the four looks, the menu drawn from a MenuModel, the
// approval alert and the three modal alerts (welcome, forget, quit). They draw and report
// clicks; what the rows and looks mean is decided by buildMenu(), and what answering means by
// ApprovalPrompt. Every text from outside (phone names, hosts) is shown as plain text, never
// as markup. Main thread only.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/approval_prompt.h"
#include "app/menu_model.h"

namespace kavren {

// The shipped icons: <prefix>/share/kavren-vuvo/icons beside the running program, else the
// source tree's resources/icons.
std::filesystem::path iconFolder();

class TrayIcons {
 public:
  explicit TrayIcons(const std::filesystem::path& folder = iconFolder());
  const QIcon& forLook(const TrayLook& look) const;
  const QIcon& application() const { return application_; }
  // False when an icon file was missing or unreadable (the tray then shows a blank icon).
  bool complete() const { return complete_; }

 private:
  QIcon load(const std::filesystem::path& file);
  bool complete_ = true;
  QIcon dial_, filled_, dimmed_, attention_, application_;
};

// The tooltip of a look: a tray item shows no title text, so the title (" Allow?") leads it.
QString trayToolTip(const TrayLook& look);

// The tray's menu. A key equivalent ("q" for Quit) works while the menu is open, as Ctrl+Q:
// an open popup menu does not get Qt's ordinary shortcuts.
class TrayMenu final : public QMenu {
 public:
  using QMenu::QMenu;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

// Replaces the menu's rows with the model's. Commands call `run` with their action.
void drawMenu(QMenu& menu, const std::vector<MenuRow>& rows,
              const std::function<void(MenuAction)>& run);

// The approval alert: non-modal, above other windows, centred. Its buttons ("Don't Allow",
// the default, then "Allow") call `answer`. Closing the window (or Escape) only hides it: the
// request stays in the menu.
std::unique_ptr<ApprovalAlert> makeApprovalAlert(const ApprovalAlertText& text,
                                                 std::function<void(bool allow)> answer,
                                                 const QIcon& icon);
// The same window, not shown, for pictures of it.
QMessageBox* buildApprovalBox(const ApprovalAlertText& text, std::function<void(bool allow)> answer,
                              const QIcon& icon);

// The first-run welcome; returns whether "Open Kavren Vuvo at login" stayed ticked.
bool runWelcome(const QIcon& icon);
QMessageBox* buildWelcomeBox(const QIcon& icon);
// "Forget every approved phone?"; true for "Forget".
bool confirmForget(const QIcon& icon);
// "Quit Kavren Vuvo while Mixxx is open?"; true for "Quit".
bool confirmQuit(const QIcon& icon);

}  // namespace kavren
