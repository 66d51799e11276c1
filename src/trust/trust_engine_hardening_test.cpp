// The trust engine against a sender on the same Wi-Fi who forges datagrams, and against the
// user's own moves at the wrong moment: forgetting phones while a prompt is open, forged pings
// and commits with the live phone's address, a forged address flood, requests nobody can
// answer, and a reply counter that has run out.
#include <gtest/gtest.h>

#include <limits>

#include "fakes/engine_harness.h"
#include "fakes/test_phone.h"
#include "trust/trust_engine.h"

namespace kavren::testing {
namespace {

using namespace phone;
using nlohmann::json;

const std::string kKey = "0123456789abcdef0123456789abcdef";
const Endpoint kAt = ipv4("192.168.1.20", 53012);
const Bytes kWaitFrame{0x4D, kWait};

TEST(Hardening, ForgettingWithdrawsTheOpenRequestAndAPairingIsNeverApprovedWithoutItsSession) {
  EngineHarness h;
  h.start();
  KeyPair keys;
  h.phoneAt("192.168.1.20", 53012).pairUntilAsked(keys);
  ASSERT_EQ(h.asked.size(), 1u);
  const ApprovalRequest request = h.asked[0];
  ASSERT_TRUE(request.code);

  h.clear();
  h.engine.forget(h.now, h.out);
  ASSERT_EQ(h.all<effect::Withdraw>().size(), 1u);
  EXPECT_EQ(h.all<effect::Withdraw>()[0].id, request.id);
  EXPECT_TRUE(h.engine.desk().waiting().empty());
  EXPECT_TRUE(h.engine.sessions().empty());
  EXPECT_TRUE(h.logged(
      "Wi-Fi: the request from 192.168.1.20 was withdrawn (approved phones were forgotten)"));

  // The Allow that was already on its way finds nothing to approve: no key in the clear.
  h.clear();
  h.answer(request.id, true);
  EXPECT_TRUE(h.engine.keys().phones().empty());
  EXPECT_FALSE(h.engine.desk().handingOff());
  h.advance(1);
  h.datagram(ipv4("192.168.1.20", 6000), legacyPing(kEcho, "any port"));
  for (const auto& reply : h.sentTo(ipv4("192.168.1.20", 6000))) EXPECT_EQ(reply, kWaitFrame);
}

// A legacy phone plays for ten minutes, pinging every second; someone forges key-less pings with
// its address every 4 s. No prompt may appear (it would hold the one prompt for the whole set);
// once the phone is gone, its address may ask again.
TEST(Hardening, ForgedPingsFromTheLivePhonesAddressNeverRaiseARequest) {
  EngineHarness h;
  h.start({json{{kKey, "DJ Phone"}}, std::nullopt, std::nullopt, {}});
  const Endpoint forger = ipv4("192.168.1.20", 6000);
  for (int second = 0; second < 600; ++second) {
    h.datagram(kAt, legacyPing(kEcho, "DJ Phone", kKey));
    if (second % 4 == 1) h.datagram(forger, legacyPing(kEcho, "Forged"));
    h.advance(1);
  }
  EXPECT_TRUE(h.all<effect::Ask>().empty());
  EXPECT_TRUE(h.engine.desk().waiting().empty());
  EXPECT_TRUE(h.isActive(kAt));

  h.advance(3);  // the phone went quiet
  h.datagram(forger, legacyPing(kEcho, "Pixel"));
  EXPECT_EQ(h.all<effect::Ask>().size(), 1u);
}

TEST(Hardening, ARequestNobodyCouldAnswerLocksNobodyOut) {
  EngineHarness h;
  h.start();
  h.datagram(kAt, legacyPing(kEcho, "Pixel"));
  ASSERT_EQ(h.all<effect::Ask>().size(), 1u);
  h.engine.onAnswer(h.all<effect::Ask>()[0].request.id, ApprovalAnswer::unanswerable, h.now, h.out);
  EXPECT_FALSE(h.engine.desk().denied("192.168.1.20", h.now));
  h.advance(1);
  h.datagram(kAt, legacyPing(kEcho, "Pixel"));
  EXPECT_EQ(h.all<effect::Ask>().size(), 2u) << "the phone asks again at its next ping";

  // A refusal still holds for 60 s.
  h.answer(h.all<effect::Ask>()[1].request.id, false);
  h.advance(1);
  h.datagram(kAt, legacyPing(kEcho, "Pixel"));
  EXPECT_EQ(h.all<effect::Ask>().size(), 2u);
}

// A commit flood from one address makes one key pair per answered commit, not one per commit;
// from many addresses, no more than the per-second cap.
TEST(Hardening, CommitFloodsMakeKeyPairsOnlyForAnsweredCommitsAndAtMostThePerSecondCap) {
  EngineHarness h;
  h.start();
  const Endpoint flooder = ipv4("192.168.1.20", 7000);
  KeyPair first;
  h.datagram(flooder, commitFrame(kEcho, first.commit()));
  for (int i = 0; i < 100; ++i) {
    h.now = h.now + 0.001;
    KeyPair forged;
    h.datagram(flooder, commitFrame(kEcho, forged.commit()));
  }
  ASSERT_NE(h.engine.sessions().find("192.168.1.20"), nullptr);
  const Bytes kept(h.engine.sessions().find("192.168.1.20")->commit().begin(),
                   h.engine.sessions().find("192.168.1.20")->commit().end());
  EXPECT_EQ(kept, first.commit()) << "unanswered commits replaced the session";
  EXPECT_EQ(h.sentTo(flooder).size(), 1u);

  h.advance(2);
  h.clear();
  const std::size_t before = h.engine.sessions().size();
  for (int i = 0; i < 20; ++i) {
    KeyPair keys;
    h.datagram(ipv4("192.168.2." + std::to_string(i + 1), 7000), commitFrame(kEcho, keys.commit()));
  }
  EXPECT_EQ(h.engine.sessions().size() - before, TrustEngine::maxNewSessionsPerSecond);
  h.advance(1);
  KeyPair late;
  h.datagram(ipv4("192.168.2.99", 7000), commitFrame(kEcho, late.commit()));
  EXPECT_TRUE(h.engine.sessions().contains("192.168.2.99")) << "the cap is per second";
}

// The waiting request's host gets nothing beyond the spent budget either: its request lasts its
// 120 s whatever it is sent.
TEST(Hardening, TheReplyLimiterIsBoundedAndAWaitingRequestsHostIsHeldToItsBudget) {
  EngineHarness h;
  h.start();
  h.datagram(kAt, legacyPing(kEcho, "Pixel"));
  ASSERT_FALSE(h.engine.desk().waiting().empty());
  h.now = h.now + 0.1;
  for (int i = 0; i < 3000; ++i)
    h.datagram(ipv4("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 9),
               legacyPing(kEcho));
  EXPECT_LE(h.engine.desk().replyHosts(), ApprovalDesk::maxReplyHosts);
  h.clear();
  h.now = h.now + 0.1;
  h.datagram(kAt, legacyPing(kEcho, "Pixel"));
  EXPECT_TRUE(h.sentTo(kAt).empty()) << "answered beyond the spent budget";
  EXPECT_EQ(h.engine.desk().waiting().size(), 1u);
}

TEST(Hardening, ASpentReplyCounterStopsSignedRepliesInsteadOfWrapping) {
  EngineHarness h;
  TrustEngine::Stored stored;
  stored.phones = json{{kKey, "DJ Phone"}};
  stored.phonesV2 = json{{kKey, {{"signs", true}, {"replies", true}, {"counter", 0}}}};
  stored.replyCounter = json(std::numeric_limits<std::uint64_t>::max());
  h.start(stored);
  h.datagram(kAt, signedPing(kPingV3, kEcho, kKey, 1));
  h.datagram(kAt, signedPing(kPingV3, kEcho, kKey, 2));
  EXPECT_TRUE(h.isActive(kAt));
  h.mixxx({0xB0, 0x07, 0x40});
  EXPECT_TRUE(h.sentTo(kAt).empty()) << "a signed reply reused a counter";
  int said = 0;
  for (const auto& line : h.lines())
    said += line ==
            "Wi-Fi: the reply counter is used up; signed replies stop rather than reuse a "
            "counter";
  EXPECT_EQ(said, 1);
  EXPECT_EQ(h.engine.keys().replyCounter(), std::numeric_limits<std::uint64_t>::max());
}

TEST(Hardening, AKeyTextIsFoundOnlyWhenEveryCharacterMatches) {
  EngineHarness h;
  h.start({json{{kKey, "DJ Phone"}}, std::nullopt, std::nullopt, {}});
  const auto& keys = h.engine.keys();
  ASSERT_NE(keys.approvedKeyText(kKey), nullptr);
  EXPECT_EQ(*keys.approvedKeyText(kKey), kKey);
  std::string last = kKey;
  last.back() = 'e';
  EXPECT_EQ(keys.approvedKeyText(last), nullptr);
  EXPECT_EQ(keys.approvedKeyText(kKey.substr(0, 31)), nullptr);
}

}  // namespace
}  // namespace kavren::testing
