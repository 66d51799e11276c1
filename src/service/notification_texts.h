// What the desktop notifications of a request say, as phrases, so that the tray shows them
// translated and the service without Qt in English, from one set of patterns.
#pragma once

#include <functional>
#include <string>

#include "support/notification_server.h"
#include "trust/effects.h"
#include "wire/phrase.h"

namespace kavren {

struct RequestNotice {
  Phrase summary;  // holds the phone's name; never read as markup by servers
  Phrase body;
  Phrase open;  // the label of a click on the bubble itself
  Phrase deny;
  Phrase allow;
};
RequestNotice requestNotice(const ApprovalRequest& request);

struct ApprovedNotice {
  Phrase summary;
  Phrase body;
};
ApprovedNotice approvedNotice(const std::string& name);

// The notice as the notification server takes it, each phrase put in words by `say`
// (English unless given).
using Say = std::function<std::string(const Phrase&)>;
NotificationServer::RequestTexts requestTexts(const ApprovalRequest& request, const Say& say = {});

}  // namespace kavren
