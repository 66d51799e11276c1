/*
 * Gives DesktopNotifications its Qt-translated texts: each call forwards to the NotificationServer
 * built on the object's own main-thread queue, with phrases turned into std::string through
 * translated().
 */
#include "app/desktop_notifications.h"

#include "app/notification_texts.h"
#include "app/tray_widgets.h"

namespace kavren {

namespace {

// Used directly and as the translator requestTexts applies to each phrase of a request.
std::string words(const Phrase& phrase) {
  return translated(phrase).toStdString();
}

}  // namespace

DesktopNotifications::DesktopNotifications() : server_(queue_) {}

bool DesktopNotifications::available() {
  return server_.available();
}

void DesktopNotifications::showRequest(const Bridge::ApprovalRequest& request,
                                       std::function<void(Choice)> chosen) {
  server_.showRequest(requestTexts(request, words), std::move(chosen));
}

void DesktopNotifications::closeRequest() {
  server_.closeRequest();
}

bool DesktopNotifications::showApproved(const std::string& name) {
  const ApprovedNotice notice = approvedNotice(name);
  return server_.showApproved(words(notice.summary), words(notice.body));
}

}  // namespace kavren
