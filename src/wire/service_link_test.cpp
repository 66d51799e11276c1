/*
 * Checks two things. First, that service events survive encoding to one text line and decoding
 * back. Second, an end-to-end run: a service on fakes, a real control server on a temporary
 * socket, and a ServiceLink subscribing from its own queue. The test thread waits through a mutex
 * and condition variable for the snapshot, the asked request, the command's reply and the closed
 * event. It then tears things down in an order that lets every queue drain.
 */
#include "wire/service_link.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "fakes/approval_replies.h"
#include "fakes/fake_midi_system.h"
#include "fakes/fake_network.h"
#include "fakes/memory_stores.h"
#include "fakes/temp_dir.h"
#include "service/control_commands.h"
#include "service/remote_front_ends.h"
#include "support/clock.h"
#include "support/serial_queue.h"

namespace kavren {
namespace {

TEST(ServiceWire, EventsSurviveTheLineWhateverThePhoneIsCalled) {
  Service::Snapshot snapshot;
  // The newline, quotes and control byte must not break the one-line framing.
  snapshot.status.wifiPhone = "Ana\n\"Pixel\"\x01";
  // A nanosecond value checks that the time keeps its full precision on the line.
  snapshot.status.lastFromMixxx = Time(std::chrono::nanoseconds(1'765'000'000'123'456'789));
  snapshot.request = ApprovalRequest{7, "line\nbreak \xff cut", "fe80::1", "0042"};
  snapshot.startError = "client: ALSA error -2";
  snapshot.sequencer = SequencerAccess::denied;
  snapshot.mapping.error = "no folder";
  snapshot.approvedPhones = {"Ana's Pixel", "Studio"};
  snapshot.welcomed = true;
  const std::string line = wire::encode(wire::SnapshotEvent{snapshot});
  ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line, whatever the names hold";
  const auto decoded = wire::decode(line);
  ASSERT_TRUE(decoded);
  auto copy = std::get<wire::SnapshotEvent>(*decoded).snapshot;
  // The invalid byte was replaced; the rest arrives as it was.
  EXPECT_EQ(copy.request->name, "line\nbreak \xEF\xBF\xBD cut");
  // After the replaced byte is checked, the original name is put back so the whole snapshot can be
  // compared at once.
  copy.request->name = snapshot.request->name;
  EXPECT_EQ(copy, snapshot);

  const auto closed =
      wire::decode(wire::encode(wire::ClosedEvent{*snapshot.request, Service::Closed::withdrawn}));
  ASSERT_TRUE(closed);
  EXPECT_EQ(std::get<wire::ClosedEvent>(*closed).how, Service::Closed::withdrawn);
  // "Review request…" in a bubble asks for the request's review, a second start for the window.
  for (const bool review : {false, true}) {
    const auto show = wire::decode(wire::encode(wire::ShowEvent{.review = review}));
    ASSERT_TRUE(show);
    EXPECT_EQ(std::get<wire::ShowEvent>(*show).review, review);
  }
  // Lines that are empty, unknown, incomplete or hold an unknown "how", and reply lines such as
  // "err" and "exit", all decode to nothing. The link's reader skips such lines.
  for (const char* bad :
       {"", "snapshot", "snapshot {}", "asked {\"id\":1}",
        "closed {\"id\":1,\"name\":\"a\",\"host\":\"b\",\"code\":null,\"how\":\"eaten\"}",
        "err Refused.", "exit 1"})
    EXPECT_FALSE(wire::decode(bad)) << bad;
}

// The tray's side against the real control socket and a service on fakes: it attaches, sees
// the request, answers it, and the reply reaches the bridge once.
TEST(ServiceLink, ATrayInAnotherProcessSeesTheRequestAndAnswersIt) {
  testing::TempDir dir("link");
  const auto socket = dir.path() / "kavren-vuvo" / "control";
  SystemClock clock;
  // trayQueue plays the front end's queue. Each of the other queues is the one the service and its
  // fakes expect.
  SerialQueue mainQueue("main"), wifiQueue("kavren.wifi"), mappingQueue("mapping"),
      trayQueue("tray");
  testing::FakeMidiSystem midi;
  testing::FakeNetwork network{wifiQueue};
  testing::MemorySettings settings;
  testing::MemorySecretStore secrets;
  testing::MemoryCounterFloors counters;
  Service service({
      .platform = {clock, mainQueue, wifiQueue, midi, network, settings, secrets, counters},
      .mappingQueue = mappingQueue,
      .installMapping = [] { return MappingInstaller::Outcome{}; },
      .log = [](std::string_view) {},
      .sequencer = nullptr,
      .phonesKeptInFile = nullptr,
      .controlSocket = true,
      .notifier = nullptr,
      .quit = nullptr,
  });
  RemoteFrontEnds remotes(service, mainQueue);
  std::string error;
  auto server = ControlServer::start(socket, controlHandler({service, mainQueue, clock, {}}), error,
                                     remotes.subscriptions());
  ASSERT_TRUE(server) << error;
  // Set after the start, because the server exists only then. From here on, events meant for
  // subscribers go out over the server's connections.
  remotes.setSend([&](std::uint64_t id, std::string_view line) { server->send(id, line); });

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<wire::Event> events;
  bool lost = false;
  // Both callbacks run on trayQueue's thread. They store under the mutex and wake the test thread.
  auto link = ServiceLink::open(
      socket, "tray", trayQueue,
      [&](const wire::Event& e) {
        std::lock_guard guard(mutex);
        events.push_back(e);
        changed.notify_all();
      },
      [&] {
        std::lock_guard guard(mutex);
        lost = true;
        changed.notify_all();
      },
      error);
  ASSERT_TRUE(link) << error;
  // Waits up to 30 seconds for the predicate. On a timeout it returns false, so the ASSERT fails
  // instead of hanging.
  auto waitFor = [&](auto done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), done);
  };
  // The first word is a snapshot; the request follows once the bridge asks.
  ASSERT_TRUE(waitFor([&] { return !events.empty(); }));
  EXPECT_TRUE(std::holds_alternative<wire::SnapshotEvent>(events[0]));
  testing::Replies replies;
  // The request is made on the main queue, and replies records each answer given for id 5.
  mainQueue.sync([&] { service.askApproval(testing::request(5, "0042"), replies.replyFor(5)); });
  ASSERT_TRUE(waitFor([&] {
    return std::any_of(events.begin(), events.end(), [](const wire::Event& e) {
      return std::holds_alternative<wire::AskedEvent>(e);
    });
  }));

  std::optional<ControlReply> reply;
  bool answered = false;
  // The answer travels over a connection of its own, separate from the subscription. An exit code
  // of 0 means the service accepted it.
  link->command({"answer", "5", "allow"}, [&](const std::optional<ControlReply>& r) {
    std::lock_guard guard(mutex);
    reply = r;
    answered = true;
    changed.notify_all();
  });
  ASSERT_TRUE(waitFor([&] { return answered; }));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->exitCode, 0);
  ASSERT_TRUE(waitFor([&] {
    return std::any_of(events.begin(), events.end(), [](const wire::Event& e) {
      const auto* closed = std::get_if<wire::ClosedEvent>(&e);
      return closed && closed->how == Service::Closed::allowed;
    });
  }));
  // The empty sync drains the main queue, so the bridge's answer is recorded before it is checked
  // to have arrived exactly once.
  mainQueue.sync([] {});
  EXPECT_EQ(replies.calls, (std::vector<std::pair<std::int64_t, bool>>{{5, true}}));

  // The service goes: the tray hears of it.
  mainQueue.sync([&] { remotes.detachAll(); });
  server.reset();
  EXPECT_TRUE(waitFor([&] { return lost; }));
  link.reset();
  // Runs the tray tasks still queued; they find alive cleared and do nothing with the test's
  // locals.
  trayQueue.sync([] {});
  // The answer's refresh hops over the Wi-Fi queue back to the main queue: let it land before
  // the service goes.
  wifiQueue.sync([] {});
  mainQueue.sync([] {});
}

}  // namespace
}  // namespace kavren
