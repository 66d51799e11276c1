// The trust engine on its own: bytes and times in, effects compared, no queue or network in
// between. This file holds what concerns every phone generation: which handler a datagram
// reaches, the host a phone is known by, the time grid (silence, saves, deadlines). The
// conversations of each generation are in trust_engine_<topic>_test.cpp beside it. The phones
// are the test's own, built from the wire formats.
#include "trust/trust_engine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "fakes/engine_harness.h"
#include "fakes/test_phone.h"
#include "link/link_v2.h"
#include "link/phone_datagram.h"

namespace kavren::testing {
namespace {

using namespace phone;
using nlohmann::json;

const Endpoint kAt = ipv4("192.168.1.20", 53012);
const Bytes kWaitFrame{0x4D, kWait};

const std::string kSignKey = "0123456789abcdef0123456789abcdef";
const std::string kLegacyKey = "fedcba9876543210fedcba9876543210";

// ---- Which handler a datagram reaches ------------------------------------------------------

// The parser gives every unsigned type a legacy record, and the legacy handler alone takes any
// frame on an admitted connection as a sign of life: a frame of such a type keeps the active
// legacy phone from going quiet. Signed and pairing types have their own records (or none,
// when too short to hold their fields), and a frame no key or session vouches for keeps nobody
// alive.
TEST(Dispatch, OnlySignedAndPairingTypesBypassTheLegacyHandler) {
  struct Case {
    std::uint8_t type;
    bool legacy;
  };
  const Case cases[] = {
      {0x21, false}, {0x23, false}, {0x30, false}, {0x7E, false}, {0x24, false}, {0x26, false},
      {0x01, true},  {0x10, true},  {0x22, true},  {0x25, true},  {0x27, true},  {0x31, true},
      {0x03, true},  {0x00, true},  {0x7D, true},  {0xFF, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    // 30 bytes: long enough for every family but the pairing frames, signed by nobody.
    Bytes frame(30, 0xEE);
    frame[0] = 0x4D;
    frame[1] = c.type;
    const auto record = parsePhoneDatagram(frame);
    const bool legacyRecord = record && (std::holds_alternative<LegacyPing>(*record) ||
                                         std::holds_alternative<LegacyMidi>(*record) ||
                                         std::holds_alternative<LegacyBye>(*record) ||
                                         std::holds_alternative<LegacyOther>(*record));
    EXPECT_EQ(legacyRecord, c.legacy);

    EngineHarness h;
    h.approve(kLegacyKey, "DJ Phone");
    h.start();
    h.datagram(kAt, legacyPing(kEcho, "DJ Phone", kLegacyKey));
    h.advance(2.5);
    h.clear();
    h.datagram(kAt, frame);
    EXPECT_TRUE(h.isActive(kAt)) << "no frame drops the phone at once";
    h.advance(1);
    EXPECT_EQ(h.logged("Wi-Fi: phone went quiet"), !c.legacy);
    EXPECT_EQ(h.engine.activePhone().present(), c.legacy);
  }
}

TEST(Dispatch, LegacyByeIsATypeOfItsOwnAndSignedByeIsSigned) {
  EngineHarness h;
  h.approve(kLegacyKey, "DJ Phone");
  h.start();
  h.datagram(kAt, legacyPing(kEcho, "", kLegacyKey));
  h.datagram(kAt, {0x4D, 0x7E});  // too short for a signed bye: ignored
  EXPECT_TRUE(h.hasPhone());
  h.datagram(kAt, {0x4D, 0x7F});  // a complete legacy bye
  EXPECT_FALSE(h.hasPhone());
  EXPECT_TRUE(h.logged("Wi-Fi: phone left"));
}

TEST(TrustEngine, HostKeyIsTheAddressOfAnAddressEndpointOrElseItsText) {
  EXPECT_EQ(hostKey(ipv4("192.168.1.20", 1)), "192.168.1.20");
  EXPECT_EQ(hostKey(ipv4("192.168.1.20", 65000)), "192.168.1.20");
  const Endpoint service{"Kavren._kavren._udp.local.", std::nullopt};
  EXPECT_EQ(hostKey(service), "Kavren._kavren._udp.local.");
}

// ---- Conversations and the time grid --------------------------------------------------------

TEST(TrustEngine, DeniedHostWaitsSixtySecondsAndAnUnansweredRequestIsWithdrawn) {
  EngineHarness h;
  h.start();
  h.datagram(kAt, legacyPing(kEcho, "A"));
  h.answer(h.all<effect::Ask>()[0].request.id, false);
  EXPECT_TRUE(h.logged("Wi-Fi: \"A\" denied (no new prompt for 60 s)"));
  h.clear();
  h.advance(59.9);
  h.datagram(kAt, legacyPing(kEcho, "A"));
  EXPECT_TRUE(h.all<effect::Ask>().empty());
  EXPECT_EQ(h.sentTo(kAt), std::vector<Bytes>{kWaitFrame});
  h.advance(0.1);
  h.datagram(kAt, legacyPing(kEcho, "A"));
  ASSERT_EQ(h.all<effect::Ask>().size(), 1u);
  const std::int64_t id = h.all<effect::Ask>()[0].request.id;
  EXPECT_EQ(h.engine.nextDeadline(), h.now + 10.0)
      << "the first tick after the reply record from 59.9 s runs out, ahead of the request's "
         "check";

  // The phone stops asking: its request is withdrawn 120 s after it was made.
  h.clear();
  h.advance(119.9);
  EXPECT_TRUE(h.all<effect::Withdraw>().empty());
  h.advance(0.1);
  ASSERT_EQ(h.all<effect::Withdraw>().size(), 1u);
  EXPECT_EQ(h.all<effect::Withdraw>()[0].id, id);
  EXPECT_TRUE(
      h.logged("Wi-Fi: the request from 192.168.1.20 was withdrawn (that phone stopped asking)"));
  h.clear();
  h.answer(id, true);
  EXPECT_TRUE(h.out.empty()) << "an answer to a withdrawn request changes nothing";
}

// Forgetting every phone: the stores drop both phone dictionaries (not the reply counter),
// hand-offs and admissions end, and the active phone keeps its connection.
TEST(TrustEngine, ForgettingEveryPhoneKeepsTheActivePhoneAndTheReplyCounter) {
  EngineHarness h;
  h.approve(kSignKey, "DJ");
  h.approve(kLegacyKey, "Booth");
  h.stored.phonesV2 = json{{kSignKey, {{"signs", false}}}};
  h.start();
  h.engine.save(h.now, h.out);
  // A phone approved and waiting for its key.
  auto third = h.phoneAt("192.168.1.22", 1);
  third.send(legacyPing(kEcho, "New"));
  h.answer(true);
  ASSERT_TRUE(h.engine.desk().handingOff());
  auto activePhone = h.phoneAt("192.168.1.20", 1, kSignKey);
  activePhone.ping();
  const ConnectionId active = h.idOf(activePhone.at);
  ASSERT_TRUE(h.isActive(activePhone.at));
  ASSERT_EQ(h.engine.admissions().size(), 1u);

  h.clear();
  h.forget();

  std::vector<std::string> removed;
  for (const auto& r : h.all<effect::RemoveStored>()) removed.emplace_back(r.name);
  EXPECT_EQ(removed, (std::vector<std::string>{"approvedPhones", "approvedPhonesV2"}))
      << "the reply counter stays";
  EXPECT_EQ(h.all<effect::ForgetFloors>().size(), 1u);
  EXPECT_TRUE(h.engine.keys().phones().empty() && (h.engine.keys().stateCount() == 0));
  EXPECT_EQ(h.engine.keys().keyWithId(LinkV2::keyIdNumber(kSignKey)), nullptr);
  EXPECT_TRUE(!h.engine.desk().handingOff() && h.engine.admissions().empty());
  EXPECT_FALSE(h.cancelled(active));
  EXPECT_TRUE(h.isActive(activePhone.at));
  EXPECT_EQ(h.log.back(), "Wi-Fi: forgot every approved phone");
}

// The grid from start: a silent phone dropped at the first tick that finds it silent, counters
// saved at start, after the drop and every 2 s while something is left to expire.
TEST(Watchdog, DropsASilentPhoneAndSavesCountersEveryTwoSeconds) {
  EngineHarness h;
  h.approve(kLegacyKey, "DJ Phone");
  h.start();
  EXPECT_EQ(h.all<effect::SaveSetting>().size(), 1u) << "the reply counter's start value";
  h.datagram(kAt, phone::legacyPing(phone::kEcho, "DJ", kLegacyKey));
  ASSERT_TRUE(h.isActive(kAt));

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
  h.datagram(kAt, phone::legacyPing(phone::kEcho, "DJ"));  // a wait and a request
  EXPECT_EQ(h.engine.nextDeadline(), h.now + 10.5)
      << "the first tick of the grid after the wait's reply record runs out";
}

// ---- When the engine needs waking ------------------------------------------------------------

TrustEngine::Stored storedPhones() {
  return {json::object({{kLegacyKey, "Old Phone"}, {kSignKey, "New Phone"}}),
          json::object({{kSignKey, {{"signs", true}, {"replies", true}, {"counter", 0}}}}),
          json(0),
          {}};
}

// Moves the harness to `t0 + at` seconds with one tick call, as a timer would.
void tickAt(EngineHarness& h, Instant t0, double at) {
  h.now = t0 + at;
  h.advance(0);
}

std::int64_t lastAsked(const EngineHarness& h) {
  return h.all<effect::Ask>().back().request.id;
}

TEST(NextDeadline, IsTheFirstGridTickAtWhichSomethingFallsDue) {
  struct Case {
    const char* what;
    std::function<void(EngineHarness&, Instant)> setUp;
    std::optional<double> expected;  // seconds after start; the grid ticks on whole seconds
  };
  const Bytes commit(32, 0x42);
  const Case cases[] = {
      {"idle", [](EngineHarness&, Instant) {}, std::nullopt},
      {"a phone pinged at 0.3 s: silent from 3.3 s",
       [](EngineHarness& h, Instant t0) {
         h.now = t0 + 0.3;
         h.datagram(kAt, legacyPing(kEcho, "DJ", kLegacyKey));
       },
       4},
      {"a phone pinged on a tick: exactly 3 s later counts as silent",
       [](EngineHarness& h, Instant t0) {
         tickAt(h, t0, 1);
         h.datagram(kAt, signedPing(kPingV3, kEcho, kSignKey, 5));
       },
       4},
      {"a signed MIDI frame: its window is saved on the save cadence",
       [](EngineHarness& h, Instant t0) {
         h.now = t0 + 0.3;
         h.datagram(kAt, signedMidi(1, kSignKey, 5, {0x90, 0x3C, 0x7F}));
       },
       2},
      {"a signed ping: it waits for the next save, no wake-up for it",
       [](EngineHarness& h, Instant t0) {
         h.now = t0 + 0.3;
         h.datagram(kAt, signedPing(kPingV3, kEcho, kSignKey, 5));
       },
       4},
      {"a phone asks: the wait sent at 0.3 s is forgotten from 10.3 s",
       [](EngineHarness& h, Instant t0) {
         h.now = t0 + 0.3;
         h.datagram(kAt, legacyPing(kEcho, "A"));
       },
       11},
      {"an open request alone: its check, off the grid",
       [](EngineHarness& h, Instant t0) {
         h.now = t0 + 0.3;
         h.datagram(kAt, legacyPing(kEcho, "A"));
         tickAt(h, t0, 20);
       },
       120.3},
      {"a denial until 60.5 s",
       [](EngineHarness& h, Instant t0) {
         h.now = t0 + 0.3;
         h.datagram(kAt, legacyPing(kEcho, "A"));
         h.now = t0 + 0.5;
         h.answer(lastAsked(h), false);
         tickAt(h, t0, 20);
       },
       61},
      {"a hand-off until 60.5 s",
       [](EngineHarness& h, Instant t0) {
         h.now = t0 + 0.3;
         h.datagram(kAt, legacyPing(kEcho, "A"));
         h.now = t0 + 0.5;
         h.answer(lastAsked(h), true);
         tickAt(h, t0, 20);
       },
       61},
      {"an admission whose connection was never reported closed, idle from 0.3 s",
       [](EngineHarness& h, Instant t0) {
         // Straight to the engine: the phone moved to a new port, and the old connection's
         // cancellation has not come back yet.
         const Bytes ping = legacyPing(kEcho, "DJ", kLegacyKey);
         h.engine.onDatagram(1, kAt, ping, t0 + 0.3, h.out);
         for (double at = 1.3; at < 30; at += 1)
           h.engine.onDatagram(2, ipv4("192.168.1.20", 53013), ping, t0 + at, h.out);
         ASSERT_EQ(h.engine.admissions().size(), 2u);
       },
       31},
      {"a pairing session seen at 0.3 s: idle from 180.3 s",
       [&](EngineHarness& h, Instant t0) {
         h.now = t0 + 0.3;
         h.datagram(kAt, commitFrame(kEcho, commit, "A"));
         ASSERT_TRUE(h.engine.sessions().contains("192.168.1.20"));
         tickAt(h, t0, 20);
       },
       181},
  };
  for (const Case& c : cases) {
    EngineHarness h;
    h.start(storedPhones());
    const Instant t0 = h.now;
    c.setUp(h, t0);
    const auto deadline = h.engine.nextDeadline();
    const auto after =
        deadline ? std::optional<double>(secondsBetween(t0, *deadline)) : std::optional<double>();
    EXPECT_EQ(after, c.expected) << c.what;
  }
}

// A phone that only pings, once a second, wakes the engine for nothing but its pings: no timer
// and no write until it stops, then one wake-up that drops it.
TEST(NextDeadline, APingingPhoneCausesNoWakeUpBeyondItsPings) {
  struct Case {
    const char* what;
    std::function<Bytes(int)> ping;
  };
  const Case cases[] = {
      {"unsigned", [](int) { return legacyPing(kEcho, "DJ", kLegacyKey); }},
      {"signed, replies checked",
       [](int n) { return signedPing(kPingV3, kEcho, kSignKey, 10 + static_cast<unsigned>(n)); }},
  };
  for (const Case& c : cases) {
    EngineHarness h;
    h.start(storedPhones());
    const Instant t0 = h.now;
    h.clear();
    int wakeUps = 0;
    // The Wi-Fi layer's timer: armed at the deadline after every call, firing unless a ping
    // comes first.
    auto runUntil = [&](Instant until) {
      for (auto at = h.engine.nextDeadline(); at && *at < until; at = h.engine.nextDeadline()) {
        h.now = *at;
        h.advance(0);
        ++wakeUps;
      }
    };
    for (int n = 0; n < 60; ++n) {
      const Instant at = t0 + (0.3 + n);
      runUntil(at);
      h.now = at;
      h.datagram(kAt, c.ping(n));
      ASSERT_TRUE(h.isActive(kAt)) << c.what;
    }
    EXPECT_EQ(wakeUps, 0) << c.what;
    EXPECT_TRUE(h.all<effect::SaveSetting>().empty() && h.all<effect::SaveSecret>().empty())
        << c.what << ": a ping alone writes nothing";

    runUntil(t0 + 120.0);
    EXPECT_EQ(wakeUps, 1) << c.what;
    EXPECT_TRUE(h.logged("Wi-Fi: phone went quiet")) << c.what;
    EXPECT_EQ(h.engine.nextDeadline(), std::nullopt) << c.what;
  }
}

// Text for an effect, with every approved key text masked: a hand-off's key is drawn at random.
std::string describe(const Effect& e) {
  auto raw = [](ByteView b) { return std::string(b.begin(), b.end()); };
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, effect::Send>)
          // A pairing reply carries a fresh public key: its length says enough.
          return "send " + std::to_string(x.connection) + " " +
                 (x.bytes.size() > 1 && x.bytes[1] == kPairReply ? std::to_string(x.bytes.size())
                                                                 : raw(x.bytes));
        else if constexpr (std::is_same_v<T, effect::SendAgain>)
          return "again " + std::to_string(x.connection) + " " + raw(x.bytes) + " " +
                 std::to_string(x.at.time_since_epoch().count());
        else if constexpr (std::is_same_v<T, effect::Cancel>)
          return "cancel " + std::to_string(x.connection);
        else if constexpr (std::is_same_v<T, effect::CancelUnlessKept>)
          return "notice " + std::to_string(x.connection) + " " +
                 std::to_string(x.at.time_since_epoch().count());
        else if constexpr (std::is_same_v<T, effect::ToMixxx>)
          return "mixxx";
        else if constexpr (std::is_same_v<T, effect::Log>)
          return "log " + x.line;
        else if constexpr (std::is_same_v<T, effect::Ask>)
          return "ask " + std::to_string(x.request.id) + " " + x.request.host;
        else if constexpr (std::is_same_v<T, effect::Withdraw>)
          return "withdraw " + std::to_string(x.id);
        else if constexpr (std::is_same_v<T, effect::WifiPhone>)
          return "phone " + x.name.value_or("-");
        else if constexpr (std::is_same_v<T, effect::SaveSecret> ||
                           std::is_same_v<T, effect::SaveSetting>)
          return "save " + std::string(x.name) + " " + x.value.dump();
        else if constexpr (std::is_same_v<T, effect::RemoveStored>)
          return "remove " + std::string(x.name);
        else if constexpr (std::is_same_v<T, effect::RecordFloor>)
          return "floor " + std::to_string(x.keyId) + " " + std::to_string(x.floor);
        else
          return "forget floors";
      },
      e);
}

std::string masked(std::string text, const EngineHarness& h) {
  // A stored object lists the phones in the order of their keys, which are random: it is
  // written again in the order of what each key holds.
  if (const auto brace = text.find('{'); brace != std::string::npos) {
    const auto stored = nlohmann::json::parse(text.substr(brace), nullptr, false);
    if (stored.is_object()) {
      std::vector<std::string> entries;
      for (const auto& [key, value] : stored.items())
        entries.push_back(value.dump() + " for " +
                          (h.engine.keys().phones().count(key) ? "<key>" : key));
      std::sort(entries.begin(), entries.end());
      text.resize(brace);
      for (const auto& entry : entries) text += entry + "; ";
    }
  }
  for (const auto& [key, name] : h.engine.keys().phones())
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at))
      text.replace(at, key.size(), "<key>");
  return text;
}

// What a scripted run did, timed: every effect with the virtual time of the call that produced
// it, and the engine's state after each scripted input.
struct ScriptRun {
  std::vector<std::string> trace;
  int wakeUps = 0;
};

ScriptRun runScript(bool everyTick) {
  struct Step {
    double at;
    std::function<void(EngineHarness&)> act;
  };
  const Endpoint a = ipv4("192.168.1.20", 5000), b = ipv4("192.168.1.30", 5000),
                 c = ipv4("192.168.1.40", 5000), d = ipv4("192.168.1.50", 5000),
                 e = ipv4("192.168.1.60", 5000), f = ipv4("192.168.1.70", 5000);
  std::vector<Step> script;
  // An unsigned phone plays, then falls silent.
  for (double t = 0.3; t < 10; t += 1)
    script.push_back(
        {t, [a](EngineHarness& h) { h.datagram(a, legacyPing(kEcho, "A", kLegacyKey)); }});
  script.push_back({5.5, [](EngineHarness& h) { h.mixxx({0xB0, 0x01, 0x40}); }});
  // A new phone asks, is approved, gets its key from the hand-off and falls silent on a tick.
  for (double t = 13; t <= 20; t += 1)
    script.push_back({t, [b](EngineHarness& h) { h.datagram(b, legacyPing(kEcho, "B")); }});
  script.push_back({15.2, [](EngineHarness& h) { h.answer(lastAsked(h), true); }});
  // One phone asks and is denied; another asks once and stops asking.
  script.push_back({30.4, [c](EngineHarness& h) { h.datagram(c, legacyPing(kEcho, "C")); }});
  script.push_back({31.0, [](EngineHarness& h) { h.answer(lastAsked(h), false); }});
  script.push_back({40.2, [d](EngineHarness& h) { h.datagram(d, legacyPing(kEcho, "D")); }});
  // A signing phone pings and plays, so its window waits for the save cadence.
  std::uint64_t counter = 10;
  for (double t = 50.5; t < 56; t += 1)
    script.push_back({t, [e, n = counter++](EngineHarness& h) {
                        h.datagram(e, signedPing(kPingV3, kEcho, kSignKey, n));
                      }});
  script.push_back({52.7, [e, n = counter++](EngineHarness& h) {
                      h.datagram(e, signedMidi(1, kSignKey, n, {0x90, 0x3C, 0x7F}));
                    }});
  // A pairing that never goes on, and the first phone once more.
  script.push_back(
      {70.1, [f](EngineHarness& h) { h.datagram(f, commitFrame(kEcho, Bytes(32, 0x42), "F")); }});
  script.push_back(
      {100.0, [a](EngineHarness& h) { h.datagram(a, legacyPing(kEcho, "A", kLegacyKey)); }});
  std::stable_sort(script.begin(), script.end(),
                   [](const Step& x, const Step& y) { return x.at < y.at; });
  const double end = 260;

  EngineHarness h;
  h.start(storedPhones());
  const Instant t0 = h.now;
  ScriptRun run;
  std::size_t seen = 0;
  auto effects = [&] {
    const auto at = std::to_string((h.now - t0).count());
    for (; seen < h.out.size(); ++seen) run.trace.push_back(at + " " + describe(h.out[seen]));
  };
  auto record = [&](const std::string& what) {
    effects();
    const auto at = std::to_string((h.now - t0).count());
    const auto* open = h.engine.desk().firstToEnd();
    run.trace.push_back(at + " after " + what + ": active " +
                        std::to_string(h.engine.activePhone().present()) + " admitted " +
                        std::to_string(h.engine.admissions().size()) + " sessions " +
                        std::to_string(h.engine.sessions().size()) + " replies " +
                        std::to_string(h.engine.desk().replyHosts()) + " hand-off " +
                        std::to_string(h.engine.desk().handingOff()) + " open " +
                        (open ? std::to_string(open->id) : "-") + " saved " +
                        std::to_string((h.engine.keys().lastSave() - t0).count()) + " unsaved " +
                        std::to_string(h.engine.keys().unsaved()));
  };
  // When the timer would fire: every tick of the grid and every request check, or only when
  // the engine says something is due.
  auto nextWake = [&]() -> std::optional<Instant> {
    if (!everyTick) return h.engine.nextDeadline();
    const auto sinceStart = (h.now - t0) / std::chrono::seconds{1};
    Instant next = t0 + std::chrono::seconds{sinceStart + 1};
    if (const auto* open = h.engine.desk().firstToEnd(); open && open->endsAt < next)
      next = std::max(open->endsAt, h.now);
    return next;
  };
  auto wakeUntil = [&](Instant until) {
    for (auto wake = nextWake(); wake && *wake < until; wake = nextWake()) {
      h.now = *wake;
      h.advance(0);
      effects();
      ++run.wakeUps;
    }
  };
  for (const Step& step : script) {
    wakeUntil(t0 + step.at);
    h.now = t0 + step.at;
    step.act(h);
    record("input");
  }
  wakeUntil(t0 + end);
  h.now = t0 + end;
  h.advance(0);
  record("the end");
  for (auto& line : run.trace) line = masked(std::move(line), h);
  return run;
}

// Waking only at nextDeadline() changes nothing the engine does, nor when: every effect a
// one-second watchdog produced still comes at the same time, and the state after every input
// is the same.
TEST(NextDeadline, WakingOnlyAtTheDeadlineDoesWhatTickingEverySecondDid) {
  const ScriptRun everyTick = runScript(true);
  const ScriptRun onDeadline = runScript(false);
  // The first difference, rather than two long traces.
  const auto [mine, theirs] = std::mismatch(onDeadline.trace.begin(), onDeadline.trace.end(),
                                            everyTick.trace.begin(), everyTick.trace.end());
  EXPECT_TRUE(mine == onDeadline.trace.end() && theirs == everyTick.trace.end())
      << (mine != onDeadline.trace.end() ? *mine : "(end)") << "\nwhere ticking every second gave\n"
      << (theirs != everyTick.trace.end() ? *theirs : "(end)");
  EXPECT_GT(everyTick.trace.size(), 100u);
  EXPECT_LT(onDeadline.wakeUps * 10, everyTick.wakeUps)
      << onDeadline.wakeUps << " against " << everyTick.wakeUps;
}

}  // namespace
}  // namespace kavren::testing
