// Replay windows across a crash: a window moved by a MIDI frame reaches the counter store at
// once, one moved only by pings waits for the next regular save, and a restart takes the higher
// of the stored key state and the counter store's floor. A phone that only pings leaves the
// disk alone.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/engine_harness.h"
#include "fakes/test_phone.h"
#include "fakes/trust_harness.h"
#include "link/link_v2.h"
#include "link/link_v3.h"

namespace kavren::testing {
namespace {

using nlohmann::json;

const Endpoint kPhone = ipv4("192.168.1.20", 53012);
const std::string kKey = "0123456789abcdef0123456789abcdef";
const Bytes kNote = {0x90, 0x3C, 0x7F};
const std::uint32_t kKeyId = LinkV2::keyIdNumber(kKey);

TrustEngine::Stored storedWith(std::int64_t v2Counter,
                               std::map<std::uint32_t, std::uint64_t> floors = {}) {
  return {json::object({{kKey, "DJ"}}),
          json::object({{kKey, {{"signs", true}, {"replies", true}, {"counter", v2Counter}}}}),
          json(0), std::move(floors)};
}

std::vector<effect::RecordFloor> floorsIn(const EngineHarness& h) {
  return h.all<effect::RecordFloor>();
}

TEST(CounterFloors, MidiFramesRecordTheirWindowPingsDoNot) {
  EngineHarness h;
  h.start(storedWith(0));
  h.datagram(kPhone, phone::signedPing(phone::kPingV3, phone::kEcho, kKey, 10));
  EXPECT_TRUE(floorsIn(h).empty()) << "a ping's window waits for the next save";

  h.datagram(kPhone, phone::signedMidi(1, kKey, 12, kNote));
  h.datagram(kPhone, phone::signedMidi(2, kKey, 11, kNote));  // late, inside the window
  const auto recorded = floorsIn(h);
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].keyId, kKeyId);
  EXPECT_EQ(recorded[0].floor, 12u);
  EXPECT_EQ(recorded[1].floor, 12u) << "the floor is the window's top, never lower";

  // Refused frames (replays, wrong tags) record nothing.
  h.clear();
  h.datagram(kPhone, phone::signedMidi(3, kKey, 12, kNote));
  Bytes forged = phone::signedMidi(4, kKey, 50, kNote);
  forged.back() ^= 1;
  h.datagram(kPhone, forged);
  EXPECT_TRUE(floorsIn(h).empty());

  h.engine.forget(h.now, h.out);
  EXPECT_EQ(h.all<effect::ForgetFloors>().size(), 1u);
}

TEST(CounterFloors, RestartRefusesFramesAtOrBelowTheHigherOfStateAndFloor) {
  struct Case {
    const char* what;
    std::int64_t v2Counter;
    std::map<std::uint32_t, std::uint64_t> floors;
    std::uint64_t floor;  // what the restarted window refuses up to
  };
  const Case cases[] = {
      {"the counter file is ahead of the key state", 100, {{kKeyId, 140}}, 140},
      {"the key state is ahead", 150, {{kKeyId, 140}}, 150},
      {"another key id's floor changes nothing", 100, {{kKeyId + 1, 900}}, 100},
      {"no key state yet: the file alone", -1, {{kKeyId, 140}}, 140},
  };
  for (const Case& c : cases) {
    EngineHarness h;
    TrustEngine::Stored stored = storedWith(c.v2Counter, c.floors);
    if (c.v2Counter < 0) stored.phonesV2 = json::object();
    h.start(stored);
    h.datagram(kPhone, phone::signedPing(phone::kPingV3, phone::kEcho, kKey, c.floor + 1));
    for (const std::uint64_t counter : {c.floor - 1, c.floor})
      h.datagram(kPhone, phone::signedMidi(static_cast<std::uint16_t>(counter), kKey, counter, kNote));
    EXPECT_TRUE(h.toMixxx.empty()) << c.what;
    h.datagram(kPhone, phone::signedMidi(7, kKey, c.floor + 2, kNote));
    EXPECT_EQ(h.toMixxx.size(), 1u) << c.what;
  }
}

// Through the bridge: frames accepted before a crash, whose key state never reached the
// protected store, are refused after the restart because their floor reached the counter store.
TEST(CounterFloors, FramesAcceptedBeforeACrashAreRefusedAfterTheRestart) {
  std::vector<Bytes> played;
  for (std::uint16_t seq = 1; seq <= 5; ++seq) played.push_back(phone::signedMidi(seq, kKey, 1 + seq, kNote));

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

// A phone that only pings writes nothing: not its key state, not the reply counter its signed
// pongs move. Playing sends the window to the counter store at once and the key state with the
// next regular save; the pings' changes go with it or when the phone leaves.
TEST(CounterFloors, APhoneThatOnlyPingsKeepsTheDiskQuiet) {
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
  EXPECT_EQ(h.settings.writes, settingsBefore);
  EXPECT_EQ(h.secrets.writes, secretsBefore);
  EXPECT_EQ(h.counters.records, 0);

  phone.signedMidi(1, kNote);
  h.time.runReady();
  EXPECT_EQ(h.counters.records, 1);
  EXPECT_EQ(h.counters.floors.at(kKeyId), phone.counter);
  phone.signedPing();
  h.time.advance(2);
  EXPECT_EQ(h.secrets.writes["approvedPhonesV2"], secretsBefore["approvedPhonesV2"] + 1)
      << "the key state goes with the next regular save";
  EXPECT_EQ(h.secrets.items["approvedPhonesV2"][kKey]["counter"], phone.counter);

  // Pings alone again; their window goes when the phone leaves.
  phone.signedPing();
  h.time.advance(1);
  const int v2Writes = h.secrets.writes["approvedPhonesV2"];
  h.time.advance(3);
  EXPECT_FALSE(h.hasPhone());
  EXPECT_EQ(h.secrets.writes["approvedPhonesV2"], v2Writes + 1);
  EXPECT_EQ(h.secrets.items["approvedPhonesV2"][kKey]["counter"], phone.counter);

  h.bridge->forgetApprovedPhones();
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

TEST(CounterFloors, TheReplyCounterIsWrittenOnlyWhenItPassesItsReserve) {
  EngineHarness h;
  h.start(storedWith(0));
  ASSERT_EQ(h.all<effect::SaveSetting>().size(), 1u) << "the start value";
  const std::uint64_t start = h.engine.keys().replyCounter();
  h.clear();
  h.datagram(kPhone, phone::signedPing(phone::kPingV3, phone::kEcho, kKey, 1));
  const std::uint64_t half = LinkV3::counterSaveMargin / 2;
  for (std::uint64_t sent = 1; sent < half; ++sent) {
    h.mixxx({0xB0, 0x01, 0x01});
    if (sent % 1024 == 0) h.clear();
  }
  h.clear();
  h.advance(2);
  EXPECT_EQ(h.engine.keys().replyCounter(), start + half);
  EXPECT_TRUE(h.all<effect::SaveSetting>().empty()) << "within the reserve";
  h.mixxx({0xB0, 0x01, 0x01});  // past the reserve
  h.datagram(kPhone, phone::signedPing(phone::kPingV3, phone::kEcho, kKey, 2));  // stays alive
  h.advance(2);
  ASSERT_TRUE(h.engine.activePhone().present());
  const auto written = h.all<effect::SaveSetting>();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].value, json(h.engine.keys().replyCounter()));
}

}  // namespace
}  // namespace kavren::testing
