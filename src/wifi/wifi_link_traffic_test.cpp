// MIDI from Mixxx to the active phone: sequence numbers, signed replies with their counter and
// tag, and the 8 ms repeat, which reaches only the phone the frame was built for.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/bridge_harness.h"
#include "fakes/engine_harness.h"
#include "fakes/test_phone.h"

namespace kavren::testing {
namespace {

using nlohmann::json;

const Endpoint kPhoneA = ipv4("192.168.1.20", 53012);
const Endpoint kPhoneB = ipv4("192.168.1.30", 50000);
const std::string kKey = "0123456789abcdef0123456789abcdef";
const Bytes kNoteOn = {0x90, 0x3C, 0x7F};

// The tag a phone expects on a bridge frame, computed here straight from OpenSSL's HMAC: the
// reply-domain byte 0x52, then every byte of the frame before the tag.
Bytes expectedTag(const std::string& key, const Bytes& frame) {
  Bytes input{0x52};
  input.insert(input.end(), frame.begin(), frame.end() - 8);
  Bytes mac = phone::hmacSha256(key, input);
  mac.resize(8);
  return mac;
}

std::vector<Bytes> midiFrames(const std::vector<Bytes>& sent) {
  std::vector<Bytes> midi;
  for (const auto& b : sent)
    if (b.size() > 1 && (b[1] == 0x10 || b[1] == 0x31)) midi.push_back(b);
  return midi;
}

TEST(SendToPhone, PlainFramesCountSequenceNumbersAndEachGoesAgain8msLater) {
  EngineHarness h(65534);
  h.start({json::object({{kKey, "DJ"}}), std::nullopt, std::nullopt, {}});
  h.datagram(kPhoneA, phone::legacyPing(phone::kEcho, "", kKey));
  h.clear();

  h.mixxx(kNoteOn);
  const Instant firstAt = h.now;
  h.advance(0.004);
  h.mixxx({0x80, 0x3C, 0x00});

  const Bytes first = {0x4D, 0x10, 0xFF, 0xFF, 0x90, 0x3C, 0x7F};
  const Bytes second = {0x4D, 0x10, 0x00, 0x00, 0x80, 0x3C, 0x00};  // 65535 wraps to 0
  EXPECT_EQ(h.sentTo(kPhoneA), (std::vector<Bytes>{first, second}));
  const auto again = h.all<effect::SendAgain>();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].bytes.toBytes(), first);
  EXPECT_EQ(again[0].at, firstAt + 0.008);
  EXPECT_EQ(again[1].bytes.toBytes(), second);
  EXPECT_EQ(again[1].at, firstAt + 0.012);
}

TEST(SendToPhone, SignedRepliesCarryConsecutiveCountersAndTheReplyTag) {
  EngineHarness h(0x1233);
  // The pong to the ping takes one counter; the first MIDI frame then gets 2^40 + 2^32.
  const std::uint64_t stored = 0x00000100FFFFFFFF - 1 - 1000000;
  h.start({json::object({{kKey, "DJ"}}),
           json::object({{kKey, {{"signs", true}, {"replies", true}, {"counter", 0}}}}),
           json(stored), {}});
  h.datagram(kPhoneA, phone::signedPing(phone::kPingV3, phone::kEcho, kKey, 1));
  ASSERT_TRUE(h.isActive(kPhoneA));
  h.clear();

  h.mixxx(kNoteOn);
  h.mixxx({0xB0, 0x42, 0x41, 0x80, 0x3C, 0x00});
  const std::vector<Bytes> sent = h.sentTo(kPhoneA);
  ASSERT_EQ(sent.size(), 2u);
  const auto again = h.all<effect::SendAgain>();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].bytes.toBytes(), sent[0]) << "the repeat carries the same counter and tag";
  EXPECT_EQ(again[1].bytes.toBytes(), sent[1]);

  const Bytes keyId = phone::keyId(kKey);
  for (std::size_t i = 0; i < 2; ++i) {
    const Bytes& frame = sent[i];
    const std::size_t midiLength = i == 0 ? 3 : 6;
    ASSERT_EQ(frame.size(), 4 + 4 + 8 + midiLength + 8);
    EXPECT_EQ(frame[0], 0x4D);
    EXPECT_EQ(frame[1], 0x31);
    EXPECT_EQ(phone::readBig(frame, 2, 2), 0x1234 + i);
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 8), keyId);
    EXPECT_EQ(phone::readBig(frame, 8, 8), 0x0000010100000000 + i);
    EXPECT_EQ(Bytes(frame.end() - 8, frame.end()), expectedTag(kKey, frame)) << i;
  }
  EXPECT_EQ(Bytes(sent[0].begin() + 16, sent[0].end() - 8), kNoteOn);
  EXPECT_EQ(h.engine.keys().replyCounter(), 0x0000010100000001u);

  // Forgetting every phone keeps the active one connected, and it still checks what it gets,
  // though its key is no longer kept prepared.
  h.engine.forget(h.now, h.out);
  h.clear();
  h.mixxx(kNoteOn);
  const std::vector<Bytes> afterForget = h.sentTo(kPhoneA);
  ASSERT_EQ(afterForget.size(), 1u);
  EXPECT_EQ(Bytes(afterForget[0].begin() + 4, afterForget[0].begin() + 8), keyId);
  EXPECT_EQ(Bytes(afterForget[0].end() - 8, afterForget[0].end()),
            expectedTag(kKey, afterForget[0]));
}

TEST(SendToPhone, APhoneThatDoesNotCheckRepliesGetsPlainFramesAndUsesNoCounter) {
  EngineHarness h;
  h.start({json::object({{kKey, "DJ"}}),
           json::object({{kKey, {{"signs", true}, {"replies", false}, {"counter", 0}}}}),
           std::nullopt, {}});
  h.datagram(kPhoneA, phone::signedPing(phone::kPingSigned, phone::kEcho, kKey, 1));
  ASSERT_TRUE(h.isActive(kPhoneA));
  h.clear();
  const std::uint64_t counter = h.engine.keys().replyCounter();
  h.mixxx(kNoteOn);
  const std::vector<Bytes> sent = h.sentTo(kPhoneA);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 4u + 3);
  EXPECT_EQ(sent[0][1], 0x10);
  EXPECT_EQ(h.engine.keys().replyCounter(), counter);
}

TEST(SendToPhone, NoRepeatReachesAnyoneAfterAnotherPhoneTookOver) {
  BridgeHarness h;
  h.secrets.items["approvedPhones"][kKey] = "DJ";
  h.bridge->start();
  h.time.runReady();
  h.network.send(kPhoneA, phone::legacyPing(phone::kEcho, "", kKey));
  h.time.runReady();
  h.time.advance(0.995);
  h.network.send(kPhoneA, phone::legacyPing(phone::kEcho, "", kKey));  // A's last datagram
  h.time.advance(2.999);

  h.midi.mixxxSends({0x20903C7F});  // A is alive for one more millisecond
  h.time.runReady();
  h.time.advance(0.002);
  h.network.send(kPhoneB, phone::legacyPing(phone::kEcho, "", kKey));
  h.time.advance(0.050);

  EXPECT_EQ(midiFrames(h.network.takeSent(kPhoneA)).size(), 1u) << "the first copy only";
  EXPECT_TRUE(midiFrames(h.network.takeSent(kPhoneB)).empty());
  EXPECT_TRUE(h.logged("Wi-Fi: phone connected (192.168.1.30:50000)"));
}

TEST(SendToPhone, TheRepeatLeaves8msLaterAndNotAfterThePhoneLeft) {
  BridgeHarness h;
  h.secrets.items["approvedPhones"][kKey] = "DJ";
  h.bridge->start();
  h.time.runReady();
  h.network.send(kPhoneA, phone::legacyPing(phone::kEcho, "", kKey));
  h.time.runReady();
  h.midi.mixxxSends({0x20903C7F});
  h.time.runReady();
  h.time.advance(0.007);
  EXPECT_EQ(midiFrames(h.network.takeSent(kPhoneA)).size(), 1u);
  h.time.advance(0.001);
  EXPECT_EQ(midiFrames(h.network.takeSent(kPhoneA)).size(), 1u) << "the repeat, at 8 ms";

  h.midi.mixxxSends({0x20903C7F});
  h.time.runReady();
  h.network.send(kPhoneA, phone::legacyBye());
  h.time.advance(0.050);
  EXPECT_EQ(midiFrames(h.network.takeSent(kPhoneA)).size(), 1u);
}

}  // namespace
}  // namespace kavren::testing
