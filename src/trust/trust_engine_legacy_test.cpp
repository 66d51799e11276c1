// Legacy phones, whole conversations over the fake network in virtual time. The phones are
// built from the wire formats (tests/fakes/test_phone.h), never from the bridge's builders.
#include <gtest/gtest.h>

#include "fakes/trust_harness.h"
#include "link/phone_datagram.h"

namespace kavren::testing {
namespace {

using namespace phone;

const std::string kKey = "0123456789abcdef0123456789abcdef";
const Bytes kNoteOn{0x90, 0x40, 0x7F};

Bytes pongWithKey(const std::string& key) {
  std::string pong = "M\x02";
  pong.append(kEcho.begin(), kEcho.end());
  pong += '\x1F';
  pong += key;
  return Bytes(pong.begin(), pong.end());
}

TEST(LegacyPhone, UnapprovedPingWaitsAndApprovalHandsTheKeyToThatHostForSixtySeconds) {
  TrustHarness h;
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012);

  phone.send(legacyPing(kEcho, "DJ Phone"));
  h.time.runReady();
  EXPECT_EQ(phone.replies(), (std::vector<Bytes>{{0x4D, kWait}}));
  ASSERT_EQ(h.asked.size(), 1u);
  EXPECT_EQ(h.asked[0].name, "DJ Phone");
  EXPECT_EQ(h.asked[0].host, "192.168.1.20");
  EXPECT_FALSE(h.asked[0].code);
  EXPECT_TRUE(
      h.logged("Wi-Fi: \"DJ Phone\" (192.168.1.20) asks to connect — waiting for approval in the "
               "tray menu"));
  // Unserved, the connection goes 0.2 s later.
  h.time.advance(0.2);
  EXPECT_EQ(h.network.connectionOf(phone.at), nullptr);

  h.answer(true);
  EXPECT_TRUE(h.logged(
      "Wi-Fi: \"DJ Phone\" approved; its key goes to the next ping from 192.168.1.20 (for 60 s)"));
  ASSERT_EQ(h.engine().keys().phones().size(), 1u);
  const std::string key = h.engine().keys().phones().begin()->first;
  EXPECT_TRUE(isKeyText(key));
  EXPECT_TRUE(h.secrets.items["approvedPhones"].contains(key));
  EXPECT_EQ(h.logText().find(key), std::string::npos) << "a key text reached the log";

  // The next ping, from another port of the same host, gets the key in the clear.
  auto samePhone = h.phoneAt("192.168.1.20", 53013);
  h.time.advance(1);
  samePhone.send(legacyPing(kEcho, "DJ Phone"));
  h.time.runReady();
  EXPECT_EQ(samePhone.replies(), (std::vector<Bytes>{pongWithKey(key)}));
  EXPECT_TRUE(h.logged("Wi-Fi: phone connected (192.168.1.20:53013)"));
  EXPECT_EQ(h.bridge->status().wifiPhone, "DJ Phone");

  // A phone that missed the hand-off window has to ask again.
  h.time.advance(TrustEngine::handoffSeconds);
  auto late = h.phoneAt("192.168.1.20", 53014);
  late.send(legacyPing(kEcho, "DJ Phone"));
  h.time.runReady();
  EXPECT_EQ(late.replies(), (std::vector<Bytes>{{0x4D, kWait}}));
  ASSERT_EQ(h.asked.size(), 2u);
  EXPECT_EQ(h.asked[1].id, 2);
}

TEST(LegacyPhone, AdmittedConnectionPlaysMidiWithoutItsKeyAndGetsItsKeyInEveryPong) {
  TrustHarness h;
  h.approve(kKey, "DJ Phone");
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012, kKey);

  phone.ping("DJ Phone");
  h.time.runReady();
  EXPECT_EQ(phone.replies(), (std::vector<Bytes>{pongWithKey(kKey)}));

  phone.send(legacyMidi(7, kNoteOn));
  phone.send(legacyMidi(7, kNoteOn));  // the phone's repeat
  h.time.advance(1);
  ASSERT_EQ(h.midi.toMixxx.size(), 1u);
  EXPECT_EQ(h.midi.toMixxx[0], (Words{0x2090407F}));
  EXPECT_NE(h.network.connectionOf(phone.at), nullptr) << "an admitted connection stays";

  // A 9-byte ping is too short to answer but still keeps the phone alive.
  phone.send(Bytes{0x4D, kPing, 1, 2, 3, 4, 5, 6, 7});
  h.time.advance(2.5);
  phone.send(Bytes{0x4D, kPing, 1, 2, 3, 4, 5, 6, 7});
  h.time.advance(2.5);
  EXPECT_TRUE(phone.replies().empty());
  EXPECT_TRUE(h.isActive(phone.at));

  // A legacy goodbye from the active unsigned phone ends it.
  phone.send(legacyBye());
  h.time.runReady();
  EXPECT_TRUE(h.logged("Wi-Fi: phone left"));
  EXPECT_FALSE(h.hasPhone());
}

TEST(LegacyPhone, MidiFromAConnectionThatWasNeverAdmittedIsIgnored) {
  TrustHarness h;
  h.approve(kKey, "DJ Phone");
  h.start();
  auto stranger = h.phoneAt("192.168.1.30", 40000);
  stranger.send(legacyMidi(1, kNoteOn));
  stranger.send(legacyBye());
  h.time.advance(1);
  EXPECT_TRUE(h.midi.toMixxx.empty());
  EXPECT_TRUE(stranger.replies().empty());
  EXPECT_EQ(h.network.connectionOf(stranger.at), nullptr);
  EXPECT_TRUE((h.engine().keys().stateCount() == 0));
}

TEST(LegacyPhone, KeyThatStartsSigningRefusesUnsignedPingsWithOneLinePerTenSeconds) {
  TrustHarness h;
  h.approve(kKey, "DJ Phone");
  h.start();
  auto legacy = h.phoneAt("192.168.1.20", 53012, kKey);
  legacy.ping();
  h.time.runReady();
  ASSERT_EQ(legacy.replies().size(), 1u);

  // The app updates and signs from a new port of the same address.
  auto signing = h.phoneAt("192.168.1.20", 53013, kKey);
  signing.signedPing(kPingSigned);
  h.time.runReady();
  EXPECT_TRUE(
      h.logged("Wi-Fi: \"DJ Phone\" signs its packets now: its key is no longer sent, "
               "unsigned packets for it are refused"));
  const auto pongs = signing.replies();
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].size(), 10u) << "a signing key is never sent again";
  EXPECT_TRUE(h.engine().admissions().empty());

  const std::string refusal =
      "Wi-Fi: refused an unsigned ping from 192.168.1.20:53020: that phone's key signs its packets";
  auto old = h.phoneAt("192.168.1.20", 53020, kKey);
  old.ping();
  h.time.advance(5);
  old.ping();
  h.time.advance(6.5);
  old.ping();
  h.time.runReady();
  EXPECT_TRUE(old.replies().empty());
  EXPECT_EQ(h.count(refusal), 2);
}

TEST(LegacyPhone, AdmittedConnectionWhoseKeySignsIsNoLongerServed) {
  TrustHarness h;
  h.approve(kKey, "DJ Phone");
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012, kKey);
  phone.ping();
  h.time.runReady();
  ASSERT_EQ(h.engine().admissions().size(), 1u);
  // The key signs a frame on that very connection: its unsigned admission ends.
  phone.signedPing(kPingSigned);
  h.time.runReady();
  EXPECT_TRUE(h.engine().admissions().empty());
  phone.send(legacyMidi(1, kNoteOn));
  h.time.advance(0.5);
  EXPECT_TRUE(h.midi.toMixxx.empty());
}

TEST(LegacyPhone, KeyTextIsThirtyTwoLowercaseHexCharacters) {
  struct Case {
    std::optional<std::string> text;
    bool key;
  };
  const Case cases[] = {
      {kKey, true},
      {std::nullopt, false},
      {kKey.substr(1), false},
      {kKey + "0", false},
      {"0123456789ABCDEF0123456789abcdef", false},
      {"0123456789abcdeg0123456789abcdef", false},
      {std::string(32, ' '), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text && isKeyText(*c.text), c.key) << c.text.value_or("(none)");
}

TEST(LegacyPhone, PingIsSplitAtTheFirstSeparatorAndNonAsciiKeysAreNone) {
  struct Case {
    Bytes frame;
    std::string name;
    std::optional<std::string> key;
  };
  const Bytes head{0x4D, kPing, 1, 2, 3, 4, 5, 6, 7, 8};
  auto with = [&](Bytes tail) {
    Bytes frame = head;
    frame.insert(frame.end(), tail.begin(), tail.end());
    return frame;
  };
  const Case cases[] = {
      {head, "", std::nullopt},
      {with({'A', 'b'}), "Ab", std::nullopt},
      {with({0x1F, 'k'}), "", "k"},
      {with({'A', 0x1F, 'k', 0x1F, 'x'}), "A", std::string("k\x1Fx")},
      {with({'A', 0x1F, 'k', 0xC3, 0xA9}), "A", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto ping = std::get<LegacyPing>(*parsePhoneDatagram(c.frame));
    EXPECT_EQ(std::string(ping.name.begin(), ping.name.end()), c.name);
    EXPECT_EQ(ping.key, c.key);
  }
}

TEST(LegacyPhone, UpperCaseKeyIsTreatedAsNoKeyAndAsksForApproval) {
  TrustHarness h;
  h.approve(kKey, "DJ Phone");
  h.start();
  std::string upper = kKey;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto phone = h.phoneAt("192.168.1.20", 53012, upper);
  phone.ping("DJ Phone");
  h.time.runReady();
  EXPECT_EQ(phone.replies(), (std::vector<Bytes>{{0x4D, kWait}}));
  EXPECT_EQ(h.asked.size(), 1u);
  EXPECT_FALSE(h.hasPhone());
}

TEST(LegacyPhone, FullTableEvictsTheLeastRecentlySeenConnectionThatIsNotActive) {
  LegacyAdmissions table;
  Effects out;
  Instant now{std::chrono::seconds{1000}};
  const std::size_t limit = TrustEngine::maxLegacyConnections;
  // The active phone (connection 0) is the oldest of all; it is never the one evicted.
  table.admit(0, kKey, now, limit, ConnectionId{0}, out);
  for (ConnectionId i = 1; i < 64; ++i) {
    now = now + 0.01;
    table.admit(i, kKey, now, limit, ConnectionId{0}, out);
  }
  ASSERT_EQ(table.size(), 64u);

  // Re-admitting a connection already in the table evicts nothing.
  table.admit(5, kKey, now, limit, ConnectionId{0}, out);
  EXPECT_EQ(table.size(), 64u);
  EXPECT_TRUE(out.empty());

  table.admit(64, kKey, now, limit, ConnectionId{0}, out);
  EXPECT_EQ(table.size(), 64u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<effect::Cancel>(out[0]).connection, 1u);
  EXPECT_EQ(table.find(1), nullptr);
  EXPECT_NE(table.find(0), nullptr);
  EXPECT_NE(table.find(64), nullptr);
}

}  // namespace
}  // namespace kavren::testing
