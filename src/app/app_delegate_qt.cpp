#include "app/app_delegate.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QUrl>

#include "app/log.h"
#include "app/running_mixxx.h"
#include "mapping/mapping_installer.h"

namespace kavren {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

QUrl fileUrl(const std::filesystem::path& path) { return QUrl::fromLocalFile(qs(path.string())); }

bool sameLook(const TrayLook& a, const TrayLook& b) {
  return a.filled == b.filled && a.dimmed == b.dimmed && a.attention == b.attention && a.title == b.title &&
         a.tooltip == b.tooltip;
}

// Asks the StatusNotifierWatcher itself, every time: Qt asks once per process and keeps the
// answer, so a host that starts after this program would never be noticed through Qt.
bool statusNotifierHostRegistered() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  const QString watcher = "org.kde.StatusNotifierWatcher";
  if (!bus.interface() || !bus.interface()->isServiceRegistered(watcher)) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(watcher, "/StatusNotifierWatcher",
                                                    "org.freedesktop.DBus.Properties", "Get");
  get << watcher << QString("IsStatusNotifierHostRegistered");
  constexpr int kTimeoutMs = 1000;
  const QDBusMessage reply = bus.call(get, QDBus::Block, kTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
}

}  // namespace

bool trayHostReady() {
  if (statusNotifierHostRegistered()) return true;
  // An X11 tray (XEmbed); asked only after the bus said no, since Qt keeps its first answer
  // about the bus for the rest of the run.
  if (QGuiApplication::platformName() == "xcb") return QSystemTrayIcon::isSystemTrayAvailable();
  return false;
}

AppDelegate::AppDelegate(Parts parts)
    : parts_(std::move(parts)),
      startedAt_(parts_.clock.now()),
      prompt_(std::make_shared<ApprovalPrompt>(
          [this](const ApprovalAlertText& text, std::function<void(bool)> answer) {
            return makeApprovalAlert(text, std::move(answer), icons_.application());
          },
          [this] { refresh(); })) {
  // The menu is brought up to date just before it opens.
  QObject::connect(&menu_, &QMenu::aboutToShow, &menu_, [this] { refresh(); });
  QObject::connect(&trayWait_, &QTimer::timeout, &menu_, [this] { waitForTray(); });
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
  // (Only one copy gets here: the tray's entry point holds the single-instance lock.)
  // The icon shows as soon as a tray exists; nothing below waits for one.
  waitForTray();

  Bridge& bridge = *parts_.bridge;
  bridge.verbose = parts_.verbose;
  // The hooks hold the prompt weakly; the delegate itself lives until the process ends.
  std::weak_ptr<ApprovalPrompt> prompt = prompt_;
  bridge.onChange = [this, prompt] {
    if (prompt.lock()) refresh();
  };
  bridge.askApproval = askHook(prompt_, [this](const Bridge::ApprovalRequest& request) { announce(request); });
  bridge.withdrawApproval = withdrawHook(prompt_);

  if (parts_.startBridge) {
    if (auto error = parts_.startBridge()) {
      startError_ = *error + (parts_.startHint ? parts_.startHint() : std::string());
    }
  }

  installMapping();

  refreshTimer_ = parts_.mainQueue.every(refreshSeconds, refreshSeconds, [this] { refresh(); });
  refresh();
  welcome();
}

void AppDelegate::applicationWillTerminate() { parts_.bridge->saveState(); }

void AppDelegate::refresh() {
  MenuInputs in;
  in.status = parts_.bridge->status();
  in.now = parts_.clock.now();
  in.pendingApproval = prompt_->pendingRequest();
  in.startError = startError_;
  in.startedAt = startedAt_;
  in.mappingInstalling = parts_.mapping->installing();
  in.mapping = parts_.mapping->outcome();
  in.approvedPhones = parts_.bridge->approvedPhones().size();
  in.loginEnabled = loginItem_.enabled();
  in.mixxx = findRunningMixxx();
  MenuModel model = buildMenu(in);

  if (statusItem_ && (!drawn_ || !sameLook(drawn_->look, model.look))) {
    statusItem_->setIcon(icons_.forLook(model.look));
    statusItem_->setToolTip(trayToolTip(model.look));
  }
  // Rebuilding an open menu with the same rows would only make it flicker and drop the
  // highlighted row.
  if (!drawn_ || drawn_->rows != model.rows) {
    drawMenu(menu_, model.rows, [this](MenuAction action) { run(action); });
  }
  drawn_ = std::move(model);
}

void AppDelegate::run(MenuAction action) {
  switch (action) {
    case MenuAction::none: break;
    case MenuAction::reviewApproval: reviewApproval(); break;
    case MenuAction::denyApproval: denyApproval(); break;
    case MenuAction::reinstall: reinstall(); break;
    case MenuAction::showMappingFiles: showMappingFiles(); break;
    case MenuAction::showLog: showLog(); break;
    case MenuAction::forgetPhones: forgetPhones(); break;
    case MenuAction::toggleLogin: toggleLogin(); break;
    case MenuAction::quit: quit(); break;
  }
}

void AppDelegate::waitForTray() {
  if (statusItem_) return;
  if (trayHostReady()) {
    trayWait_.stop();
    createStatusItem();
    return;
  }
  constexpr int kPollMs = 500;
  if (!trayWait_.isActive()) {
    trayWait_.start(kPollMs);
    return;
  }
  ++trayWaitTicks_;
  if (!trayMissing_ && trayWaitTicks_ * kPollMs >= static_cast<int>(trayWaitSeconds * 1000)) {
    trayMissing_ = true;
    log("No system tray found: Kavren Vuvo keeps running without its icon and opens approval "
        "requests in a window of their own.");
    // Keep looking, less often: a tray started later still gets the icon.
    trayWait_.start(static_cast<int>(refreshSeconds * 1000));
    if (prompt_->pendingRequest()) prompt_->review();
  }
}

void AppDelegate::createStatusItem() {
  statusItem_ = std::make_unique<QSystemTrayIcon>();
  statusItem_->setContextMenu(&menu_);
  QObject::connect(statusItem_.get(), &QSystemTrayIcon::activated, &menu_,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     // A left click opens the menu too. On Wayland a window cannot place a
                     // menu itself; the tray host shows it there.
                     if (reason == QSystemTrayIcon::Trigger && QGuiApplication::platformName() != "wayland") {
                       menu_.popup(QCursor::pos());
                     }
                   });
  QObject::connect(statusItem_.get(), &QSystemTrayIcon::messageClicked, &menu_, [this] { reviewApproval(); });
  if (drawn_) {
    statusItem_->setIcon(icons_.forLook(drawn_->look));
    statusItem_->setToolTip(trayToolTip(drawn_->look));
  } else {
    TrayLook unknown;
    unknown.dimmed = true;
    statusItem_->setIcon(icons_.forLook(unknown));
  }
  statusItem_->show();
  trayMissing_ = false;
}

void AppDelegate::announce(const Bridge::ApprovalRequest& request) {
  if (announcedRequest_ == request.id) return;
  announcedRequest_ = request.id;
  if (trayMissing_ || !statusItem_) {
    if (trayMissing_) prompt_->review();
    return;
  }
  // The title is the only part of a notification that is never read as markup; the phone's
  // name goes there.
  statusItem_->showMessage(qs("\u201C" + request.name + "\u201D asks to control Mixxx"),
                           "Open the Kavren Vuvo menu in the system tray to review the request.",
                           icons_.application());
}

void AppDelegate::welcome() {
  const auto welcomed = parts_.settings.value("welcomed");
  if (welcomed && welcomed->is_boolean() && welcomed->get<bool>()) return;
  const bool openAtLogin = runWelcome(icons_.application());
  if (openAtLogin && !loginItem_.enabled()) {
    if (auto error = loginItem_.enable(runningProgram())) log("Open at login: " + *error);
  }
  parts_.settings.setValue("welcomed", true);
  refresh();
}

void AppDelegate::installMapping() {
  std::weak_ptr<ApprovalPrompt> alive = prompt_;
  parts_.mapping->start([this, alive] {
    if (alive.lock()) refresh();
  });
}

void AppDelegate::reinstall() {
  installMapping();
  refresh();
}

void AppDelegate::showMappingFiles() {
  QStringList uris;
  for (const auto name : MappingInstaller::files) {
    uris << fileUrl(parts_.mappingFolder / std::string(name)).toString();
  }
  // The file manager's own interface selects both files; without one, open the folder.
  QDBusMessage show = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  show << uris << QString();
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(show), &menu_);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &menu_,
                   [folder = parts_.mappingFolder](QDBusPendingCallWatcher* call) {
                     if (call->isError()) QDesktopServices::openUrl(fileUrl(folder));
                     call->deleteLater();
                   });
}

void AppDelegate::showLog() { QDesktopServices::openUrl(fileUrl(parts_.logPath)); }

void AppDelegate::toggleLogin() {
  const auto error = loginItem_.enabled() ? loginItem_.disable() : loginItem_.enable(runningProgram());
  if (error) log("Open at login: " + *error);
  refresh();
}

void AppDelegate::forgetPhones() {
  if (!confirmForget(icons_.application())) return;
  parts_.bridge->forgetApprovedPhones();
  refresh();
}

void AppDelegate::quit() {
  if (findRunningMixxx() && !confirmQuit(icons_.application())) return;
  QCoreApplication::quit();
}

}  // namespace kavren
