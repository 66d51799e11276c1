// The tray: a front end of the running service, in a process of its own. It draws the tray
// icon and its menu (or the status window where no tray exists) from the service's snapshots,
// shows the approval alert and the first-run welcome, and sends the user's answers and menu
// commands to the service. It holds no request and no state of the bridge: "Close" leaves the
// service serving; "Stop Kavren Vuvo" ends both. Main thread only.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/clock.h"
#include "support/notification_server.h"
#include "support/queue.h"
#include "tray/approval_prompt.h"
#include "tray/login_item.h"
#include "tray/tray_widgets.h"
#include "wire/menu_model.h"
#include "wire/service_link.h"
#include "wire/service_state.h"
#include "wire/service_wire.h"

class QSystemTrayIcon;

namespace kavren {

class TrayApp {
 public:
  struct Parts {
    Queue& mainQueue;
    const Clock& clock;
    std::filesystem::path socket;
    std::filesystem::path logPath;
    std::filesystem::path mappingFolder;
  };

  // Seconds to wait at launch for a tray to appear before saying that there is none.
  static constexpr double trayWaitSeconds = 10.0;
  static constexpr double refreshSeconds = 2.0;
  // How long a lost service is looked for again (a restart) before the tray ends too.
  static constexpr double reattachSeconds = 15.0;

  explicit TrayApp(Parts parts);
  ~TrayApp();
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;

  // Attaches to the service; false when none answers.
  bool attach();
  // Everything from showing the tray icon to the first-run welcome, once the event loop runs.
  void start();

  void refresh();

  // Opens the status window: the menu's rows and commands in a window of their own. Called on
  // desktops without a tray, and when the program is started a second time.
  void showStatusWindow();

  // Menu commands.
  void reviewApproval() { prompt_.review(); }
  void denyApproval() { prompt_.deny(); }
  void retryMidi();
  void reinstall();
  void showMappingFiles();
  void showLog();
  void toggleLogin();
  void copyDiagnostics();
  void about();
  void forgetPhones();
  void forgetPhone(const std::string& name);
  // "Close": the tray goes, the service keeps serving.
  void closeTray();
  // "Stop Kavren Vuvo": the service stops (asked first while Mixxx is open), the tray with it.
  void quit();

 private:
  void event(const wire::Event& event);
  void send(std::vector<std::string> words,
            std::function<void(const std::optional<ControlReply>&)> done = nullptr);
  void lost();
  void run(const MenuRow& row);
  void waitForTray();
  void createStatusItem();
  void announce(const ApprovalRequest& request);
  void approved(const std::string& name);
  void welcomeWhenReady();
  void welcome();
  MenuInputs inputs();
  QIcon trayIcon(const TrayLook& look) const;

  Parts parts_;
  std::unique_ptr<ServiceLink> link_;
  // The service's last word; nothing before the first and while it is away.
  std::optional<ServiceSnapshot> snapshot_;
  std::unique_ptr<QSystemTrayIcon> trayIcon_;
  TrayMenu menu_;
  std::unique_ptr<RepeatingTimer> refreshTimer_;
  ApprovalPrompt prompt_;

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
  std::unique_ptr<StatusWindow> statusWindow_;
  // The welcome waits for the first mapping installation, so it can say how that went.
  bool welcomePending_ = false;
  bool welcomeChecked_ = false;
  QTimer welcomeWait_;
  // The welcome while it is open: it holds nothing back, the menu and alerts work beside it.
  QPointer<QMessageBox> welcomeBox_;
  // Looking for the service again after it went away.
  QTimer reattach_;
  int reattachTicks_ = 0;
  // The user closed the tray or stopped the service: a service that goes is no surprise.
  bool closing_ = false;
  // The request whose desktop notification the service raised: its approval was said there.
  std::optional<std::int64_t> notifiedRequest_;
  // For "Kavren Vuvo stopped", made when first needed.
  std::unique_ptr<NotificationServer> notifications_;
};

// Whether a tray can show an icon now: a StatusNotifier host on the session bus, or on X11 a
// system tray window.
bool trayHostReady();

}  // namespace kavren
