// Signed frames from approved phones: the order of the checks (length, key, tag, counter
// window) and that a frame failing any of them changes nothing; what a key's first signed
// frame retires; goodbyes; and a second phone while the first is alive.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "fakes/engine_harness.h"

namespace kavren::testing {
namespace {

using namespace phone;

// The approved key. Its first four keyId bytes identify it in signed frames.
const std::string kKey = "0123456789abcdef0123456789abcdef";
// This key is not approved in most tests; in the bye and second-phone tests it is.
const std::string kOtherKey = "fedcba9876543210fedcba9876543210";

// Everything a refused frame must leave as it was.
struct Snapshot {
  // The newest counter the key's window has accepted.
  std::uint64_t top;
  bool signs, replies, dirty;
  std::optional<ConnectionId> peer;
  Instant peerSeen;
  std::size_t lines;

  // Dereferences the key state, so it needs a frame of kKey to have been accepted first; the setup
  // ping does this.
  static Snapshot of(const EngineHarness& h) {
    const auto& state = *h.engine.keys().state(kKey);
    const ActivePhone& active = h.engine.activePhone();
    return {state.window.top(),  state.signs,       state.replies, state.dirty,
            active.connection(), active.lastSeen(), h.log.size()};
  }
  // The defaulted equality compares every field, so any field a refused frame touched makes the
  // comparison fail.
  bool operator==(const Snapshot&) const = default;
};

TEST(SignedTraffic, FrameThatFailsACheckChangesNothingAndGetsNoReply) {
  struct Case {
    const char* what;
    std::function<Bytes()> frame;
    bool logsWrongSignature;
  };
  // Flipping one bit at the given offset leaves the frame well formed but breaks its tag. These
  // are the only cases that log a wrong signature.
  auto tampered = [](Bytes frame, std::size_t index) {
    frame[index] ^= 0x01;
    return frame;
  };
  const Case cases[] = {
      {"replayed counter", [] { return signedPing(kPingV3, kEcho, kKey, 300); }, false},
      {"a full window below the newest", [] { return signedPing(kPingV3, kEcho, kKey, 44); },
       false},
      {"at the stored floor", [] { return signedPing(kPingV3, kEcho, kKey, 10); }, false},
      {"all-ones counter", [] { return signedPing(kPingV3, kEcho, kKey, ~0ull); }, false},
      {"wrong tag", [&] { return tampered(signedPing(kPingV3, kEcho, kKey, 301), 29); }, true},
      {"changed counter", [&] { return tampered(signedPing(kPingV3, kEcho, kKey, 301), 21); },
       true},
      {"changed name", [&] { return tampered(signedPing(kPingV3, kEcho, kKey, 301, "A"), 22); },
       true},
      {"key that is not approved", [] { return signedMidi(1, kOtherKey, 301, {}); }, false},
      {"signed MIDI one byte short",
       [] {
         Bytes frame = signedMidi(1, kKey, 301, {});
         frame.erase(frame.begin() + 3);
         return frame;
       },
       false},
      {"bye one byte short",
       [] {
         Bytes frame = signedBye(kKey, 301);
         frame.pop_back();
         return frame;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineHarness h;
    // The stored counter floor is 10. The setup ping at 300 then sets the window top to 300.
    h.approve(kKey, "DJ Phone", /*signs=*/true, /*replies=*/true, /*counter=*/10);
    h.start();
    auto phone = h.phoneAt("192.168.1.20", 53012, kKey);
    phone.send(signedPing(kPingV3, kEcho, kKey, 300));
    ASSERT_EQ(phone.replies().size(), 1u);
    // A second passes before the snapshot, so a refused frame that updated lastSeen would show.
    h.advance(1);
    const Snapshot before = Snapshot::of(h);
    h.clear();

    phone.send(c.frame());
    EXPECT_TRUE(phone.replies().empty());
    // Neither a send nor a scheduled repeat may come from a refused frame.
    EXPECT_TRUE(h.all<effect::Send>().empty() && h.all<effect::SendAgain>().empty());
    Snapshot after = Snapshot::of(h);
    if (c.logsWrongSignature) {
      EXPECT_TRUE(
          h.logged("Wi-Fi: dropped a packet with a wrong signature from 192.168.1.20:53012"));
      // The one expected log line is taken out of the count before comparing.
      after.lines -= 1;
    }
    EXPECT_EQ(after, before);
  }
}

TEST(SignedTraffic, OutOfOrderCountersInsideTheWindowAreAcceptedOnce) {
  EngineHarness h;
  h.approve(kKey, "DJ Phone", true, false, 0);
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012, kKey);
  // 1, 300, 45 and 299 are accepted; 45 is 255 below the top, still inside the window. The second
  // 45 and the second 300 are refused, giving four replies. 44 is refused in the first test, as it
  // lies a full window below.
  const std::uint64_t counters[] = {1, 300, 45, 45, 299, 300};
  for (auto counter : counters) phone.send(signedPing(kPingSigned, kEcho, kKey, counter));
  EXPECT_EQ(phone.replies().size(), 4u);
  EXPECT_EQ(h.engine.keys().state(kKey)->window.top(), 300u);
}

// Every forged frame is dropped; its line is written when more than 10 s have passed since the
// last one, so a forger cannot fill the log.
TEST(SignedTraffic, WrongSignaturesChangeNothingAndAreLoggedOncePerTenSeconds) {
  EngineHarness h;
  h.approve(kKey, "DJ Phone");
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012, kKey);
  const std::string line = "Wi-Fi: dropped a packet with a wrong signature from 192.168.1.20:53012";
  std::vector<int> loggedAt;
  std::uint64_t counter = 0;
  double at = 0;
  // Forgeries come at 0, 5, 10, 11, 15, 21 and 22 s. Only 0, 11 and 22 are more than 10 s after
  // the last logged one; 21 is exactly 10 s after 11, so it is not logged.
  for (const int second : {0, 5, 10, 11, 15, 21, 22}) {
    h.advance(second - at);
    at = second;
    // Odd counters send pings and even counters send MIDI, so both kinds pass the same check.
    Bytes frame = ++counter % 2 ? signedPing(kPingSigned, kEcho, kKey, counter)
                                : signedMidi(1, kKey, counter, {0x90, 0x3C, 0x7F});
    // Spoiling the last byte spoils the tag and nothing else.
    frame.back() ^= 0xFF;
    h.clear();
    phone.send(frame);
    if (h.logged(line)) loggedAt.push_back(second);
    EXPECT_TRUE(h.toMixxx.empty() && phone.replies().empty()) << second;
  }
  EXPECT_EQ(loggedAt, (std::vector<int>{0, 11, 22}));
  EXPECT_FALSE((h.engine.keys().state(kKey) != nullptr)) << "a forged frame created a key state";
  EXPECT_FALSE(h.hasPhone());
}

TEST(SignedTraffic, FirstSignedFrameOfAKeyCutsItsOtherUnsignedConnections) {
  EngineHarness h;
  h.approve(kKey, "DJ Phone");
  h.start();
  // The same phone's unsigned admission on its first connection.
  auto phone = h.phoneAt("192.168.1.20", 53012, kKey);
  // The unsigned ping admits the phone on this connection; that admission is what the signed frame
  // must retire.
  phone.ping();
  ASSERT_EQ(h.engine.admissions().size(), 1u);
  (void)phone.replies();

  h.clear();
  // A v3 signed ping turns on both signs and replies. It also saves the key states straight away.
  phone.signedPing(kPingV3, "DJ Phone");
  EXPECT_TRUE(h.engine.admissions().empty());
  EXPECT_TRUE(h.isActive(phone.at)) << "the signing connection itself is not cut";
  const auto& state = *h.engine.keys().state(kKey);
  EXPECT_TRUE(state.signs);
  EXPECT_TRUE(state.replies);
  const auto saved = h.all<effect::SaveSecret>();
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.back().name, "approvedPhonesV2");
  EXPECT_EQ(saved.back().value[kKey]["signs"], true) << "saved at once";
  const std::string replies =
      "Wi-Fi: \"DJ Phone\" checks Vuvo's replies now: pongs and feedback are signed";
  const std::string signs =
      "Wi-Fi: \"DJ Phone\" signs its packets now: its key is no longer sent, unsigned packets "
      "for it are refused";
  auto at = [&](const std::string& line) {
    return std::find(h.log.begin(), h.log.end(), line) - h.log.begin();
  };
  // The replies line comes before the signs line. The next check makes sure the signs line was
  // found: a missing line gives log.size().
  EXPECT_LT(at(replies), at(signs));
  EXPECT_LT(at(signs), static_cast<long>(h.log.size()));
  auto pongs = phone.replies();
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_TRUE(hasReplyTag(kKey, pongs[0]));

  // A signed ping of the older kind turns signed replies off again.
  phone.signedPing(kPingSigned);
  pongs = phone.replies();
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].size(), 10u);
  EXPECT_FALSE(h.engine.keys().state(kKey)->replies);
}

TEST(SignedTraffic, ByeEndsOnlyTheActivePhoneOfTheSameKeyAndHost) {
  EngineHarness h;
  h.approve(kKey, "DJ Phone");
  h.approve(kOtherKey, "Other");
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012, kKey);
  phone.signedPing(kPingSigned);
  ASSERT_TRUE(h.hasPhone());

  auto other = h.phoneAt("192.168.1.30", 40000, kOtherKey);
  // A bye for another key and a bye for the right key from another host both leave the active
  // phone connected.
  other.send(signedBye(kOtherKey, 1));
  auto thief = h.phoneAt("192.168.1.30", 40001, kKey);
  thief.send(signedBye(kKey, 50));  // right key, wrong host
  EXPECT_TRUE(h.hasPhone());
  EXPECT_TRUE(h.engine.keys().state(kOtherKey)->signs) << "a bye still records the key state";
  // An unsigned goodbye is ignored for a phone whose key signs.
  phone.send(legacyBye());  // an unsigned goodbye cannot end a phone that signs
  EXPECT_TRUE(h.hasPhone());

  // Counter 51 is new in the window, so this signed bye from the right key and host ends the
  // phone.
  phone.send(signedBye(kKey, 51));
  EXPECT_FALSE(h.hasPhone());
  EXPECT_TRUE(h.logged("Wi-Fi: phone left"));
  ASSERT_FALSE(h.all<effect::WifiPhone>().empty());
  EXPECT_FALSE(h.all<effect::WifiPhone>().back().name) << "the menu shows no phone";
}

TEST(SignedTraffic, SecondPhoneIsRefusedWhileTheFirstIsAliveAndTakesOverWhenItIsSilent) {
  EngineHarness h;
  h.approve(kKey, "DJ Phone");
  h.approve(kOtherKey, "Other");
  h.start();
  auto first = h.phoneAt("192.168.1.20", 53012, kKey);
  auto second = h.phoneAt("192.168.1.30", 40000, kOtherKey);
  first.signedPing(kPingSigned, "DJ Phone");
  const ConnectionId firstConnection = h.idOf(first.at);

  // Five rounds at 0.5 s cover 2.5 s. The first phone stays active, and the refusal is logged only
  // once.
  for (int i = 0; i < 5; ++i) {
    second.signedPing(kPingSigned, "Other");
    second.signedMidi(static_cast<std::uint16_t>(i), {0x90, 0x01, 0x01});
    h.advance(0.5);
  }
  EXPECT_TRUE(second.replies().empty());
  EXPECT_TRUE(h.toMixxx.empty());
  EXPECT_TRUE(h.isActive(first.at));
  EXPECT_EQ(h.count("Wi-Fi: ignored packets from 192.168.1.30:40000 while DJ Phone is connected"),
            1);

  // At 3 s of silence the first phone gives way. Its connection is cancelled, and the second
  // phone's ping is answered.
  h.advance(0.5);  // the first phone has now been silent for 3 s
  second.signedPing(kPingSigned, "Other");
  EXPECT_EQ(second.replies().size(), 1u);
  EXPECT_TRUE(h.cancelled(firstConnection));
  EXPECT_TRUE(h.logged("Wi-Fi: phone connected (192.168.1.30:40000)"));
}

TEST(SignedTraffic, V3PingWithUnknownKeyWaitsUnlessItsHostIsPairing) {
  EngineHarness h;
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012, kKey);
  // Pings at 0, 0 and 0.5 s: the second falls within 0.4 s of the first wait and gets nothing.
  phone.signedPing(kPingV3);
  phone.signedPing(kPingV3);
  h.advance(0.5);
  phone.signedPing(kPingV3);
  EXPECT_EQ(phone.replies().size(), 2u) << "waits are spaced by 0.4 s";
  EXPECT_TRUE(h.asked.empty()) << "a v3 phone asks through pairing, not by pinging";

  KeyPair keys;
  h.advance(0.5);
  // Once the host has a pairing session, a v3 ping with the unknown key gets no reply at all, not
  // even a wait.
  phone.send(commitFrame(kEcho, keys.commit()));
  h.advance(0.5);
  phone.replies();
  phone.signedPing(kPingV3);
  EXPECT_TRUE(phone.replies().empty());
}

}  // namespace
}  // namespace kavren::testing
