// The service's desktop notification of a request: Allow / Don't Allow in a bubble on the
// user's session bus, in the user's language, also when no tray is attached (the service runs
// under systemd and the desktop has a notification server). A choice answers the request it was
// shown for, through the service, like any front end's answer; a click on the bubble brings up
// the tray's window. Main queue only.
#pragma once

#include <string>

#include "service/service.h"
#include "service/text_catalog.h"
#include "support/notification_server.h"

namespace kavren {

class DesktopNotifier final : public Service::Notifier {
 public:
  DesktopNotifier(Queue& mainQueue, TextCatalog catalog)
      : server_(mainQueue), catalog_(std::move(catalog)) {}

  // Where the choices go; set before the service starts.
  void setService(Service* service) { service_ = service; }

  bool showRequest(const ApprovalRequest& request) override;
  void closeRequest() override { server_.closeRequest(); }
  void showApproved(const std::string& name) override;

 private:
  NotificationServer server_;
  TextCatalog catalog_;
  Service* service_ = nullptr;
};

}  // namespace kavren
