/*
 * Shows a pairing request as a desktop bubble through the notification server, with texts rendered
 * in the catalog's language, and turns the button the user picks into an answer or a review on the
 * service; approvals get a plain notice.
 */
#include "service/desktop_notifier.h"

#include "service/notification_texts.h"

namespace kavren {

bool DesktopNotifier::showRequest(const ApprovalRequest& request) {
  // Without a service to answer, or with no notification server available, nothing is shown and
  // false is returned.
  if (!service_ || !server_.available()) return false;
  const auto say = [this](const Phrase& phrase) { return catalog_.say(phrase); };
  server_.showRequest(requestTexts(request, say),
                      [this, id = request.id](NotificationServer::Choice choice) {
                        switch (choice) {
                          // The bubble showed the code beside its buttons: the user compared it.
                          case NotificationServer::Choice::allow:
                            service_->answer(id, Service::Answer::allow);
                            break;
                          case NotificationServer::Choice::deny:
                            service_->answer(id, Service::Answer::deny);
                            break;
                          case NotificationServer::Choice::open:
                            // A click on the bubble itself answers nothing; it only asks the
                            // service to bring up the review.
                            service_->review();
                            break;
                        }
                      });
  return true;
}

void DesktopNotifier::showApproved(const std::string& name) {
  const ApprovedNotice notice = approvedNotice(name);
  server_.showApproved(catalog_.say(notice.summary), catalog_.say(notice.body));
}

}  // namespace kavren
