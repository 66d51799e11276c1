// Desktop notifications through the freedesktop notification server on the session bus: the
// same bubble on every desktop (also under an XEmbed tray, where Qt would draw its own
// balloon), with buttons where the server offers actions. Phone names go in the summary, which
// servers never read as markup; the body is escaped where the server reads markup. Main thread.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bridge/bridge.h"

namespace kavren {

class NotificationSignals;

class DesktopNotifications {
 public:
  enum class Choice { allow, deny, open };

  DesktopNotifications();
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Whether a notification server answers on the session bus (asked again on each call: a
  // desktop may start its server after this program).
  bool available();

  // The request: its phone's name, the code, and Allow / Don't Allow where the server offers
  // actions (a click on the bubble itself opens the alert). Replaces the previous request's.
  void showRequest(const Bridge::ApprovalRequest& request, std::function<void(Choice)> chosen);
  // Takes the request's bubble away (answered, replaced or withdrawn).
  void closeRequest();
  // "“Ana's Pixel” is approved". False when no server took it.
  bool showApproved(const std::string& name);

 private:
  friend class NotificationSignals;
  void actionInvoked(std::uint32_t id, const QString& key);
  void notificationClosed(std::uint32_t id);

  QStringList capabilities();
  std::uint32_t notify(const QString& summary, const QString& body, const QStringList& actions, int urgency,
                       std::uint32_t replaces);

  std::uint32_t requestId_ = 0;
  std::function<void(Choice)> chosen_;
  std::unique_ptr<NotificationSignals> signals_;
};

}  // namespace kavren
