#include "app/desktop_notifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QObject>
#include <QVariantMap>

#include "app/phrase.h"

namespace kavren {

namespace {

const QString kService = "org.freedesktop.Notifications";
const QString kPath = "/org/freedesktop/Notifications";
const QString kInterface = "org.freedesktop.Notifications";
constexpr int kTimeoutMs = 1000;
constexpr int kUrgencyNormal = 1;
constexpr int kUrgencyCritical = 2;

QString tx(const char* text) { return QCoreApplication::translate(kTextContext, text); }
QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// The server's two signals, received through Qt's meta-object system (which D-Bus signal
// connections need) and handed to the owner.
class NotificationSignals final : public QObject {
  Q_OBJECT

 public:
  explicit NotificationSignals(DesktopNotifications& owner) : owner_(owner) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(actionInvoked(uint, QString)));
    bus.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(notificationClosed(uint, uint)));
  }

 private slots:
  void actionInvoked(uint id, const QString& key) { owner_.actionInvoked(id, key); }
  void notificationClosed(uint id, uint) { owner_.notificationClosed(id); }

 private:
  DesktopNotifications& owner_;
};

DesktopNotifications::DesktopNotifications() : signals_(std::make_unique<NotificationSignals>(*this)) {}

DesktopNotifications::~DesktopNotifications() = default;

bool DesktopNotifications::available() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  // A server may be started on demand by the bus: an activatable name counts too.
  if (bus.interface()->isServiceRegistered(kService)) return true;
  const QDBusReply<QStringList> activatable = bus.interface()->call("ListActivatableNames");
  return activatable.isValid() && activatable.value().contains(kService);
}

QStringList DesktopNotifications::capabilities() {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
  const QDBusReply<QStringList> reply = QDBusConnection::sessionBus().call(call, QDBus::Block, kTimeoutMs);
  return reply.isValid() ? reply.value() : QStringList();
}

std::uint32_t DesktopNotifications::notify(const QString& summary, const QString& body, const QStringList& actions,
                                           int urgency, std::uint32_t replaces) {
  const QStringList caps = capabilities();
  const QString shownBody = caps.contains("body-markup") ? body.toHtmlEscaped() : body;
  QVariantMap hints;
  hints["urgency"] = QVariant::fromValue(static_cast<uchar>(urgency));
  hints["desktop-entry"] = QString("org.kavren.Vuvo");
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  call << QString("Kavren Vuvo") << static_cast<uint>(replaces) << QString("org.kavren.Vuvo") << summary << shownBody
       << (caps.contains("actions") ? actions : QStringList()) << hints << -1;
  const QDBusReply<uint> reply = QDBusConnection::sessionBus().call(call, QDBus::Block, kTimeoutMs);
  return reply.isValid() ? reply.value() : 0;
}

void DesktopNotifications::showRequest(const Bridge::ApprovalRequest& request, std::function<void(Choice)> chosen) {
  const QString summary =
      QString(tx(QT_TRANSLATE_NOOP("Kavren", "\u201C%1\u201D asks to control Mixxx"))).replace("%1", qs(request.name));
  QString body;
  if (request.code) {
    body = tx(QT_TRANSLATE_NOOP("Kavren", "Code %1. Allow it only if the phone shows the same code."))
               .replace("%1", qs(*request.code));
  } else {
    body = tx(QT_TRANSLATE_NOOP("Kavren", "Phone at %1, over Wi-Fi. Allow it only if it's yours."))
               .replace("%1", qs(request.host));
  }
  const QStringList actions = {"default", tx(QT_TRANSLATE_NOOP("Kavren", "Review request\u2026")),
                               "deny",    tx(QT_TRANSLATE_NOOP("Kavren", "Don't Allow")),
                               "allow",   tx(QT_TRANSLATE_NOOP("Kavren", "Allow"))};
  // Critical, so that it stays until answered rather than fading after a few seconds.
  chosen_ = std::move(chosen);
  requestId_ = notify(summary, body, actions, kUrgencyCritical, requestId_);
}

void DesktopNotifications::closeRequest() {
  chosen_ = nullptr;
  if (requestId_ == 0) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification");
  call << static_cast<uint>(requestId_);
  QDBusConnection::sessionBus().asyncCall(call);
  requestId_ = 0;
}

bool DesktopNotifications::showApproved(const std::string& name) {
  if (!available()) return false;
  const QString summary = QString(tx(QT_TRANSLATE_NOOP("Kavren", "\u201C%1\u201D is approved"))).replace("%1", qs(name));
  return notify(summary, tx(QT_TRANSLATE_NOOP("Kavren", "It can control Mixxx now; Kavren Vuvo remembers it.")), {},
                kUrgencyNormal, 0) != 0;
}

void DesktopNotifications::actionInvoked(std::uint32_t id, const QString& key) {
  if (id == 0 || id != requestId_ || !chosen_) return;
  // One answer per bubble: the callback is taken before it runs.
  auto chosen = std::move(chosen_);
  chosen_ = nullptr;
  if (key == "allow") {
    chosen(Choice::allow);
  } else if (key == "deny") {
    chosen(Choice::deny);
  } else {
    chosen(Choice::open);
  }
}

void DesktopNotifications::notificationClosed(std::uint32_t id) {
  if (id == requestId_) {
    requestId_ = 0;
    chosen_ = nullptr;
  }
}

}  // namespace kavren

#include "desktop_notifications_qt.moc"
