// The tray's Qt widgets: the icons of the looks, the menu drawn from a MenuModel, the status
// window that stands in for the menu where no tray exists, the approval alert and the modal
// alerts (welcome, forget, quit, about). They draw and report clicks; what the rows and looks
// mean is decided by buildMenu(), and what answering means by ApprovalPrompt. Every text from
// outside (phone names, hosts) is shown as plain text, never as markup; every text of our own
// goes through Qt's translation.
#pragma once

#include <QColor>
#include <QDialog>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tray/approval_prompt.h"
#include "wire/menu_model.h"
#include "wire/phrase.h"

class QVBoxLayout;

namespace kavren {

// Our text in the user's language, with its values put in (never translated themselves).
QString translated(const Phrase& phrase);
// A row's text as drawn: its icon or indent, then its translated text.
QString rowText(const MenuRow& row);

// The shipped icons: <prefix>/share/kavren-vuvo/icons beside the running program, else the
// source tree's resources/icons.
std::filesystem::path iconFolder();

// The compiled translations: <prefix>/share/kavren-vuvo/translations beside the installed
// program, else the build folder's.
std::filesystem::path translationFolder();
// Loads the translation for the user's language (and Qt's own, for its standard buttons) into
// the application. False when there is none for that language: English stays.
bool installTranslations();

// The reverse-DNS id the desktop file, the AppStream data and the icons share.
inline constexpr const char* kAppId = "org.kavren.Vuvo";

// The tray icons are symbolic: one colour, the panel's text colour, plus a coloured badge for
// an approval that waits (orange) and for a MIDI port that failed (red). Where the icon theme
// has them (the package installs them into hicolor), a StatusNotifier host gets them by name
// and colours them itself; elsewhere they are drawn here in `foreground`.
class TrayIcons {
 public:
  explicit TrayIcons(const std::filesystem::path& folder = iconFolder(),
                     QColor foreground = defaultForeground());
  // The palette's text colour: the colour the panels of the desktop's theme use for text.
  static QColor defaultForeground();

  const QIcon& forLook(const TrayLook& look) const;
  // The look's icon by its theme name when the icon theme has it, else forLook().
  QIcon themedForLook(const TrayLook& look) const;
  static QString themeName(const TrayLook& look);
  const QIcon& application() const { return application_; }
  // False when an icon file was missing or unreadable (the tray then shows a blank icon).
  bool complete() const { return complete_; }

 private:
  QIcon load(const std::filesystem::path& file, const QColor& foreground);
  bool complete_ = true;
  QIcon idle_, connected_, dimmed_, attention_, error_, application_;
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
              const std::function<void(const MenuRow&)>& run);

// The menu's rows in a small window of its own, for desktops without a tray (stock GNOME) and
// for a second start of the program: the same checklist, hints and commands, the commands as
// buttons. Closing it only hides it; the program keeps running.
class StatusWindow final : public QWidget {
 public:
  explicit StatusWindow(const QIcon& icon);
  void draw(const std::vector<MenuRow>& rows, const std::function<void(const MenuRow&)>& run);
  void bringToFront();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QVBoxLayout* rows_;
  QWidget* content_ = nullptr;
  bool placed_ = false;
};

// The approval alert: non-modal, above other windows, centred. Its title and headline are the
// question; a pairing code stands large on its own line. Its buttons ("Don't Allow", the
// default, then "Allow") call `answer`. Closing the window (or Escape) only hides it: the
// request stays in the menu.
std::unique_ptr<ApprovalAlert> makeApprovalAlert(const ApprovalAlertText& text,
                                                 std::function<void(bool allow)> answer,
                                                 const QIcon& icon);
// The same window, not shown, for pictures of it.
QDialog* buildApprovalBox(const ApprovalAlertText& text, std::function<void(bool allow)> answer,
                          const QIcon& icon);

// What the first-run welcome can truthfully say.
struct WelcomeFacts {
  enum class Mapping { installed, installing, mixxxNotFound, failed };
  enum class Wifi { starting, listening, failed };
  bool trayShown = true;
  bool midiStarted = true;
  // Why the port did not start, for what to do about it.
  SequencerAccess sequencer = SequencerAccess::usable;
  Mapping mapping = Mapping::installed;
  Wifi wifi = Wifi::listening;
  // The program holding the Wi-Fi port, when that is why Wi-Fi failed.
  std::optional<std::string> wifiPortHolder;
  // This computer's addresses, for a phone that does not find it by itself.
  std::vector<std::string> addresses;
  // Tick "Open at login" by default only for the installed program: a build folder is no
  // place for the desktop to start at every login.
  bool installedProgram = true;
};

// The first-run welcome, non-modal; `done` runs once it is closed, with whether "Open Kavren
// Vuvo at login" stayed ticked. The box deletes itself after.
QMessageBox* showWelcome(const QIcon& icon, const WelcomeFacts& facts,
                         std::function<void(bool openAtLogin)> done);
QMessageBox* buildWelcomeBox(const QIcon& icon, const WelcomeFacts& facts);
// "Forget every approved phone?" (or the one named); true for "Forget". Cancel is the default.
bool confirmForget(const QIcon& icon, const std::optional<std::string>& name);
// "Stop Kavren Vuvo while Mixxx is open?"; true for "Stop".
bool confirmQuit(const QIcon& icon);
// The version and where the program keeps its files.
QMessageBox* buildAboutBox(const QIcon& icon, const QString& details);
// "“Ana's Pixel” is approved", where no desktop notification can say it.
void showApprovedNotice(const QIcon& icon, const std::string& name);

}  // namespace kavren
