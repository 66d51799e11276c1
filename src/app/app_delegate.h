// The tray application's owner of everything the user sees: the tray icon and its menu (or the
// status window where no tray exists), the approval prompt and its notifications, the mapping
// installation's state, the first-run welcome and the menu commands. It wires the bridge's hooks at launch, redraws the tray from the bridge's status
// every 2 seconds and whenever something changes, and saves the bridge's state at the end.
// Main thread only; it never blocks on the bridge's queues except through the bridge's own
// synchronous calls (saving and forgetting keys).
#pragma once

#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/approval_prompt.h"
#include "app/desktop_notifications.h"
#include "app/login_item.h"
#include "app/mapping_job.h"
#include "app/menu_model.h"
#include "app/tray_widgets.h"
#include "bridge/bridge.h"
#include "support/clock.h"
#include "support/queue.h"
#include "support/settings_store.h"

class QSystemTrayIcon;

namespace kavren {

class AppDelegate {
 public:
  struct Parts {
    std::shared_ptr<Bridge> bridge;
    Queue& mainQueue;
    const Clock& clock;
    std::shared_ptr<MappingJob> mapping;
    SettingsStore& settings;
    bool verbose = false;
    std::filesystem::path logPath;
    std::filesystem::path mappingFolder;
    // Starts the bridge; on failure returns the description, already logged. Called again by
    // "Try the MIDI port again".
    std::function<std::optional<std::string>()> startBridge;
    // What the sequencer device says, for a start failure's hint.
    std::function<SequencerAccess()> sequencer;
    // Whether approved phones are kept in the private file (no keyring took them).
    std::function<bool()> phonesKeptInFile;
  };

  // Seconds to wait at launch for a tray to appear before saying that there is none.
  static constexpr double trayWaitSeconds = 10.0;
  static constexpr double refreshSeconds = 2.0;

  explicit AppDelegate(Parts parts);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Everything from showing the tray icon to the first-run welcome, once the event loop runs.
  void applicationDidFinishLaunching();
  // Saves what the bridge holds unsaved. Safe to call more than once (session end, then quit).
  void applicationWillTerminate();

  void refresh();

  // Opens the status window: the menu's rows and commands in a window of their own. Called on
  // desktops without a tray, and when the program is started a second time.
  void showStatusWindow();

  // Menu commands.
  void reviewApproval() { prompt_->review(); }
  void denyApproval() { prompt_->deny(); }
  void retryMidi();
  void installMapping();
  void reinstall();
  void showMappingFiles();
  void showLog();
  void toggleLogin();
  void copyDiagnostics();
  void about();
  void forgetPhones();
  void quit();

 private:
  void run(MenuAction action);
  void waitForTray();
  void createStatusItem();
  void announce(const Bridge::ApprovalRequest& request);
  void answered(const Bridge::ApprovalRequest& request, bool allow);
  void welcomeWhenReady();
  void welcome();
  MenuInputs inputs();
  QIcon trayIcon(const TrayLook& look) const;
  void logHints(const MenuModel& model);

  // In the order of the macOS delegate's fields, where Linux has them.
  Parts parts_;
  std::unique_ptr<QSystemTrayIcon> statusItem_;
  TrayMenu menu_;
  const Time startedAt_;
  std::unique_ptr<RepeatingTimer> refreshTimer_;
  std::optional<std::string> startError_;
  SequencerAccess sequencer_ = SequencerAccess::usable;
  // pendingApproval and approvalAlert.
  std::shared_ptr<ApprovalPrompt> prompt_;

  LoginItem loginItem_;
  TrayIcons icons_;
  // What the tray shows now, so that an unchanged model leaves an open menu alone.
  std::optional<MenuModel> drawn_;
  // Waiting for a tray at launch; after trayWaitSeconds without one, requests open their
  // alert by themselves since there is no menu to open it from.
  QTimer trayWait_;
  int trayWaitTicks_ = 0;
  bool trayMissing_ = false;
  bool statusNotifierTray_ = false;
  std::optional<std::int64_t> announcedRequest_;
  DesktopNotifications notifications_;
  std::unique_ptr<StatusWindow> statusWindow_;
  // The hints last written to the log, so each appears there once per change.
  std::vector<std::string> loggedHints_;
  // The welcome waits for the first mapping installation, so it can say how that went.
  bool welcomePending_ = false;
  QTimer welcomeWait_;
};

// Whether a tray can show an icon now: a StatusNotifier host on the session bus, or on X11 a
// system tray window.
bool trayHostReady();

}  // namespace kavren
