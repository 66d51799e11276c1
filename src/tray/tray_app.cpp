#include "tray/tray_app.h"

#include <sys/utsname.h>

#include <QApplication>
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
#include <string_view>

#include "mapping/mapping_installer.h"
#include "support/local_addresses.h"
#include "wire/diagnostics.h"
#include "wire/local_facts.h"
#include "wire/log.h"
#include "wire/running_mixxx.h"

namespace kavren {

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

QUrl fileUrl(const std::filesystem::path& path) {
  return QUrl::fromLocalFile(qs(path.string()));
}

QString tx(const char* text) {
  return QCoreApplication::translate(kTextContext, text);
}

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
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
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
    case SequencerAccess::missing:
      return "missing (snd-seq not loaded)";
    case SequencerAccess::denied:
      return "present, no permission";
    case SequencerAccess::usable:
      break;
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

TrayApp::TrayApp(Parts parts)
    : parts_(std::move(parts)),
      prompt_(
          [this](const ApprovalAlertText& text, std::function<void(bool)> answer) {
            return makeApprovalAlert(text, std::move(answer), icons_.application());
          },
          [this](std::int64_t id, bool allow) {
            send({"answer", std::to_string(id), allow ? "allow" : "deny"});
            refresh();
          }) {
  // The menu is brought up to date just before it opens.
  QObject::connect(&menu_, &QMenu::aboutToShow, &menu_, [this] { refresh(); });
  QObject::connect(&trayWait_, &QTimer::timeout, &menu_, [this] { waitForTray(); });
  welcomeWait_.setSingleShot(true);
  QObject::connect(&welcomeWait_, &QTimer::timeout, &menu_, [this] { welcome(); });
  QObject::connect(&reattach_, &QTimer::timeout, &menu_, [this] {
    if (attach()) {
      reattach_.stop();
      return;
    }
    if (++reattachTicks_ >= static_cast<int>(reattachSeconds)) {
      log("The Kavren Vuvo service stopped; the tray ends with it.");
      QCoreApplication::quit();
    }
  });
}

TrayApp::~TrayApp() = default;

void TrayApp::send(std::vector<std::string> words,
                   std::function<void(const std::optional<ControlReply>&)> done) {
  if (link_) {
    link_->command(std::move(words), std::move(done));
  } else if (done) {
    done(std::nullopt);
  }
}

bool TrayApp::attach() {
  std::string error;
  link_ = ServiceLink::open(
      parts_.socket, "tray", parts_.mainQueue, [this](const wire::Event& e) { event(e); },
      [this] { lost(); }, error);
  return link_ != nullptr;
}

void TrayApp::lost() {
  // The service quit or died (a restart by systemd comes back within seconds). Mid-set the
  // icon going dim is easy to miss: say it where the user looks.
  if (!closing_) {
    const QString summary = tx(QT_TRANSLATE_NOOP("Kavren", "Kavren Vuvo stopped"));
    const QString body = tx(QT_TRANSLATE_NOOP(
        "Kavren",
        "Mixxx lost the \u201CKavren Vuvo\u201D port and the phone stopped working. The tray "
        "looks for Kavren Vuvo again for a few seconds; starting Kavren Vuvo brings it back."));
    if (!notifications_) notifications_ = std::make_unique<NotificationServer>(parts_.mainQueue);
    if (!notifications_->showApproved(summary.toStdString(), body.toStdString()) && trayIcon_)
      trayIcon_->showMessage(summary, body, QSystemTrayIcon::Warning);
    log("The Kavren Vuvo service went away; the tray looks for it again.");
  }
  snapshot_.reset();
  prompt_.show(std::nullopt);
  refresh();
  reattachTicks_ = 0;
  reattach_.start(1000);
}

void TrayApp::event(const wire::Event& e) {
  if (const auto* update = std::get_if<wire::SnapshotEvent>(&e)) {
    snapshot_ = update->snapshot;
    if (snapshot_->request && snapshot_->requestNotified) notifiedRequest_ = snapshot_->request->id;
    prompt_.show(snapshot_->request, snapshot_->moreRequests);
    refresh();
    welcomeWhenReady();
  } else if (const auto* asked = std::get_if<wire::AskedEvent>(&e)) {
    if (!prompt_.pendingRequest() || prompt_.pendingRequest()->id != asked->request.id)
      prompt_.show(asked->request, snapshot_ ? snapshot_->moreRequests : 0);
    announce(asked->request);
  } else if (const auto* closed = std::get_if<wire::ClosedEvent>(&e)) {
    // The desktop notification says it was approved; the tray says it only where there was none.
    if (closed->how == RequestClosed::allowed && notifiedRequest_ != closed->request.id)
      approved(closed->request.name);
  } else if (const auto* show = std::get_if<wire::ShowEvent>(&e)) {
    if (show->review && prompt_.pendingRequest()) {
      prompt_.review();
    } else {
      showStatusWindow();
    }
  }
}

void TrayApp::start() {
  // Every window of the tray (the welcome, the status window, the alerts) and its taskbar entry.
  QApplication::setWindowIcon(icons_.application());
  // The icon shows as soon as a tray exists; nothing below waits for one.
  waitForTray();
  refreshTimer_ = parts_.mainQueue.every(refreshSeconds, refreshSeconds, [this] { refresh(); });
  refresh();
}

MenuInputs TrayApp::inputs() {
  LocalFacts local = localFacts(parts_.clock);
  local.loginEnabled = loginItem_.enabled();
  MenuInputs in{*snapshot_, std::move(local)};
  // An answer given here is not shown again while the service catches up.
  in.snapshot.request = prompt_.pendingRequest();
  return in;
}

void TrayApp::refresh() {
  if (!snapshot_) {
    // Not attached (yet, or any more): an idle icon and no rows.
    if (trayIcon_ && drawn_) {
      TrayLook away;
      away.dimmed = true;
      trayIcon_->setIcon(trayIcon(away));
      drawn_.reset();
    }
    return;
  }
  MenuModel model = buildMenu(inputs());
  if (trayIcon_ && (!drawn_ || drawn_->look != model.look)) {
    trayIcon_->setIcon(trayIcon(model.look));
    trayIcon_->setToolTip(trayToolTip(model.look));
  }
  // Rebuilding an open menu with the same rows would only make it flicker and drop the
  // highlighted row.
  if (!drawn_ || drawn_->rows != model.rows)
    drawMenu(menu_, model.rows, [this](const MenuRow& row) { run(row); });
  if (statusWindow_ && (!drawn_ || drawn_->status != model.status))
    statusWindow_->draw(model.status, [this](const MenuRow& row) { run(row); });
  drawn_ = std::move(model);
}

QIcon TrayApp::trayIcon(const TrayLook& look) const {
  // GNOME's StatusNotifier host (the AppIndicator extension) takes a symbolic icon by its theme
  // name and colours it like the panel's own. Other hosts were seen to show the symbolic grey
  // as it stands (xfce4-panel: 1.9:1 on a light panel), and an XEmbed tray shows what it is
  // given: they get the dial on its own dark plate, which reads on any panel.
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const bool recolouringHost = statusNotifierTray_ && desktop &&
                               std::string_view(desktop).find("GNOME") != std::string_view::npos;
  return recolouringHost ? icons_.themedForLook(look) : QIcon(icons_.forLook(look));
}

void TrayApp::showStatusWindow() {
  if (!statusWindow_) {
    statusWindow_ = std::make_unique<StatusWindow>(icons_.application());
    if (drawn_) statusWindow_->draw(drawn_->status, [this](const MenuRow& row) { run(row); });
  }
  refresh();
  statusWindow_->bringToFront();
}

void TrayApp::run(const MenuRow& row) {
  switch (row.action) {
    case MenuAction::none:
      break;
    case MenuAction::reviewApproval:
      reviewApproval();
      break;
    case MenuAction::denyApproval:
      denyApproval();
      break;
    case MenuAction::retryMidi:
      retryMidi();
      break;
    case MenuAction::reinstall:
      reinstall();
      break;
    case MenuAction::showMappingFiles:
      showMappingFiles();
      break;
    case MenuAction::showLog:
      showLog();
      break;
    case MenuAction::forgetPhones:
      forgetPhones();
      break;
    case MenuAction::forgetPhone:
      forgetPhone(row.argument);
      break;
    case MenuAction::toggleLogin:
      toggleLogin();
      break;
    case MenuAction::copyDiagnostics:
      copyDiagnostics();
      break;
    case MenuAction::about:
      about();
      break;
    case MenuAction::showStatus:
      showStatusWindow();
      break;
    case MenuAction::close:
      closeTray();
      break;
    case MenuAction::quit:
      quit();
      break;
  }
}

void TrayApp::waitForTray() {
  if (trayIcon_) return;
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
    if (prompt_.pendingRequest()) prompt_.review();
  }
}

void TrayApp::createStatusItem() {
  statusNotifierTray_ = statusNotifierHostRegistered();
  trayIcon_ = std::make_unique<QSystemTrayIcon>();
  trayIcon_->setContextMenu(&menu_);
  QObject::connect(trayIcon_.get(), &QSystemTrayIcon::activated, &menu_,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason != QSystemTrayIcon::Trigger) return;
                     // A StatusNotifier host draws the menu itself on a right click and asks
                     // the item to act on a left one: the status window then, as a menu of
                     // Qt's own would look unlike the host's. An XEmbed tray gets the same menu
                     // from either button. On Wayland a window cannot place a menu itself.
                     if (statusNotifierTray_) {
                       showStatusWindow();
                     } else if (QGuiApplication::platformName() != "wayland") {
                       menu_.popup(QCursor::pos());
                     }
                   });
  QObject::connect(trayIcon_.get(), &QSystemTrayIcon::messageClicked, &menu_,
                   [this] { reviewApproval(); });
  if (drawn_) {
    trayIcon_->setIcon(trayIcon(drawn_->look));
    trayIcon_->setToolTip(trayToolTip(drawn_->look));
  } else {
    TrayLook unknown;
    unknown.dimmed = true;
    trayIcon_->setIcon(trayIcon(unknown));
  }
  trayIcon_->show();
  trayMissing_ = false;
}

void TrayApp::announce(const ApprovalRequest& request) {
  if (trayMissing_ || !trayIcon_) {
    // No menu to open the request from: the alert opens by itself.
    prompt_.review();
    return;
  }
  // The service raises the desktop notification where a notification server runs; the tray's
  // own balloon stands in where none does.
  if (snapshot_ && snapshot_->requestNotified) return;
  // The title is the only part of a balloon that is never read as markup; the phone's name
  // goes there.
  trayIcon_->showMessage(
      translated(Phrase(QT_TRANSLATE_NOOP("Kavren", "\u201C%1\u201D asks to control Mixxx"),
                        {request.name})),
      tx(QT_TRANSLATE_NOOP("Kavren",
                           "Open the Kavren Vuvo menu in the system tray to review the request.")),
      icons_.application());
}

void TrayApp::approved(const std::string& name) {
  showApprovedNotice(icons_.application(), name);
}

void TrayApp::welcomeWhenReady() {
  if (welcomeChecked_ || !snapshot_) return;
  welcomeChecked_ = true;
  if (snapshot_->welcomed) return;
  welcomePending_ = true;
  if (!snapshot_->mappingInstalling) {
    QTimer::singleShot(0, &menu_, [this] { welcome(); });
    return;
  }
  // The installation's end arrives with a snapshot; a slow one (a folder on a sleeping disk)
  // does not hold the welcome back for long.
  welcomeWait_.start(static_cast<int>(kMappingSlowSeconds * 1000));
}

void TrayApp::welcome() {
  if (!welcomePending_ || !snapshot_) return;
  if (snapshot_->mappingInstalling && welcomeWait_.isActive()) return;
  welcomePending_ = false;
  welcomeWait_.stop();
  WelcomeFacts facts;
  facts.trayShown = trayIcon_ != nullptr;
  facts.midiStarted = !snapshot_->startError;
  facts.sequencer = snapshot_->sequencer;
  facts.wifi = snapshot_->status.wifiListening ? WelcomeFacts::Wifi::listening
               : snapshot_->status.wifiFailed  ? WelcomeFacts::Wifi::failed
                                               : WelcomeFacts::Wifi::starting;
  facts.wifiPortHolder = snapshot_->status.wifiPortHolder;
  facts.addresses = localFacts(parts_.clock).addresses;
  const auto& outcome = snapshot_->mapping;
  if (snapshot_->mappingInstalling) {
    facts.mapping = WelcomeFacts::Mapping::installing;
  } else if (outcome.error) {
    facts.mapping = WelcomeFacts::Mapping::failed;
  } else if (outcome.mixxxFound()) {
    facts.mapping = WelcomeFacts::Mapping::installed;
  } else {
    facts.mapping = WelcomeFacts::Mapping::mixxxNotFound;
  }
  facts.installedProgram = isInstalledProgram(runningProgram());
  welcomeBox_ = showWelcome(icons_.application(), facts, [this](bool openAtLogin) {
    if (openAtLogin && !loginItem_.enabled()) {
      if (auto error = loginItem_.enable(runningProgram())) log("Open at login: " + *error);
    }
    send({"welcomed"});
    refresh();
    if (!trayIcon_) showStatusWindow();
  });
}

void TrayApp::reinstall() {
  send({"reinstall"});
}

void TrayApp::showMappingFiles() {
  QStringList uris;
  for (const auto name : MappingInstaller::files) {
    uris << fileUrl(parts_.mappingFolder / std::string(name)).toString();
  }
  // The file manager's own interface selects both files; without one, open the folder.
  QDBusMessage show = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                     "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  show << uris << QString();
  auto* watcher =
      new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(show), &menu_);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &menu_,
                   [folder = parts_.mappingFolder](QDBusPendingCallWatcher* call) {
                     if (call->isError()) QDesktopServices::openUrl(fileUrl(folder));
                     call->deleteLater();
                   });
}

void TrayApp::showLog() {
  QDesktopServices::openUrl(fileUrl(parts_.logPath));
}

void TrayApp::toggleLogin() {
  const auto error =
      loginItem_.enabled() ? loginItem_.disable() : loginItem_.enable(runningProgram());
  if (error) log("Open at login: " + *error);
  refresh();
}

void TrayApp::retryMidi() {
  send({"retry"}, [this](const std::optional<ControlReply>& reply) {
    // A port that came up shows in the icon and the menu; one that still fails would look like
    // a click that did nothing.
    if (!reply || reply->exitCode == kExitDone) return;
    auto* box = new QMessageBox();
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle("Kavren Vuvo");
    box->setIconPixmap(icons_.application().pixmap(64, 64));
    box->setText(tx(QT_TRANSLATE_NOOP("Kavren", "The MIDI port still couldn't start")));
    if (snapshot_) box->setInformativeText(translated(startFailureHint(snapshot_->sequencer)));
    box->addButton(QMessageBox::Ok);
    box->setModal(false);
    box->show();
    box->raise();
    box->activateWindow();
  });
}

void TrayApp::copyDiagnostics() {
  if (!snapshot_) return;
  DiagnosticsFacts facts;
  facts.version = KAVREN_VERSION;
  facts.date = now("%Y-%m-%d %H:%M:%S %z");
  // Without the pending request: its row carries the pairing code.
  MenuInputs in = inputs();
  in.snapshot.request.reset();
  facts.rows = buildMenu(in).status;
  const bool statusNotifier = trayIcon_ && statusNotifierHostRegistered();
  facts.system = {
      {"System", osName()},
      {"Kernel", kernel()},
      {"Desktop", environment("XDG_CURRENT_DESKTOP")},
      {"Session", environment("XDG_SESSION_TYPE")},
      {"Qt",
       std::string(qVersion()) + ", platform " + QGuiApplication::platformName().toStdString()},
      {"Tray", statusNotifier ? "StatusNotifier host"
               : trayIcon_    ? "XEmbed tray"
                              : "none (status window)"},
      {"MIDI sequencer", sequencerText(sequencerAccess())},
      {"Request waiting", snapshot_->request ? "yes" : "no"},
      {"Program",
       runningProgram().string() + (isInstalledProgram(runningProgram()) ? " (installed)" : "")},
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
  box->setInformativeText(
      tx(QT_TRANSLATE_NOOP("Kavren",
                           "Paste them into your message or bug report. They hold no keys "
                           "and no pairing codes; \u201CShow Details\u201D shows "
                           "everything they hold.")));
  box->setDetailedText(QString::fromStdString(text));
  box->addButton(QMessageBox::Ok);
  box->setModal(false);
  box->show();
  box->raise();
  box->activateWindow();
}

void TrayApp::about() {
  const QString details =
      tx(QT_TRANSLATE_NOOP("Kavren", "Log: %1\nPhones reach this computer on UDP port %2."))
          .arg(qs(parts_.logPath.string()))
          .arg(kWifiUdpPort);
  auto* box = buildAboutBox(icons_.application(), details);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
  box->raise();
  box->activateWindow();
}

void TrayApp::forgetPhone(const std::string& name) {
  if (!confirmForget(icons_.application(), name)) return;
  send({"forget", name});
}

void TrayApp::forgetPhones() {
  if (!confirmForget(icons_.application(), std::nullopt)) return;
  send({"forget", "--all"});
}

void TrayApp::closeTray() {
  // The service keeps serving Mixxx; starting Kavren Vuvo again brings the tray back.
  log("The tray closed; Kavren Vuvo keeps running (\u201Ckavren-vuvo quit\u201D stops it).");
  closing_ = true;
  QCoreApplication::quit();
}

void TrayApp::quit() {
  if (!snapshot_) {
    closeTray();
    return;
  }
  if (findRunningMixxx() && !confirmQuit(icons_.application())) return;
  // The service saves its state and ends; the tray ends once it has said so.
  closing_ = true;
  send({"quit"}, [](const std::optional<ControlReply>&) { QCoreApplication::quit(); });
}

}  // namespace kavren
