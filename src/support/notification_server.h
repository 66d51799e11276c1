// Desktop notifications through the freedesktop notification server on the user's session
// bus, spoken directly over the bus's socket (no D-Bus or GUI library), so that a process
// without Qt can ask the user about a phone: a bubble with Allow / Don't Allow where the server
// offers actions.
//
// It keeps a connection of its own, with a thread that reads the server's replies and its
// ActionInvoked and NotificationClosed signals. A choice reaches the caller as a task on the
// queue it was given, at most once per request, and never for a request that was closed or
// replaced by then. Only the server's own connection is listened to: a signal counts only when
// the bus says it comes from the unique name that answered the request's Notify call, and
// names the id that call returned. The request's bubble is never waited for: its id counts
// whenever the server gives it (a server that draws its window before it answers may take
// seconds), and a bubble whose request ended before then is taken away when it comes. Other
// calls wait for the bus at most `deadline`; a bus or server that goes away or hangs costs
// that and nothing more, and the next call connects again.
//
// Construct, call and destroy it on its queue (choices run there too).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/queue.h"

namespace kavren {

namespace dbus {
class Deadline;
}

class NotificationServer {
 public:
  enum class Choice { allow, deny, open };

  // A request's bubble, already in the user's language. The summary holds the phone's name:
  // servers never read it as markup. The body is escaped where the server reads markup.
  struct RequestTexts {
    std::string summary;
    std::string body;
    std::string open;  // the label of a click on the bubble itself
    std::string deny;
    std::string allow;
  };

  // On the session bus of this process's environment (DBUS_SESSION_BUS_ADDRESS, else
  // $XDG_RUNTIME_DIR/bus), looked up again at each connection.
  explicit NotificationServer(Queue& queue,
                              std::chrono::milliseconds deadline = std::chrono::seconds(1));
  // On the bus listening on one of `sockets` (as sessionBusSockets gives them).
  NotificationServer(Queue& queue, std::vector<std::string> sockets,
                     std::chrono::milliseconds deadline);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // Whether a notification server answers on the session bus now, or the bus can start one.
  // Asked again on each call: a desktop may start its server after this program.
  bool available();

  // Shows the request's bubble, in place of the previous request's, urgent so that it stays
  // until answered. `chosen` runs on the queue with the user's choice: allow or deny from the
  // buttons, open from a click on the bubble (or an action this program did not offer). It
  // never runs once the bubble is closed, replaced, or its server gone.
  void showRequest(const RequestTexts& texts, std::function<void(Choice)> chosen);
  // Takes the request's bubble away (answered, replaced or withdrawn), also one whose id the
  // server has not said yet.
  void closeRequest();
  // Whether the request's bubble is up: its server has said its id.
  bool showing() const { return request_ && request_->id != 0; }
  // A bubble that only informs ("“Ana's Pixel” is approved"). False when no bus took it.
  bool showApproved(const std::string& summary, const std::string& body);

 private:
  class Link;
  struct Desk;
  struct Event;

  // The request's bubble, from the first call for it until it is closed.
  struct Bubble {
    std::uint64_t link = 0;  // the connection its calls went on
    RequestTexts texts;
    std::function<void(Choice)> chosen;
    std::uint32_t capabilitiesCall = 0;  // waiting for what the server offers
    std::uint32_t notifyCall = 0;        // waiting for the server to say its id
    std::uint32_t replaces = 0;          // the previous request's bubble, on `replacesOwner`
    std::string replacesOwner;
    // Once shown: its id, the connection that shows it, and the place of the Notify reply
    // among the incoming messages (signals before it are about an older bubble).
    std::uint32_t id = 0;
    std::string owner;
    std::uint64_t since = 0;
  };

  // The connection, made again when there is none or it broke; null when no bus answers.
  std::shared_ptr<Link> link(const dbus::Deadline& deadline);
  void post(Bubble& bubble);
  void handle(const Event& event);
  void replied(const Event& event);
  void withdraw(std::uint64_t link, const std::string& owner, std::uint32_t id);

  Queue& queue_;
  std::optional<std::vector<std::string>> sockets_;
  std::chrono::milliseconds deadline_;
  std::shared_ptr<Link> link_;
  std::uint64_t links_ = 0;  // connections made so far; each one's number tags its signals
  // What the server on link_ offers, once asked.
  std::optional<std::vector<std::string>> capabilities_;
  std::optional<Bubble> request_;
  // Notify calls of requests that ended before their bubble's id came: (link, serial).
  std::vector<std::pair<std::uint64_t, std::uint32_t>> unanswered_;
  // Shared (weakly) with the tasks that bring the connection's events to the queue.
  std::shared_ptr<Desk> desk_;
};

}  // namespace kavren
