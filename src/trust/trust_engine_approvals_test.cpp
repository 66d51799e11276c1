// Approval requests and the v2 pairing ping, as conversations in virtual time: one request at
// a time, denial, withdrawal of a request whose phone stopped asking, lockout by an active
// phone, and the key hand-off to a v2 phone that then signs.
#include <gtest/gtest.h>

#include "fakes/trust_harness.h"

namespace kavren::testing {
namespace {

using namespace phone;

const std::string kKnownKey = "0123456789abcdef0123456789abcdef";
// A v2 phone without a key signs its pings with a key the bridge does not know.
const std::string kUnknownKey = "ffffffffffffffffffffffffffffffff";
const Bytes kWaitFrame{0x4D, kWait};

TEST(V2Phone, SignedPingWithUnknownKeyAsksAndAfterApprovalSignsWithTheHandedKey) {
  TrustHarness h;
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012, kUnknownKey);
  phone.signedPing(kPingSigned, "Pixel");
  h.time.runReady();
  EXPECT_EQ(phone.replies(), (std::vector<Bytes>{kWaitFrame}));
  ASSERT_EQ(h.asked.size(), 1u);
  EXPECT_EQ(h.asked[0].name, "Pixel");
  EXPECT_FALSE(h.asked[0].code);

  // The reply function only hands the answer to the Wi-Fi queue.
  h.replies[0](true);
  EXPECT_TRUE(h.engine().desk().open());
  h.time.runReady();
  EXPECT_FALSE(h.engine().desk().open());
  ASSERT_EQ(h.engine().keys().phones().size(), 1u);
  const std::string key = h.engine().keys().phones().begin()->first;

  h.time.advance(1);
  phone.signedPing(kPingSigned, "Pixel");
  h.time.runReady();
  auto pongs = phone.replies();
  ASSERT_EQ(pongs.size(), 1u);
  ASSERT_EQ(pongs[0].size(), 43u);
  EXPECT_EQ(std::string(pongs[0].begin() + 11, pongs[0].end()), key);
  EXPECT_EQ(h.engine().admissions().size(), 1u) << "the hand-off admits the connection";

  // The phone now signs with its key: the hand-off ends and unsigned traffic for it is cut.
  phone.key = key;
  phone.counter = 0;
  phone.signedPing(kPingSigned, "Pixel");
  phone.signedMidi(1, {0xB0, 0x07, 0x40});
  h.time.advance(0.1);
  pongs = phone.replies();
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].size(), 10u);
  EXPECT_TRUE(!h.engine().desk().handingOff());
  EXPECT_TRUE(h.engine().admissions().empty());
  EXPECT_TRUE(h.engine().keys().state(key)->signs);
  EXPECT_EQ(h.midi.toMixxx, (std::vector<Words>{{0x20B00740}}));
  phone.send(legacyMidi(2, {0xB0, 0x07, 0x41}));
  h.time.advance(0.1);
  EXPECT_EQ(h.midi.toMixxx.size(), 1u) << "unsigned MIDI after signing reached Mixxx";

  // Its old key-less ping from that address no longer gets the key.
  auto again = h.phoneAt("192.168.1.20", 53013, kUnknownKey);
  again.signedPing(kPingSigned, "Pixel");
  h.time.runReady();
  for (const auto& reply : again.replies()) EXPECT_EQ(reply, kWaitFrame);
}

TEST(Approvals, OnlyOneRequestIsOpenAndTheNextPhoneAsksOnItsNextAttempt) {
  TrustHarness h;
  h.start();
  auto first = h.phoneAt("192.168.1.20", 53012);
  auto second = h.phoneAt("192.168.1.30", 40000);
  first.send(legacyPing(kEcho, "First"));
  second.send(legacyPing(kEcho, "Second"));
  h.time.runReady();
  EXPECT_EQ(second.replies(), (std::vector<Bytes>{kWaitFrame}));
  ASSERT_EQ(h.asked.size(), 1u);
  EXPECT_EQ(h.asked[0].name, "First");

  h.answer(false);
  EXPECT_TRUE(h.logged("Wi-Fi: \"First\" denied (no new prompt for 60 s)"));
  h.time.advance(1);
  second.send(legacyPing(kEcho, "Second"));
  h.time.runReady();
  ASSERT_EQ(h.asked.size(), 2u);
  EXPECT_EQ(h.asked[1].name, "Second");
  EXPECT_EQ(h.asked[1].id, h.asked[0].id + 1);
}

TEST(Approvals, DeniedHostGetsWaitsButNoPromptForSixtySeconds) {
  TrustHarness h;
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012);
  phone.send(legacyPing(kEcho, "Pixel"));
  h.time.runReady();
  h.answer(false);
  phone.replies();

  for (int second = 1; second < 60; ++second) {
    h.time.advance(1);
    phone.send(legacyPing(kEcho, "Pixel"));
  }
  h.time.advance(0.5);
  EXPECT_EQ(h.asked.size(), 1u);
  EXPECT_EQ(phone.replies().size(), 59u) << "every ping 1 s apart gets its wait";
  h.time.advance(0.5);
  phone.send(legacyPing(kEcho, "Pixel"));
  h.time.runReady();
  EXPECT_EQ(h.asked.size(), 2u);
}

TEST(Approvals, RequestStaysOpenWhileItsPhoneAsksAndIsWithdrawnWhenItStops) {
  TrustHarness h;
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012);
  // Ten minutes of pings, one per second.
  for (int second = 0; second < 600; ++second) {
    phone.send(legacyPing(kEcho, "Pixel"));
    h.time.advance(1);
  }
  EXPECT_EQ(h.asked.size(), 1u);
  EXPECT_TRUE(h.withdrawn.empty());
  // Checks run at 120 s and every 30 s after; the one at 600 s saw a reply 1 s old, so the
  // one at 630 s withdraws.
  h.time.advance(28);
  EXPECT_TRUE(h.withdrawn.empty());
  h.time.advance(2);
  EXPECT_EQ(h.withdrawn, (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(
      h.logged("Wi-Fi: the request from 192.168.1.20 was withdrawn (that phone stopped asking)"));

  // The user answering the closed prompt changes nothing.
  h.answer(true);
  EXPECT_TRUE(h.engine().keys().phones().empty());
}

// A code-less ping forged every 4 s holds its prompt for as long as it comes; a phone that
// starts pairing with a code is asked all the same, and the code-less phone gets its turn after.
TEST(Approvals, APairingWithACodeGoesBeforeARequestWithoutOne) {
  TrustHarness h;
  h.start();
  auto forged = h.phoneAt("192.168.1.66", 40000);
  auto pingEvery4s = [&](double seconds) {
    for (double t = 0; t < seconds; t += 4) {
      forged.send(legacyPing(kEcho, "Forged"));
      h.time.advance(4);
    }
  };
  pingEvery4s(200);
  ASSERT_EQ(h.asked.size(), 1u);
  EXPECT_FALSE(h.asked[0].code);
  EXPECT_TRUE(h.withdrawn.empty()) << "the forged pings keep their request open";

  auto pairing = h.phoneAt("192.168.1.20", 53012);
  const KeyPair keys;
  pairing.send(commitFrame(kEcho, keys.commit()));
  h.time.runReady();
  pairing.send(revealFrame(kEcho, keys.publicKey(), "Studio Phone"));
  h.time.runReady();
  ASSERT_EQ(h.asked.size(), 2u);
  EXPECT_TRUE(h.asked[1].code);
  EXPECT_EQ(h.asked[1].host, "192.168.1.20");
  EXPECT_EQ(h.withdrawn, (std::vector<std::int64_t>{h.asked[0].id}));
  EXPECT_TRUE(
      h.logged("Wi-Fi: the request from 192.168.1.66 was withdrawn (a phone pairing with a code "
               "asks first)"));
  h.replies[0](true);  // an answer to the withdrawn prompt is ignored
  h.time.runReady();
  EXPECT_TRUE(h.engine().keys().phones().empty());

  // Neither a code-less ping nor another pairing with a code takes the open prompt away.
  auto other = h.phoneAt("192.168.1.30", 53012);
  const KeyPair otherKeys;
  h.time.advance(1);
  other.send(commitFrame(kEcho, otherKeys.commit()));
  h.time.runReady();
  other.send(revealFrame(kEcho, otherKeys.publicKey(), "Other Phone"));
  pingEvery4s(20);
  EXPECT_EQ(h.asked.size(), 2u);
  EXPECT_EQ(h.withdrawn.size(), 1u);

  h.replies[1](true);
  h.time.runReady();
  EXPECT_EQ(h.engine().keys().phones().size(), 1u);
  forged.send(legacyPing(kEcho, "Forged"));
  h.time.runReady();
  ASSERT_EQ(h.asked.size(), 3u) << "the code-less phone asks again once the pairing is answered";
  EXPECT_EQ(h.asked[2].host, "192.168.1.66");
}

TEST(Approvals, PhoneThatAsksOnceIsWithdrawnAtTheFirstCheck) {
  TrustHarness h;
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012);
  phone.send(legacyPing(kEcho, ""));
  h.time.runReady();
  ASSERT_EQ(h.asked.size(), 1u);
  EXPECT_EQ(h.asked[0].name, "192.168.1.20") << "a phone without a name is shown by its address";
  h.time.advance(119.9);
  EXPECT_TRUE(h.withdrawn.empty());
  h.time.advance(0.1);
  EXPECT_EQ(h.withdrawn, (std::vector<std::int64_t>{1}));
}

TEST(Approvals, PhoneAtAnotherHostIsNotAnsweredWhileTheActivePhoneIsAlive) {
  TrustHarness h;
  h.approve(kKnownKey, "DJ Phone");
  h.start();
  auto active = h.phoneAt("192.168.1.20", 53012, kKnownKey);
  active.ping("DJ Phone");
  h.time.runReady();

  auto newcomer = h.phoneAt("192.168.1.30", 40000, kUnknownKey);
  newcomer.signedPing(kPingSigned, "Newcomer");
  newcomer.send(legacyPing(kEcho, "Newcomer"));
  h.time.advance(1);
  EXPECT_TRUE(newcomer.replies().empty());
  EXPECT_TRUE(h.asked.empty());
  EXPECT_TRUE(h.logged("Wi-Fi: ignored 192.168.1.30:40000 while DJ Phone is connected"));
  // Pairing frames are not answered either.
  KeyPair keys;
  newcomer.send(commitFrame(kEcho, keys.commit()));
  newcomer.send(revealFrame(kEcho, keys.publicKey()));
  h.time.runReady();
  EXPECT_TRUE(newcomer.replies().empty());
  EXPECT_TRUE(h.engine().sessions().empty());

  // Once the active phone has been silent for 3 s the newcomer is answered.
  h.time.advance(2);
  newcomer.send(legacyPing(kEcho, "Newcomer"));
  h.time.runReady();
  EXPECT_EQ(newcomer.replies(), (std::vector<Bytes>{kWaitFrame}));
  EXPECT_EQ(h.asked.size(), 1u);
}

TEST(Approvals, WithoutAnInterfaceNoRequestIsRaised) {
  TrustHarness h(/*withHooks=*/false);
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012);
  phone.send(legacyPing(kEcho, "Pixel"));
  h.time.runReady();
  EXPECT_EQ(phone.replies(), (std::vector<Bytes>{kWaitFrame}));
  EXPECT_FALSE(h.engine().desk().open());
  EXPECT_EQ(h.logText().find("asks to connect"), std::string::npos);
}

TEST(Approvals, RepliesToOneHostAreSpacedByAtLeastFourTenthsOfASecond) {
  ApprovalDesk desk;
  Instant now{std::chrono::seconds{1000}};
  const double interval = TrustEngine::waitReplyInterval;
  EXPECT_TRUE(desk.mayReply("a", now, interval));
  EXPECT_TRUE(desk.mayReply("b", now, interval));
  now = now + 0.399;
  EXPECT_FALSE(desk.mayReply("a", now, interval));
  now = now + 0.001;
  EXPECT_TRUE(desk.mayReply("a", now, interval));
}

TEST(Approvals, RepliesToStrangersKeepAPerHostAndAnOverallBudget) {
  // Steps in order: after `advance` seconds, `count` distinct hosts (or `host` itself) ask.
  struct Step {
    const char* what;
    double advance;
    std::string host;  // empty: `count` fresh hosts
    int count;
    int answered;
  };
  const int burst = static_cast<int>(ApprovalDesk::replyBurst);
  const double refill = 1 / ApprovalDesk::maxRepliesPerSecond;
  const std::vector<Step> steps = {
      {"forged hosts spend the budget", 0, "", burst + 10, burst},
      {"one more host while it is spent", 0, "", 1, 0},
      {"the open request's host while it is spent", 0, "asker", 1, 1},
      {"that host again within 0.4 s", 0, "asker", 1, 0},
      {"the budget refills at its rate", 2.5 * refill, "", 5, 2},
      {"never above the burst after a pause", 60, "", burst + 5, burst},
  };
  ApprovalDesk desk;
  Instant now{std::chrono::seconds{1000}};
  const double interval = TrustEngine::waitReplyInterval;
  int fresh = 0;
  for (const Step& step : steps) {
    now = now + step.advance;
    if (step.host == "asker" && !desk.open()) {
      // That phone's request was opened while another phone's pairing held the replies.
      desk.openRequest("Phone", "asker", now, TrustEngine::approvalTimeout, false);
    }
    int answered = 0;
    for (int i = 0; i < step.count; ++i) {
      const std::string host = step.host.empty() ? "10.0.0." + std::to_string(++fresh) : step.host;
      answered += desk.mayReply(host, now, interval);
    }
    EXPECT_EQ(answered, step.answered) << step.what;
  }
}

}  // namespace
}  // namespace kavren::testing
