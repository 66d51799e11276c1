// Drives the notification server client against the session bus of its environment, one
// command per line on standard input, and prints what happens, one line each:
//   available            -> "available yes" | "available no"
//   show NAME CODE       -> "shown" once the server has said the bubble's id, "not shown" when
//                           there is no server or it does not within 30 s (the request of
//                           phone NAME with pairing code CODE)
//   close                -> "closed"
//   approved NAME        -> "approved yes" | "approved no"
//   sync                 -> "synced", after every choice the server's signals so far brought
//   quit
// A choice prints "chosen allow" | "chosen deny" | "chosen open" when it reaches the queue.
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "service/notification_texts.h"
#include "support/notification_server.h"
#include "support/serial_queue.h"

using namespace kavren;

namespace {

void say(const std::string& line) {
  // One write per line: choices are printed from the queue's thread.
  std::cout << (line + "\n") << std::flush;
}

const char* named(NotificationServer::Choice choice) {
  switch (choice) {
    case NotificationServer::Choice::allow:
      return "allow";
    case NotificationServer::Choice::deny:
      return "deny";
    case NotificationServer::Choice::open:
      return "open";
  }
  return "?";
}

}  // namespace

int main() {
  SerialQueue queue("notifications");
  std::unique_ptr<NotificationServer> server;
  queue.sync([&] { server = std::make_unique<NotificationServer>(queue); });
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "available") {
      bool yes = false;
      queue.sync([&] { yes = server->available(); });
      say(yes ? "available yes" : "available no");
    } else if (command == "show") {
      ApprovalRequest request;
      request.id = 1;
      std::string code;
      words >> std::quoted(request.name) >> code;
      request.host = "192.0.2.7";
      if (!code.empty()) request.code = code;
      queue.sync([&] {
        server->showRequest(requestTexts(request), [](NotificationServer::Choice choice) {
          say(std::string("chosen ") + named(choice));
        });
      });
      // The bubble's id comes when the server has drawn it; a wait for a hang, not a timing.
      bool shown = false;
      bool gone = false;
      for (int tries = 0; tries < 600 && !shown && !gone; ++tries) {
        if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue.sync([&] {
          gone = !server->available();
          shown = server->showing();
        });
      }
      say(shown ? "shown" : "not shown");
    } else if (command == "close") {
      queue.sync([&] { server->closeRequest(); });
      say("closed");
    } else if (command == "approved") {
      std::string name;
      words >> std::quoted(name);
      bool yes = false;
      queue.sync([&] {
        const ApprovedNotice notice = approvedNotice(name);
        yes = server->showApproved(notice.summary.english(), notice.body.english());
      });
      say(yes ? "approved yes" : "approved no");
    } else if (command == "sync") {
      // The reply to this call comes after every signal the bus sent before it; the queue
      // then runs the choices they brought before the task below.
      queue.sync([&] { server->available(); });
      queue.sync([] {});
      say("synced");
    } else if (command == "quit") {
      break;
    } else {
      say("unknown command");
    }
  }
  queue.sync([&] { server.reset(); });
  return 0;
}
