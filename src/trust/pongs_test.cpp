/*
 * Tests the bridge's cleaning of phone names, its pong replies to pings (plain, carrying a key, or
 * signed) and its rate-limited logging of rejections, all driven through BridgeHarness with fake
 * time and a fake network. The Active fixture holds a bridge that has taken over one phone
 * connection, and each ping runs the ready timers so that the replies are in the fake network's
 * sent list.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/bridge_harness.h"
#include "fakes/test_phone.h"

namespace kavren::testing {
namespace {

const Endpoint kPhone = ipv4("192.168.1.20", 53012);
const std::string kKey = "0123456789abcdef0123456789abcdef";
const Bytes kEcho = {1, 2, 3, 4, 5, 6, 7, 8};

// Views the string's own bytes without copying, so the text must outlive the view.
ByteView bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(CleanName, KeepsWholeVisibleCharactersWithinFortyBytes) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const std::string e_acute = "e\u0301";  // two code points, one character
  std::string thirteenAccents, fourteenAccents;
  // Each accent pair is 3 bytes, so 13 of them make 39 bytes and fit within 40, while 14 make 42
  // and do not.
  for (int i = 0; i < 13; ++i) thirteenAccents += e_acute;
  fourteenAccents = thirteenAccents + e_acute;
  // 39 'a' plus the 2-byte é makes 41 bytes, so é is dropped. 38 'a' plus the 3-byte euro sign
  // also makes 41, and the 'b' after it is dropped too, although it would fit.
  const Case cases[] = {
      {"45 letters", std::string(45, 'a'), std::string(40, 'a')},
      {"a 2-byte letter that does not fit", std::string(39, 'a') + "\u00e9", std::string(39, 'a')},
      {"stops at the first that does not fit", std::string(38, 'a') + "\u20ac" + "b",
       std::string(38, 'a')},
      {"spaces and a bell", "  Phone\x07  ", "Phone"},
      {"only controls", "\x01\x02\x1b\x7f", ""},
      {"tab inside", "DJ\tMax", "DJMax"},
      {"inner spaces kept, other spaces trimmed", "\u00a0DJ  Max\u3000", "DJ  Max"},
      {"emoji", "DJ \U0001F3A7", "DJ \U0001F3A7"},
      {"emoji joined by a zero-width joiner is a format character",
       "A\U0001F468\u200D\U0001F469\u200D\U0001F467B", "AB"},
      {"flag", "\U0001F1E9\U0001F1EA Booth", "\U0001F1E9\U0001F1EA Booth"},
      {"combining marks stay with their letter", "Cafe\u0301", "Cafe\u0301"},
      {"a combined character is never split", fourteenAccents, thirteenAccents},
      {"right-to-left text", "\u05e9\u05dc\u05d5\u05dd", "\u05e9\u05dc\u05d5\u05dd"},
      {"direction overrides and marks removed", "\u202Eevil\u200F1", "evil1"},
      {"line and paragraph separators", "A\u2028B\u2029C", "ABC"},
      {"private use and unassigned", "A\uE000B\u0378C", "ABC"},
      {"stray byte", "Ab\xff", "Ab\ufffd"},
      {"truncated sequence is one replacement", "Ab\xe2\x82", "Ab\ufffd"},
      {"overlong form", "\xc0\xaf", "\ufffd\ufffd"},
      {"encoded surrogate", "\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Bridge::cleanName(bytesOf(c.in)), c.out) << c.what;
}

struct Active : BridgeHarness {
  std::shared_ptr<FakeConnection> phone = connectionFrom(kPhone);
  // Later pongs go to this connection only if the takeover succeeds.
  Active() { EXPECT_TRUE(bridge->takeOver(phone)); }
  void ping(const std::string& name, const std::optional<std::string>& pongKey = std::nullopt,
            const std::optional<std::string>& replyKey = std::nullopt) {
    bridge->servePing(*phone, kEcho, bytesOf(name), pongKey, replyKey);
    // Runs what servePing scheduled, so the reply is sent before takeSent reads it.
    time.runReady();
  }
};

TEST(ServePing, UnsignedPongsEchoAndHandOffTheKeyWhenAsked) {
  Active h;
  h.ping("");
  h.ping("", kKey);
  const std::vector<Bytes> sent = h.network.takeSent(kPhone);
  ASSERT_EQ(sent.size(), 2u);
  // A plain pong is these 2 header bytes followed by the 8 echo bytes, 10 bytes in all.
  Bytes plain = {0x4D, 0x02};
  plain.insert(plain.end(), kEcho.begin(), kEcho.end());
  EXPECT_EQ(sent[0], plain);
  // 10 plain bytes, the 0x1F byte and the 32 key bytes make 43.
  ASSERT_EQ(sent[1].size(), 43u);
  EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + 10), plain);
  EXPECT_EQ(sent[1][10], 0x1F);
  EXPECT_EQ(std::string(sent[1].begin() + 11, sent[1].end()), kKey);
}

TEST(ServePing, SignedPongsShareTheReplyCounterWithMidiFrames) {
  Active h;
  h.bridge->wifiPeerKey = kKey;
  h.bridge->wifiPeerReplies = true;
  // The counter goes up before each use, so the sends carry 42, 43 and 44 in order.
  h.bridge->replyCounter = 41;
  h.ping("", std::nullopt, kKey);
  h.bridge->sendMidiToWifi({0x90, 0x3C, 0x7F});
  h.ping("", std::nullopt, kKey);
  const std::vector<Bytes> sent = h.network.takeSent(kPhone);  // the MIDI repeat is not due yet
  ASSERT_EQ(sent.size(), 3u);
  for (const std::size_t i : {0u, 2u}) {
    const Bytes& pong = sent[i];
    ASSERT_EQ(pong.size(), 30u);
    EXPECT_EQ(pong[1], 0x25);
    EXPECT_EQ(Bytes(pong.begin() + 2, pong.begin() + 10), kEcho);
    EXPECT_EQ(Bytes(pong.begin() + 10, pong.begin() + 14), phone::keyId(kKey));
    EXPECT_TRUE(phone::hasReplyTag(kKey, pong));
  }
  // In a pong the counter is the 8 bytes after the 4-byte key id; in the MIDI frame it starts at
  // byte 8.
  EXPECT_EQ(phone::readBig(sent[0], 14, 8), 42u);
  EXPECT_EQ(phone::readBig(sent[1], 8, 8), 43u);
  EXPECT_EQ(phone::readBig(sent[2], 14, 8), 44u);
}

TEST(ServePing, LearnsTheNameOnceAndShowsThePhoneInTheStatus) {
  Active h;
  const std::size_t from = h.lines.size();
  h.ping("\x01\x02");  // cleans to nothing: the endpoint text stays
  EXPECT_EQ(h.bridge->wifiPeerName, "192.168.1.20:53012");
  EXPECT_EQ(h.bridge->status().wifiPhone, "192.168.1.20:53012");
  const int changes = h.changes;
  // After trimming, both names are "DJ Max", so only the first of the two pings changes the name.
  h.ping("  DJ Max ");
  h.ping("DJ Max");
  EXPECT_EQ(h.bridge->status().wifiPhone, "DJ Max");
  EXPECT_EQ(h.changes, changes + 1) << "the status changes once";
  EXPECT_EQ(
      std::vector<std::string>(h.lines.begin() + static_cast<std::ptrdiff_t>(from), h.lines.end()),
      std::vector<std::string>{"Wi-Fi: phone is \"DJ Max\""});
}

TEST(LogRejected, WritesOneLinePerTenSeconds) {
  BridgeHarness h;
  const std::pair<double, const char*> calls[] = {
      {0, "at 0 s"}, {5, "at 5 s"}, {6, "at 11 s"}, {4.5, "at 15.5 s"}};
  for (const auto& [wait, message] : calls) {
    h.time.advance(wait);
    h.bridge->logRejected(message);
  }
  EXPECT_EQ(h.lines, (std::vector<std::string>{"at 0 s", "at 11 s"}));
}

}  // namespace
}  // namespace kavren::testing
