// The trust engine on its own, one conversation per phone generation: bytes and times in,
// effects compared, no queue or network in between. The phones are the test's own, built from
// the wire formats. (The same conversations run over the fake network and the Wi-Fi layer in
// legacy_test, approvals_test, pairing_test and signed_traffic_test.)
#include "trust/trust_engine.h"

#include <gtest/gtest.h>

#include "fakes/engine_harness.h"
#include "fakes/test_phone.h"

namespace kavren::testing {
namespace {

using namespace phone;
using nlohmann::json;

const Endpoint kAt = ipv4("192.168.1.20", 53012);
const Endpoint kOther = ipv4("192.168.1.30", 40000);
const Bytes kWaitFrame{0x4D, kWait};

TEST(TrustEngine, LegacyPhoneAsksIsApprovedGetsItsKeyAndPlays) {
  EngineHarness h;
  h.start();
  h.datagram(kAt, legacyPing(kEcho, "DJ Phone"));
  EXPECT_EQ(h.sentTo(kAt), std::vector<Bytes>{kWaitFrame});
  const auto asked = h.all<effect::Ask>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].request.name, "DJ Phone");
  EXPECT_EQ(asked[0].request.host, "192.168.1.20");
  ASSERT_EQ(h.all<effect::CancelUnlessKept>().size(), 1u);
  EXPECT_EQ(h.all<effect::CancelUnlessKept>()[0].at, h.now + 0.2) << "unserved: 0.2 s notice";

  h.clear();
  h.answer(asked[0].request.id, true);
  const auto stored = h.all<effect::SaveSecret>();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "approvedPhones");
  const std::string key = h.engine.keys().phones().begin()->first;
  for (const auto& line : h.lines()) EXPECT_EQ(line.find(key), std::string::npos);

  // The next ping from that host, on another port, gets the key in the clear and takes over.
  h.clear();
  h.advance(1);
  const Endpoint samePhone = ipv4("192.168.1.20", 53013);
  h.datagram(samePhone, legacyPing(kEcho, "DJ Phone"));
  const auto pongs = h.sentTo(samePhone);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(std::string(pongs[0].begin() + 11, pongs[0].end()), key);
  EXPECT_TRUE(h.isActive(samePhone));
  EXPECT_TRUE(h.all<effect::CancelUnlessKept>().empty()) << "admitted: no notice";

  h.clear();
  h.datagram(samePhone, legacyMidi(7, {0x90, 0x3C, 0x7F}));
  h.datagram(samePhone, legacyMidi(7, {0x90, 0x3C, 0x7F}));  // the phone's own repeat
  EXPECT_EQ(h.toMixxx, (std::vector<Bytes>{{0x90, 0x3C, 0x7F}}));

  // Silent for 3 s: dropped at the next tick, and its admission ends 30 s after its last frame.
  h.clear();
  h.advance(3);
  EXPECT_TRUE(h.logged("Wi-Fi: phone went quiet"));
  EXPECT_FALSE(h.engine.activePhone().present());
}

TEST(TrustEngine, V2PhoneGetsItsKeyInAPongThenSignsAndIsRefusedUnsigned) {
  EngineHarness h;
  h.start();
  // A signed ping with a key id nobody knows asks for approval.
  h.datagram(kAt, signedPing(kPingSigned, kEcho, "00000000000000000000000000000000", 1, "Pixel"));
  ASSERT_EQ(h.all<effect::Ask>().size(), 1u);
  h.answer(h.all<effect::Ask>()[0].request.id, true);
  const std::string key = h.engine.keys().phones().begin()->first;
  h.clear();
  h.advance(1);
  h.datagram(kAt, signedPing(kPingSigned, kEcho, "00000000000000000000000000000000", 2, "Pixel"));
  ASSERT_EQ(h.sentTo(kAt).size(), 1u);
  EXPECT_EQ(h.sentTo(kAt)[0].size(), 43u) << "the hand-off pong";

  h.clear();
  h.datagram(kAt, signedPing(kPingSigned, kEcho, key, 1, "Pixel"));
  EXPECT_TRUE(h.logged("Wi-Fi: \"Pixel\" signs its packets now: its key is no longer sent, "
                       "unsigned packets for it are refused"));
  EXPECT_TRUE(h.engine.keys().signs(key));
  EXPECT_FALSE(h.engine.desk().handingOff());
  ASSERT_EQ(h.sentTo(kAt).size(), 1u);
  EXPECT_EQ(h.sentTo(kAt)[0].size(), 10u) << "a plain pong, no key";

  // The same counter again, a forged tag, an unsigned ping with the key: all refused.
  h.clear();
  h.datagram(kAt, signedMidi(1, key, 1, {0x90, 0x3C, 0x7F}));  // counter 1 already used
  Bytes forged = signedMidi(2, key, 2, {0x90, 0x3C, 0x7F});
  forged.back() ^= 0x01;
  h.datagram(kAt, forged);
  h.datagram(kOther, legacyPing(kEcho, "", key));
  EXPECT_TRUE(h.toMixxx.empty());
  EXPECT_TRUE(h.sentTo(kOther).empty());
  EXPECT_TRUE(h.isActive(kAt));
  h.datagram(kAt, signedMidi(3, key, 3, {0x90, 0x3C, 0x7F}));
  EXPECT_EQ(h.toMixxx.size(), 1u);
}

TEST(TrustEngine, V3PhonePairsWithACodeAndGetsSignedReplies) {
  EngineHarness h;
  h.start({}, Time{std::chrono::milliseconds{1767225600000}});
  KeyPair keys;
  h.datagram(kAt, commitFrame(kEcho, keys.commit()));
  ASSERT_EQ(h.sentTo(kAt).size(), 1u);
  const Bytes reply = h.sentTo(kAt)[0];
  ASSERT_EQ(reply.size(), 99u);
  const Bytes linkPub(reply.begin() + 34, reply.end());
  ASSERT_NE(h.engine.sessions().find("192.168.1.20"), nullptr);
  EXPECT_EQ(h.engine.sessions().find("192.168.1.20")->stage(), PairSession::Stage::committed);

  h.clear();
  h.advance(0.5);
  h.datagram(kAt, revealFrame(kEcho, keys.publicKey(), "Studio Phone"));
  const auto asked = h.all<effect::Ask>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].request.code, confirmationCode(keys.publicKey(), linkPub));
  EXPECT_EQ(h.engine.sessions().find("192.168.1.20")->stage(), PairSession::Stage::asking);

  h.clear();
  h.answer(asked[0].request.id, true);
  const auto key = keys.deriveKey(linkPub);
  ASSERT_TRUE(key);
  EXPECT_TRUE(h.engine.keys().approved(*key)) << "both sides derived the same key";
  EXPECT_TRUE(h.engine.keys().state(*key)->replies);
  EXPECT_EQ(h.engine.sessions().find("192.168.1.20")->stage(), PairSession::Stage::approved);

  h.clear();
  h.datagram(kAt, signedPing(kPingV3, kEcho, *key, 1, "Studio Phone"));
  ASSERT_EQ(h.sentTo(kAt).size(), 1u);
  EXPECT_TRUE(hasReplyTag(*key, h.sentTo(kAt)[0]));
  EXPECT_TRUE(h.engine.sessions().empty()) << "a signed frame of the key ends its pairing";
  h.clear();
  h.mixxx({0x90, 0x3C, 0x7F});
  ASSERT_EQ(h.sentTo(kAt).size(), 1u);
  EXPECT_EQ(h.sentTo(kAt)[0][1], kMidiReply);
  EXPECT_TRUE(hasReplyTag(*key, h.sentTo(kAt)[0]));
}

TEST(TrustEngine, DeniedHostWaitsSixtySecondsAndAnUnansweredRequestIsWithdrawn) {
  EngineHarness h;
  h.start();
  h.datagram(kAt, legacyPing(kEcho, "A"));
  h.answer(h.all<effect::Ask>()[0].request.id, false);
  EXPECT_TRUE(h.logged("Wi-Fi: \"A\" denied (no new prompt for 60 s)"));
  h.clear();
  h.advance(59.9);
  h.datagram(kAt, legacyPing(kEcho, "A"));
  EXPECT_TRUE(h.all<effect::Ask>().empty());
  EXPECT_EQ(h.sentTo(kAt), std::vector<Bytes>{kWaitFrame});
  h.advance(0.1);
  h.datagram(kAt, legacyPing(kEcho, "A"));
  ASSERT_EQ(h.all<effect::Ask>().size(), 1u);
  const std::int64_t id = h.all<effect::Ask>()[0].request.id;
  EXPECT_EQ(h.engine.nextDeadline(), h.now + 1.0) << "the grid's next tick comes first";

  // The phone stops asking: its request is withdrawn 120 s after it was made.
  h.clear();
  h.advance(119.9);
  EXPECT_TRUE(h.all<effect::Withdraw>().empty());
  h.advance(0.1);
  ASSERT_EQ(h.all<effect::Withdraw>().size(), 1u);
  EXPECT_EQ(h.all<effect::Withdraw>()[0].id, id);
  EXPECT_TRUE(h.logged("Wi-Fi: the request from 192.168.1.20 was withdrawn (that phone stopped asking)"));
  h.clear();
  h.answer(id, true);
  EXPECT_TRUE(h.out.empty()) << "an answer to a withdrawn request changes nothing";
}

}  // namespace
}  // namespace kavren::testing
