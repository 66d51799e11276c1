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

// What the reading thread passes to the queue.
struct Event {
  enum class Kind { action, closed, ownerLost, gone } kind = Kind::gone;
  std::uint64_t link = 0;   // the connection it came on
  std::uint64_t order = 0;  // its place among that connection's incoming messages
  std::string sender;       // action, closed: who sent it; ownerLost: the owner that left
  std::uint32_t id = 0;
  std::string key;
};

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

// One connection to the bus and the thread that reads it. Calls may come from any thread;
// replies go back to the caller waiting for them, the notification server's signals to the
// queue (through `post`).
class NotificationServer::Link {
 public:
  struct Reply {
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

  // Sends a message; its serial, or 0 when it could not go (the connection is then closed:
  // part of a message would garble everything after it). A call that `learnsOwner` makes its
  // answerer the one sender whose notification signals are passed on.
  std::uint32_t send(dbus::Header header, std::string_view body, const Deadline& deadline,
                     bool wantsReply, bool learnsOwner = false) {
    std::lock_guard writing(writing_);
    std::uint32_t serial;
    {
      std::lock_guard lock(mutex_);
      if (dead_) return 0;
      serial = ++serial_;
      if (serial == 0) serial = ++serial_;
      if (wantsReply) pending_[serial].learnsOwner = learnsOwner;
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
  std::optional<Reply> wait(std::uint32_t serial, const Deadline& deadline) {
    if (serial == 0) return std::nullopt;
    std::unique_lock lock(mutex_);
    const auto it = pending_.find(serial);
    if (it == pending_.end()) return std::nullopt;
    replied_.wait_for(lock, deadline.remaining(), [&] { return dead_ || it->second.reply; });
    std::optional<Reply> reply = std::move(it->second.reply);
    pending_.erase(it);
    return reply;
  }

  std::optional<Reply> call(const dbus::Header& header, std::string_view body,
                            const Deadline& deadline, bool learnsOwner = false) {
    return wait(send(header, body, deadline, true, learnsOwner), deadline);
  }

  // What the notification server offers ("actions", "body-markup", ...); nothing when it
  // does not answer.
  std::vector<std::string> capabilities(const Deadline& deadline);
  // A bubble posted by the server at `destination`: its id, and who answered (the one
  // connection whose signals about it count).
  struct Posted {
    std::uint32_t id = 0;
    std::string owner;
    std::uint64_t order = 0;
  };
  std::optional<Posted> notify(const Deadline& deadline, const std::string& destination,
                               const std::string& summary, const std::string& body,
                               const std::vector<std::string>& actions, std::uint8_t urgency,
                               std::uint32_t replaces);

  // Ends the connection and waits for its thread; no event is posted after this returns.
  void stop() {
    stopping_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }

 private:
  struct Pending {
    bool learnsOwner = false;
    std::optional<Reply> reply;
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
    if (!stopping_) post_(Event{Event::Kind::gone, number_, ++order_, {}, 0, {}});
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
      it->second.reply = Reply{std::move(message), order};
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
        post_(Event{Event::Kind::ownerLost, number_, order, std::string(*oldOwner), 0, {}});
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
        post_(Event{Event::Kind::action, number_, order, message.sender, *id, std::string(*key)});
    } else if (message.member == "NotificationClosed" && message.signature == "uu") {
      if (const auto id = body.u32())
        post_(Event{Event::Kind::closed, number_, order, message.sender, *id, {}});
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

// The open request, owned by the queue: which bubble it is, on which connection and server,
// and the choice still to be made.
struct NotificationServer::Desk {
  std::uint64_t link = 0;
  std::uint64_t since = 0;  // the Notify reply's place: signals before it are for older bubbles
  std::string owner;
  std::uint32_t id = 0;
  std::function<void(Choice)> chosen;

  void clear() {
    id = 0;
    owner.clear();
    chosen = nullptr;
  }

  void handle(const Event& event) {
    if (id == 0 || event.link != link || event.order <= since) return;
    switch (event.kind) {
      case Event::Kind::gone:
        clear();
        return;
      case Event::Kind::ownerLost:
        if (event.sender == owner) clear();
        return;
      case Event::Kind::closed:
        if (event.sender == owner && event.id == id) clear();
        return;
      case Event::Kind::action: {
        if (event.sender != owner || event.id != id || !chosen) return;
        // One answer per bubble: the callback is taken before it runs.
        auto take = std::exchange(chosen, nullptr);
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
};

NotificationServer::NotificationServer(Queue& queue, std::chrono::milliseconds deadline)
    : queue_(queue), deadline_(deadline), desk_(std::make_shared<Desk>()) {}

NotificationServer::NotificationServer(Queue& queue, std::vector<std::string> sockets,
                                       std::chrono::milliseconds deadline)
    : queue_(queue),
      sockets_(std::move(sockets)),
      deadline_(deadline),
      desk_(std::make_shared<Desk>()) {}

NotificationServer::~NotificationServer() {
  if (link_) link_->stop();
}

std::shared_ptr<NotificationServer::Link> NotificationServer::link(const Deadline& deadline) {
  if (link_ && link_->alive()) return link_;
  if (link_) {
    link_->stop();
    link_.reset();
  }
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
                                           if (const auto open = desk.lock()) open->handle(event);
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

std::vector<std::string> NotificationServer::Link::capabilities(const Deadline& deadline) {
  const auto reply = call(request(kService, kPath, kInterface, "GetCapabilities"), {}, deadline);
  if (!reply || reply->message.type != dbus::Type::methodReturn || reply->message.signature != "as")
    return {};
  return dbus::Reader(reply->message).stringArray().value_or(std::vector<std::string>{});
}

std::optional<NotificationServer::Link::Posted> NotificationServer::Link::notify(
    const Deadline& deadline, const std::string& destination, const std::string& summary,
    const std::string& body, const std::vector<std::string>& actions, std::uint8_t urgency,
    std::uint32_t replaces) {
  const std::vector<std::string> caps = capabilities(deadline);
  const auto offers = [&](std::string_view cap) {
    return std::find(caps.begin(), caps.end(), cap) != caps.end();
  };
  dbus::Writer args;
  args.string("Kavren Vuvo");
  args.u32(replaces);
  args.string("org.kavren.Vuvo");
  args.string(summary);
  args.string(offers("body-markup") ? escapedMarkup(body) : body);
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
  const auto reply = call(request(destination, kPath, kInterface, "Notify", "susssasa{sv}i"),
                          args.bytes(), deadline, true);
  if (!reply || reply->message.type != dbus::Type::methodReturn ||
      reply->message.signature != "u") {
    return std::nullopt;
  }
  const auto id = dbus::Reader(reply->message).u32();
  if (!id || *id == 0) return std::nullopt;
  return Posted{*id, reply->message.sender, reply->order};
}

void NotificationServer::showRequest(const RequestTexts& texts,
                                     std::function<void(Choice)> chosen) {
  const Deadline deadline(deadline_);
  // Whatever happens below, the previous request's choice can no longer come.
  desk_->chosen = nullptr;
  const auto bus = link(deadline);
  if (!bus) {
    desk_->clear();
    return;
  }
  const std::vector<std::string> actions = {"default",  texts.open, "deny",
                                            texts.deny, "allow",    texts.allow};
  // The previous bubble is replaced only on the server that shows it: an id means nothing to
  // any other, and there it could replace another program's bubble.
  const bool replacing = desk_->id != 0 && desk_->link == bus->number() && !desk_->owner.empty();
  std::optional<Link::Posted> posted;
  if (replacing) {
    posted = bus->notify(deadline, desk_->owner, texts.summary, texts.body, actions,
                         kUrgencyCritical, desk_->id);
  }
  if (!posted)
    posted =
        bus->notify(deadline, kService, texts.summary, texts.body, actions, kUrgencyCritical, 0);
  desk_->clear();
  // Without the answering connection's name no signal could be told from a forged one.
  if (!posted || posted->owner.empty()) return;
  desk_->link = bus->number();
  desk_->since = posted->order;
  desk_->owner = posted->owner;
  desk_->id = posted->id;
  desk_->chosen = std::move(chosen);
}

void NotificationServer::closeRequest() {
  const std::uint32_t id = desk_->id;
  const std::string owner = desk_->owner;
  const bool here = link_ && desk_->link == link_->number() && link_->alive();
  desk_->clear();
  if (id == 0 || !here) return;
  dbus::Writer args;
  args.u32(id);
  link_->send(request(owner, kPath, kInterface, "CloseNotification", "u"), args.bytes(),
              Deadline(deadline_), false);
}

bool NotificationServer::showApproved(const std::string& summary, const std::string& body) {
  const Deadline deadline(deadline_);
  const auto bus = link(deadline);
  return bus && bus->notify(deadline, kService, summary, body, {}, kUrgencyNormal, 0);
}

}  // namespace kavren
