// Traffic through the Wi-Fi layer: MIDI both ways between the port and the active phone, the
// 8 ms repeat (which reaches only the phone the frame was built for), a whole session read back
// from the log, and floods of forged addresses, which the stranger screen keeps from ever
// getting a connection.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/trust_harness.h"

namespace kavren::testing {
namespace {

using namespace phone;

const Endpoint kPhoneA = ipv4("192.168.1.20", 53012);
const Endpoint kPhoneB = ipv4("192.168.1.30", 50000);
const std::string kKey = "0123456789abcdef0123456789abcdef";

std::vector<Bytes> midiFrames(const std::vector<Bytes>& sent) {
  std::vector<Bytes> midi;
  for (const auto& b : sent)
    if (b.size() > 1 && (b[1] == 0x10 || b[1] == 0x31)) midi.push_back(b);
  return midi;
}

TEST(SendToPhone, NoRepeatReachesAnyoneAfterAnotherPhoneTookOver) {
  TrustHarness h;
  auto a = h.startPlaying(kKey);
  h.time.advance(0.995);
  a.ping();  // A's last datagram
  h.time.advance(2.999);

  h.midi.mixxxSends({0x20903C7F});  // A is alive for one more millisecond
  h.time.runReady();
  h.time.advance(0.002);
  h.network.send(kPhoneB, legacyPing(kEcho, "", kKey));
  h.time.advance(0.050);

  EXPECT_EQ(midiFrames(a.replies()).size(), 1u) << "the first copy only";
  EXPECT_TRUE(midiFrames(h.network.takeSent(kPhoneB)).empty());
  EXPECT_TRUE(h.logged("Wi-Fi: phone connected (192.168.1.30:50000)"));
}

TEST(SendToPhone, TheRepeatLeaves8msLaterAndNotAfterThePhoneLeft) {
  TrustHarness h;
  auto a = h.startPlaying(kKey);
  h.midi.mixxxSends({0x20903C7F});
  h.time.runReady();
  h.time.advance(0.007);
  EXPECT_EQ(midiFrames(a.replies()).size(), 1u);
  h.time.advance(0.001);
  EXPECT_EQ(midiFrames(a.replies()).size(), 1u) << "the repeat, at 8 ms";

  h.midi.mixxxSends({0x20903C7F});
  h.time.runReady();
  a.send(legacyBye());
  h.time.advance(0.050);
  EXPECT_EQ(midiFrames(a.replies()).size(), 1u);
}

// One DJ session on the Wi-Fi side, read back from the log the way a user would: phone A plays
// both ways, falls silent, phone B takes over before the watchdog notices, then B leaves.
TEST(WifiSession, ASessionWithTakeoverAndDropReadsInOrderInTheLog) {
  TrustHarness h;
  h.approve(kKey, "DJ");
  h.bridge->verbose = true;
  h.start();
  const std::size_t from = h.lines.size();

  auto send = [&](const Endpoint& at, Bytes datagram) {
    h.network.send(at, std::move(datagram));
    h.time.runReady();
  };
  send(kPhoneA, legacyPing(kEcho, "", kKey));
  // A phone that becomes the one Mixxx talks to gets every light again.
  EXPECT_EQ(h.midi.lightRequests, 1);
  send(kPhoneA, legacyPing(kEcho, "", kKey));
  send(kPhoneA, legacyMidi(1, {0x90, 0x3C, 0x7F}));
  EXPECT_EQ(h.midi.lightRequests, 1) << "once per phone, not per ping";
  h.midi.mixxxSends({0x20805000});
  h.time.advance(0.5);
  send(kPhoneA, legacyMidi(2, {0x80, 0x3C, 0x00}));  // A's last datagram

  h.time.advance(1.5);
  send(kPhoneB, legacyPing(kEcho, "", kKey));  // A is alive
  h.time.advance(1.6);                         // A silent for 3.1 s
  send(kPhoneB, legacyPing(kEcho, "", kKey));
  send(kPhoneB, legacyMidi(1, {0xB0, 0x42, 0x41}));
  h.midi.mixxxSends({0x20B04241, 0x20903C7F});
  h.time.runReady();
  EXPECT_EQ(h.midi.lightRequests, 2) << "the phone that took over, with the same name";

  h.time.advance(4);  // B silent: the watchdog drops it
  h.midi.mixxxSends({0x20903C7F});
  h.time.runReady();

  const std::vector<std::string> expected = {
      "Wi-Fi: phone connected (192.168.1.20:53012)",
      "phone \u2192 Mixxx  90 3C 7F  (Wi-Fi)",
      "Mixxx \u2192 phone  80 50 00  (Wi-Fi)",
      "phone \u2192 Mixxx  80 3C 00  (Wi-Fi)",
      "Wi-Fi: ignored packets from 192.168.1.30:50000 while 192.168.1.20:53012 is connected",
      "Wi-Fi: phone connected (192.168.1.30:50000)",
      "phone \u2192 Mixxx  B0 42 41  (Wi-Fi)",
      "Mixxx \u2192 phone  90 3C 7F  (Wi-Fi)",
      "Wi-Fi: phone went quiet",
      "Mixxx \u2192 phone  90 3C 7F  (dropped: no phone)",
  };
  EXPECT_EQ(
      std::vector<std::string>(h.lines.begin() + static_cast<std::ptrdiff_t>(from), h.lines.end()),
      expected);

  EXPECT_EQ(h.midi.toMixxx, (std::vector<Words>{{0x20903C7F}, {0x20803C00}, {0x20B04241}}));
  auto framesTo = [&](const Endpoint& at) {
    std::size_t n = 0;
    for (const auto& b : h.network.takeSent(at)) n += b.size() > 1 && b[1] == 0x10;
    return n;
  };
  EXPECT_EQ(framesTo(kPhoneA), 2u) << "one frame from Mixxx, sent twice";
  EXPECT_EQ(framesTo(kPhoneB), 2u);
  EXPECT_EQ(h.network.connectionOf(kPhoneA), nullptr);
  EXPECT_EQ(h.network.connectionOf(kPhoneB), nullptr);
}

Endpoint stranger(int i) {
  return ipv4("10.0." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200), 40000);
}

// 4,000 forged addresses ping while the phone plays: none of them gets a connection, the phone
// keeps every note, and the flood costs one log line per ten seconds.
TEST(StrangerScreen, ForgedAddressesGetNoConnectionWhileThePhonePlays) {
  TrustHarness h;
  auto phone = h.startPlaying(kKey, /*signs=*/true);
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
TEST(StrangerScreen, ForgedAddressesWithNobodyPlayingStayWithinTheReplyBudget) {
  TrustHarness h;
  h.start();
  for (int i = 0; i < 4000; ++i) h.network.send(stranger(i), legacyPing(kEcho, "Forged"));
  h.time.runReady();
  EXPECT_EQ(h.asked.size(), 1u);
  EXPECT_LE(h.network.connectionsMade, static_cast<int>(ApprovalDesk::replyBurst) + 1);
  EXPECT_EQ(h.network.connectionsMade + h.network.strangersDropped, 4000);
  // No line per forged sender (the one prompt's own line is its owner's to write).
  int lines = 0;
  for (const auto& line : h.lines) lines += line.starts_with("Wi-Fi: \"");
  EXPECT_EQ(lines, 0) << h.logText();
}

}  // namespace
}  // namespace kavren::testing
