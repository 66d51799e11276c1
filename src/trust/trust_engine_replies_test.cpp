#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/engine_harness.h"
#include "fakes/test_phone.h"
#include "trust/phone_name.h"

namespace kavren::testing {
namespace {

const Endpoint kPhone = ipv4("192.168.1.20", 53012);
const std::string kKey = "0123456789abcdef0123456789abcdef";
const Bytes kEcho = {1, 2, 3, 4, 5, 6, 7, 8};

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
  for (int i = 0; i < 13; ++i) thirteenAccents += e_acute;
  fourteenAccents = thirteenAccents + e_acute;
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
  for (const Case& c : cases) EXPECT_EQ(cleanPhoneName(bytesOf(c.in)), c.out) << c.what;
}

// Two approved phones as a run stored them: a legacy one and one that signs and checks replies.
const std::string kLegacyKey = "fedcba9876543210fedcba9876543210";

struct Engine : EngineHarness {
  Engine() {
    start({nlohmann::json::object({{kKey, "DJ"}, {kLegacyKey, "Old"}}),
           nlohmann::json::object({{kKey, {{"signs", true}, {"replies", true}, {"counter", 0}}}}),
           nlohmann::json(0), {}});
  }
};

TEST(ServePing, UnsignedPongsEchoAndHandOffTheKeyWhenAsked) {
  Engine h;
  h.start({nlohmann::json::object({{kKey, "DJ"}, {kLegacyKey, "Old"}}),
           nlohmann::json::object({{kKey, {{"signs", true}, {"replies", false}, {"counter", 0}}}}),
           std::nullopt, {}});
  h.datagram(kPhone, phone::signedPing(phone::kPingSigned, phone::kEcho, kKey, 1));  // signs, no replies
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

TEST(LogRejected, WritesOneLinePerTenSeconds) {
  Engine h;
  Bytes forged = phone::signedMidi(1, kKey, 5, {0x90, 0x3C, 0x7F});
  forged.back() ^= 1;
  const std::string line = "Wi-Fi: dropped a packet with a wrong signature from 192.168.1.20:53012";
  std::vector<int> loggedAt;
  const std::pair<double, int> calls[] = {{0, 0}, {5, 5}, {6, 11}, {4.5, 15}};
  for (const auto& [wait, at] : calls) {
    h.advance(wait);
    h.clear();
    h.datagram(kPhone, forged);
    if (h.logged(line)) loggedAt.push_back(at);
  }
  EXPECT_EQ(loggedAt, (std::vector<int>{0, 11}));
}

}  // namespace
}  // namespace kavren::testing
