/*
 * Tests for the active-phone rules, driven by a harness whose clock only moves when a test
 * advances it. The tests hand connections to takeOver, lockedOut, dropPeer and watchdog, then
 * check the log lines, which connections were cancelled and the bridge's own fields. Liveness is
 * tested at its exact 3 s edge. The time-limited tables are each tested just inside and just
 * outside their limit. The last test plays a whole session with two phones and compares the log
 * line by line.
 */
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/bridge_harness.h"
#include "link/private_key.h"

namespace kavren::testing {
namespace {

const Endpoint kPhoneA = ipv4("192.168.1.20", 53012);
const Endpoint kPhoneANewPort = ipv4("192.168.1.20", 53013);
const Endpoint kPhoneB = ipv4("192.168.1.30", 50000);

TEST(ActivePhone, HostIsTheAddressOfAnAddressEndpointOnly) {
  EXPECT_EQ(Bridge::host(ipv4("192.168.1.20", 1)), "192.168.1.20");
  EXPECT_EQ(Bridge::host(ipv4("192.168.1.20", 65000)), "192.168.1.20");
  const Endpoint service{"Kavren._kavren._udp.local.", std::nullopt};
  EXPECT_EQ(Bridge::host(service), std::nullopt);

  BridgeHarness h;
  EXPECT_EQ(Bridge::hostKey(*h.connectionFrom(kPhoneA)), "192.168.1.20");
  EXPECT_EQ(Bridge::hostKey(*h.connectionFrom(service)), "Kavren._kavren._udp.local.");
}

TEST(ActivePhone, ExactlyThreeSecondsOfSilenceCountsAsSilent) {
  struct Case {
    double age;
    bool alive;
  };
  // Each case uses a fresh harness because a successful takeover by B would change the state for
  // the next case. At 3.0 s, alive() fails its strict `< aliveSeconds` test, so B is let in.
  for (const Case c : {Case{2.999999999, true}, Case{3.0, false}, Case{3.000000001, false}}) {
    BridgeHarness h;
    ASSERT_TRUE(h.bridge->takeOver(h.connectionFrom(kPhoneA)));
    h.time.advance(c.age);
    EXPECT_EQ(h.bridge->alive(), c.alive) << c.age;
    EXPECT_EQ(h.bridge->lockedOut(*h.connectionFrom(kPhoneB), "192.168.1.30"), c.alive) << c.age;
    EXPECT_EQ(h.bridge->takeOver(h.connectionFrom(kPhoneB)), !c.alive) << c.age;
  }
}

TEST(ActivePhone, AnotherHostTakesOverOnlyAfterSilenceAndIsLoggedOncePer10Seconds) {
  BridgeHarness h;
  auto a = h.connectionFrom(kPhoneA);
  ASSERT_TRUE(h.bridge->takeOver(a));
  const std::string refused =
      "Wi-Fi: ignored packets from 192.168.1.30:50000 while 192.168.1.20:53012 is connected";
  const std::string waiting =
      "Wi-Fi: ignored 192.168.1.30:50000 while 192.168.1.20:53012 is connected";

  // Phone A pings every second; B keeps trying, on a new connection each time.
  std::vector<std::shared_ptr<FakeConnection>> tries;
  // A refreshes its timestamp before each try by B, so A is never more than 1 s silent and every
  // try by B is refused.
  for (int second = 1; second <= 12; ++second) {
    h.time.advance(1);
    ASSERT_TRUE(h.bridge->takeOver(a));
    tries.push_back(h.connectionFrom(kPhoneB));
    EXPECT_FALSE(h.bridge->takeOver(tries.back()));
    EXPECT_TRUE(tries.back()->cancelled());
    // lockedOut shares lastRefusedLog with takeOver, which has just set it in the same second, so
    // its own line never passes the rate limit.
    EXPECT_TRUE(h.bridge->lockedOut(*h.connectionFrom(kPhoneB), "192.168.1.30"));
  }
  // Seconds 1 and 12 (more than 10 s later); the lockout line shares the same limit.
  EXPECT_EQ(std::count(h.lines.begin(), h.lines.end(), refused), 2);
  // The refused line appears at second 1. Seconds 2 to 11 are at most 10 s later, so they stay
  // within the limit, while second 12 is 11 s later and logs again.
  EXPECT_EQ(std::count(h.lines.begin(), h.lines.end(), waiting), 0);
  EXPECT_EQ(h.bridge->wifiPeer, a);

  // A was last seen at second 12, and now is 15, so exactly 3 s have passed and alive() is false.
  h.time.advance(3);  // A falls silent; the watchdog is not running in this test
  auto b = h.connectionFrom(kPhoneB);
  EXPECT_FALSE(h.bridge->lockedOut(*b, "192.168.1.30"));
  EXPECT_TRUE(h.bridge->takeOver(b));
  EXPECT_EQ(h.bridge->wifiPeer, b);
  EXPECT_TRUE(a->cancelled());
  EXPECT_EQ(h.lines.back(), "Wi-Fi: phone connected (192.168.1.30:50000)");
  // takeOver cancels the old connection itself instead of calling dropPeer, so no quiet line is
  // logged.
  EXPECT_FALSE(h.logged("Wi-Fi: phone went quiet"));
}

TEST(ActivePhone, TheSameHostOnANewPortReplacesItsOwnConnectionAtOnce) {
  BridgeHarness h;
  auto old = h.connectionFrom(kPhoneA);
  ASSERT_TRUE(h.bridge->takeOver(old));
  // Serves a datagram on the old connection before the switch, so the checks below show the
  // sequence state after takeOver's reset.
  h.bridge->serveMidi(42, Bytes{0x90, 0x3C, 0x7F});
  // Half a second is well inside the liveness window, so the replacement below happens only
  // because both endpoints share a host.
  h.time.advance(0.5);

  auto fresh = h.connectionFrom(kPhoneANewPort);
  EXPECT_TRUE(h.bridge->takeOver(fresh));
  EXPECT_EQ(h.bridge->wifiPeer, fresh);
  EXPECT_TRUE(old->cancelled());
  EXPECT_EQ(h.bridge->wifiPeerName, "192.168.1.20:53013");
  EXPECT_EQ(h.lines.back(), "Wi-Fi: phone connected (192.168.1.20:53013)");
  EXPECT_EQ(h.bridge->seenNext, 0);
  EXPECT_EQ(std::count(h.bridge->seenSeqs.begin(), h.bridge->seenSeqs.end(), -1), 256)
      << "a new phone starts with an empty sequence ring";
}

// dropPeer returns before logging or updating status when there is no peer. runReady flushes any
// queued work, so an update posted through update() would show up in changes.
TEST(ActivePhone, DropPeerWithoutAPhoneDoesNothing) {
  BridgeHarness h;
  h.bridge->dropPeer("Wi-Fi: phone left");
  h.time.runReady();
  EXPECT_TRUE(h.lines.empty());
  EXPECT_EQ(h.changes, 0);
}

// Builds a pairing session where only requestId, approvedUntil and lastSeen matter to the
// watchdog. A real key is generated to fill the private-key field.
Bridge::PairSession session(Time lastSeen, std::optional<std::int64_t> requestId,
                            std::optional<Time> approvedUntil) {
  auto key = PrivateKey::generate();
  EXPECT_TRUE(key.has_value());
  return {.commit = {},
          .priv = std::move(*key),
          .linkPub = {},
          .key = std::nullopt,
          .code = std::nullopt,
          .name = "",
          .requestId = requestId,
          .approvedUntil = approvedUntil,
          .lastSeen = lastSeen};
}

// Collects the keys into a sorted set, so comparisons do not depend on the map's iteration order.
template <typename Map>
std::set<std::string> keysOf(const Map& map) {
  std::set<std::string> keys;
  for (const auto& entry : map) keys.insert(entry.first);
  return keys;
}

TEST(Watchdog, PrunesEveryTimeLimitedTableAtItsBoundary) {
  BridgeHarness h;
  Bridge& b = *h.bridge;
  const Time now = h.time.now();
  auto active = h.connectionFrom(kPhoneA);
  ASSERT_TRUE(b.takeOver(active));
  auto idle30 = h.connectionFrom(ipv4("192.168.1.40", 1));
  auto idleLonger = h.connectionFrom(ipv4("192.168.1.41", 1));
  // Idle for 31 s, past the limit, but kept because it is the active connection.
  b.legacyAuthed[active.get()] = {active, "k", now + -31.0};  // the active phone's never expires
  // The idle test is strict, so exactly 30 s is kept and 30.001 s is removed and cancelled.
  b.legacyAuthed[idle30.get()] = {idle30, "k", now + -30.0};
  b.legacyAuthed[idleLonger.get()] = {idleLonger, "k", now + -30.001};

  // Entries whose deadline is at or before now are removed, so "now" goes and only "future" stays.
  b.deniedUntil = {{"past", now + -1.0}, {"now", now}, {"future", now + 0.001}};
  b.handoff = {{"past", {"k", now + -1.0}}, {"now", {"k", now}}, {"future", {"k", now + 0.001}}};
  // The keep test is `>=`, so exactly 10 s is removed.
  b.lastWaitReply = {{"9.999 s", now + -9.999}, {"10 s", now + -10.0}};
  // approvedUntil is checked first, so an unexpired approval survives 500 s of idleness, and an
  // expired one goes even when seen just now.
  b.sessions.emplace("approved, valid", session(now + -500.0, 1, now + 1.0));
  b.sessions.emplace("approved, expired", session(now, 2, now));
  // A session with a request and no approval waits for the user however long it has been idle.
  b.sessions.emplace("asking", session(now + -10000.0, 3, std::nullopt));
  b.sessions.emplace("idle 179.999 s", session(now + -179.999, std::nullopt, std::nullopt));
  b.sessions.emplace("idle 180 s", session(now + -180.0, std::nullopt, std::nullopt));

  b.watchdog();

  EXPECT_EQ(b.legacyAuthed.size(), 2u);
  EXPECT_TRUE(b.legacyAuthed.count(active.get()));
  EXPECT_TRUE(b.legacyAuthed.count(idle30.get()));
  EXPECT_TRUE(idleLonger->cancelled());
  EXPECT_FALSE(idle30->cancelled());
  EXPECT_EQ(keysOf(b.deniedUntil), std::set<std::string>{"future"});
  EXPECT_EQ(keysOf(b.handoff), std::set<std::string>{"future"});
  EXPECT_EQ(keysOf(b.lastWaitReply), std::set<std::string>{"9.999 s"});
  EXPECT_EQ(keysOf(b.sessions),
            (std::set<std::string>{"approved, valid", "asking", "idle 179.999 s"}));
  EXPECT_EQ(b.wifiPeer, active);
}

TEST(Watchdog, DropsASilentPhoneAndSavesCountersEveryTwoSeconds) {
  BridgeHarness h;
  h.bridge->start();
  h.time.runReady();
  auto phone = h.connectionFrom(kPhoneA);
  ASSERT_TRUE(h.bridge->takeOver(phone));
  // Sets a phone name so the last checks can show that dropPeer cleared it.
  h.bridge->update([](Bridge::Status& s) { s.wifiPhone = "DJ"; });

  std::vector<int> savedAt;
  Time lastSave = h.bridge->lastCounterSave;
  for (int second = 1; second <= 6; ++second) {
    h.time.advance(1);
    if (h.bridge->lastCounterSave != lastSave) savedAt.push_back(second);
    lastSave = h.bridge->lastCounterSave;
    // The watchdog runs each second. At second 3, A has been silent for exactly 3 s and is
    // dropped.
    EXPECT_EQ(h.bridge->wifiPeer != nullptr, second < 3) << second;
  }
  // Saved at the first run, after the drop at 3 s, then 2 s after that.
  EXPECT_EQ(savedAt, (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(std::count(h.lines.begin(), h.lines.end(), "Wi-Fi: phone went quiet"), 1);
  EXPECT_TRUE(phone->cancelled());
  EXPECT_EQ(h.bridge->status().wifiPhone, std::nullopt);
  EXPECT_EQ(h.bridge->wifiPeerKey, std::nullopt);
}

// One DJ session on the Wi-Fi side, read back from the log the way a user would: phone A plays
// both ways, falls silent, phone B takes over before the watchdog notices, then B leaves.
TEST(ActivePhone, ASessionWithTakeoverAndDropReadsInOrderInTheLog) {
  BridgeHarness h;
  h.bridge->verbose = true;
  h.bridge->start();
  h.time.runReady();
  // Skips lines logged during startup, so only the session's own lines are compared.
  const std::size_t from = h.lines.size();

  auto a = h.connectionFrom(kPhoneA);
  ASSERT_TRUE(h.bridge->takeOver(a));
  h.bridge->serveMidi(1, Bytes{0x90, 0x3C, 0x7F});
  h.time.runReady();
  h.midi.mixxxSends({0x20805000});
  h.time.advance(0.5);
  // Refreshes A's last-seen time, so the silence below is counted from here.
  ASSERT_TRUE(h.bridge->takeOver(a));  // A's last datagram
  h.bridge->serveMidi(2, Bytes{0x80, 0x3C, 0x00});

  h.time.advance(1.5);
  // Only 1.5 s after A's last datagram, so B is refused and the refusal is logged once.
  EXPECT_FALSE(h.bridge->takeOver(h.connectionFrom(kPhoneB)));  // A is alive
  // Now 3.1 s after A's last datagram, past the 3 s edge, so B may take over without the watchdog
  // dropping A first.
  h.time.advance(1.6);                                          // A silent for 3.1 s
  auto b = h.connectionFrom(kPhoneB);
  ASSERT_TRUE(h.bridge->takeOver(b));
  h.bridge->serveMidi(1, Bytes{0xB0, 0x42, 0x41});
  h.time.runReady();
  h.midi.mixxxSends({0x20B04241, 0x20903C7F});
  h.time.runReady();

  // Four seconds without a datagram from B lets a watchdog run find it silent and drop it.
  h.time.advance(4);  // B silent: the watchdog drops it
  // With no active phone, a frame from Mixxx is only logged as dropped.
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

  // Only phone-to-Mixxx messages reach Mixxx: two from A and one from B, in the order they were
  // served.
  EXPECT_EQ(h.midi.toMixxx, (std::vector<Words>{{0x20903C7F}, {0x20803C00}, {0x20B04241}}));
  EXPECT_EQ(h.network.takeSent(kPhoneA).size(), 2u) << "one frame from Mixxx, sent twice";
  EXPECT_EQ(h.network.takeSent(kPhoneB).size(), 2u);
  EXPECT_TRUE(a->cancelled());
  EXPECT_TRUE(b->cancelled());
}

}  // namespace
}  // namespace kavren::testing
