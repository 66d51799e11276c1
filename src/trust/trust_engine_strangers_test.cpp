// Senders that have not proven anything: the engine's answer to whether it would act on a
// datagram from an endpoint without a connection (heeds), checked against what onDatagram then
// does, and the bridge under forged addresses in virtual time, where such senders never get a
// connection.
#include <gtest/gtest.h>

#include <functional>

#include "fakes/engine_harness.h"
#include "fakes/test_phone.h"
#include "fakes/trust_harness.h"

namespace kavren::testing {
namespace {

using namespace phone;
using nlohmann::json;

const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kUnknownKey = "ffffffffffffffffffffffffffffffff";
const Endpoint kPhoneAt = ipv4("192.168.1.20", 53012);

Endpoint stranger(int i) {
  return ipv4("10.0." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200), 40000);
}

// What a stranger may send.
struct Datagram {
  const char* what;
  std::function<Bytes()> make;
};

const std::vector<Datagram>& datagrams() {
  static const KeyPair keys;
  static const std::vector<Datagram> all = {
      {"legacy ping without a key", [] { return legacyPing(kEcho, "Phone"); }},
      {"legacy ping with the approved key", [] { return legacyPing(kEcho, "Phone", kKey); }},
      {"legacy ping with an unknown key", [] { return legacyPing(kEcho, "Phone", kUnknownKey); }},
      {"legacy MIDI",
       [] {
         return legacyMidi(1, {0x90, 1, 2});
       }},
      {"legacy bye", [] { return legacyBye(); }},
      {"other legacy type", [] { return Bytes{0x4D, 0x22, 0, 0, 0, 0, 0, 0, 0, 0}; }},
      {"signed MIDI, approved key id, wrong tag",
       [] {
         Bytes frame = signedMidi(1, kKey, 1'000'000, {0x90, 1, 2});
         frame.back() ^= 0x5A;
         return frame;
       }},
      {"signed MIDI, unknown key",
       [] {
         return signedMidi(1, kUnknownKey, 5, {0x90, 1, 2});
       }},
      {"v2 signed ping, unknown key",
       [] { return signedPing(kPingSigned, kEcho, kUnknownKey, 5); }},
      {"v3 ping, unknown key", [] { return signedPing(kPingV3, kEcho, kUnknownKey, 5); }},
      {"pair commit", [] { return commitFrame(kEcho, keys.commit()); }},
      {"pair reveal without a session", [] { return revealFrame(kEcho, keys.publicKey(), "P"); }},
  };
  return all;
}

// The states a flood meets the engine in.
struct Scene {
  const char* what;
  std::function<void(EngineHarness&)> set;
  // The datagrams it heeds from a stranger, by `what`; every other one it must turn away.
  std::vector<std::string> heeded;
};

void approvedAndPlaying(EngineHarness& h) {
  TrustEngine::Stored stored;
  stored.phones = json{{kKey, "DJ Phone"}};
  h.start(stored);
  h.datagram(kPhoneAt, signedPing(kPingV3, kEcho, kKey, 1));
  // The flood's first sender already had the one "ignored" line of these 10 s.
  h.datagram(stranger(9999), legacyPing(kEcho, "Forged"));
  h.advance(0.5);
  h.datagram(kPhoneAt, signedMidi(1, kKey, 2, {0x90, 1, 2}));
}

void askedAndRepliesSpent(EngineHarness& h) {
  h.start();
  for (int i = 0; i < 80; ++i) h.datagram(stranger(5000 + i), legacyPing(kEcho, "Forged"));
}

const std::vector<Scene>& scenes() {
  static const std::vector<Scene> all = {
      {"idle",
       [](EngineHarness& h) { h.start(); },
       // Without approved phones every key is unknown.
       {"legacy ping without a key", "legacy ping with the approved key",
        "legacy ping with an unknown key", "v2 signed ping, unknown key", "v3 ping, unknown key",
        "pair commit", "pair reveal without a session"}},
      {"idle with an approved phone",
       [](EngineHarness& h) {
         TrustEngine::Stored stored;
         stored.phones = json{{kKey, "DJ Phone"}};
         h.start(stored);
       },
       {"legacy ping without a key", "legacy ping with the approved key",
        "legacy ping with an unknown key", "signed MIDI, approved key id, wrong tag",
        "v2 signed ping, unknown key", "v3 ping, unknown key", "pair commit",
        "pair reveal without a session"}},
      // Another host's phone plays: strangers are told nothing, and the "ignored" line of
      // these 10 s is written; the first wrong signature is still worth its line.
      {"a phone plays",
       approvedAndPlaying,
       {"legacy ping with the approved key", "signed MIDI, approved key id, wrong tag"}},
      // A pairing's replies have a budget of their own.
      {"a request is open and the replies to pings are spent",
       askedAndRepliesSpent,
       {"pair commit", "pair reveal without a session"}},
  };
  return all;
}

TEST(Strangers, WhatTheEngineWouldIgnoreItIsNotAskedAbout) {
  for (const Scene& scene : scenes()) {
    for (const Datagram& datagram : datagrams()) {
      SCOPED_TRACE(std::string(scene.what) + ": " + datagram.what);
      EngineHarness h;
      scene.set(h);
      h.clear();
      const Endpoint at = stranger(1);
      const Bytes bytes = datagram.make();
      const bool heeds = h.engine.heeds(at, bytes, h.now);
      const bool expected =
          std::find(scene.heeded.begin(), scene.heeded.end(), datagram.what) != scene.heeded.end();
      EXPECT_EQ(heeds, expected);
      const auto open = h.engine.desk().open();
      const std::size_t replyHosts = h.engine.desk().replyHosts();
      const std::size_t sessions = h.engine.sessions().size();
      h.datagram(at, bytes);
      if (heeds) continue;
      // Turned away: handling it would have done nothing but give it its notice.
      for (const Effect& e : h.out)
        EXPECT_TRUE(std::holds_alternative<effect::CancelUnlessKept>(e))
            << "an effect of kind " << e.index();
      EXPECT_EQ(h.engine.desk().open().has_value(), open.has_value());
      EXPECT_EQ(h.engine.desk().replyHosts(), replyHosts);
      EXPECT_EQ(h.engine.sessions().size(), sessions);
    }
  }
}

// Forged code-less pings from many addresses spend the replies to pings; a phone that pairs
// with a code is answered all the same, from the pairing's own budget.
TEST(Strangers, ForgedPingsDoNotSpendThePairingsReplies) {
  EngineHarness h;
  h.start();
  for (int i = 0; i < 200; ++i) h.datagram(stranger(i), legacyPing(kEcho, "Forged"));
  EXPECT_FALSE(h.engine.desk().canReply("10.9.9.9", h.now, TrustEngine::waitReplyInterval));
  const KeyPair keys;
  const Endpoint at = ipv4("192.168.1.50", 40000);
  EXPECT_TRUE(h.engine.heeds(at, commitFrame(kEcho, keys.commit()), h.now));
  h.clear();
  h.datagram(at, commitFrame(kEcho, keys.commit()));
  const auto sent = h.sentTo(at);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 99u) << "a pair reply";
}

// 4,000 forged addresses ping while the phone plays: none of them gets a connection, the phone
// keeps every note, and the flood costs one log line per ten seconds.
TEST(Strangers, ForgedAddressesGetNoConnectionWhileThePhonePlays) {
  TrustHarness h;
  h.approve(kKey, "DJ Phone");
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012, kKey);
  phone.signedPing(kPingV3, "DJ Phone");
  h.time.runReady();
  const int madeBefore = h.network.connectionsMade;
  int forged = 0;
  for (int note = 0; note < 300; ++note) {  // 50 a second for 6 s
    phone.signedMidi(static_cast<std::uint16_t>(note),
                     {0x90, static_cast<std::uint8_t>(note % 128), 0x7F});
    for (int i = 0; i < 40; ++i) {
      h.network.send(stranger(forged % 4000), legacyPing(kEcho, "Forged"));
      ++forged;
    }
    h.time.advance(0.02);
  }
  EXPECT_EQ(h.midi.toMixxx.size(), 300u);
  EXPECT_LE(h.network.connectionsMade - madeBefore, 1) << "only the sender of the one log line";
  EXPECT_GE(h.network.strangersDropped, forged - 1);
  int ignored = 0;
  for (const auto& line : h.lines) ignored += line.starts_with("Wi-Fi: ignored ");
  EXPECT_EQ(ignored, 1);
}

// With nobody playing, forged pings from 4,000 addresses get one prompt and the overall reply
// budget's connections; every other one is dropped before a connection exists.
TEST(Strangers, ForgedAddressesWithNobodyPlayingStayWithinTheReplyBudget) {
  TrustHarness h;
  h.start();
  for (int i = 0; i < 4000; ++i) h.network.send(stranger(i), legacyPing(kEcho, "Forged"));
  h.time.runReady();
  EXPECT_EQ(h.asked.size(), 1u);
  EXPECT_LE(h.network.connectionsMade, static_cast<int>(ApprovalDesk::replyBurst) + 1);
  EXPECT_EQ(h.network.connectionsMade + h.network.strangersDropped, 4000);
  int lines = 0;
  for (const auto& line : h.lines) lines += line.starts_with("Wi-Fi: \"");
  EXPECT_EQ(lines, 1) << h.logText();
}

}  // namespace
}  // namespace kavren::testing
