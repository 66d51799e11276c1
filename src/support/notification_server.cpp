#include "support/notification_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "support/dbus_wire.h"
#include "support/session_bus.h"

namespace kavren {
namespace {

using dbus::Deadline;
using dbus::Message;

const std::string kService = "org.freedesktop.Notifications";
const std::string kPath = "/org/freedesktop/Notifications";
const std::string kInterface = "org.freedesktop.Notifications";
constexpr std::uint8_t kUrgencyNormal = 1;
constexpr std::uint8_t kUrgencyCritical = 2;

// Text shown where the server reads a subset of HTML, as Qt's toHtmlEscaped does.
std::string escapedMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

dbus::Header request(std::string_view destination, std::string_view path,
                     std::string_view interface, std::string_view member,
                     std::string_view signature = {}) {
  dbus::Header header;
  header.destination = destination;
  header.path = path;
  header.interface = interface;
  header.member = member;
  header.signature = signature;
  return header;
}

dbus::Header busCall(std::string_view member, std::string_view signature = {}) {
  return request(dbus::kBusName, dbus::kBusPath, dbus::kBusName, member, signature);
}

std::string stringBody(std::string_view text) {
  dbus::Writer body;
  body.string(text);
  return std::move(body.bytes());
}

}  // namespace

// What the reading thread passes to the queue.
struct NotificationServer::Event {
  enum class Kind { action, closed, ownerLost, gone, replied } kind = Kind::gone;
  std::uint64_t link = 0;   // the connection it came on
  std::uint64_t order = 0;  // its place among that connection's incoming messages
  std::string sender;       // action, closed: who sent it; ownerLost: the owner that left
  std::uint32_t id = 0;
  std::string key;
  std::uint32_t serial = 0;  // replied: the call it answers
  dbus::Message reply;       // replied: the method return or error itself
};

// One connection to the bus and the thread that reads it. Calls may come from any thread;
// replies go back to the caller waiting for them, the notification server's signals to the
// queue (through `post`).
class NotificationServer::Link {
 public:
  struct Answer {
    Message message;
    std::uint64_t order = 0;
  };

  Link(UniqueFd fd, std::string buffer, std::uint64_t number, std::function<void(Event)> post)
      : number_(number), fd_(std::move(fd)), buffer_(std::move(buffer)), post_(std::move(post)) {
    reader_ = std::thread([this] { read(); });
  }
  ~Link() { stop(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  std::uint64_t number() const { return number_; }

  bool alive() {
    std::lock_guard lock(mutex_);
    return !dead_;
  }

  // How the reply to a message is taken: not at all, by wait(), or as an event on the queue
  // whenever it comes (however long the server takes: a server that builds its window before
  // it answers Notify can take seconds on a busy desktop, and the bubble is shown all the same).
  enum class Reply { none, waited, posted };

  // Sends a message; its serial, or 0 when it could not go (the connection is then closed:
  // part of a message would garble everything after it). A call that `learnsOwner` makes its
  // answerer the one sender whose notification signals are passed on.
  std::uint32_t send(dbus::Header header, std::string_view body, const Deadline& deadline,
                     bool wantsReply, bool learnsOwner = false) {
    return send(header, body, deadline, wantsReply ? Reply::waited : Reply::none, learnsOwner);
  }
  std::uint32_t send(dbus::Header header, std::string_view body, const Deadline& deadline,
                     Reply reply, bool learnsOwner = false) {
    const bool wantsReply = reply != Reply::none;
    std::lock_guard writing(writing_);
    std::uint32_t serial;
    {
      std::lock_guard lock(mutex_);
      if (dead_) return 0;
      serial = ++serial_;
      if (serial == 0) serial = ++serial_;
      if (wantsReply) {
        pending_[serial].learnsOwner = learnsOwner;
        pending_[serial].posted = reply == Reply::posted;
      }
    }
    header.serial = serial;
    if (!wantsReply) header.flags |= dbus::kNoReplyExpected;
    if (!dbus::sendAll(fd_.get(), dbus::encode(header, body), deadline)) {
      ::shutdown(fd_.get(), SHUT_RDWR);
      std::lock_guard lock(mutex_);
      pending_.erase(serial);
      return 0;
    }
    return serial;
  }

  // The reply to `serial` (a method return or an error); nothing at the deadline or when the
  // connection ends first.
  std::optional<Answer> wait(std::uint32_t serial, const Deadline& deadline) {
    if (serial == 0) return std::nullopt;
    std::unique_lock lock(mutex_);
    const auto it = pending_.find(serial);
    if (it == pending_.end()) return std::nullopt;
    replied_.wait_for(lock, deadline.remaining(), [&] { return dead_ || it->second.reply; });
    std::optional<Answer> reply = std::move(it->second.reply);
    pending_.erase(it);
    return reply;
  }

  std::optional<Answer> call(const dbus::Header& header, std::string_view body,
                             const Deadline& deadline, bool learnsOwner = false) {
    return wait(send(header, body, deadline, true, learnsOwner), deadline);
  }

  // Ends the connection and waits for its thread; no event is posted after this returns.
  void stop() {
    stopping_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }

 private:
  struct Pending {
    bool learnsOwner = false;
    bool posted = false;
    std::optional<Answer> reply;
  };

  void read() {
    for (;;) {
      bool broken = false;
      while (std::optional<Message> message = dbus::takeMessage(buffer_, broken)) {
        dispatch(std::move(*message));
      }
      if (broken) break;
      pollfd polled{fd_.get(), POLLIN, 0};
      if (::poll(&polled, 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      char chunk[4096];
      const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (got > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        break;
      }
    }
    {
      std::lock_guard lock(mutex_);
      dead_ = true;
    }
    replied_.notify_all();
    if (!stopping_) post_(Event{Event::Kind::gone, number_, ++order_, {}, 0, {}, 0, {}});
  }

  void dispatch(Message message) {
    const std::uint64_t order = ++order_;
    if ((message.type == dbus::Type::methodReturn || message.type == dbus::Type::error) &&
        message.replySerial) {
      std::lock_guard lock(mutex_);
      const auto it = pending_.find(*message.replySerial);
      if (it == pending_.end()) return;
      if (it->second.learnsOwner && message.type == dbus::Type::methodReturn)
        owner_ = message.sender;
      if (it->second.posted) {
        const std::uint32_t serial = it->first;
        pending_.erase(it);
        std::string sender = message.sender;
        post_(Event{Event::Kind::replied,
                    number_,
                    order,
                    std::move(sender),
                    0,
                    {},
                    serial,
                    std::move(message)});
        return;
      }
      it->second.reply = Answer{std::move(message), order};
      replied_.notify_all();
      return;
    }
    if (message.type != dbus::Type::signal) return;
    // The bus's own signals carry its name as sender, which no other connection can claim.
    if (message.sender == dbus::kBusName && message.interface == dbus::kBusName &&
        message.member == "NameOwnerChanged" && message.signature == "sss") {
      dbus::Reader body(message);
      const auto name = body.string();
      const auto oldOwner = body.string();
      if (name && oldOwner && *name == kService && !oldOwner->empty()) {
        post_(Event{Event::Kind::ownerLost, number_, order, std::string(*oldOwner), 0, {}, 0, {}});
      }
      return;
    }
    if (message.path != kPath || message.interface != kInterface) return;
    {
      std::lock_guard lock(mutex_);
      if (message.sender.empty() || message.sender != owner_) return;
    }
    dbus::Reader body(message);
    if (message.member == "ActionInvoked" && message.signature == "us") {
      const auto id = body.u32();
      const auto key = body.string();
      if (id && key)
        post_(Event{
            Event::Kind::action, number_, order, message.sender, *id, std::string(*key), 0, {}});
    } else if (message.member == "NotificationClosed" && message.signature == "uu") {
      if (const auto id = body.u32())
        post_(Event{Event::Kind::closed, number_, order, message.sender, *id, {}, 0, {}});
    }
  }

  const std::uint64_t number_;
  UniqueFd fd_;
  std::string buffer_;       // the reading thread's only
  std::uint64_t order_ = 0;  // the reading thread's only
  std::function<void(Event)> post_;
  std::atomic<bool> stopping_ = false;
  std::mutex writing_;  // one message at a time on the socket
  std::mutex mutex_;
  std::condition_variable replied_;
  std::map<std::uint32_t, Pending> pending_;
  std::uint32_t serial_ = 0;
  bool dead_ = false;
  std::string owner_;
  std::thread reader_;
};

// The queue's side of the events: a token that outlives nothing. The server clears it when it
// goes, so that events still queued then find nobody.
struct NotificationServer::Desk {
  NotificationServer* server = nullptr;
};

NotificationServer::NotificationServer(Queue& queue, std::chrono::milliseconds deadline)
    : queue_(queue), deadline_(deadline), desk_(std::make_shared<Desk>(Desk{this})) {}

NotificationServer::NotificationServer(Queue& queue, std::vector<std::string> sockets,
                                       std::chrono::milliseconds deadline)
    : queue_(queue),
      sockets_(std::move(sockets)),
      deadline_(deadline),
      desk_(std::make_shared<Desk>(Desk{this})) {}

NotificationServer::~NotificationServer() {
  desk_->server = nullptr;
  if (link_) link_->stop();
}

std::shared_ptr<NotificationServer::Link> NotificationServer::link(const Deadline& deadline) {
  if (link_ && link_->alive()) return link_;
  if (link_) {
    link_->stop();
    link_.reset();
  }
  capabilities_.reset();
  const std::vector<std::string> sockets =
      sockets_ ? *sockets_
               : sessionBusSockets(std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                                   std::getenv("XDG_RUNTIME_DIR"));
  for (const std::string& socket : sockets) {
    dbus::Login login = dbus::login(socket, deadline);
    if (login.outcome != dbus::Login::Outcome::ok) continue;
    std::weak_ptr<Desk> desk = desk_;
    Queue& queue = queue_;
    auto link = std::make_shared<Link>(std::move(login.fd), std::move(login.buffer), ++links_,
                                       [&queue, desk](Event event) {
                                         queue.async([desk, event = std::move(event)] {
                                           const auto open = desk.lock();
                                           if (open && open->server) open->server->handle(event);
                                         });
                                       });
    if (!link->call(busCall("Hello"), {}, deadline)) {
      link->stop();
      continue;
    }
    // Heard only from the name's owner of the moment; the reading thread narrows that to the
    // connection that answered the request.
    const std::string rules[] = {
        "type='signal',sender='" + kService + "',path='" + kPath + "',interface='" + kInterface +
            "',member='ActionInvoked'",
        "type='signal',sender='" + kService + "',path='" + kPath + "',interface='" + kInterface +
            "',member='NotificationClosed'",
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
            kService + "'",
    };
    for (const std::string& rule : rules)
      link->send(busCall("AddMatch", "s"), stringBody(rule), deadline, false);
    if (!link->alive()) continue;
    link_ = std::move(link);
    return link_;
  }
  return nullptr;
}

bool NotificationServer::available() {
  const Deadline deadline(deadline_);
  const auto bus = link(deadline);
  if (!bus) return false;
  // A server may be started on demand by the bus: an activatable name counts too.
  const std::uint32_t owned =
      bus->send(busCall("NameHasOwner", "s"), stringBody(kService), deadline, true);
  const std::uint32_t startable = bus->send(busCall("ListActivatableNames"), {}, deadline, true);
  const auto ownedReply = bus->wait(owned, deadline);
  const auto startableReply = bus->wait(startable, deadline);
  if (ownedReply && ownedReply->message.type == dbus::Type::methodReturn) {
    const auto value = dbus::Reader(ownedReply->message).u32();
    if (value && *value != 0) return true;
  }
  if (startableReply && startableReply->message.type == dbus::Type::methodReturn) {
    const auto names = dbus::Reader(startableReply->message).stringArray();
    return names && std::find(names->begin(), names->end(), kService) != names->end();
  }
  return false;
}

namespace {

// What GetCapabilities answered; nothing from an error or an answer not understood.
std::vector<std::string> capabilityList(const Message& reply) {
  if (reply.type != dbus::Type::methodReturn || reply.signature != "as") return {};
  return dbus::Reader(reply).stringArray().value_or(std::vector<std::string>{});
}

// The arguments of a Notify call to a server that offers `caps`.
std::string notifyArguments(const std::vector<std::string>& caps, const std::string& summary,
                            const std::string& body, const std::vector<std::string>& actions,
                            std::uint8_t urgency, std::uint32_t replaces) {
  const auto offers = [&](std::string_view cap) {
    return std::find(caps.begin(), caps.end(), cap) != caps.end();
  };
  dbus::Writer args;
  args.string("Kavren Vuvo");
  args.u32(replaces);
  args.string("org.kavren.Vuvo");
  args.string(summary);
  args.string(offers("body-markup") ? escapedMarkup(body) : body);
  // A server without actions may turn a bubble that has some into a dialog of its own.
  args.stringArray(offers("actions") ? actions : std::vector<std::string>{});
  const std::size_t hints = args.beginArray(8);
  args.align(8);
  args.string("urgency");
  args.signature("y");
  args.byte(urgency);
  args.align(8);
  args.string("desktop-entry");
  args.signature("s");
  args.string("org.kavren.Vuvo");
  args.endArray(hints, 8);
  args.i32(-1);
  return std::move(args.bytes());
}

dbus::Header notifyCall(std::string_view destination) {
  return request(destination, kPath, kInterface, "Notify", "susssasa{sv}i");
}

}  // namespace

void NotificationServer::showRequest(const RequestTexts& texts,
                                     std::function<void(Choice)> chosen) {
  // Whatever happens below, the previous request's choice can no longer come. Its bubble is
  // replaced where the server showing it is known, else taken away.
  std::optional<Bubble> previous = std::move(request_);
  request_.reset();
  const Deadline deadline(deadline_);
  const auto bus = link(deadline);
  if (!bus) return;
  Bubble bubble;
  bubble.link = bus->number();
  bubble.texts = texts;
  bubble.chosen = std::move(chosen);
  // The previous bubble is replaced only on the server that shows it: an id means nothing to
  // any other, and there it could replace another program's bubble.
  if (previous && previous->link == bubble.link && previous->id != 0 && !previous->owner.empty()) {
    bubble.replaces = previous->id;
    bubble.replacesOwner = previous->owner;
  } else if (previous) {
    request_ = std::move(previous);
    closeRequest();
  }
  request_ = std::move(bubble);
  if (capabilities_) {
    post(*request_);
    return;
  }
  request_->capabilitiesCall = bus->send(request(kService, kPath, kInterface, "GetCapabilities"),
                                         {}, deadline, Link::Reply::posted);
  if (request_->capabilitiesCall == 0) request_.reset();
}

void NotificationServer::post(Bubble& bubble) {
  const std::vector<std::string> actions = {"default", bubble.texts.open, "deny", bubble.texts.deny,
                                            "allow",   bubble.texts.allow};
  const std::string args = notifyArguments(*capabilities_, bubble.texts.summary, bubble.texts.body,
                                           actions, kUrgencyCritical, bubble.replaces);
  const std::string destination = bubble.replaces ? bubble.replacesOwner : kService;
  const bool here = link_ && link_->number() == bubble.link;
  bubble.notifyCall = here ? link_->send(notifyCall(destination), args, Deadline(deadline_),
                                         Link::Reply::posted, true)
                           : 0;
  if (bubble.notifyCall == 0) request_.reset();
}

void NotificationServer::handle(const Event& event) {
  if (event.kind == Event::Kind::replied) {
    replied(event);
    return;
  }
  if (event.kind == Event::Kind::gone) {
    // No reply and no signal comes on that connection any more.
    if (link_ && link_->number() == event.link) capabilities_.reset();
    std::erase_if(unanswered_, [&](const auto& call) { return call.first == event.link; });
    if (request_ && request_->link == event.link) request_.reset();
    return;
  }
  // Another server may offer other things.
  if (event.kind == Event::Kind::ownerLost && link_ && link_->number() == event.link)
    capabilities_.reset();
  if (!request_ || request_->id == 0 || event.link != request_->link ||
      event.order <= request_->since)
    return;
  Bubble& bubble = *request_;
  switch (event.kind) {
    case Event::Kind::gone:
    case Event::Kind::replied:
      return;
    case Event::Kind::ownerLost:
      if (event.sender == bubble.owner) request_.reset();
      return;
    case Event::Kind::closed:
      if (event.sender == bubble.owner && event.id == bubble.id) request_.reset();
      return;
    case Event::Kind::action: {
      if (event.sender != bubble.owner || event.id != bubble.id || !bubble.chosen) return;
      // One answer per bubble: the callback is taken before it runs (and may end the request).
      auto take = std::exchange(bubble.chosen, nullptr);
      if (event.key == "allow") {
        take(Choice::allow);
      } else if (event.key == "deny") {
        take(Choice::deny);
      } else {
        take(Choice::open);
      }
      return;
    }
  }
}

void NotificationServer::replied(const Event& event) {
  const Message& reply = event.reply;
  // A bubble whose request ended before the server said its id: taken away now.
  const auto late =
      std::find(unanswered_.begin(), unanswered_.end(), std::pair{event.link, event.serial});
  if (late != unanswered_.end()) {
    unanswered_.erase(late);
    const auto id = dbus::Reader(reply).u32();
    if (reply.type == dbus::Type::methodReturn && reply.signature == "u" && id && *id != 0)
      withdraw(event.link, reply.sender, *id);
    return;
  }
  if (!request_ || request_->link != event.link) return;
  Bubble& bubble = *request_;
  if (event.serial == bubble.capabilitiesCall) {
    bubble.capabilitiesCall = 0;
    capabilities_ = capabilityList(reply);
    post(bubble);
    return;
  }
  if (event.serial != bubble.notifyCall) return;
  bubble.notifyCall = 0;
  const auto id = dbus::Reader(reply).u32();
  const bool shown = reply.type == dbus::Type::methodReturn && reply.signature == "u" && id &&
                     *id != 0 && !reply.sender.empty();
  if (!shown) {
    // The bubble it was to replace is gone (its server left, or the user closed it): a new one.
    if (bubble.replaces != 0) {
      bubble.replaces = 0;
      bubble.replacesOwner.clear();
      post(bubble);
      return;
    }
    // Without the answering connection's name no signal could be told from a forged one.
    request_.reset();
    return;
  }
  bubble.id = *id;
  bubble.owner = reply.sender;
  bubble.since = event.order;
}

void NotificationServer::withdraw(std::uint64_t link, const std::string& owner, std::uint32_t id) {
  if (!link_ || link_->number() != link || !link_->alive()) return;
  dbus::Writer args;
  args.u32(id);
  link_->send(request(owner, kPath, kInterface, "CloseNotification", "u"), args.bytes(),
              Deadline(deadline_), false);
}

void NotificationServer::closeRequest() {
  if (!request_) return;
  const Bubble bubble = std::move(*request_);
  request_.reset();
  if (bubble.id != 0) {
    withdraw(bubble.link, bubble.owner, bubble.id);
  } else if (bubble.notifyCall != 0) {
    unanswered_.emplace_back(bubble.link, bubble.notifyCall);
  }
}

bool NotificationServer::showApproved(const std::string& summary, const std::string& body) {
  const Deadline deadline(deadline_);
  const auto bus = link(deadline);
  if (!bus) return false;
  if (!capabilities_) {
    const auto reply =
        bus->call(request(kService, kPath, kInterface, "GetCapabilities"), {}, deadline);
    if (!reply) return false;
    capabilities_ = capabilityList(reply->message);
  }
  // Nothing waits for the id: this bubble is never answered or taken away.
  return bus->send(notifyCall(kService),
                   notifyArguments(*capabilities_, summary, body, {}, kUrgencyNormal, 0), deadline,
                   false) != 0;
}

}  // namespace kavren
