#include "support/notification_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "fakes/fake_session_bus.h"

namespace kavren {
namespace {

using namespace std::chrono_literals;
using Choice = NotificationServer::Choice;
using testing::FakeSessionBus;

constexpr std::string_view kBus = "org.freedesktop.DBus";
constexpr std::string_view kServerName = "org.freedesktop.Notifications";
constexpr std::string_view kPath = "/org/freedesktop/Notifications";
constexpr std::string_view kServer = ":1.7";    // the connection that owns the name
constexpr std::string_view kStranger = ":1.9";  // any other program on the bus

// A queue the test runs by hand, on the test's thread; tasks may arrive from any thread.
class HeldQueue final : public Queue {
 public:
  void async(Task task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  void asyncAfter(double, Task task) override { async(std::move(task)); }
  void sync(Task task) override { task(); }
  std::unique_ptr<RepeatingTimer> every(double, double, Task) override { return nullptr; }
  std::unique_ptr<OneShotTimer> oneShot(Task) override { return nullptr; }

  void runAll() {
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<Task> tasks_;
};

struct Notified {
  std::string destination;
  std::string appName;
  std::uint32_t replaces = 0;
  std::string icon, summary, body;
  std::vector<std::string> actions;
  std::map<std::string, std::string> hints;  // each value as text: a byte as its number
  std::int32_t timeout = 0;
};

std::optional<Notified> parseNotify(const dbus::Message& call) {
  if (call.signature != "susssasa{sv}i") return std::nullopt;
  Notified n;
  n.destination = call.destination;
  dbus::Reader in(call);
  const auto app = in.string();
  const auto replaces = in.u32();
  const auto icon = in.string();
  const auto summary = in.string();
  const auto body = in.string();
  const auto actions = in.stringArray();
  if (!app || !replaces || !icon || !summary || !body || !actions) return std::nullopt;
  n.appName = *app;
  n.replaces = *replaces;
  n.icon = *icon;
  n.summary = *summary;
  n.body = *body;
  n.actions = *actions;
  const auto length = in.u32();
  if (!length) return std::nullopt;
  in.align(8);
  const std::size_t end = in.position() + *length;
  while (in.position() < end) {
    in.align(8);
    const auto key = in.string();
    const auto type = in.signature();
    if (!key || !type) return std::nullopt;
    if (*type == "y") {
      n.hints[std::string(*key)] = std::to_string(*in.byte());
    } else if (*type == "s") {
      n.hints[std::string(*key)] = std::string(*in.string());
    } else {
      return std::nullopt;
    }
  }
  n.timeout = static_cast<std::int32_t>(*in.u32());
  return n;
}

std::string u32Body(std::uint32_t value) {
  dbus::Writer out;
  out.u32(value);
  return std::move(out.bytes());
}

// A bus whose notification server is the connection kServer, answering as the test sets.
class Desktop {
 public:
  Desktop() : bus_([this](FakeSessionBus& bus, const dbus::Message& call) { answer(bus, call); }) {}

  FakeSessionBus& bus() { return bus_; }
  const std::string& socket() const { return bus_.socket(); }

  void setCapabilities(std::vector<std::string> caps) {
    std::lock_guard lock(mutex_);
    caps_ = std::move(caps);
  }
  void setNextId(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    nextId_ = id;
  }
  void setServerOwner(std::string owner) {
    std::lock_guard lock(mutex_);
    owner_ = std::move(owner);
  }
  void setSilent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
  }
  // Notify calls wait for release(), as from a server that draws its window before answering.
  void holdNotify() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    for (const dbus::Message& call : held_) bus_.reply(call, owner_, "u", u32Body(nextId_++));
    held_.clear();
  }
  std::vector<Notified> notified() {
    std::lock_guard lock(mutex_);
    return notified_;
  }
  std::vector<std::pair<std::string, std::uint32_t>> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::vector<std::string> rules() {
    std::lock_guard lock(mutex_);
    return rules_;
  }

  void action(std::string_view sender, std::uint32_t id, std::string_view key) {
    dbus::Writer body;
    body.u32(id);
    body.string(key);
    bus_.signal(sender, kPath, kServerName, "ActionInvoked", "us", body.bytes());
  }
  void closedSignal(std::string_view sender, std::uint32_t id) {
    dbus::Writer body;
    body.u32(id);
    body.u32(2);
    bus_.signal(sender, kPath, kServerName, "NotificationClosed", "uu", body.bytes());
  }
  void ownerChanged(std::string_view sender, std::string_view oldOwner, std::string_view newOwner) {
    dbus::Writer body;
    body.string(kServerName);
    body.string(oldOwner);
    body.string(newOwner);
    bus_.signal(sender, "/org/freedesktop/DBus", kBus, "NameOwnerChanged", "sss", body.bytes());
  }

 private:
  void answer(FakeSessionBus& bus, const dbus::Message& call) {
    std::lock_guard lock(mutex_);
    if (silent_) return;
    if (call.destination == kBus) {
      if (call.member == "Hello") {
        dbus::Writer name;
        name.string(":1.1");
        bus.reply(call, kBus, "s", name.bytes());
      } else if (call.member == "AddMatch") {
        rules_.emplace_back(*dbus::Reader(call).string());
      } else if (call.member == "NameHasOwner") {
        bus.reply(call, kBus, "b", u32Body(owner_.empty() ? 0 : 1));
      } else if (call.member == "ListActivatableNames") {
        dbus::Writer names;
        names.stringArray({"org.freedesktop.DBus"});
        bus.reply(call, kBus, "as", names.bytes());
      }
      return;
    }
    // The bus routes a call to the well-known name, or to the owner's unique name, to the owner.
    if (owner_.empty() || (call.destination != kServerName && call.destination != owner_)) {
      bus.error(call, kBus, "org.freedesktop.DBus.Error.ServiceUnknown");
      return;
    }
    if (call.member == "GetCapabilities") {
      dbus::Writer out;
      out.stringArray(caps_);
      bus.reply(call, owner_, "as", out.bytes());
    } else if (call.member == "Notify") {
      auto notified = parseNotify(call);
      ASSERT_TRUE(notified);
      notified_.push_back(*notified);
      if (holding_) {
        held_.push_back(call);
        return;
      }
      // A replacement keeps its id, as servers do.
      const std::uint32_t id = notified->replaces ? notified->replaces : nextId_++;
      bus.reply(call, owner_, "u", u32Body(id));
    } else if (call.member == "CloseNotification") {
      closed_.emplace_back(call.destination, *dbus::Reader(call).u32());
    }
  }

  std::mutex mutex_;
  std::vector<std::string> caps_ = {"actions", "body", "body-markup"};
  std::uint32_t nextId_ = 41;
  std::string owner_{kServer};
  bool silent_ = false;
  bool holding_ = false;
  std::vector<dbus::Message> held_;
  std::vector<Notified> notified_;
  std::vector<std::pair<std::string, std::uint32_t>> closed_;
  std::vector<std::string> rules_;
  FakeSessionBus bus_;  // last: its thread stops before the rest goes
};

// Everything the bus sent before this has been read by the server's thread (the reply to a
// call comes after it on the same stream), and the calls the queue made on it answered: the
// capabilities, then the bubble.
void settle(NotificationServer& server, HeldQueue& queue) {
  for (int round = 0; round < 3; ++round) {
    server.available();
    queue.runAll();
  }
}

class NotificationServerTest : public ::testing::Test {
 protected:
  NotificationServer::RequestTexts texts(const std::string& name = "Ana's <Pixel>") {
    return {"\u201C" + name + "\u201D asks to control Mixxx",
            "Code 1234. Allow it only if <b>yours</b> & same.", "Review request\u2026",
            "Don't Allow", "Allow"};
  }
  std::function<void(Choice)> record() {
    return [this](Choice choice) { choices_.push_back(choice); };
  }
  void settle() { kavren::settle(server_, queue_); }

  Desktop desktop_;
  HeldQueue queue_;
  NotificationServer server_{queue_, {desktop_.socket()}, 5s};
  std::vector<Choice> choices_;
};

TEST_F(NotificationServerTest, ShowsTheRequestAsTheTrayDid) {
  struct Case {
    std::vector<std::string> caps;
    bool escaped;
    bool buttons;
  } cases[] = {
      {{"actions", "body", "body-markup"}, true, true},
      {{"body"}, false, false},
  };
  for (const Case& c : cases) {
    Desktop desktop;
    desktop.setCapabilities(c.caps);
    HeldQueue queue;
    NotificationServer server(queue, {desktop.socket()}, 5s);
    ASSERT_TRUE(server.available());
    server.showRequest(texts(), [](Choice) {});
    kavren::settle(server, queue);
    const auto shown = desktop.notified();
    ASSERT_EQ(shown.size(), 1u);
    const Notified& n = shown[0];
    EXPECT_EQ(n.destination, kServerName);
    EXPECT_EQ(n.appName, "Kavren Vuvo");
    EXPECT_EQ(n.icon, "org.kavren.Vuvo");
    EXPECT_EQ(n.replaces, 0u);
    // The phone's name goes in the summary as it is: servers never read it as markup.
    EXPECT_EQ(n.summary, "\u201CAna's <Pixel>\u201D asks to control Mixxx");
    EXPECT_EQ(n.body, c.escaped ? "Code 1234. Allow it only if &lt;b&gt;yours&lt;/b&gt; &amp; same."
                                : "Code 1234. Allow it only if <b>yours</b> & same.");
    const std::vector<std::string> buttons = {
        "default", "Review request\u2026", "deny", "Don't Allow", "allow", "Allow"};
    EXPECT_EQ(n.actions, c.buttons ? buttons : std::vector<std::string>{});
    EXPECT_EQ(n.hints.at("urgency"), "2");
    EXPECT_EQ(n.hints.at("desktop-entry"), "org.kavren.Vuvo");
    EXPECT_EQ(n.timeout, -1);
  }
}

TEST_F(NotificationServerTest, TheNextRequestReplacesTheBubbleOnTheServerThatShowsIt) {
  server_.showRequest(texts("A"), record());
  settle();
  server_.showRequest(texts("B"), record());
  settle();
  server_.closeRequest();
  server_.available();  // the bus reads its calls in order
  const auto shown = desktop_.notified();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].replaces, 41u);
  EXPECT_EQ(shown[1].destination, kServer);
  EXPECT_EQ(desktop_.closed(),
            (std::vector<std::pair<std::string, std::uint32_t>>{{std::string(kServer), 41}}));
  EXPECT_TRUE(server_.showApproved("\u201CB\u201D is approved", "It can control Mixxx now."));
  server_.available();
  const Notified approved = desktop_.notified().back();
  EXPECT_EQ(approved.replaces, 0u);
  EXPECT_TRUE(approved.actions.empty());
  EXPECT_EQ(approved.hints.at("urgency"), "1");
  const auto rules = desktop_.rules();
  ASSERT_EQ(rules.size(), 3u);
  for (const std::string& rule : rules)
    EXPECT_NE(rule.find("sender='org.freedesktop"), std::string::npos) << rule;
}

TEST_F(NotificationServerTest, AChoiceComesOnceOnTheQueueAndOnlyFromTheServerForItsBubble) {
  const struct {
    const char* key;
    Choice choice;
  } cases[] = {{"allow", Choice::allow},
               {"deny", Choice::deny},
               {"default", Choice::open},
               {"something", Choice::open}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    choices_.clear();
    desktop_.setNextId(7);
    server_.showRequest(texts(), record());
    settle();
    // Another program's signals, sent to this connection or to all, and the server's for
    // another bubble.
    desktop_.action(kStranger, 7, "allow");
    desktop_.action(kBus, 7, "allow");
    desktop_.action(kServer, 8, "allow");
    desktop_.action(kServer, 7, c.key);
    desktop_.action(kServer, 7, "allow");
    server_.available();
    EXPECT_TRUE(choices_.empty()) << "a choice runs on the queue only";
    queue_.runAll();
    EXPECT_EQ(choices_, std::vector<Choice>{c.choice});
    server_.closeRequest();
  }
}

TEST_F(NotificationServerTest, NoChoiceForABubbleClosedOrReplacedBeforeItCame) {
  // Closed by the server (the user dismissed it), then a late action.
  server_.showRequest(texts(), record());
  settle();
  desktop_.closedSignal(kServer, 41);
  desktop_.action(kServer, 41, "allow");
  settle();
  EXPECT_TRUE(choices_.empty());

  // Chosen on the server, but closed here before the queue got to it.
  server_.showRequest(texts(), record());
  settle();
  desktop_.action(kServer, 42, "allow");
  server_.available();
  server_.closeRequest();
  queue_.runAll();
  EXPECT_TRUE(choices_.empty());

  // Chosen on the bubble of request A, which request B replaced (keeping its id) before the
  // queue got to it: B is not answered by A's choice, only by its own.
  server_.showRequest(texts("A"), record());
  settle();
  desktop_.action(kServer, 43, "allow");
  server_.available();
  bool bChosen = false;
  server_.showRequest(texts("B"), [&](Choice choice) {
    bChosen = true;
    EXPECT_EQ(choice, Choice::deny);
  });
  server_.available();
  EXPECT_EQ(desktop_.notified().back().replaces, 43u);
  queue_.runAll();
  EXPECT_TRUE(choices_.empty());
  EXPECT_FALSE(bChosen);
  desktop_.action(kServer, 43, "deny");
  settle();
  EXPECT_TRUE(bChosen);
}

TEST_F(NotificationServerTest, AServerThatLeavesTakesItsBubbleAlong) {
  server_.showRequest(texts(), record());
  settle();
  // Only the bus can say the owner left.
  desktop_.ownerChanged(kStranger, kServer, "");
  desktop_.action(kServer, 41, "deny");
  settle();
  EXPECT_EQ(choices_, std::vector<Choice>{Choice::deny});

  choices_.clear();
  server_.showRequest(texts(), record());  // in place of the first: 41 again
  settle();
  desktop_.ownerChanged(kBus, kServer, "");
  desktop_.setServerOwner(":1.8");
  // A new server that hands out the same id means another bubble.
  desktop_.action(":1.8", 41, "allow");
  desktop_.action(kServer, 41, "allow");
  settle();
  EXPECT_TRUE(choices_.empty());
  // A new request goes to the new server as a bubble of its own.
  server_.showRequest(texts(), record());
  settle();
  EXPECT_EQ(desktop_.notified().back().replaces, 0u);
  EXPECT_EQ(desktop_.notified().back().destination, kServerName);
  desktop_.action(":1.8", 42, "allow");
  settle();
  EXPECT_EQ(choices_, std::vector<Choice>{Choice::allow});
}

TEST_F(NotificationServerTest, ABusThatHangsUpDropsTheBubbleAndIsDialledAgain) {
  server_.showRequest(texts(), record());
  settle();
  const int before = desktop_.bus().logins();
  desktop_.bus().hangUp();
  // The next call finds the connection gone and makes another.
  while (desktop_.bus().logins() == before) server_.available();
  EXPECT_TRUE(server_.available());
  queue_.runAll();
  desktop_.action(kServer, 41, "allow");
  settle();
  EXPECT_TRUE(choices_.empty());
  server_.showRequest(texts(), record());
  settle();
  EXPECT_EQ(desktop_.notified().back().replaces, 0u);
  desktop_.action(kServer, 42, "allow");
  settle();
  EXPECT_EQ(choices_, std::vector<Choice>{Choice::allow});
}

// A server that answers Notify only once its window is drawn (xfce4-notifyd), seconds later on
// a busy desktop: the bubble's buttons work whenever its id comes, and a request that ended
// before then has its bubble taken away when it does.
TEST(NotificationServer, ASlowServersBubbleCountsWhenItsIdComes) {
  Desktop desktop;
  desktop.holdNotify();
  HeldQueue queue;
  NotificationServer server(queue, {desktop.socket()}, 50ms);
  std::vector<Choice> choices;
  server.showRequest({"a", "b", "c", "d", "e"}, [&](Choice choice) { choices.push_back(choice); });
  settle(server, queue);
  ASSERT_EQ(desktop.notified().size(), 1u);
  desktop.release();
  desktop.action(kServer, 41, "allow");
  settle(server, queue);
  EXPECT_EQ(choices, std::vector<Choice>{Choice::allow});
  server.closeRequest();

  desktop.holdNotify();
  server.showRequest({"a", "b", "c", "d", "e"}, [](Choice) { ADD_FAILURE(); });
  settle(server, queue);
  server.closeRequest();
  desktop.release();
  desktop.action(kServer, 42, "allow");
  settle(server, queue);
  const auto closed = desktop.closed();
  ASSERT_FALSE(closed.empty());
  EXPECT_EQ(closed.back(), std::make_pair(std::string(kServer), std::uint32_t{42}));
}

TEST(NotificationServer, NoBusOrASilentOneAnswersNoWithinTheDeadline) {
  HeldQueue queue;
  {
    NotificationServer server(queue, {"/nonexistent/kavren-bus"}, 5s);
    EXPECT_FALSE(server.available());
    EXPECT_FALSE(server.showApproved("a", "b"));
    server.showRequest({"a", "b", "c", "d", "e"}, [](Choice) { ADD_FAILURE(); });
    server.closeRequest();
  }
  Desktop desktop;
  desktop.setSilent(true);
  NotificationServer server(queue, {desktop.socket()}, 50ms);
  EXPECT_FALSE(server.available());
  EXPECT_FALSE(server.showApproved("a", "b"));
  server.showRequest({"a", "b", "c", "d", "e"}, [](Choice) { ADD_FAILURE(); });
  server.closeRequest();
  queue.runAll();
}

}  // namespace
}  // namespace kavren
