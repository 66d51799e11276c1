// The active phone's rules (liveness to the nanosecond, takeover and lockout with their
// rate-limited lines, the same host on a new port), the time grid's pruning at each boundary,
// and a whole session read back from the log.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/bridge_harness.h"
#include "fakes/engine_harness.h"
#include "fakes/test_phone.h"
#include "link/private_key.h"
#include "trust/trust_engine.h"

namespace kavren::testing {
namespace {

using nlohmann::json;

const Endpoint kPhoneA = ipv4("192.168.1.20", 53012);
const Endpoint kPhoneANewPort = ipv4("192.168.1.20", 53013);
const Endpoint kPhoneB = ipv4("192.168.1.30", 50000);
const std::string kKey = "0123456789abcdef0123456789abcdef";

// The active phone alone, with its time and effects.
struct Phone {
  ActivePhone phone{0};
  Instant now{std::chrono::seconds{5000}};
  Effects out;
  ConnectionId next = 1;

  bool take(ConnectionId id, const Endpoint& at) {
    return phone.takeOver(id, at, PhoneAuth{kKey, false, false}, now, TrustEngine::aliveSeconds,
                          TrustEngine::refusedLogInterval, out);
  }
  bool locked(const Endpoint& at) {
    return phone.lockedOut(at, *at.host, now, TrustEngine::aliveSeconds,
                           TrustEngine::refusedLogInterval, out);
  }
  void advance(double seconds) { now = now + seconds; }
  int count(const std::string& line) const {
    int n = 0;
    for (const auto& e : out)
      if (auto* l = std::get_if<effect::Log>(&e)) n += l->line == line;
    return n;
  }
  bool cancelled(ConnectionId id) const {
    for (const auto& e : out)
      if (auto* c = std::get_if<effect::Cancel>(&e); c && c->connection == id) return true;
    return false;
  }
  std::string lastLine() const {
    for (auto it = out.rbegin(); it != out.rend(); ++it)
      if (auto* l = std::get_if<effect::Log>(&*it)) return l->line;
    return "";
  }
};

TEST(ActivePhone, HostKeyIsTheAddressOfAnAddressEndpointOrElseItsText) {
  EXPECT_EQ(hostKey(ipv4("192.168.1.20", 1)), "192.168.1.20");
  EXPECT_EQ(hostKey(ipv4("192.168.1.20", 65000)), "192.168.1.20");
  const Endpoint service{"Kavren._kavren._udp.local.", std::nullopt};
  EXPECT_EQ(hostKey(service), "Kavren._kavren._udp.local.");
}

TEST(ActivePhone, ExactlyThreeSecondsOfSilenceCountsAsSilent) {
  struct Case {
    double age;
    bool alive;
  };
  for (const Case c : {Case{2.999999999, true}, Case{3.0, false}, Case{3.000000001, false}}) {
    Phone p;
    ASSERT_TRUE(p.take(1, kPhoneA));
    p.advance(c.age);
    EXPECT_EQ(p.phone.alive(p.now, TrustEngine::aliveSeconds), c.alive) << c.age;
    EXPECT_EQ(p.locked(kPhoneB), c.alive) << c.age;
    EXPECT_EQ(p.take(2, kPhoneB), !c.alive) << c.age;
  }
}

TEST(ActivePhone, AnotherHostTakesOverOnlyAfterSilenceAndIsLoggedOncePer10Seconds) {
  Phone p;
  ASSERT_TRUE(p.take(1, kPhoneA));
  const std::string refused =
      "Wi-Fi: ignored packets from 192.168.1.30:50000 while 192.168.1.20:53012 is connected";
  const std::string waiting =
      "Wi-Fi: ignored 192.168.1.30:50000 while 192.168.1.20:53012 is connected";

  // Phone A pings every second; B keeps trying, on a new connection each time.
  for (int second = 1; second <= 12; ++second) {
    p.advance(1);
    ASSERT_TRUE(p.take(1, kPhoneA));
    const ConnectionId b = ++p.next;
    EXPECT_FALSE(p.take(b, kPhoneB));
    EXPECT_TRUE(p.cancelled(b));
    EXPECT_TRUE(p.locked(kPhoneB));
  }
  // Seconds 1 and 12 (more than 10 s later); the lockout line shares the same limit.
  EXPECT_EQ(p.count(refused), 2);
  EXPECT_EQ(p.count(waiting), 0);
  EXPECT_TRUE(p.phone.is(1));

  p.advance(3);  // A falls silent
  EXPECT_FALSE(p.locked(kPhoneB));
  EXPECT_TRUE(p.take(99, kPhoneB));
  EXPECT_TRUE(p.phone.is(99));
  EXPECT_TRUE(p.cancelled(1));
  EXPECT_EQ(p.lastLine(), "Wi-Fi: phone connected (192.168.1.30:50000)");
}

TEST(ActivePhone, TheSameHostOnANewPortReplacesItsOwnConnectionAtOnce) {
  Phone p;
  ASSERT_TRUE(p.take(1, kPhoneA));
  EXPECT_TRUE(p.phone.firstSight(42));
  EXPECT_FALSE(p.phone.firstSight(42));
  p.advance(0.5);

  EXPECT_TRUE(p.take(2, kPhoneANewPort));
  EXPECT_TRUE(p.phone.is(2));
  EXPECT_TRUE(p.cancelled(1));
  EXPECT_EQ(p.phone.name(), "192.168.1.20:53013");
  EXPECT_EQ(p.lastLine(), "Wi-Fi: phone connected (192.168.1.20:53013)");
  EXPECT_TRUE(p.phone.firstSight(42)) << "a new phone starts with an empty sequence ring";
}

TEST(ActivePhone, TheSequenceRingRemembersTheLast256Numbers) {
  Phone p;
  ASSERT_TRUE(p.take(1, kPhoneA));
  for (int seq = 0; seq < 256; ++seq) EXPECT_TRUE(p.phone.firstSight(seq));
  EXPECT_FALSE(p.phone.firstSight(0));
  EXPECT_TRUE(p.phone.firstSight(256));  // pushes 0 out
  EXPECT_TRUE(p.phone.firstSight(0));
}

TEST(ActivePhone, DropWithoutAPhoneDoesNothing) {
  Phone p;
  p.phone.drop("Wi-Fi: phone left", p.out);
  EXPECT_TRUE(p.out.empty());
}

TEST(Watchdog, PrunesEveryTimeLimitedTableAtItsBoundary) {
  const Instant now{std::chrono::seconds{100000}};
  Effects out;

  LegacyAdmissions admissions;
  admissions.admit(1, "k", now + -31.0, 64, std::nullopt, out);  // the active phone's
  admissions.admit(2, "k", now + -30.0, 64, std::nullopt, out);
  admissions.admit(3, "k", now + -30.001, 64, std::nullopt, out);
  admissions.expire(now, TrustEngine::legacyIdleSeconds, ConnectionId{1}, out);
  EXPECT_NE(admissions.find(1), nullptr);
  EXPECT_NE(admissions.find(2), nullptr);
  EXPECT_EQ(admissions.find(3), nullptr);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<effect::Cancel>(out[0]).connection, 3u);

  ApprovalDesk desk;
  desk.deny("past", now + -1.0);
  desk.deny("now", now);
  desk.deny("future", now + 0.001);
  desk.handOff("past", "k", now + -1.0);
  desk.handOff("now", "k", now);
  desk.handOff("future", "k", now + 0.001);
  ASSERT_TRUE(desk.mayReply("9.999 s", now + -9.999, TrustEngine::waitReplyInterval));
  ASSERT_TRUE(desk.mayReply("10 s", now + -10.0, TrustEngine::waitReplyInterval));
  desk.prune(now, TrustEngine::waitReplyKeepSeconds);
  // What is left answers at the boundary itself (denials and hand-offs end at their time).
  EXPECT_TRUE(desk.denied("future", now));
  EXPECT_FALSE(desk.denied("now", now));
  EXPECT_NE(desk.handedOffKey("future", now), nullptr);
  EXPECT_EQ(desk.handedOffKey("now", now), nullptr);
  EXPECT_TRUE(desk.answeredWithin("9.999 s", now, 10));
  EXPECT_FALSE(desk.mayReply("9.999 s", now + 0.3, TrustEngine::waitReplyInterval) &&
               desk.answeredWithin("10 s", now, 11))
      << "the 10 s entry is gone";
  EXPECT_TRUE(desk.holdsTimedEntries());
  desk.prune(now + 20, TrustEngine::waitReplyKeepSeconds);
  EXPECT_FALSE(desk.holdsTimedEntries());

  auto session = [](Instant lastSeen) {
    auto key = PrivateKey::generate();
    EXPECT_TRUE(key.has_value());
    return PairSession({}, std::move(*key), lastSeen);
  };
  PairingSessions sessions;
  sessions.start("approved, valid", session(now + -500.0), 32);
  sessions.find("approved, valid")->reveal("k1", "0001", "");
  sessions.find("approved, valid")->approve(now + 1.0);
  sessions.start("approved, expired", session(now), 32);
  sessions.find("approved, expired")->reveal("k2", "0002", "");
  sessions.find("approved, expired")->approve(now);
  sessions.start("asking", session(now + -10000.0), 32);
  sessions.find("asking")->reveal("k3", "0003", "");
  sessions.find("asking")->ask(3);
  sessions.start("idle 179.999 s", session(now + -179.999), 32);
  sessions.start("idle 180 s", session(now + -180.0), 32);
  sessions.prune(now, TrustEngine::sessionIdleSeconds);
  std::set<std::string> left;
  for (const std::string host : {"approved, valid", "approved, expired", "asking",
                                 "idle 179.999 s", "idle 180 s"})
    if (sessions.contains(host)) left.insert(host);
  EXPECT_EQ(left, (std::set<std::string>{"approved, valid", "asking", "idle 179.999 s"}));
}

// The grid from start: a silent phone dropped at the first tick that finds it silent, counters
// saved at start, after the drop and every 2 s while something is left to expire.
TEST(Watchdog, DropsASilentPhoneAndSavesCountersEveryTwoSeconds) {
  EngineHarness h;
  h.start({json::object({{kKey, "DJ Phone"}}), std::nullopt, std::nullopt, {}});
  EXPECT_EQ(h.all<effect::SaveSetting>().size(), 1u) << "the reply counter's start value";
  h.datagram(kPhoneA, phone::legacyPing(phone::kEcho, "DJ", kKey));
  ASSERT_TRUE(h.isActive(kPhoneA));

  std::vector<int> savedAt;
  for (int second = 1; second <= 6; ++second) {
    h.clear();
    h.advance(1);
    if (!h.all<effect::SaveSetting>().empty()) savedAt.push_back(second);
    EXPECT_EQ(h.engine.activePhone().present(), second < 3) << second;
    if (second == 3) {
      EXPECT_TRUE(h.logged("Wi-Fi: phone went quiet"));
      EXPECT_EQ(h.all<effect::WifiPhone>().size(), 1u);
    }
  }
  // Unsigned pongs use no counter, so the saves (at 2, 3 and 5 s) had nothing to write.
  EXPECT_TRUE(savedAt.empty());
  EXPECT_EQ(h.engine.keys().lastSave(), h.now + -1.0) << "the cadence went on: 1, 3 and 5 s";
  EXPECT_EQ(h.engine.nextDeadline(), std::nullopt) << "the phone and its admission are gone";
}

TEST(Watchdog, AnIdleEngineHasNoDeadlineAndKeepsItsSaveCadence) {
  EngineHarness h;
  h.start();
  EXPECT_EQ(h.all<effect::SaveSetting>().size(), 1u) << "the start value, written at start";
  EXPECT_EQ(h.engine.nextDeadline(), std::nullopt);
  h.advance(1);
  EXPECT_EQ(h.all<effect::SaveSetting>().size(), 1u);
  // Long idle: ticks skipped while idle still keep the 2-second cadence of the grid.
  h.advance(100.5);
  EXPECT_EQ(h.engine.keys().lastSave(), h.now + -1.5) << "0, 2, ..., 100 s";
  h.datagram(kPhoneA, phone::legacyPing(phone::kEcho, "DJ"));  // a wait and a request
  EXPECT_EQ(h.engine.nextDeadline(), h.now + 10.5)
      << "the first tick of the grid after the wait's reply record runs out";
}

// A phone that only pings keeps pushing its silence deadline back: the Wi-Fi thread wakes for
// its pings and for nothing else until the pings stop, and then once, to notice.
TEST(Watchdog, APingingPhoneWakesTheBridgeOnlyForItsPings) {
  BridgeHarness h;
  h.secrets.items["approvedPhones"][kKey] = "DJ";
  h.bridge->start();
  h.time.runReady();
  std::set<Time> pings;
  std::vector<Time> otherWakeUps;
  h.time.onRun = [&](Time at) {
    if (!pings.count(at)) otherWakeUps.push_back(at);
  };
  for (const double every : {1.0, 0.3, 2.9}) {
    for (int i = 0; i < 20; ++i) {
      pings.insert(h.time.now());
      h.network.send(kPhoneA, phone::legacyPing(phone::kEcho, "", kKey));
      h.time.advance(every);
    }
    EXPECT_TRUE(otherWakeUps.empty()) << "pings every " << every << " s";
    EXPECT_TRUE(h.bridge->TEST_engine().activePhone().present());
  }
  const Time lastPing = *pings.rbegin();
  h.time.advance(10);
  // One wake-up (its tasks for the log and the menu run at the same instant).
  ASSERT_EQ(std::set<Time>(otherWakeUps.begin(), otherWakeUps.end()).size(), 1u);
  EXPECT_GE(otherWakeUps[0], lastPing + 3.0);
  EXPECT_LT(otherWakeUps[0], lastPing + 4.0);
  EXPECT_FALSE(h.bridge->TEST_engine().activePhone().present());
}

// One DJ session on the Wi-Fi side, read back from the log the way a user would: phone A plays
// both ways, falls silent, phone B takes over before the watchdog notices, then B leaves.
TEST(ActivePhone, ASessionWithTakeoverAndDropReadsInOrderInTheLog) {
  BridgeHarness h;
  h.secrets.items["approvedPhones"][kKey] = "DJ";
  h.bridge->verbose = true;
  h.bridge->start();
  h.time.runReady();
  const std::size_t from = h.lines.size();

  auto send = [&](const Endpoint& at, Bytes datagram) {
    h.network.send(at, std::move(datagram));
    h.time.runReady();
  };
  send(kPhoneA, phone::legacyPing(phone::kEcho, "", kKey));
  // A phone that becomes the one Mixxx talks to gets every light again.
  EXPECT_EQ(h.midi.lightRequests, 1);
  send(kPhoneA, phone::legacyPing(phone::kEcho, "", kKey));
  send(kPhoneA, phone::legacyMidi(1, {0x90, 0x3C, 0x7F}));
  EXPECT_EQ(h.midi.lightRequests, 1) << "once per phone, not per ping";
  h.midi.mixxxSends({0x20805000});
  h.time.advance(0.5);
  send(kPhoneA, phone::legacyMidi(2, {0x80, 0x3C, 0x00}));  // A's last datagram

  h.time.advance(1.5);
  send(kPhoneB, phone::legacyPing(phone::kEcho, "", kKey));  // A is alive
  h.time.advance(1.6);                                       // A silent for 3.1 s
  send(kPhoneB, phone::legacyPing(phone::kEcho, "", kKey));
  send(kPhoneB, phone::legacyMidi(1, {0xB0, 0x42, 0x41}));
  h.midi.mixxxSends({0x20B04241, 0x20903C7F});
  h.time.runReady();
  EXPECT_EQ(h.midi.lightRequests, 2) << "the phone that took over, with the same name";

  h.time.advance(4);  // B silent: the watchdog drops it
  h.midi.mixxxSends({0x20903C7F});
  h.time.runReady();

  const std::vector<std::string> expected = {
      "Wi-Fi: phone connected (192.168.1.20:53012)",
      "phone \u2192 Mixxx  90 3C 7F  (Wi-Fi)",
      "Mixxx \u2192 phone  80 50 00  (Wi-Fi)",
      "phone \u2192 Mixxx  80 3C 00  (Wi-Fi)",
      "Wi-Fi: ignored packets from 192.168.1.30:50000 while 192.168.1.20:53012 is connected",
      "Wi-Fi: phone connected (192.168.1.30:50000)",
      "phone \u2192 Mixxx  B0 42 41  (Wi-Fi)",
      "Mixxx \u2192 phone  90 3C 7F  (Wi-Fi)",
      "Wi-Fi: phone went quiet",
      "Mixxx \u2192 phone  90 3C 7F  (dropped: no phone)",
  };
  EXPECT_EQ(
      std::vector<std::string>(h.lines.begin() + static_cast<std::ptrdiff_t>(from), h.lines.end()),
      expected);

  EXPECT_EQ(h.midi.toMixxx, (std::vector<Words>{{0x20903C7F}, {0x20803C00}, {0x20B04241}}));
  auto framesTo = [&](const Endpoint& at) {
    std::size_t n = 0;
    for (const auto& b : h.network.takeSent(at)) n += b.size() > 1 && b[1] == 0x10;
    return n;
  };
  EXPECT_EQ(framesTo(kPhoneA), 2u) << "one frame from Mixxx, sent twice";
  EXPECT_EQ(framesTo(kPhoneB), 2u);
  EXPECT_EQ(h.network.connectionOf(kPhoneA), nullptr);
  EXPECT_EQ(h.network.connectionOf(kPhoneB), nullptr);
}

}  // namespace
}  // namespace kavren::testing
