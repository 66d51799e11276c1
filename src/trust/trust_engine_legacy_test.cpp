// Legacy phones, whole conversations with the engine. The phones are built from the wire
// formats (tests/fakes/test_phone.h), never from the bridge's builders.
#include <gtest/gtest.h>

#include "fakes/engine_harness.h"

namespace kavren::testing {
namespace {

using namespace phone;

const std::string kKey = "0123456789abcdef0123456789abcdef";
const Bytes kNoteOn{0x90, 0x40, 0x7F};
const Bytes kWaitFrame{0x4D, kWait};

Bytes pongWithKey(const std::string& key) {
  std::string pong = "M\x02";
  pong.append(kEcho.begin(), kEcho.end());
  pong += '\x1F';
  pong += key;
  return Bytes(pong.begin(), pong.end());
}

// The whole first evening of a legacy phone: it asks, is approved, gets its key from the
// hand-off on another port, plays (its own repeats reach Mixxx once), and falls silent; a phone
// that missed the hand-off window asks again.
TEST(LegacyPhone, AsksIsApprovedGetsItsKeyForSixtySecondsAndPlays) {
  EngineHarness h;
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012);

  phone.send(legacyPing(kEcho, "DJ Phone"));
  EXPECT_EQ(phone.replies(), (std::vector<Bytes>{kWaitFrame}));
  ASSERT_EQ(h.asked.size(), 1u);
  EXPECT_EQ(h.asked[0].name, "DJ Phone");
  EXPECT_EQ(h.asked[0].host, "192.168.1.20");
  EXPECT_FALSE(h.asked[0].code);
  // Unserved: the connection is put on its 0.2 s notice.
  const auto notices = h.all<effect::CancelUnlessKept>();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].at, h.now + 0.2);

  h.clear();
  h.advance(0.2);
  h.answer(true);
  EXPECT_TRUE(h.logged(
      "Wi-Fi: \"DJ Phone\" approved; its key goes to the next ping from 192.168.1.20 (for 60 s)"));
  ASSERT_EQ(h.engine.keys().phones().size(), 1u);
  const std::string key = h.engine.keys().phones().begin()->first;
  EXPECT_TRUE(isKeyText(key));
  const auto stored = h.all<effect::SaveSecret>();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "approvedPhones");
  EXPECT_TRUE(stored[0].value.contains(key));

  // The next ping, from another port of the same host, gets the key in the clear and takes
  // over: admitted, so no notice.
  auto samePhone = h.phoneAt("192.168.1.20", 53013);
  h.advance(1);
  h.clear();
  samePhone.send(legacyPing(kEcho, "DJ Phone"));
  EXPECT_EQ(samePhone.replies(), (std::vector<Bytes>{pongWithKey(key)}));
  EXPECT_TRUE(h.logged("Wi-Fi: phone connected (192.168.1.20:53013)"));
  EXPECT_TRUE(samePhone.active());
  EXPECT_TRUE(h.all<effect::CancelUnlessKept>().empty());
  const auto shown = h.all<effect::WifiPhone>();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().name, "DJ Phone");

  h.clear();
  samePhone.send(legacyMidi(7, {0x90, 0x3C, 0x7F}));
  samePhone.send(legacyMidi(7, {0x90, 0x3C, 0x7F}));  // the phone's own repeat
  EXPECT_EQ(h.toMixxx, (std::vector<Bytes>{{0x90, 0x3C, 0x7F}}));

  // A phone that missed the hand-off window has to ask again.
  h.advance(TrustEngine::handoffSeconds);
  EXPECT_TRUE(h.logged("Wi-Fi: phone went quiet")) << "silent for 3 s";
  EXPECT_FALSE(h.hasPhone());
  auto late = h.phoneAt("192.168.1.20", 53014);
  late.send(legacyPing(kEcho, "DJ Phone"));
  EXPECT_EQ(late.replies(), (std::vector<Bytes>{kWaitFrame}));
  ASSERT_EQ(h.asked.size(), 2u);
  EXPECT_EQ(h.asked[1].id, 2);
  for (const auto& line : h.log) EXPECT_EQ(line.find(key), std::string::npos);
}

TEST(LegacyPhone, AdmittedConnectionPlaysMidiWithoutItsKeyAndGetsItsKeyInEveryPong) {
  EngineHarness h;
  h.approve(kKey, "DJ Phone");
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012, kKey);

  phone.ping("DJ Phone");
  EXPECT_EQ(phone.replies(), (std::vector<Bytes>{pongWithKey(kKey)}));

  phone.send(legacyMidi(7, kNoteOn));
  phone.send(legacyMidi(7, kNoteOn));  // the phone's repeat
  h.advance(1);
  EXPECT_EQ(h.toMixxx, (std::vector<Bytes>{kNoteOn}));
  EXPECT_TRUE(h.engine.keeps(h.idOf(phone.at))) << "an admitted connection stays";

  // A 9-byte ping is too short to answer but still keeps the phone alive.
  phone.send(Bytes{0x4D, kPing, 1, 2, 3, 4, 5, 6, 7});
  h.advance(2.5);
  phone.send(Bytes{0x4D, kPing, 1, 2, 3, 4, 5, 6, 7});
  h.advance(2.5);
  EXPECT_TRUE(phone.replies().empty());
  EXPECT_TRUE(phone.active());

  // A legacy goodbye from the active unsigned phone ends it.
  phone.send(legacyBye());
  EXPECT_EQ(h.count("Wi-Fi: phone left"), 1);
  EXPECT_FALSE(h.hasPhone());
}

TEST(LegacyPhone, MidiFromAConnectionThatWasNeverAdmittedIsIgnored) {
  EngineHarness h;
  h.approve(kKey, "DJ Phone");
  h.start();
  auto stranger = h.phoneAt("192.168.1.30", 40000);
  EXPECT_FALSE(h.engine.heeds(stranger.at, legacyMidi(1, kNoteOn), h.now));
  EXPECT_FALSE(h.engine.heeds(stranger.at, legacyBye(), h.now));
  h.clear();
  stranger.send(legacyMidi(1, kNoteOn));
  stranger.send(legacyBye());
  h.advance(1);
  EXPECT_TRUE(h.toMixxx.empty());
  EXPECT_TRUE(stranger.replies().empty());
  EXPECT_FALSE(h.engine.keeps(h.idOf(stranger.at)));
  EXPECT_TRUE((h.engine.keys().stateCount() == 0));
}

TEST(LegacyPhone, KeyThatStartsSigningRefusesUnsignedPingsWithOneLinePerTenSeconds) {
  EngineHarness h;
  h.startPlaying(kKey);

  // The app updates and signs from a new port of the same address.
  auto signing = h.phoneAt("192.168.1.20", 53013, kKey);
  signing.signedPing(kPingSigned);
  EXPECT_TRUE(
      h.logged("Wi-Fi: \"DJ Phone\" signs its packets now: its key is no longer sent, "
               "unsigned packets for it are refused"));
  const auto pongs = signing.replies();
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].size(), 10u) << "a signing key is never sent again";
  EXPECT_TRUE(h.engine.admissions().empty());

  const std::string refusal =
      "Wi-Fi: refused an unsigned ping from 192.168.1.20:53020: that phone's key signs its packets";
  auto old = h.phoneAt("192.168.1.20", 53020, kKey);
  old.ping();
  h.advance(5);
  old.ping();
  h.advance(6.5);
  old.ping();
  EXPECT_TRUE(old.replies().empty());
  EXPECT_EQ(h.count(refusal), 2);
}

TEST(LegacyPhone, AdmittedConnectionWhoseKeySignsIsNoLongerServed) {
  EngineHarness h;
  auto phone = h.startPlaying(kKey);
  ASSERT_EQ(h.engine.admissions().size(), 1u);
  // The key signs a frame on that very connection: its unsigned admission ends.
  phone.signedPing(kPingSigned);
  EXPECT_TRUE(h.engine.admissions().empty());
  phone.send(legacyMidi(1, kNoteOn));
  h.advance(0.5);
  EXPECT_TRUE(h.toMixxx.empty());
}

TEST(LegacyPhone, UpperCaseKeyIsTreatedAsNoKeyAndAsksForApproval) {
  EngineHarness h;
  h.approve(kKey, "DJ Phone");
  h.start();
  std::string upper = kKey;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto phone = h.phoneAt("192.168.1.20", 53012, upper);
  phone.ping("DJ Phone");
  EXPECT_EQ(phone.replies(), (std::vector<Bytes>{kWaitFrame}));
  EXPECT_EQ(h.asked.size(), 1u);
  EXPECT_FALSE(h.hasPhone());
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
  for (const auto& c : cases)
    EXPECT_EQ(c.text && isKeyText(*c.text), c.key) << c.text.value_or("(none)");
}

}  // namespace
}  // namespace kavren::testing
