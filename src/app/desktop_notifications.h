// Desktop notifications through the freedesktop notification server on the session bus: the
// same bubble on every desktop (also under an XEmbed tray, where Qt would draw its own
// balloon), with buttons where the server offers actions. The tray's face of
// NotificationServer, which the service without Qt uses as well: the same texts, here
// translated. Main thread.
#pragma once

#include <functional>
#include <string>

#include "app/main_thread_queue.h"
#include "bridge/bridge.h"
#include "support/notification_server.h"

namespace kavren {

class DesktopNotifications {
 public:
  using Choice = NotificationServer::Choice;

  DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Whether a notification server answers on the session bus (asked again on each call: a
  // desktop may start its server after this program).
  bool available();

  // The request: its phone's name, the code, and Allow / Don't Allow where the server offers
  // actions (a click on the bubble itself opens the alert). Replaces the previous request's.
  // `chosen` runs on the main thread, at most once, never after the bubble was closed.
  void showRequest(const Bridge::ApprovalRequest& request, std::function<void(Choice)> chosen);
  // Takes the request's bubble away (answered, replaced or withdrawn).
  void closeRequest();
  // "“Ana's Pixel” is approved". False when no server took it.
  bool showApproved(const std::string& name);

 private:
  MainThreadQueue queue_;
  NotificationServer server_;  // after the queue it delivers to, so that it goes first
};

}  // namespace kavren
