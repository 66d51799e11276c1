/*
 * Drives Bridge::sendMidiToWifi through BridgeHarness, whose fake network records each datagram
 * per endpoint and whose fake clock runs the delayed repeat only when advanced. The tests check
 * the plain frame layout and sequence wrap, the signed reply layout with its counter and tag, the
 * plain fallback when no key is set, and that the repeat is dropped once the phone is replaced or
 * gone.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/bridge_harness.h"
#include "fakes/test_phone.h"

namespace kavren::testing {
namespace {

const Endpoint kPhoneA = ipv4("192.168.1.20", 53012);
const Endpoint kPhoneB = ipv4("192.168.1.30", 50000);
const std::string kKey = "0123456789abcdef0123456789abcdef";
const Bytes kNoteOn = {0x90, 0x3C, 0x7F};

// The tag a phone expects on a bridge frame, computed here straight from OpenSSL's HMAC: the
// reply-domain byte 0x52, then every byte of the frame before the tag.
Bytes expectedTag(const std::string& key, const Bytes& frame) {
  Bytes input{0x52};
  // The last 8 bytes are the tag itself, so they are left out of what it covers.
  input.insert(input.end(), frame.begin(), frame.end() - 8);
  Bytes mac = phone::hmacSha256(key, input);
  // Truncated to the 8 bytes that the frame carries as its tag.
  mac.resize(8);
  return mac;
}

TEST(SendToPhone, PlainFramesCountSequenceNumbersAndAreEachSentTwice) {
  BridgeHarness h;
  ASSERT_TRUE(h.bridge->takeOver(h.connectionFrom(kPhoneA)));
  h.bridge->wifiSeq = 65534;

  // wifiSeq goes 65534 to 65535, so the frame carries 0xFF 0xFF; the next send wraps it to 0.
  h.bridge->sendMidiToWifi(kNoteOn);
  h.time.advance(0.004);
  h.bridge->sendMidiToWifi({0x80, 0x3C, 0x00});
  h.time.advance(0.010);

  const Bytes first = {0x4D, 0x10, 0xFF, 0xFF, 0x90, 0x3C, 0x7F};
  const Bytes second = {0x4D, 0x10, 0x00, 0x00, 0x80, 0x3C, 0x00};  // 65535 wraps to 0
  // Repeats come 8 ms after each send, at 0.008 and 0.012, so by 0.014 the order interleaves as
  // first, second, first, second.
  EXPECT_EQ(h.network.takeSent(kPhoneA), (std::vector<Bytes>{first, second, first, second}));
}

TEST(SendToPhone, SignedRepliesCarryConsecutiveCountersAndTheReplyTag) {
  BridgeHarness h;
  ASSERT_TRUE(h.bridge->takeOver(h.connectionFrom(kPhoneA)));
  h.bridge->wifiPeerKey = kKey;
  h.bridge->wifiPeerReplies = true;
  // The first increment carries into the upper word, 0x00000100FFFFFFFF to 0x0000010100000000.
  h.bridge->replyCounter = 0x00000100FFFFFFFF;
  h.bridge->wifiSeq = 0x1233;

  h.bridge->sendMidiToWifi(kNoteOn);
  h.bridge->sendMidiToWifi({0xB0, 0x42, 0x41, 0x80, 0x3C, 0x00});
  h.time.advance(0.010);
  const std::vector<Bytes> sent = h.network.takeSent(kPhoneA);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2], sent[0]) << "the repeat carries the same counter and tag";
  EXPECT_EQ(sent[3], sent[1]);

  const Bytes keyId = phone::keyId(kKey);
  for (std::size_t i = 0; i < 2; ++i) {
    const Bytes& frame = sent[i];
    const std::size_t midiLength = i == 0 ? 3 : 6;
    // Head, key id, counter, MIDI bytes, tag.
    ASSERT_EQ(frame.size(), 4 + 4 + 8 + midiLength + 8);
    EXPECT_EQ(frame[0], 0x4D);
    EXPECT_EQ(frame[1], 0x31);
    EXPECT_EQ(phone::readBig(frame, 2, 2), 0x1234 + i);
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 8), keyId);
    EXPECT_EQ(phone::readBig(frame, 8, 8), 0x0000010100000000 + i);
    EXPECT_EQ(Bytes(frame.end() - 8, frame.end()), expectedTag(kKey, frame)) << i;
  }
  EXPECT_EQ(Bytes(sent[0].begin() + 16, sent[0].end() - 8), kNoteOn);
  EXPECT_EQ(h.bridge->replyCounter, 0x0000010100000001u);
}

TEST(SendToPhone, RepliesWithoutAKeyArePlain) {
  BridgeHarness h;
  ASSERT_TRUE(h.bridge->takeOver(h.connectionFrom(kPhoneA)));
  h.bridge->wifiPeerReplies = true;
  const std::uint64_t counter = h.bridge->replyCounter;
  h.bridge->sendMidiToWifi(kNoteOn);
  // The clock is not advanced, so only the first copy has gone out.
  const std::vector<Bytes> sent = h.network.takeSent(kPhoneA);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 4u + 3);
  EXPECT_EQ(sent[0][1], 0x10);
  EXPECT_EQ(h.bridge->replyCounter, counter);
}

TEST(SendToPhone, NoRepeatReachesAnyoneAfterAnotherPhoneTookOver) {
  BridgeHarness h;
  h.bridge->start();
  h.time.runReady();
  ASSERT_TRUE(h.bridge->takeOver(h.connectionFrom(kPhoneA)));
  h.time.advance(0.995);
  ASSERT_TRUE(h.bridge->takeOver(h.bridge->wifiPeer));  // A's last datagram
  h.time.advance(2.999);

  h.midi.mixxxSends({0x20903C7F});  // A is alive for one more millisecond
  h.time.runReady();
  h.time.advance(0.002);
  // B takes over about 2 ms after the send, before the 8 ms repeat, so the repeat finds a
  // different wifiPeer and is skipped.
  ASSERT_TRUE(h.bridge->takeOver(h.connectionFrom(kPhoneB)));
  h.time.advance(0.050);

  EXPECT_EQ(h.network.takeSent(kPhoneA).size(), 1u) << "the first copy only";
  EXPECT_TRUE(h.network.takeSent(kPhoneB).empty());
}

TEST(SendToPhone, NoRepeatAfterThePhoneLeft) {
  BridgeHarness h;
  ASSERT_TRUE(h.bridge->takeOver(h.connectionFrom(kPhoneA)));
  h.bridge->sendMidiToWifi(kNoteOn);
  // dropPeer runs before the repeat is due, so the repeat's wifiPeer check fails.
  h.bridge->dropPeer("Wi-Fi: phone left");
  h.time.advance(0.050);
  EXPECT_EQ(h.network.takeSent(kPhoneA).size(), 1u);
}

}  // namespace
}  // namespace kavren::testing
