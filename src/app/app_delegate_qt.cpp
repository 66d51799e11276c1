#include "app/app_delegate.h"

#include <sys/utsname.h>

#include <QClipboard>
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

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "app/diagnostics.h"
#include "app/log.h"
#include "app/running_mixxx.h"
#include "mapping/mapping_installer.h"
#include "support/local_addresses.h"

namespace kavren {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

QUrl fileUrl(const std::filesystem::path& path) { return QUrl::fromLocalFile(qs(path.string())); }

QString tx(const char* text) { return QCoreApplication::translate(kTextContext, text); }

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : "(not set)";
}

std::string osName() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      std::string value = line.substr(12);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return "unknown";
}

std::string kernel() {
  utsname name{};
  if (::uname(&name) != 0) return "unknown";
  return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

const char* sequencerText(SequencerAccess access) {
  switch (access) {
    case SequencerAccess::missing: return "missing (snd-seq not loaded)";
    case SequencerAccess::denied: return "present, no permission";
    case SequencerAccess::usable: break;
  }
  return "usable";
}

std::string now(const char* format) {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char text[48];
  std::strftime(text, sizeof text, format, &local);
  return text;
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
  welcomeWait_.setSingleShot(true);
  QObject::connect(&welcomeWait_, &QTimer::timeout, &menu_, [this] { welcome(); });
  prompt_->onAnswered([this](const Bridge::ApprovalRequest& request, bool allow) { answered(request, allow); });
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
    startError_ = parts_.startBridge();
    if (startError_ && parts_.sequencer) sequencer_ = parts_.sequencer();
  }

  installMapping();

  refreshTimer_ = parts_.mainQueue.every(refreshSeconds, refreshSeconds, [this] { refresh(); });
  refresh();
  welcomeWhenReady();
}

void AppDelegate::applicationWillTerminate() { parts_.bridge->saveState(); }

MenuInputs AppDelegate::inputs() {
  MenuInputs in;
  in.status = parts_.bridge->status();
  in.now = parts_.clock.now();
  in.pendingApproval = prompt_->pendingRequest();
  in.startError = startError_;
  in.sequencer = sequencer_;
  in.startedAt = startedAt_;
  in.mappingInstalling = parts_.mapping->installing();
  in.mapping = parts_.mapping->outcome();
  in.approvedPhones = parts_.bridge->approvedPhones().size();
  in.phonesKeptInFile = parts_.phonesKeptInFile && parts_.phonesKeptInFile();
  in.loginEnabled = loginItem_.enabled();
  in.mixxx = findRunningMixxx();
  in.addresses = localAddresses();
  return in;
}

void AppDelegate::refresh() {
  MenuModel model = buildMenu(inputs());

  if (!prompt_->pendingRequest() && announcedRequest_) {
    // Answered, replaced or withdrawn: its bubble goes too.
    notifications_.closeRequest();
    announcedRequest_.reset();
  }
  if (statusItem_ && (!drawn_ || drawn_->look != model.look)) {
    statusItem_->setIcon(trayIcon(model.look));
    statusItem_->setToolTip(trayToolTip(model.look));
  }
  // Rebuilding an open menu with the same rows would only make it flicker and drop the
  // highlighted row.
  if (!drawn_ || drawn_->rows != model.rows) {
    drawMenu(menu_, model.rows, [this](MenuAction action) { run(action); });
    if (statusWindow_) statusWindow_->draw(model.rows, [this](MenuAction action) { run(action); });
    logHints(model);
  }
  drawn_ = std::move(model);
}

void AppDelegate::logHints(const MenuModel& model) {
  // What the menu tells the user to do goes into the log too, once per change, so that a log
  // sent in with a question shows what the user was told.
  std::vector<std::string> hints;
  for (const MenuRow& row : model.rows) {
    // The raw start error is logged already, as the ERROR line.
    if (row.kind == MenuRow::Kind::hint && row.text.pattern != "Error: %1") hints.push_back(row.text.english());
  }
  for (const std::string& hint : hints) {
    if (std::find(loggedHints_.begin(), loggedHints_.end(), hint) == loggedHints_.end()) log("Hint: " + hint);
  }
  loggedHints_ = std::move(hints);
}

QIcon AppDelegate::trayIcon(const TrayLook& look) const {
  // A StatusNotifier host takes the icon by its theme name and colours it like the panel's own
  // icons; an XEmbed tray shows what it is given, drawn here in the theme's text colour.
  return statusNotifierTray_ ? icons_.themedForLook(look) : QIcon(icons_.forLook(look));
}

void AppDelegate::showStatusWindow() {
  if (!statusWindow_) {
    statusWindow_ = std::make_unique<StatusWindow>(icons_.application());
    if (drawn_) statusWindow_->draw(drawn_->rows, [this](MenuAction action) { run(action); });
  }
  refresh();
  statusWindow_->bringToFront();
}

void AppDelegate::run(MenuAction action) {
  switch (action) {
    case MenuAction::none: break;
    case MenuAction::reviewApproval: reviewApproval(); break;
    case MenuAction::denyApproval: denyApproval(); break;
    case MenuAction::retryMidi: retryMidi(); break;
    case MenuAction::reinstall: reinstall(); break;
    case MenuAction::showMappingFiles: showMappingFiles(); break;
    case MenuAction::showLog: showLog(); break;
    case MenuAction::forgetPhones: forgetPhones(); break;
    case MenuAction::toggleLogin: toggleLogin(); break;
    case MenuAction::copyDiagnostics: copyDiagnostics(); break;
    case MenuAction::about: about(); break;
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
    log("No system tray found: Kavren Vuvo shows its status in a window of its own and opens "
        "approval requests by themselves. Start it again to bring the window back.");
    // Keep looking, less often: a tray started later still gets the icon.
    trayWait_.start(static_cast<int>(refreshSeconds * 1000));
    // The welcome opens the window itself once it has said why.
    if (!welcomePending_) showStatusWindow();
    if (prompt_->pendingRequest()) prompt_->review();
  }
}

void AppDelegate::createStatusItem() {
  statusNotifierTray_ = statusNotifierHostRegistered();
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
    statusItem_->setIcon(trayIcon(drawn_->look));
    statusItem_->setToolTip(trayToolTip(drawn_->look));
  } else {
    TrayLook unknown;
    unknown.dimmed = true;
    statusItem_->setIcon(trayIcon(unknown));
  }
  statusItem_->show();
  trayMissing_ = false;
}

void AppDelegate::announce(const Bridge::ApprovalRequest& request) {
  if (announcedRequest_ == request.id) return;
  announcedRequest_ = request.id;
  if (trayMissing_ || !statusItem_) {
    // No menu to open the request from: the alert opens by itself.
    prompt_->review();
  }
  if (notifications_.available()) {
    const std::int64_t id = request.id;
    notifications_.showRequest(request, [this, id](DesktopNotifications::Choice choice) {
      // The bubble answers only its own request, never a newer one that replaced it.
      const auto& pending = prompt_->pendingRequest();
      if (!pending || pending->id != id) return;
      switch (choice) {
        case DesktopNotifications::Choice::allow: prompt_->allow(); break;
        case DesktopNotifications::Choice::deny: prompt_->deny(); break;
        case DesktopNotifications::Choice::open: prompt_->review(); break;
      }
    });
    return;
  }
  if (statusItem_ && !trayMissing_) {
    // The title is the only part of a balloon that is never read as markup; the phone's
    // name goes there.
    statusItem_->showMessage(translated(Phrase(QT_TRANSLATE_NOOP("Kavren", "\u201C%1\u201D asks to control Mixxx"),
                                               {request.name})),
                             tx(QT_TRANSLATE_NOOP("Kavren", "Open the Kavren Vuvo menu in the system tray to review the "
                                                            "request.")),
                             icons_.application());
  }
}

void AppDelegate::answered(const Bridge::ApprovalRequest& request, bool allow) {
  notifications_.closeRequest();
  announcedRequest_.reset();
  if (!allow) return;
  if (!notifications_.showApproved(request.name)) showApprovedNotice(icons_.application(), request.name);
}

void AppDelegate::welcomeWhenReady() {
  const auto welcomed = parts_.settings.value("welcomed");
  if (welcomed && welcomed->is_boolean() && welcomed->get<bool>()) return;
  welcomePending_ = true;
  if (!parts_.mapping->installing()) {
    welcome();
    return;
  }
  // The installation reports back through installMapping(); a slow one (a folder on a
  // sleeping disk) does not hold the welcome back for long.
  welcomeWait_.start(static_cast<int>(MappingJob::slowSeconds * 1000));
}

void AppDelegate::welcome() {
  if (!welcomePending_) return;
  welcomePending_ = false;
  welcomeWait_.stop();
  WelcomeFacts facts;
  facts.trayShown = statusItem_ != nullptr;
  facts.midiStarted = !startError_;
  const auto& outcome = parts_.mapping->outcome();
  if (parts_.mapping->installing()) {
    facts.mapping = WelcomeFacts::Mapping::installing;
  } else if (outcome.error) {
    facts.mapping = WelcomeFacts::Mapping::failed;
  } else if (outcome.mixxxFound()) {
    facts.mapping = WelcomeFacts::Mapping::installed;
  } else {
    facts.mapping = WelcomeFacts::Mapping::mixxxNotFound;
  }
  facts.installedProgram = isInstalledProgram(runningProgram());
  const bool openAtLogin = runWelcome(icons_.application(), facts);
  if (openAtLogin && !loginItem_.enabled()) {
    if (auto error = loginItem_.enable(runningProgram())) log("Open at login: " + *error);
  }
  parts_.settings.setValue("welcomed", true);
  refresh();
  if (!statusItem_) showStatusWindow();
}

void AppDelegate::installMapping() {
  std::weak_ptr<ApprovalPrompt> alive = prompt_;
  parts_.mapping->start([this, alive] {
    if (!alive.lock()) return;
    refresh();
    // Out of this callback first: the welcome runs its own event loop.
    if (welcomePending_) QTimer::singleShot(0, &menu_, [this] { welcome(); });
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

void AppDelegate::retryMidi() {
  if (!startError_ || !parts_.startBridge) return;
  startError_ = parts_.startBridge();
  if (startError_ && parts_.sequencer) sequencer_ = parts_.sequencer();
  refresh();
}

void AppDelegate::copyDiagnostics() {
  DiagnosticsFacts facts;
  facts.version = KAVREN_VERSION;
  facts.date = now("%Y-%m-%d %H:%M:%S %z");
  // Without the pending request: its row carries the pairing code.
  MenuInputs in = inputs();
  in.pendingApproval.reset();
  facts.rows = buildMenu(in).rows;
  const bool statusNotifier = statusItem_ && statusNotifierHostRegistered();
  facts.system = {
      {"System", osName()},
      {"Kernel", kernel()},
      {"Desktop", environment("XDG_CURRENT_DESKTOP")},
      {"Session", environment("XDG_SESSION_TYPE")},
      {"Qt", std::string(qVersion()) + ", platform " + QGuiApplication::platformName().toStdString()},
      {"Tray", statusNotifier ? "StatusNotifier host" : statusItem_ ? "XEmbed tray" : "none (status window)"},
      {"Notifications", notifications_.available() ? "server present" : "no server"},
      {"MIDI sequencer", sequencerText(sequencerAccess())},
      {"Request waiting", prompt_->pendingRequest() ? "yes" : "no"},
      {"Program", runningProgram().string() + (isInstalledProgram(runningProgram()) ? " (installed)" : "")},
      {"Log", parts_.logPath.string()},
  };
  facts.logLines = lastLines(parts_.logPath, kDiagnosticLogLines);
  const std::string text = diagnosticsText(facts);
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
  auto* box = new QMessageBox();
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle("Kavren Vuvo");
  box->setIconPixmap(icons_.application().pixmap(64, 64));
  box->setText(tx(QT_TRANSLATE_NOOP("Kavren", "Diagnostics copied to the clipboard")));
  box->setInformativeText(tx(QT_TRANSLATE_NOOP("Kavren", "Paste them into your message or bug report. They hold no keys "
                                                         "and no pairing codes; \u201CShow Details\u201D shows "
                                                         "everything they hold.")));
  box->setDetailedText(QString::fromStdString(text));
  box->addButton(QMessageBox::Ok);
  box->setModal(false);
  box->show();
  box->raise();
  box->activateWindow();
}

void AppDelegate::about() {
  const QString details = tx(QT_TRANSLATE_NOOP("Kavren", "Log: %1\nPhones reach this computer on UDP port %2."))
                              .arg(qs(parts_.logPath.string()))
                              .arg(Bridge::wifiPort);
  auto* box = buildAboutBox(icons_.application(), details);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
  box->raise();
  box->activateWindow();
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
