// Approval requests and the v2 pairing ping, as conversations with the engine: one code-less
// request at a time beside those with a code, denial, the end of a request at its time, lockout
// by an active phone, and the key hand-off to a v2 phone that then signs and is refused
// unsigned.
#include <gtest/gtest.h>

#include "fakes/engine_harness.h"

namespace kavren::testing {
namespace {

using namespace phone;

const std::string kKnownKey = "0123456789abcdef0123456789abcdef";
// A v2 phone without a key signs its pings with a key the bridge does not know.
const std::string kUnknownKey = "ffffffffffffffffffffffffffffffff";
const Bytes kWaitFrame{0x4D, kWait};

TEST(V2Phone, SignedPingWithUnknownKeyAsksAndAfterApprovalSignsWithTheHandedKey) {
  EngineHarness h;
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012, kUnknownKey);
  phone.signedPing(kPingSigned, "Pixel");
  EXPECT_EQ(phone.replies(), (std::vector<Bytes>{kWaitFrame}));
  ASSERT_EQ(h.asked.size(), 1u);
  EXPECT_EQ(h.asked[0].name, "Pixel");
  EXPECT_FALSE(h.asked[0].code);

  h.answer(true);
  EXPECT_TRUE(h.engine.desk().waiting().empty());
  ASSERT_EQ(h.engine.keys().phones().size(), 1u);
  const std::string key = h.engine.keys().phones().begin()->first;

  h.advance(1);
  phone.signedPing(kPingSigned, "Pixel");
  auto pongs = phone.replies();
  ASSERT_EQ(pongs.size(), 1u);
  ASSERT_EQ(pongs[0].size(), 43u);
  EXPECT_EQ(std::string(pongs[0].begin() + 11, pongs[0].end()), key);
  EXPECT_EQ(h.engine.admissions().size(), 1u) << "the hand-off admits the connection";

  // The phone now signs with its key: the hand-off ends and unsigned traffic for it is cut.
  phone.key = key;
  phone.counter = 0;
  phone.signedPing(kPingSigned, "Pixel");
  phone.signedMidi(1, {0xB0, 0x07, 0x40});
  h.advance(0.1);
  pongs = phone.replies();
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].size(), 10u);
  EXPECT_TRUE(!h.engine.desk().handingOff());
  EXPECT_TRUE(h.engine.admissions().empty());
  EXPECT_TRUE(h.engine.keys().state(key)->signs);
  EXPECT_TRUE(
      h.logged("Wi-Fi: \"Pixel\" signs its packets now: its key is no longer sent, "
               "unsigned packets for it are refused"));
  EXPECT_EQ(h.toMixxx, (std::vector<Bytes>{{0xB0, 0x07, 0x40}}));
  phone.send(legacyMidi(2, {0xB0, 0x07, 0x41}));
  h.advance(0.1);
  EXPECT_EQ(h.toMixxx.size(), 1u) << "unsigned MIDI after signing reached Mixxx";

  // The same counter again, a forged tag, an unsigned ping with the key from another host: all
  // refused, and the phone stays active.
  const Endpoint other = ipv4("192.168.1.30", 40000);
  phone.send(signedMidi(3, key, phone.counter, {0x90, 0x3C, 0x7F}));
  Bytes forged = signedMidi(4, key, phone.counter + 1, {0x90, 0x3C, 0x7F});
  forged.back() ^= 0x01;
  phone.send(forged);
  h.datagram(other, legacyPing(kEcho, "", key));
  EXPECT_EQ(h.toMixxx.size(), 1u);
  EXPECT_TRUE(h.takeSent(other).empty());
  EXPECT_TRUE(phone.active());
  phone.signedMidi(5, {0x90, 0x3C, 0x7F});
  EXPECT_EQ(h.toMixxx.size(), 2u);

  // Its old key-less ping from that address no longer gets the key.
  auto again = h.phoneAt("192.168.1.20", 53013, kUnknownKey);
  again.signedPing(kPingSigned, "Pixel");
  for (const auto& reply : again.replies()) EXPECT_EQ(reply, kWaitFrame);
}

TEST(Approvals, OnlyOneRequestIsOpenAndTheNextPhoneAsksOnItsNextAttempt) {
  EngineHarness h;
  h.start();
  auto first = h.phoneAt("192.168.1.20", 53012);
  auto second = h.phoneAt("192.168.1.30", 40000);
  first.send(legacyPing(kEcho, "First"));
  second.send(legacyPing(kEcho, "Second"));
  EXPECT_EQ(second.replies(), (std::vector<Bytes>{kWaitFrame}));
  ASSERT_EQ(h.asked.size(), 1u);
  EXPECT_EQ(h.asked[0].name, "First");

  h.answer(false);
  EXPECT_EQ(h.count("Wi-Fi: \"First\" denied (no new prompt for 60 s)"), 1);
  h.advance(1);
  second.send(legacyPing(kEcho, "Second"));
  ASSERT_EQ(h.asked.size(), 2u);
  EXPECT_EQ(h.asked[1].name, "Second");
  EXPECT_EQ(h.asked[1].id, h.asked[0].id + 1);
}

// The engine on its own shows the same rule at its boundaries (59.9 s and 60 s) in
// TrustEngine.DeniedHostWaitsSixtySecondsAndAnUnansweredRequestIsWithdrawn; here a phone that
// keeps pinging gets every wait.
TEST(Approvals, DeniedHostGetsWaitsButNoPromptForSixtySeconds) {
  EngineHarness h;
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012);
  phone.send(legacyPing(kEcho, "Pixel"));
  h.answer(false);
  phone.replies();

  for (int second = 1; second < 60; ++second) {
    h.advance(1);
    phone.send(legacyPing(kEcho, "Pixel"));
  }
  h.advance(0.5);
  EXPECT_EQ(h.asked.size(), 1u);
  EXPECT_EQ(phone.replies().size(), 59u) << "every ping 1 s apart gets its wait";
  h.advance(0.5);
  phone.send(legacyPing(kEcho, "Pixel"));
  EXPECT_EQ(h.asked.size(), 2u);
}

// However a host keeps its request alive (a v2 phone pinging every second, a blind pairing
// repeating its reveal every 3 s), the request ends 120 s after it was asked, and that address
// raises no new one for 30 s.
TEST(Approvals, ARequestEndsAtItsTimeoutWhateverItsHostKeepsSendingAndTheHostCoolsDown) {
  struct Case {
    const char* what;
    bool coded;
    double every;
  };
  for (const Case& c : {Case{"a v2 phone pinging", false, 1}, Case{"a blind pairing", true, 3}}) {
    SCOPED_TRACE(c.what);
    EngineHarness h;
    h.start();
    auto phone = h.phoneAt("192.168.1.20", 53012);
    const KeyPair keys;
    // A blind sender never reads: it commits, reveals and goes on revealing.
    auto ask = [&] {
      if (!c.coded) return phone.send(legacyPing(kEcho, "Pixel"));
      phone.send(commitFrame(kEcho, keys.commit()));
      phone.send(revealFrame(kEcho, keys.publicKey(), "Pixel"));
    };
    auto keepAsking = [&] {
      phone.send(c.coded ? revealFrame(kEcho, keys.publicKey(), "Pixel")
                         : legacyPing(kEcho, "Pixel"));
    };
    const Instant asked = h.now;
    ask();
    ASSERT_EQ(h.asked.size(), 1u);
    EXPECT_EQ(h.asked[0].code.has_value(), c.coded);
    for (double t = c.every; t < 120; t += c.every) {
      h.advance(c.every);
      keepAsking();
    }
    h.advance(secondsBetween(h.now, asked + 119.999));
    EXPECT_TRUE(h.withdrawn.empty());
    h.advance(0.001);
    EXPECT_EQ(h.withdrawn, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(h.count("Wi-Fi: the request from 192.168.1.20 was withdrawn (no answer in 120 s; no "
                      "new prompt from that address for 30 s)"),
              1);
    EXPECT_TRUE(h.engine.sessions().empty()) << "the pairing it asked for ended with it";
    // The answer that comes too late changes nothing.
    h.answer(1, true);
    EXPECT_TRUE(h.engine.keys().phones().empty());

    // 30 s of cooling down: the host goes on, and nothing is asked.
    for (int i = 0; i < 29; ++i) {
      h.advance(1);
      ask();
    }
    EXPECT_EQ(h.asked.size(), 1u);
    h.advance(1);
    ask();
    ASSERT_EQ(h.asked.size(), 2u) << "asked again once the cool-down is over";
    EXPECT_EQ(h.asked[1].host, "192.168.1.20");
  }
}

// A code-less ping forged every 4 s keeps its request waiting until its time; a phone that
// starts pairing with a code is asked beside it at once, and neither a second code-less phone
// nor another pairing takes anything from either. A pairing from the code-less request's own
// address replaces it.
TEST(Approvals, ACodeLessRequestNeverBlocksACodedOne) {
  EngineHarness h;
  h.start();
  auto forged = h.phoneAt("192.168.1.66", 40000);
  auto pingEvery4s = [&](double seconds) {
    for (double t = 0; t < seconds; t += 4) {
      forged.send(legacyPing(kEcho, "Forged"));
      h.advance(4);
    }
  };
  pingEvery4s(60);
  ASSERT_EQ(h.asked.size(), 1u);
  EXPECT_FALSE(h.asked[0].code);

  auto pairing = h.phoneAt("192.168.1.20", 53012);
  const KeyPair keys;
  pairing.send(commitFrame(kEcho, keys.commit()));
  pairing.send(revealFrame(kEcho, keys.publicKey(), "Studio Phone"));
  ASSERT_EQ(h.asked.size(), 2u);
  EXPECT_TRUE(h.asked[1].code);
  EXPECT_EQ(h.asked[1].host, "192.168.1.20");
  EXPECT_TRUE(h.withdrawn.empty()) << "the code-less request waits on beside it";

  // Another pairing is asked too; a second code-less phone waits for the first one's turn.
  auto other = h.phoneAt("192.168.1.30", 53012);
  const KeyPair otherKeys;
  h.advance(1);
  other.send(commitFrame(kEcho, otherKeys.commit()));
  other.send(revealFrame(kEcho, otherKeys.publicKey(), "Other Phone"));
  h.datagram(ipv4("192.168.1.31", 40000), legacyPing(kEcho, "Second v2"));
  pingEvery4s(20);
  ASSERT_EQ(h.asked.size(), 3u);
  EXPECT_EQ(h.asked[2].host, "192.168.1.30");
  EXPECT_EQ(h.engine.desk().codedWaiting(), 2u);
  EXPECT_TRUE(h.engine.desk().codelessWaiting());

  h.answer(h.asked[1].id, true);
  EXPECT_EQ(h.engine.keys().phones().size(), 1u);
  EXPECT_TRUE(h.engine.desk().isWaiting(h.asked[0].id));
  EXPECT_TRUE(h.engine.desk().isWaiting(h.asked[2].id));

  // The code-less phone's own address starts pairing: the pairing goes first.
  const KeyPair forgedKeys;
  h.advance(1);
  forged.send(commitFrame(kEcho, forgedKeys.commit()));
  forged.send(revealFrame(kEcho, forgedKeys.publicKey(), "Forged"));
  EXPECT_EQ(h.withdrawn, (std::vector<std::int64_t>{h.asked[0].id}));
  EXPECT_EQ(h.count("Wi-Fi: the request from 192.168.1.66 was withdrawn (a phone pairing with a "
                    "code asks first)"),
            1);
  ASSERT_EQ(h.asked.size(), 4u);
  EXPECT_EQ(h.asked[3].host, "192.168.1.66");
  EXPECT_TRUE(h.asked[3].code);
  h.answer(h.asked[0].id, true);  // an answer to the withdrawn prompt is ignored
  EXPECT_EQ(h.engine.keys().phones().size(), 1u);
}

TEST(Approvals, PhoneThatAsksOnceIsWithdrawnAtTheFirstCheck) {
  EngineHarness h;
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012);
  phone.send(legacyPing(kEcho, ""));
  ASSERT_EQ(h.asked.size(), 1u);
  EXPECT_EQ(h.asked[0].name, "192.168.1.20") << "a phone without a name is shown by its address";
  h.advance(119.9);
  EXPECT_TRUE(h.withdrawn.empty());
  h.advance(0.1);
  EXPECT_EQ(h.withdrawn, (std::vector<std::int64_t>{1}));
}

TEST(Approvals, PhoneAtAnotherHostIsNotAnsweredWhileTheActivePhoneIsAlive) {
  EngineHarness h;
  h.startPlaying(kKnownKey);

  auto newcomer = h.phoneAt("192.168.1.30", 40000, kUnknownKey);
  newcomer.signedPing(kPingSigned, "Newcomer");
  newcomer.send(legacyPing(kEcho, "Newcomer"));
  h.advance(1);
  EXPECT_TRUE(newcomer.replies().empty());
  EXPECT_TRUE(h.asked.empty());
  EXPECT_EQ(h.count("Wi-Fi: ignored 192.168.1.30:40000 while DJ Phone is connected"), 1);
  // Pairing frames are not answered either.
  KeyPair keys;
  newcomer.send(commitFrame(kEcho, keys.commit()));
  newcomer.send(revealFrame(kEcho, keys.publicKey()));
  EXPECT_TRUE(newcomer.replies().empty());
  EXPECT_TRUE(h.engine.sessions().empty());

  // Once the active phone has been silent for 3 s the newcomer is answered.
  h.advance(2);
  newcomer.send(legacyPing(kEcho, "Newcomer"));
  EXPECT_EQ(newcomer.replies(), (std::vector<Bytes>{kWaitFrame}));
  EXPECT_EQ(h.asked.size(), 1u);
}

TEST(Approvals, WithNobodyToAskNoRequestIsRaised) {
  EngineHarness h;
  h.engine.setCanAsk(false);
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012);
  phone.send(legacyPing(kEcho, "Pixel"));
  EXPECT_EQ(phone.replies(), (std::vector<Bytes>{kWaitFrame}));
  EXPECT_TRUE(h.engine.desk().waiting().empty());
  EXPECT_TRUE(h.asked.empty());
  EXPECT_EQ(h.logText().find("asks to connect"), std::string::npos);
}

}  // namespace
}  // namespace kavren::testing
