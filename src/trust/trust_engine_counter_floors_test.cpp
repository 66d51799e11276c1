// Replay windows across a crash, as the engine decides them: a window moved by any accepted
// signed frame (MIDI, ping, goodbye) is recorded at once, playing writes nothing else, and a
// restart takes the higher of the stored key state and the counter store's floor. (The same through
// the store adapters, and the order of floor and MIDI: src/wifi/wifi_link_stores_test.cpp.)
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/engine_harness.h"
#include "fakes/test_phone.h"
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

TEST(CounterFloors, EveryAcceptedSignedFrameRecordsItsWindow) {
  EngineHarness h;
  h.start(storedWith(0));
  h.datagram(kPhone, phone::signedPing(phone::kPingV3, phone::kEcho, kKey, 10));
  h.datagram(kPhone, phone::signedMidi(1, kKey, 12, kNote));
  h.datagram(kPhone, phone::signedMidi(2, kKey, 11, kNote));  // late, inside the window
  h.datagram(kPhone, phone::signedPing(phone::kPingSigned, phone::kEcho, kKey, 13));
  h.datagram(kPhone, phone::signedBye(kKey, 14));
  std::vector<std::uint64_t> recorded;
  for (const auto& floor : floorsIn(h)) {
    EXPECT_EQ(floor.keyId, kKeyId);
    recorded.push_back(floor.floor);
  }
  EXPECT_EQ(recorded, (std::vector<std::uint64_t>{10, 12, 12, 13, 14}))
      << "each frame's window top, never lower";

  // Refused frames (replays, wrong tags) record nothing.
  h.clear();
  h.datagram(kPhone, phone::signedMidi(3, kKey, 12, kNote));
  h.datagram(kPhone, phone::signedPing(phone::kPingV3, phone::kEcho, kKey, 10));
  Bytes forged = phone::signedMidi(4, kKey, 50, kNote);
  forged.back() ^= 1;
  h.datagram(kPhone, forged);
  EXPECT_TRUE(floorsIn(h).empty());

  h.engine.forget(h.now, h.out);
  EXPECT_EQ(h.all<effect::ForgetFloors>().size(), 1u);
}

// The counter store holds the window: a phone that plays and pings for minutes makes no save
// of the key states and no write of the settings, and nothing wakes the engine for one.
TEST(CounterFloors, PlayingWritesNothingButTheFloors) {
  EngineHarness h;
  h.start(storedWith(0));
  h.datagram(kPhone, phone::signedPing(phone::kPingV3, phone::kEcho, kKey, 1));
  h.clear();
  std::uint64_t counter = 1;
  for (int second = 0; second < 120; ++second) {
    h.datagram(kPhone, phone::signedPing(phone::kPingV3, phone::kEcho, kKey, ++counter));
    for (int frame = 0; frame < 20; ++frame) {
      ++counter;
      h.datagram(kPhone,
                 phone::signedMidi(static_cast<std::uint16_t>(counter), kKey, counter, kNote));
      h.mixxx({0xB0, 0x01, 0x01});
      h.advance(0.05);
    }
  }
  EXPECT_TRUE(h.all<effect::SaveSecret>().empty());
  EXPECT_TRUE(h.all<effect::SaveSetting>().empty());
  EXPECT_EQ(floorsIn(h).size(), 120u * 21u);
  EXPECT_FALSE(h.engine.keys().unsaved());

  // What changed still reaches the protected store when the phone leaves.
  h.clear();
  h.advance(4);
  ASSERT_FALSE(h.engine.activePhone().present());
  const auto saved = h.all<effect::SaveSecret>();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].value[kKey]["counter"], counter);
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
      h.datagram(kPhone,
                 phone::signedMidi(static_cast<std::uint16_t>(counter), kKey, counter, kNote));
    EXPECT_TRUE(h.toMixxx.empty()) << c.what;
    h.datagram(kPhone, phone::signedMidi(7, kKey, c.floor + 2, kNote));
    EXPECT_EQ(h.toMixxx.size(), 1u) << c.what;
  }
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
  h.mixxx({0xB0, 0x01, 0x01});                                                   // past the reserve
  h.datagram(kPhone, phone::signedPing(phone::kPingV3, phone::kEcho, kKey, 2));  // stays alive
  h.advance(2);
  ASSERT_TRUE(h.engine.activePhone().present());
  const auto written = h.all<effect::SaveSetting>();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].value, json(h.engine.keys().replyCounter()));
}

}  // namespace
}  // namespace kavren::testing
