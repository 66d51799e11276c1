// Key texts are secrets shared with the phones: they may travel to their own phone and live in
// the protected store, but never reach the log or the plain settings. One whole evening, in
// verbose mode, with every way a key comes into play: a legacy phone sending its key in the
// clear, a signing phone with signed replies, a refused unsigned ping of a signing key, a v2
// phone approved and handed a fresh key, a v3 phone pairing, then forgetting every phone.
#include <gtest/gtest.h>

#include "fakes/trust_harness.h"

namespace kavren::testing {
namespace {

using namespace phone;

const std::string kLegacyKey = "0123456789abcdef0123456789abcdef";
const std::string kSigningKey = "fedcba9876543210fedcba9876543210";

// Lets the active phone fall silent so that the next host may talk.
void nextPhone(TrustHarness& h) {
  h.time.advance(4.5);
}

TEST(KeySecrecy, NoKeyTextEverReachesTheLogOrThePlainSettings) {
  TrustHarness h;
  h.bridge->verbose = true;
  h.approve(kLegacyKey, "Old Phone");
  h.approve(kSigningKey, "Booth", /*signs=*/true, /*signedReplies=*/true, 40);
  h.start();
  std::vector<std::string> keys = {kLegacyKey, kSigningKey};

  // A legacy phone: its key travels in every ping and pong.
  auto legacy = h.phoneAt("192.168.1.20", 53012, kLegacyKey);
  legacy.ping("Old Phone");
  legacy.send(legacyMidi(1, {0x90, 0x3C, 0x7F}));
  h.time.runReady();
  h.midi.mixxxSends({0x20903C7F});
  h.time.advance(0.1);
  ASSERT_FALSE(legacy.replies().empty());
  legacy.send(legacyBye());
  h.time.runReady();

  // A signing phone with signed replies, and somebody replaying its key unsigned.
  auto booth = h.phoneAt("192.168.1.30", 50000, kSigningKey);
  booth.counter = 100;
  booth.signedPing(kPingV3, "Booth");
  booth.signedMidi(1, {0xB0, 0x10, 0x20});
  h.time.runReady();
  h.midi.mixxxSends({0x20B01000});
  h.time.advance(0.1);
  const auto boothReplies = booth.replies();
  ASSERT_FALSE(boothReplies.empty());
  EXPECT_TRUE(hasReplyTag(kSigningKey, boothReplies.back()));
  booth.send(signedBye(kSigningKey, ++booth.counter));
  h.time.runReady();
  auto replay = h.phoneAt("192.168.1.31", 50001, kSigningKey);
  replay.ping("Booth");
  h.time.runReady();
  nextPhone(h);

  // A v2 phone without a key: approved, handed a fresh key, then signing with it.
  auto fresh = h.phoneAt("192.168.1.40", 40000);
  fresh.ping("New Phone");
  h.time.runReady();
  ASSERT_EQ(h.asked.size(), 1u);
  h.answer(true);
  h.time.advance(1);
  fresh.ping("New Phone");
  h.time.runReady();
  const auto handOff = fresh.replies();
  ASSERT_FALSE(handOff.empty());
  ASSERT_EQ(handOff.back().size(), 43u);
  const std::string handedKey(handOff.back().begin() + 11, handOff.back().end());
  keys.push_back(handedKey);
  fresh.key = handedKey;
  fresh.signedPing(kPingSigned, "New Phone");
  fresh.signedMidi(1, {0x80, 0x3C, 0x00});
  h.time.runReady();
  nextPhone(h);

  // A v3 phone pairing with a code.
  auto paired = h.phoneAt("192.168.1.50", 30000);
  KeyPair pair;
  paired.send(commitFrame(kEcho, pair.commit()));
  h.time.advance(0.5);
  const auto pairReply = paired.replies();
  ASSERT_EQ(pairReply.size(), 1u);
  ASSERT_EQ(pairReply[0].size(), 99u);
  const Bytes linkPub(pairReply[0].begin() + 34, pairReply[0].end());
  paired.send(revealFrame(kEcho, pair.publicKey(), "Studio"));
  h.time.runReady();
  ASSERT_EQ(h.asked.size(), 2u);
  h.answer(true);
  const auto derived = pair.deriveKey(linkPub);
  ASSERT_TRUE(derived);
  keys.push_back(*derived);
  paired.key = *derived;
  paired.signedPing(kPingV3, "Studio");
  paired.signedMidi(1, {0x90, 0x40, 0x7F});
  h.time.runReady();
  h.midi.mixxxSends({0x20804000});
  h.time.advance(3);

  h.bridge->wifi().saveState();
  h.bridge->wifi().forgetApprovedPhones();
  h.time.advance(5);

  // The session really used every key.
  EXPECT_GE(h.midi.toMixxx.size(), 4u);
  EXPECT_TRUE(h.logged("Wi-Fi: forgot every approved phone"));

  const std::string log = h.logText();
  std::string plainSettings;
  for (const auto& [name, value] : h.settings.values)
    plainSettings += name + "=" + value.dump() + "\n";
  for (const std::string& key : keys) {
    EXPECT_EQ(log.find(key), std::string::npos) << "a key text reached the log:\n" << log;
    EXPECT_EQ(plainSettings.find(key), std::string::npos) << "a key text is in the plain settings";
  }
}

}  // namespace
}  // namespace kavren::testing
