// The trust engine on its own, one conversation per phone generation: bytes and times in,
// effects compared, no queue or network in between. The phones are the test's own, built from
// the wire formats. (The same conversations run over the fake network and the Wi-Fi layer in
// legacy_test, approvals_test, pairing_test and signed_traffic_test.)
#include "trust/trust_engine.h"

#include <gtest/gtest.h>

#include "fakes/engine_harness.h"
#include "fakes/test_phone.h"

namespace kavren::testing {
namespace {

using namespace phone;
using nlohmann::json;

const Endpoint kAt = ipv4("192.168.1.20", 53012);
const Endpoint kOther = ipv4("192.168.1.30", 40000);
const Bytes kWaitFrame{0x4D, kWait};

TEST(TrustEngine, LegacyPhoneAsksIsApprovedGetsItsKeyAndPlays) {
  EngineHarness h;
  h.start();
  h.datagram(kAt, legacyPing(kEcho, "DJ Phone"));
  EXPECT_EQ(h.sentTo(kAt), std::vector<Bytes>{kWaitFrame});
  const auto asked = h.all<effect::Ask>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].request.name, "DJ Phone");
  EXPECT_EQ(asked[0].request.host, "192.168.1.20");
  ASSERT_EQ(h.all<effect::CancelUnlessKept>().size(), 1u);
  EXPECT_EQ(h.all<effect::CancelUnlessKept>()[0].at, h.now + 0.2) << "unserved: 0.2 s notice";

  h.clear();
  h.answer(asked[0].request.id, true);
  const auto stored = h.all<effect::SaveSecret>();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "approvedPhones");
  const std::string key = h.engine.keys().phones().begin()->first;
  for (const auto& line : h.lines()) EXPECT_EQ(line.find(key), std::string::npos);

  // The next ping from that host, on another port, gets the key in the clear and takes over.
  h.clear();
  h.advance(1);
  const Endpoint samePhone = ipv4("192.168.1.20", 53013);
  h.datagram(samePhone, legacyPing(kEcho, "DJ Phone"));
  const auto pongs = h.sentTo(samePhone);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(std::string(pongs[0].begin() + 11, pongs[0].end()), key);
  EXPECT_TRUE(h.isActive(samePhone));
  EXPECT_TRUE(h.all<effect::CancelUnlessKept>().empty()) << "admitted: no notice";

  h.clear();
  h.datagram(samePhone, legacyMidi(7, {0x90, 0x3C, 0x7F}));
  h.datagram(samePhone, legacyMidi(7, {0x90, 0x3C, 0x7F}));  // the phone's own repeat
  EXPECT_EQ(h.toMixxx, (std::vector<Bytes>{{0x90, 0x3C, 0x7F}}));

  // Silent for 3 s: dropped at the next tick, and its admission ends 30 s after its last frame.
  h.clear();
  h.advance(3);
  EXPECT_TRUE(h.logged("Wi-Fi: phone went quiet"));
  EXPECT_FALSE(h.engine.activePhone().present());
}

TEST(TrustEngine, V2PhoneGetsItsKeyInAPongThenSignsAndIsRefusedUnsigned) {
  EngineHarness h;
  h.start();
  // A signed ping with a key id nobody knows asks for approval.
  h.datagram(kAt, signedPing(kPingSigned, kEcho, "00000000000000000000000000000000", 1, "Pixel"));
  ASSERT_EQ(h.all<effect::Ask>().size(), 1u);
  h.answer(h.all<effect::Ask>()[0].request.id, true);
  const std::string key = h.engine.keys().phones().begin()->first;
  h.clear();
  h.advance(1);
  h.datagram(kAt, signedPing(kPingSigned, kEcho, "00000000000000000000000000000000", 2, "Pixel"));
  ASSERT_EQ(h.sentTo(kAt).size(), 1u);
  EXPECT_EQ(h.sentTo(kAt)[0].size(), 43u) << "the hand-off pong";

  h.clear();
  h.datagram(kAt, signedPing(kPingSigned, kEcho, key, 1, "Pixel"));
  EXPECT_TRUE(h.logged("Wi-Fi: \"Pixel\" signs its packets now: its key is no longer sent, "
                       "unsigned packets for it are refused"));
  EXPECT_TRUE(h.engine.keys().signs(key));
  EXPECT_FALSE(h.engine.desk().handingOff());
  ASSERT_EQ(h.sentTo(kAt).size(), 1u);
  EXPECT_EQ(h.sentTo(kAt)[0].size(), 10u) << "a plain pong, no key";

  // The same counter again, a forged tag, an unsigned ping with the key: all refused.
  h.clear();
  h.datagram(kAt, signedMidi(1, key, 1, {0x90, 0x3C, 0x7F}));  // counter 1 already used
  Bytes forged = signedMidi(2, key, 2, {0x90, 0x3C, 0x7F});
  forged.back() ^= 0x01;
  h.datagram(kAt, forged);
  h.datagram(kOther, legacyPing(kEcho, "", key));
  EXPECT_TRUE(h.toMixxx.empty());
  EXPECT_TRUE(h.sentTo(kOther).empty());
  EXPECT_TRUE(h.isActive(kAt));
  h.datagram(kAt, signedMidi(3, key, 3, {0x90, 0x3C, 0x7F}));
  EXPECT_EQ(h.toMixxx.size(), 1u);
}

TEST(TrustEngine, V3PhonePairsWithACodeAndGetsSignedReplies) {
  EngineHarness h;
  h.start({}, Time{std::chrono::milliseconds{1767225600000}});
  KeyPair keys;
  h.datagram(kAt, commitFrame(kEcho, keys.commit()));
  ASSERT_EQ(h.sentTo(kAt).size(), 1u);
  const Bytes reply = h.sentTo(kAt)[0];
  ASSERT_EQ(reply.size(), 99u);
  const Bytes linkPub(reply.begin() + 34, reply.end());
  ASSERT_NE(h.engine.sessions().find("192.168.1.20"), nullptr);
  EXPECT_EQ(h.engine.sessions().find("192.168.1.20")->stage(), PairSession::Stage::committed);

  h.clear();
  h.advance(0.5);
  h.datagram(kAt, revealFrame(kEcho, keys.publicKey(), "Studio Phone"));
  const auto asked = h.all<effect::Ask>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].request.code, confirmationCode(keys.publicKey(), linkPub));
  EXPECT_EQ(h.engine.sessions().find("192.168.1.20")->stage(), PairSession::Stage::asking);

  h.clear();
  h.answer(asked[0].request.id, true);
  const auto key = keys.deriveKey(linkPub);
  ASSERT_TRUE(key);
  EXPECT_TRUE(h.engine.keys().approved(*key)) << "both sides derived the same key";
  EXPECT_TRUE(h.engine.keys().state(*key)->replies);
  EXPECT_EQ(h.engine.sessions().find("192.168.1.20")->stage(), PairSession::Stage::approved);

  h.clear();
  h.datagram(kAt, signedPing(kPingV3, kEcho, *key, 1, "Studio Phone"));
  ASSERT_EQ(h.sentTo(kAt).size(), 1u);
  EXPECT_TRUE(hasReplyTag(*key, h.sentTo(kAt)[0]));
  EXPECT_TRUE(h.engine.sessions().empty()) << "a signed frame of the key ends its pairing";
  h.clear();
  h.mixxx({0x90, 0x3C, 0x7F});
  ASSERT_EQ(h.sentTo(kAt).size(), 1u);
  EXPECT_EQ(h.sentTo(kAt)[0][1], kMidiReply);
  EXPECT_TRUE(hasReplyTag(*key, h.sentTo(kAt)[0]));
}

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
  EXPECT_TRUE(h.logged("Wi-Fi: the request from 192.168.1.20 was withdrawn (that phone stopped asking)"));
  h.clear();
  h.answer(id, true);
  EXPECT_TRUE(h.out.empty()) << "an answer to a withdrawn request changes nothing";
}

// ---- When the engine needs waking ------------------------------------------------------------

const std::string kSignKey = "0123456789abcdef0123456789abcdef";
const std::string kLegacyKey = "fedcba9876543210fedcba9876543210";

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
    const auto& open = h.engine.desk().open();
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
    if (const auto& open = h.engine.desk().open(); open && open->checkAt < next)
      next = std::max(open->checkAt, h.now);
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
