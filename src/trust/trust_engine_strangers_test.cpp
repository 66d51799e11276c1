// Senders that have not proven anything: the engine's answer to whether it would act on a
// datagram from an endpoint without a connection (heeds), checked against what onDatagram then
// does. (The Wi-Fi layer's stranger screen under floods of forged addresses, where such senders
// never get a connection: src/wifi/wifi_link_traffic_test.cpp.)
#include <gtest/gtest.h>

#include <functional>

#include "fakes/engine_harness.h"
#include "fakes/test_phone.h"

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
      {"legacy MIDI", [] { return legacyMidi(1, {0x90, 1, 2}); }},
      {"legacy bye", [] { return legacyBye(); }},
      {"other legacy type", [] { return Bytes{0x4D, 0x22, 0, 0, 0, 0, 0, 0, 0, 0}; }},
      {"signed MIDI, approved key id, wrong tag",
       [] {
         Bytes frame = signedMidi(1, kKey, 1'000'000, {0x90, 1, 2});
         frame.back() ^= 0x5A;
         return frame;
       }},
      {"signed MIDI, unknown key", [] { return signedMidi(1, kUnknownKey, 5, {0x90, 1, 2}); }},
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
      const std::size_t waiting = h.engine.desk().waiting().size();
      const std::size_t replyHosts = h.engine.desk().replyHosts();
      const std::size_t sessions = h.engine.sessions().size();
      h.datagram(at, bytes);
      if (heeds) continue;
      // Turned away: handling it would have done nothing but give it its notice.
      for (const Effect& e : h.out)
        EXPECT_TRUE(std::holds_alternative<effect::CancelUnlessKept>(e))
            << "an effect of kind " << e.index();
      EXPECT_EQ(h.engine.desk().waiting().size(), waiting);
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

}  // namespace
}  // namespace kavren::testing
