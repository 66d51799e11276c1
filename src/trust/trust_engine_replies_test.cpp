// What the engine sends the phone: pongs (plain, with the hand-off key, signed), the name it
// learns from pings, and MIDI from Mixxx with its sequence numbers, signed replies with their
// counter and tag, and the 8 ms repeat each frame asks for.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/engine_harness.h"
#include "fakes/test_phone.h"

namespace kavren::testing {
namespace {

const Endpoint kPhone = ipv4("192.168.1.20", 53012);
const Endpoint kPhoneA = kPhone;
const std::string kKey = "0123456789abcdef0123456789abcdef";
const Bytes kEcho = {1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kNoteOn = {0x90, 0x3C, 0x7F};

using nlohmann::json;

// The tag a phone expects on a bridge frame, computed here straight from OpenSSL's HMAC: the
// reply-domain byte 0x52, then every byte of the frame before the tag.
Bytes expectedTag(const std::string& key, const Bytes& frame) {
  Bytes input{0x52};
  input.insert(input.end(), frame.begin(), frame.end() - 8);
  Bytes mac = phone::hmacSha256(key, input);
  mac.resize(8);
  return mac;
}

// Two approved phones as a run stored them: a legacy one and one that signs and checks replies.
const std::string kLegacyKey = "fedcba9876543210fedcba9876543210";

struct Engine : EngineHarness {
  Engine() {
    start({nlohmann::json::object({{kKey, "DJ"}, {kLegacyKey, "Old"}}),
           nlohmann::json::object({{kKey, {{"signs", true}, {"replies", true}, {"counter", 0}}}}),
           nlohmann::json(0),
           {}});
  }
};

TEST(ServePing, UnsignedPongsEchoAndHandOffTheKeyWhenAsked) {
  Engine h;
  h.start({nlohmann::json::object({{kKey, "DJ"}, {kLegacyKey, "Old"}}),
           nlohmann::json::object({{kKey, {{"signs", true}, {"replies", false}, {"counter", 0}}}}),
           std::nullopt,
           {}});
  h.datagram(kPhone,
             phone::signedPing(phone::kPingSigned, phone::kEcho, kKey, 1));  // signs, no replies
  h.datagram(kPhone, phone::legacyPing(phone::kEcho, "", kLegacyKey));
  const std::vector<Bytes> sent = h.sentTo(kPhone);
  ASSERT_EQ(sent.size(), 2u);
  Bytes plain = {0x4D, 0x02};
  plain.insert(plain.end(), kEcho.begin(), kEcho.end());
  EXPECT_EQ(sent[0], plain);
  ASSERT_EQ(sent[1].size(), 43u);
  EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + 10), plain);
  EXPECT_EQ(sent[1][10], 0x1F);
  EXPECT_EQ(std::string(sent[1].begin() + 11, sent[1].end()), kLegacyKey);
}

TEST(ServePing, SignedPongsShareTheReplyCounterWithMidiFrames) {
  Engine h;  // the stored counter 0 starts at 1,000,000
  h.datagram(kPhone, phone::signedPing(phone::kPingV3, phone::kEcho, kKey, 1));
  h.mixxx({0x90, 0x3C, 0x7F});
  h.datagram(kPhone, phone::signedPing(phone::kPingV3, phone::kEcho, kKey, 2));
  const std::vector<Bytes> sent = h.sentTo(kPhone);  // the MIDI repeat is a separate effect
  ASSERT_EQ(sent.size(), 3u);
  for (const std::size_t i : {0u, 2u}) {
    const Bytes& pong = sent[i];
    ASSERT_EQ(pong.size(), 30u);
    EXPECT_EQ(pong[1], 0x25);
    EXPECT_EQ(Bytes(pong.begin() + 2, pong.begin() + 10), kEcho);
    EXPECT_EQ(Bytes(pong.begin() + 10, pong.begin() + 14), phone::keyId(kKey));
    EXPECT_TRUE(phone::hasReplyTag(kKey, pong));
  }
  EXPECT_EQ(phone::readBig(sent[0], 14, 8), 1000001u);
  EXPECT_EQ(phone::readBig(sent[1], 8, 8), 1000002u);
  EXPECT_EQ(phone::readBig(sent[2], 14, 8), 1000003u);
}

TEST(ServePing, LearnsTheNameOnceAndShowsThePhoneInTheStatus) {
  Engine h;
  h.datagram(kPhone, phone::legacyPing(phone::kEcho, "\x01\x02", kLegacyKey));  // cleans to nothing
  EXPECT_EQ(h.engine.activePhone().name(), "192.168.1.20:53012");
  auto shown = h.all<effect::WifiPhone>();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].name, "192.168.1.20:53012");
  h.clear();
  h.datagram(kPhone, phone::legacyPing(phone::kEcho, "  DJ Max ", kLegacyKey));
  h.datagram(kPhone, phone::legacyPing(phone::kEcho, "DJ Max", kLegacyKey));
  shown = h.all<effect::WifiPhone>();
  ASSERT_EQ(shown.size(), 1u) << "the status changes once";
  EXPECT_EQ(shown[0].name, "DJ Max");
  EXPECT_EQ(h.lines(), std::vector<std::string>{"Wi-Fi: phone is \"DJ Max\""});

  // Back on a new connection, the phone first shows as its address, then by the same name.
  h.clear();
  h.datagram(ipv4("192.168.1.20", 53013), phone::legacyPing(phone::kEcho, "DJ Max", kLegacyKey));
  EXPECT_EQ(h.engine.activePhone().name(), "DJ Max");
  EXPECT_TRUE(h.logged("Wi-Fi: phone is \"DJ Max\""));
}

TEST(SendToPhone, PlainFramesCountSequenceNumbersAndEachGoesAgain8msLater) {
  EngineHarness h(65534);
  h.approve(kKey, "DJ");
  h.start();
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
  h.approve(kKey, "DJ", /*signs=*/true, /*signedReplies=*/true);
  h.stored.replyCounter = json(stored);
  h.start();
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
  h.approve(kKey, "DJ", /*signs=*/true);
  h.start();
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

}  // namespace
}  // namespace kavren::testing
