// The stores behind the trust engine, through the Wi-Fi layer's adapters on in-memory stores:
// approved phones moving out of the plain settings, reading them back, waiting for the writes
// before saying they are done, and counter floors that survive a crash and reach the store
// before the MIDI of their frame reaches the port.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/trust_harness.h"
#include "link/link_v2.h"

namespace kavren::testing {
namespace {

using nlohmann::json;

const std::string kKey1 = "0123456789abcdef0123456789abcdef";
const std::string kKey2 = "fedcba9876543210fedcba9876543210";
const std::string kKey3 = "00112233445566778899aabbccddeeff";
const std::string kKey = kKey1;
const Bytes kNote = {0x90, 0x3C, 0x7F};
const std::uint32_t kKeyId = LinkV2::keyIdNumber(kKey);

TEST(KeyStore, PhonesLeftInThePlainSettingsMoveIntoTheProtectedStore) {
  const json phones = {{kKey1, "DJ"}, {kKey2, "Booth"}};
  const json v2 = {{kKey1, {{"signs", true}, {"replies", true}, {"counter", 7}}}};
  {
    TrustHarness h;
    h.settings.values = {{"approvedPhones", phones}, {"approvedPhonesV2", v2}, {"replyCounter", 5}};
    // The protected copy is waited for while the plain one is still there to fall back on.
    std::vector<std::size_t> plainCopiesAtFlush;
    h.secrets.onFlush = [&] { plainCopiesAtFlush.push_back(h.settings.values.size() - 1); };
    h.bridge->start();
    h.time.runReady();
    EXPECT_EQ(plainCopiesAtFlush, (std::vector<std::size_t>{2, 1}));
    EXPECT_EQ(h.engine().keys().phones().size(), 2u);
    EXPECT_TRUE(h.engine().keys().state(kKey1)->replies);
    EXPECT_EQ(h.secrets.items["approvedPhones"], phones);
    EXPECT_EQ(h.secrets.items["approvedPhonesV2"], v2);
    EXPECT_FALSE(h.settings.values.count("approvedPhones"));
    EXPECT_FALSE(h.settings.values.count("approvedPhonesV2"));
    EXPECT_TRUE(h.settings.values.count("replyCounter")) << "no secret, stays plain";
    EXPECT_EQ(h.count("Wi-Fi: 2 approved phone(s), 1 signing, 1 with signed replies"), 1);
  }
  {
    // A protected store that loses the write: the phones still load, and the plain copy stays
    // for the next attempt.
    TrustHarness h;
    h.secrets.dropSaves = true;
    h.settings.values = {{"approvedPhones", phones}, {"approvedPhonesV2", v2}};
    h.bridge->start();
    h.time.runReady();
    EXPECT_EQ(h.engine().keys().phones().size(), 2u);
    EXPECT_EQ(h.engine().keys().stateCount(), 1u);
    EXPECT_EQ(h.settings.values["approvedPhones"], phones);
    EXPECT_EQ(h.settings.values["approvedPhonesV2"], v2);
  }
  {
    // Something that is not a dictionary is not a list of phones: the protected store wins.
    TrustHarness h;
    h.settings.values = {{"approvedPhones", "junk"}};
    h.secrets.items["approvedPhones"] = {{kKey3, "Laptop"}};
    h.bridge->start();
    h.time.runReady();
    EXPECT_EQ(h.engine().keys().phones(), (std::map<std::string, std::string>{{kKey3, "Laptop"}}));
  }
}

TEST(KeyStore, ApprovedPhonesAreReadFromTheProtectedStoreEachTime) {
  TrustHarness h;
  EXPECT_TRUE(h.bridge->wifi().approvedPhones().empty());
  h.secrets.items["approvedPhones"] = {{kKey1, "DJ"}};
  EXPECT_EQ(h.bridge->wifi().approvedPhones(), (std::map<std::string, std::string>{{kKey1, "DJ"}}));
  h.secrets.items["approvedPhones"] = {{kKey1, 3}};
  EXPECT_TRUE(h.bridge->wifi().approvedPhones().empty());
}

TEST(KeyStore, SavingStateAndForgettingWaitForTheStoresOnceTheirWritesAreQueued) {
  TrustHarness h;
  h.secrets.items["approvedPhones"] = {{kKey1, "DJ"}};
  h.secrets.items["approvedPhonesV2"] = {{kKey1, {{"signs", true}}}};
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 1, kKey1);
  phone.signedPing(phone::kPingSigned);  // changes the key's state: written at the next save
  h.time.runReady();
  ASSERT_TRUE(h.engine().keys().state(kKey1)->dirty);

  // What each store had been given by the time the bridge waited for it.
  std::vector<std::string> seen;
  h.settings.onFlush = [&] {
    seen.push_back("settings: replyCounter written " +
                   std::to_string(h.settings.writes["replyCounter"]) + "x");
  };
  h.secrets.onFlush = [&] {
    seen.push_back("secrets: states written " +
                   std::to_string(h.secrets.writes["approvedPhonesV2"]) + "x");
  };
  h.bridge->wifi().saveState();
  EXPECT_EQ(seen, (std::vector<std::string>{"settings: replyCounter written 1x",
                                            "secrets: states written 1x"}));

  seen.clear();
  h.secrets.onFlush = [&] {
    seen.push_back(h.secrets.items.empty() ? "secrets: forgotten" : "secrets: still held");
  };
  h.settings.onFlush = [&] { seen.push_back("settings"); };
  h.bridge->wifi().forgetApprovedPhones();
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre("secrets: forgotten", "settings"));
}

// Through the bridge: frames accepted before a crash, whose key state never reached the
// protected store, are refused after the restart because their floor reached the counter store.
TEST(CounterFloors, FramesAcceptedBeforeACrashAreRefusedAfterTheRestart) {
  std::vector<Bytes> played;
  for (std::uint16_t seq = 1; seq <= 5; ++seq)
    played.push_back(phone::signedMidi(seq, kKey, 1 + seq, kNote));

  TrustHarness before;
  before.approve(kKey, "DJ", true, true, 0);
  before.start();
  auto phone = before.phoneAt("192.168.1.20", 53012, kKey);
  phone.send(phone::signedPing(phone::kPingV3, phone::kEcho, kKey, 1));
  for (const Bytes& frame : played) phone.send(frame);
  before.time.runReady();
  ASSERT_EQ(before.midi.toMixxx.size(), played.size());
  EXPECT_EQ(before.counters.floors.at(kKeyId), 6u);
  // The crash: no save ran, so the protected store still holds counter 0.
  EXPECT_EQ(before.secrets.items["approvedPhonesV2"][kKey]["counter"], 0);

  TrustHarness after;
  after.secrets.items = before.secrets.items;
  after.counters.floors = before.counters.floors;
  after.start();
  auto replay = after.phoneAt("192.168.1.20", 53012, kKey);
  replay.send(phone::signedPing(phone::kPingV3, phone::kEcho, kKey, 7));
  for (const Bytes& frame : played) replay.send(frame);
  after.time.runReady();
  EXPECT_TRUE(after.midi.toMixxx.empty()) << "replayed frames reached Mixxx";
  replay.send(phone::signedMidi(9, kKey, 8, kNote));
  after.time.runReady();
  EXPECT_EQ(after.midi.toMixxx.size(), 1u);
}

// A phone that pings or plays writes nothing but its floors: not its key state, not the reply
// counter its signed pongs move. Each accepted ping and frame sends the window to the counter
// store at once; the key state goes when the phone leaves.
TEST(CounterFloors, APhoneThatPingsOrPlaysWritesOnlyItsFloors) {
  TrustHarness h;
  h.approve(kKey, "DJ", true, true, 0);
  h.start();
  EXPECT_EQ(h.settings.writes["replyCounter"], 1) << "the start value is written at start";
  auto phone = h.phoneAt("192.168.1.20", 53012, kKey);
  const auto settingsBefore = h.settings.writes;
  auto secretsBefore = h.secrets.writes;
  for (int second = 0; second < 60; ++second) {
    phone.signedPing();
    h.time.advance(1);
  }
  ASSERT_TRUE(h.hasPhone());
  EXPECT_EQ(h.counters.records, 60);
  EXPECT_EQ(h.counters.floors.at(kKeyId), phone.counter);

  phone.signedMidi(1, kNote);
  h.time.runReady();
  EXPECT_EQ(h.counters.records, 61);
  EXPECT_EQ(h.counters.floors.at(kKeyId), phone.counter);
  phone.signedPing();
  h.time.advance(2);
  EXPECT_EQ(h.settings.writes, settingsBefore);
  EXPECT_EQ(h.secrets.writes, secretsBefore) << "no key-state save while the phone is there";

  // The key state goes when the phone leaves.
  h.time.advance(4);
  EXPECT_FALSE(h.hasPhone());
  EXPECT_EQ(h.secrets.writes["approvedPhonesV2"], secretsBefore["approvedPhonesV2"] + 1);
  EXPECT_EQ(h.secrets.items["approvedPhonesV2"][kKey]["counter"], phone.counter);

  h.bridge->wifi().forgetApprovedPhones();
  EXPECT_EQ(h.counters.forgets, 1);
  EXPECT_GE(h.counters.flushes, 1);
}

// A kill can fall between any two instructions: the floor must be in the store before the
// frame's MIDI reaches the port, or a replay of a note Mixxx already played would be taken
// after the restart.
TEST(CounterFloors, TheFloorIsRecordedBeforeTheFrameReachesMixxx) {
  TrustHarness h;
  h.approve(kKey, "DJ", true, true, 0);
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012, kKey);
  phone.signedPing();
  h.time.runReady();
  std::vector<std::size_t> inMixxxAtRecord;
  h.counters.onRecord = [&] { inMixxxAtRecord.push_back(h.midi.toMixxx.size()); };
  phone.signedMidi(1, kNote);
  phone.signedMidi(2, kNote);
  h.time.runReady();
  EXPECT_EQ(h.midi.toMixxx.size(), 2u);
  EXPECT_EQ(inMixxxAtRecord, (std::vector<std::size_t>{0, 1}));
  h.counters.onRecord = nullptr;
}

}  // namespace
}  // namespace kavren::testing
