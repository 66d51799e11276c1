// The key store alone: reading stored values back (damaged ones count as absent, counters are
// clamped), the reply counter's start, what a save writes, and the key-id index. (Loading and
// saving through the store adapters: src/wifi/wifi_link_stores_test.cpp.)
#include "trust/key_store.h"

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/test_phone.h"
#include "link/link_v2.h"

namespace kavren::testing {
namespace {

using nlohmann::json;

// Three 32-character lower-case hex texts. The index test below expects each to be found under its
// own key id.
const std::string kKey1 = "0123456789abcdef0123456789abcdef";
const std::string kKey2 = "fedcba9876543210fedcba9876543210";
const std::string kKey3 = "00112233445566778899aabbccddeeff";
// kMaxSigned is the cap that storedCounter and saveStates put on window tops; kMax64 is where the
// reply counter saturates.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();

// Each case loads only a reply counter. The start is the larger of the stored value plus the
// margin (saturating at kMax64) and the clock. The expectations put that margin at 1000000, so "at
// the clock" starts at clockMs + 1000000 and "margin reaching the clock" starts at clockMs itself.
TEST(KeyStore, ReplyCounterStartsPastTheStoredValueOrAtTheClock) {
  struct Case {
    const char* what;
    std::optional<json> stored;
    // 0 cannot be a real start here because the clock is far above zero, so it works as a marker.
    std::uint64_t expected;  // 0 means "the clock"
  };
  const std::uint64_t clockMs = 1767225600000;  // the harness clock
  // Negative, text and boolean values read as 0 and fall back to the clock. 2.5e12 is truncated to
  // an integer. kMax64 - 999999 plus the margin would pass kMax64, so it saturates, and so does
  // 1e30.
  const Case cases[] = {
      {"nothing stored", std::nullopt, 0},
      {"far below the clock", 5, 0},
      {"margin reaching the clock", clockMs - 1000000, 0},
      {"at the clock", clockMs, clockMs + 1000000},
      {"negative", -5, 0},
      {"text", "99999999999999", 0},
      {"boolean", true, 0},
      {"fraction", 2.5e12, 2500000000000 + 1000000},
      {"margin just fits", kMax64 - 1000000, kMax64},
      {"margin overflows", kMax64 - 999999, kMax64},
      {"largest", kMax64, kMax64},
      {"huge fraction", 1e30, kMax64},
  };
  const Time wall{std::chrono::milliseconds{clockMs}};
  for (const Case& c : cases) {
    KeyStore keys;
    EXPECT_FALSE(keys.load(std::nullopt, std::nullopt, c.stored, wall)) << "no phones, no line";
    const std::uint64_t expected = c.expected ? c.expected : clockMs;
    EXPECT_EQ(keys.replyCounter(), expected) << c.what;

    // The start value is written at the first save, and only once.
    Effects out;
    // Two saves in a row: the first writes because the start is still unsaved; the second finds
    // the counter equal to what was written and no dirty state, so it adds nothing.
    keys.save(Instant{}, out);
    keys.save(Instant{}, out);
    ASSERT_EQ(out.size(), 1u) << c.what;
    const auto& written = std::get<effect::SaveSetting>(out[0]);
    EXPECT_EQ(written.name, "replyCounter");
    EXPECT_EQ(written.value, json(expected)) << c.what;
  }
}

// Damage is all or nothing for each dictionary, while a bad field inside one state only falls back
// to that field's default.
TEST(KeyStore, StoredValuesOfTheWrongTypeCountAsAbsent) {
  using State = std::tuple<bool, bool, std::uint64_t>;  // signs, replies, window floor
  struct Case {
    const char* what;
    json phones;
    json v2;
    std::size_t phoneCount;
    std::map<std::string, State> states;
  };
  const json named = {{kKey1, "DJ"}};
  // Builds a v2 dictionary that holds one state, for kKey1 only.
  auto v2With = [](json entry) { return json{{kKey1, std::move(entry)}}; };
  const Case cases[] = {
      {"a name that is not text voids every phone",
       {{kKey1, "DJ"}, {kKey2, 5}},
       json::object(),
       0,
       {}},
      {"phones not a dictionary", json::array({kKey1}), json::object(), 0, {}},
      {"one state that is not a dictionary voids every state",
       named,
       {{kKey1, {{"signs", true}}}, {kKey2, "x"}},
       1,
       {}},
      {"state of a key that is not approved", named, {{kKey2, {{"signs", true}}}}, 1, {}},
      {"well typed",
       named,
       v2With({{"signs", true}, {"replies", true}, {"counter", 500}}),
       1,
       {{kKey1, {true, true, 500}}}},
      {"flags as text",
       named,
       v2With({{"signs", "yes"}, {"replies", 1}, {"counter", 500}}),
       1,
       {{kKey1, {false, false, 500}}}},
      {"counter missing", named, v2With({{"signs", true}}), 1, {{kKey1, {true, false, 0}}}},
      {"counter zero", named, v2With({{"counter", 0}}), 1, {{kKey1, {false, false, 0}}}},
      {"counter negative", named, v2With({{"counter", -7}}), 1, {{kKey1, {false, false, 0}}}},
      {"counter as text", named, v2With({{"counter", "12"}}), 1, {{kKey1, {false, false, 0}}}},
      {"counter as boolean", named, v2With({{"counter", true}}), 1, {{kKey1, {false, false, 0}}}},
      {"counter with a fraction",
       named,
       v2With({{"counter", 2.9}}),
       1,
       {{kKey1, {false, false, 2}}}},
      {"counter past 2^63 - 1",
       named,
       v2With({{"counter", kMax64}}),
       1,
       {{kKey1, {false, false, static_cast<std::uint64_t>(kMaxSigned)}}}},
  };
  // Every case loads into a fresh store with no reply counter and no counter-file floors.
  for (const Case& c : cases) {
    KeyStore keys;
    (void)keys.load(c.phones, c.v2, std::nullopt, Time{});
    EXPECT_EQ(keys.phones().size(), c.phoneCount) << c.what;
    std::map<std::string, State> states;
    for (const auto& [key, name] : keys.phones()) {
      // Every approved phone must be in the key-id index, whether or not it has a state.
      EXPECT_NE(keys.keyWithId(LinkV2::keyIdNumber(key)), nullptr) << c.what;
      const auto* state = keys.state(key);
      if (!state) continue;
      // A loaded window starts with top equal to floor and is not dirty, so loading alone writes
      // no state.
      EXPECT_EQ(state->window.top(), state->window.floor()) << c.what;
      EXPECT_FALSE(state->dirty) << c.what;
      states[key] = {state->signs, state->replies, state->window.floor()};
    }
    // Comparing stateCount catches states for keys outside phones(), which the loop above never
    // visits.
    EXPECT_EQ(keys.stateCount(), states.size()) << c.what;
    EXPECT_EQ(states, c.states) << c.what;
  }
}

// kKey2 has no state and kKey1 has counter 10, so the first save finds nothing dirty.
TEST(KeyStore, SavingWritesOnlyWhatChangedAndCapsCountersAt2To63Minus1) {
  KeyStore keys;
  (void)keys.load(json{{kKey1, "DJ"}, {kKey2, "Booth"}},
                  json{{kKey1, {{"signs", true}, {"replies", false}, {"counter", 10}}}},
                  std::nullopt, Time{});
  auto secretsWritten = [](const Effects& out) {
    std::vector<json> values;
    for (const auto& e : out)
      if (auto* s = std::get_if<effect::SaveSecret>(&e)) values.push_back(s->value);
    return values;
  };
  Effects out;
  keys.save(Instant{}, out);
  // This save writes the reply counter's start as a setting, but no secret.
  EXPECT_TRUE(secretsWritten(out).empty()) << "nothing dirty";

  // kMax64 - 1 is above the window's floor of 10, so it is accepted; recordSigning then marks the
  // state dirty.
  ASSERT_TRUE(keys.acceptCounter(kKey1, kMax64 - 1));
  keys.recordSigning(kKey1, false);
  out.clear();
  keys.save(Instant{}, out);
  const auto written = secretsWritten(out);
  ASSERT_EQ(written.size(), 1u);
  const json& v2 = written[0];
  // The top kMax64 - 1 is written as kMaxSigned, a value that storedCounter reads back unchanged.
  EXPECT_EQ(v2, (json{{kKey1, {{"signs", true}, {"replies", false}, {"counter", kMaxSigned}}}}));
  EXPECT_FALSE(v2[kKey1]["counter"].is_number_unsigned()) << "stored as a signed number";
  EXPECT_FALSE(keys.state(kKey1)->dirty);
  out.clear();
  // saveStates cleared the dirty flag, so this save writes no secret.
  keys.save(Instant{}, out);
  EXPECT_TRUE(secretsWritten(out).empty());

  // The next run starts the key's window at the capped value.
  KeyStore next;
  (void)next.load(json{{kKey1, "DJ"}}, v2, std::nullopt, Time{});
  // Reading the capped value back gives the cap as the floor, not a wrapped or lowered one.
  EXPECT_EQ(next.state(kKey1)->window.floor(), static_cast<std::uint64_t>(kMaxSigned));
}

TEST(KeyStore, KeyIdsIndexEveryApprovedPhone) {
  KeyStore keys;
  (void)keys.load(json{{kKey1, "DJ"}, {kKey2, "Booth"}}, std::nullopt, std::nullopt, Time{});
  for (const auto& key : {kKey1, kKey2}) {
    // The test phone's key id, read with readBig from its first four bytes, must find the key in
    // the store's index.
    const auto id = static_cast<std::uint32_t>(phone::readBig(phone::keyId(key), 0, 4));
    ASSERT_NE(keys.keyWithId(id), nullptr);
    EXPECT_EQ(*keys.keyWithId(id), key);
  }
  // The index follows every approval.
  Effects out;
  // approve adds to the index at once, and forget() empties the index together with the phones.
  keys.approve(kKey3, "Laptop", out);
  EXPECT_EQ(*keys.keyWithId(LinkV2::keyIdNumber(kKey3)), kKey3);
  keys.forget();
  EXPECT_EQ(keys.keyWithId(LinkV2::keyIdNumber(kKey1)), nullptr);
}

}  // namespace
}  // namespace kavren::testing
