// The v3 pairing handshake as a conversation with the engine: commit, pair reply, reveal, the
// code both sides compute, approval, then signed pongs and signed MIDI both ways. The phone's
// side (ECDH, HKDF, the code, the reply tags) is the test's own, built from the wire formats.
#include <gtest/gtest.h>

#include "fakes/engine_harness.h"

namespace kavren::testing {
namespace {

using namespace phone;

// The two-byte frame the engine sends when it will not act on a frame yet; tests compare whole
// reply lists against it.
const Bytes kWaitFrame{0x4D, kWait};

// Commits from `phone` and returns the bridge's public key from the pair reply.
Bytes commitAndReadReply(EnginePhone& phone, const KeyPair& keys) {
  // The name in a commit is not what the prompt shows: the first test expects the prompt to carry
  // the name sent with the reveal.
  phone.send(commitFrame(kEcho, keys.commit(), "ignored name"));
  auto replies = phone.replies();
  EXPECT_EQ(replies.size(), 1u);
  // An empty result on a wrong count or size keeps the indexing below in bounds. Callers then fail
  // on their own size or inequality check.
  if (replies.size() != 1 || replies[0].size() != 99) return {};
  const Bytes& reply = replies[0];
  EXPECT_EQ(reply[0], 0x4D);
  EXPECT_EQ(reply[1], kPairReply);
  // Bytes 2 to 33 echo the phone's commit, so the phone can tell which commit was answered. The
  // bridge key fills the remaining 65 bytes: 2 + 32 + 65 = 99.
  EXPECT_TRUE(std::equal(reply.begin() + 2, reply.begin() + 34, keys.commit().begin()));
  // The bridge key starts with 0x04, the uncompressed point form.
  EXPECT_EQ(reply[34], 0x04);
  return Bytes(reply.begin() + 34, reply.end());
}

TEST(V3Phone, PairsWithTheCodeBothSidesComputeAndThenTalksSigned) {
  EngineHarness h;
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012);
  KeyPair keys;
  const Bytes linkPub = commitAndReadReply(phone, keys);
  ASSERT_EQ(linkPub.size(), 65u);
  // The lambda dereferences the found session, so it may only be called while the session for this
  // address exists. After the signed ping near the end, the session is gone and the lambda is no
  // longer used.
  const auto stage = [&] { return h.engine.sessions().find("192.168.1.20")->stage(); };
  ASSERT_TRUE(h.engine.sessions().contains("192.168.1.20"));
  EXPECT_EQ(stage(), PairSession::Stage::committed);

  // Half a second passes first, so the reveal's answer is not held back by the 0.4 s spacing
  // between replies that the repeated-commit test checks.
  h.advance(0.5);
  phone.send(revealFrame(kEcho, keys.publicKey(), "Studio Phone"));
  EXPECT_EQ(stage(), PairSession::Stage::asking);
  auto replies = phone.replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 99u) << "the reveal is answered with the pair reply again";
  // The test computes the code itself from both public keys, so a match proves both sides hash the
  // same inputs.
  const std::string code = confirmationCode(keys.publicKey(), linkPub);
  ASSERT_EQ(h.asked.size(), 1u);
  EXPECT_EQ(h.asked[0].name, "Studio Phone");
  EXPECT_EQ(h.asked[0].code, code);

  // deriveKey is the phone's own ECDH and HKDF. If it equals a key the engine stored, both sides
  // agree without the key ever crossing the wire.
  const auto key = keys.deriveKey(linkPub);
  ASSERT_TRUE(key);
  h.answer(true);
  EXPECT_TRUE(h.logged("Wi-Fi: \"Studio Phone\" approved (code " + code +
                       "); key derived on both sides, the next ping from 192.168.1.20 gets a "
                       "signed pong"));
  EXPECT_TRUE(h.engine.keys().phones().contains(*key)) << "both sides derived the same key";
  EXPECT_TRUE(h.engine.keys().state(*key)->replies);
  EXPECT_EQ(stage(), PairSession::Stage::approved);
  // No text of the derived key may appear anywhere in the log.
  EXPECT_EQ(h.logText().find(*key), std::string::npos) << "a key text reached the log";

  // The next reveal gets a signed pong echoing its t.
  const Echo t2{9, 9, 9, 9, 8, 8, 8, 8};
  // Once approved, a reveal is answered with a 30-byte signed pong: 2 header bytes, the 8-byte
  // echo, a 4-byte key id, an 8-byte counter at offset 14 and an 8-byte tag.
  phone.send(revealFrame(t2, keys.publicKey(), "Studio Phone"));
  replies = phone.replies();
  ASSERT_EQ(replies.size(), 1u);
  const Bytes& pong = replies[0];
  ASSERT_EQ(pong.size(), 30u);
  EXPECT_EQ(pong[1], kPongSigned);
  EXPECT_TRUE(std::equal(t2.begin(), t2.end(), pong.begin() + 2));
  EXPECT_EQ(Bytes(pong.begin() + 10, pong.begin() + 14), keyId(*key));
  EXPECT_TRUE(hasReplyTag(*key, pong));
  const std::uint64_t firstCounter = readBig(pong, 14, 8);

  // Signed pings with signed replies: no "checks replies" line, it was approved that way.
  phone.key = *key;
  phone.signedPing(kPingV3, "Studio Phone");
  replies = phone.replies();
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].size(), 30u);
  EXPECT_TRUE(hasReplyTag(*key, replies[0]));
  // Pongs and MIDI replies draw on one reply counter, so each reply is exactly one above the
  // previous.
  EXPECT_EQ(readBig(replies[0], 14, 8), firstCounter + 1);
  EXPECT_EQ(h.logText().find("signs its packets now"), std::string::npos);
  EXPECT_EQ(h.logText().find("checks Vuvo's replies now"), std::string::npos);
  EXPECT_TRUE(h.engine.sessions().empty()) << "a signed frame of the key ends its pairing";

  // MIDI both ways: the phone's reaches Mixxx, Mixxx's comes back signed, and once more 8 ms
  // later with the same counter and tag.
  phone.signedMidi(1, {0x90, 0x24, 0x64});
  EXPECT_EQ(h.toMixxx, (std::vector<Bytes>{{0x90, 0x24, 0x64}}));
  h.clear();
  h.mixxx({0xB0, 0x10, 0x00});
  replies = phone.replies();
  ASSERT_EQ(replies.size(), 1u);
  const Bytes midiReply = replies[0];
  // 27 bytes: a 4-byte header, the key id at 4, the counter at 8, the three MIDI bytes at 16, then
  // the tag. The counter is firstCounter + 2 because the pong in between took firstCounter + 1.
  ASSERT_EQ(midiReply.size(), 4u + 4 + 8 + 3 + 8);
  EXPECT_EQ(midiReply[1], kMidiReply);
  EXPECT_EQ(Bytes(midiReply.begin() + 4, midiReply.begin() + 8), keyId(*key));
  EXPECT_EQ(readBig(midiReply, 8, 8), firstCounter + 2);
  EXPECT_EQ(Bytes(midiReply.begin() + 16, midiReply.begin() + 19), (Bytes{0xB0, 0x10, 0x00}));
  EXPECT_TRUE(hasReplyTag(*key, midiReply));
  // The repeat is a separate effect, not a second send. It carries the identical bytes, counter
  // and tag included, 8 ms later.
  const auto again = h.all<effect::SendAgain>();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].bytes.toBytes(), midiReply);
  EXPECT_EQ(again[0].at, h.now + 0.008);
}

TEST(V3Phone, RevealThatDoesNotMatchItsCommitGetsAWaitAndChangesNothing) {
  EngineHarness h;
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012);
  KeyPair keys, other;
  const Bytes linkPub = commitAndReadReply(phone, keys);
  h.advance(0.5);
  // The other key pair's public key does not match the committed hash. The engine answers with a
  // wait, asks no one and keeps the session without a key.
  phone.send(revealFrame(kEcho, other.publicKey(), "Mallory"));
  EXPECT_EQ(phone.replies(), (std::vector<Bytes>{kWaitFrame}));
  EXPECT_TRUE(h.asked.empty());
  ASSERT_TRUE(h.engine.sessions().contains("192.168.1.20"));
  EXPECT_FALSE(h.engine.sessions().find("192.168.1.20")->key());

  // The session survives the bad reveal, so the matching reveal still reaches the prompt.
  h.advance(0.5);
  phone.send(revealFrame(kEcho, keys.publicKey(), "Studio Phone"));
  ASSERT_EQ(h.asked.size(), 1u);
  EXPECT_EQ(h.asked[0].code, confirmationCode(keys.publicKey(), linkPub));
}

TEST(V3Phone, RevealOfAKeyThatIsNoUsablePointEndsThePairingSilently) {
  // A point with coordinates (1, 1) is not on P-256; a compressed-form key is not accepted.
  Bytes offCurve(65, 0);
  offCurve[0] = 0x04;
  offCurve[32] = 1;
  offCurve[64] = 1;
  Bytes compressed = KeyPair().publicKey();
  compressed[0] = 0x02;
  for (const Bytes& bad : {offCurve, compressed}) {
    EngineHarness h;
    h.start();
    auto phone = h.phoneAt("192.168.1.20", 53012);
    // The commit is the SHA-256 of the bad key itself, so the reveal passes the commit match and
    // fails only on the key.
    phone.send(commitFrame(kEcho, sha256(bad)));
    h.advance(0.5);
    // Drains the pair reply so the next check sees only the reveal's answer.
    phone.replies();
    phone.send(revealFrame(kEcho, bad, "Mallory"));
    EXPECT_TRUE(phone.replies().empty());
    EXPECT_TRUE(h.engine.sessions().empty());
    EXPECT_TRUE(h.asked.empty());
    h.advance(0.5);
    // With the session gone, the same reveal finds no pairing and gets a wait.
    phone.send(revealFrame(kEcho, bad, "Mallory"));
    EXPECT_EQ(phone.replies(), (std::vector<Bytes>{kWaitFrame}));
  }
}

TEST(V3Phone, RepeatedCommitReusesItsSessionAndRepliesAtMostEveryFourTenths) {
  EngineHarness h;
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012);
  KeyPair keys;
  // Commits arrive at 0, 0.3 and 0.6 s. The one at 0.3 s is under 0.4 s after the first reply and
  // gets nothing, so two identical pair replies come back.
  for (int i = 0; i < 3; ++i) {
    phone.send(commitFrame(kEcho, keys.commit()));
    h.advance(0.3);
  }
  const auto replies = phone.replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], replies[1]) << "one session, one bridge key pair";
  EXPECT_EQ(h.engine.sessions().size(), 1u);
}

TEST(V3Phone, NewCommitWhilePromptIsOpenWaitsFiveSecondsThenReplacesIt) {
  EngineHarness h;
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012);
  KeyPair keys;
  phone.pairUntilAsked(keys);
  ASSERT_EQ(h.asked.size(), 1u);
  phone.replies();

  KeyPair fresh;
  // 4.9 s after the prompt opened, a new commit is still too early to replace it and gets a wait.
  h.advance(4.9);
  phone.send(commitFrame(kEcho, fresh.commit()));
  EXPECT_EQ(phone.replies(), (std::vector<Bytes>{kWaitFrame}));
  EXPECT_TRUE(h.withdrawn.empty());

  // At 5.4 s the new commit replaces the session and withdraws prompt 1. The desk then has no
  // waiting request.
  h.advance(0.5);
  phone.send(commitFrame(kEcho, fresh.commit()));
  EXPECT_EQ(phone.replies().at(0).size(), 99u);
  EXPECT_EQ(h.withdrawn, (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(h.logged(
      "Wi-Fi: the request from 192.168.1.20 was replaced by a new pairing from that address"));
  EXPECT_TRUE(h.engine.desk().waiting().empty());
}

TEST(V3Phone, SignedFrameFromTheAddressEndsItsUnapprovedPairingAndWithdrawsThePrompt) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  EngineHarness h;
  // The key is approved before start, so the later signed ping comes from a known phone.
  h.approve(key, "DJ Phone");
  h.start();
  auto pairing = h.phoneAt("192.168.1.20", 53012);
  KeyPair keys;
  pairing.pairUntilAsked(keys);
  ASSERT_EQ(h.asked.size(), 1u);

  // A different port on the same host counts as the same address, and its signed frame ends that
  // address's pairing.
  auto signing = h.phoneAt("192.168.1.20", 53013, key);
  signing.signedPing(kPingSigned);
  EXPECT_TRUE(h.engine.sessions().empty());
  EXPECT_EQ(h.withdrawn, (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(h.logged(
      "Wi-Fi: the request from 192.168.1.20 was replaced by a new pairing from that address"));
  // Answering the withdrawn prompt must not add the pairing's key; only the pre-approved phone
  // remains.
  h.answer(true);
  EXPECT_EQ(h.engine.keys().phones().size(), 1u)
      << "an answer to the withdrawn prompt added a phone";
}

// Sessions that ask wait for their answer whatever the others do (the requests they ask with are
// bounded by themselves); of the others, at most 32 are kept.
TEST(V3Phone, ThirtyThirdHostWithoutARequestEvictsTheLeastRecentlySeenSessionWithoutOne) {
  EngineHarness h;
  h.start();
  std::vector<EnginePhone> phones;
  std::vector<KeyPair> keys(34);
  for (int i = 0; i < 34; ++i) phones.push_back(h.phoneAt("10.0.1." + std::to_string(i + 1), 5000));
  // Host 1 is the oldest but has an open request, so host 2 goes.
  phones[0].pairUntilAsked(keys[0], "Asking");
  // Spaced so that the cap on new sessions per second never applies.
  for (int i = 1; i < 33; ++i) {
    // At 0.13 s apart, hosts 2 to 33 add 32 sessions beside host 1's asking one, making 33.
    h.advance(0.13);
    phones[i].send(commitFrame(kEcho, keys[i].commit()));
  }
  h.advance(0.13);
  ASSERT_EQ(h.engine.sessions().size(), 33u);
  ASSERT_EQ(h.asked.size(), 1u);

  // The 34th host pushes out the least recently seen session without a request. That is host 2,
  // since host 1 is exempt while it asks.
  phones[33].send(commitFrame(kEcho, keys[33].commit()));
  EXPECT_EQ(h.engine.sessions().size(), 33u);
  EXPECT_TRUE(h.engine.sessions().contains("10.0.1.1"));
  EXPECT_FALSE(h.engine.sessions().contains("10.0.1.2"));
  EXPECT_TRUE(h.engine.sessions().contains("10.0.1.34"));
}

TEST(V3Phone, ApprovalOfAKeyWhoseIdIsTakenAddsNothingAndThePhoneStartsOver) {
  EngineHarness h;
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012);
  KeyPair keys;
  const Bytes linkPub = phone.pairUntilAsked(keys);
  ASSERT_EQ(h.asked.size(), 1u);
  // Another approved key happens to have the same 32-bit id.
  const auto key = keys.deriveKey(linkPub);
  ASSERT_TRUE(key);
  // The id is the first four bytes of the keyId, read big-endian.
  const auto id = static_cast<std::uint32_t>(readBig(keyId(*key), 0, 4));
  // A different approved key is given the same id, so the approval collides.
  h.engine.TEST_approveWithId("another phone's key", "Other", id);

  h.answer(true);
  EXPECT_TRUE(
      h.logged("Wi-Fi: \"Studio Phone\" could not be added (key id in use); it will ask again"));
  EXPECT_FALSE(h.engine.keys().phones().contains(*key));
  EXPECT_FALSE((h.engine.keys().state(*key) != nullptr));
  EXPECT_TRUE(h.engine.sessions().empty());
  // The half second and the drained replies keep the fresh commit clear of rate limits. Its reply
  // must carry a new bridge key.
  h.advance(0.5);
  phone.replies();
  EXPECT_NE(commitAndReadReply(phone, keys), linkPub) << "a new pairing brings a new key pair";
}

TEST(V3Phone, DeniedPairingCommitsGetWaitsUntilTheDenialEnds) {
  EngineHarness h;
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012);
  KeyPair keys;
  phone.pairUntilAsked(keys);
  h.answer(false);
  EXPECT_TRUE(h.engine.sessions().empty());
  phone.replies();

  // 30 s after the denial, a commit from the same address still gets a wait.
  h.advance(30);
  phone.send(commitFrame(kEcho, keys.commit()));
  EXPECT_EQ(phone.replies(), (std::vector<Bytes>{kWaitFrame}));
  // By 60 s the denial has ended, and the commit gets a 99-byte pair reply again.
  h.advance(30);
  phone.send(commitFrame(kEcho, keys.commit()));
  EXPECT_EQ(phone.replies().at(0).size(), 99u);
}

}  // namespace
}  // namespace kavren::testing
