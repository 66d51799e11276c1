// Expected values come from src/link/known_answers.py (Python's `cryptography` package and
// hashlib), never from this code.
#include "link/link_v3.h"

#include <gtest/gtest.h>

#include "fakes/hex.h"

#include <string>

#include "link/known_answers.h"

namespace kavren {
namespace {

using LinkV3::hex;

using testing::unhex;

// Concatenates byte strings to build the malformed keys below; a is taken by value and extended.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Both key pairs come from the fixed scalars, so their public keys must equal the known answers;
// the dereference expects fromRaw to accept both scalars.
struct Keys {
  PrivateKey phone = *PrivateKey::fromRaw(builtInKnownAnswers().phoneScalar);
  PrivateKey bridge = *PrivateKey::fromRaw(builtInKnownAnswers().bridgeScalar);
};

TEST(LinkV3, PublicKeysAndCommitmentMatchIndependentValues) {
  const KnownAnswers& k = builtInKnownAnswers();
  const Keys keys;
  EXPECT_EQ(hex(keys.phone.publicKey()), k.phonePub);
  EXPECT_EQ(hex(keys.bridge.publicKey()), k.linkPub);
  EXPECT_EQ(hex(LinkV3::commitment(keys.phone.publicKey())), k.commit);
  EXPECT_EQ(hex(LinkV3::commitment({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(LinkV3, BothSidesDeriveTheIndependentKey) {
  const KnownAnswers& k = builtInKnownAnswers();
  const Keys keys;
  const auto& phonePub = keys.phone.publicKey();
  const auto& linkPub = keys.bridge.publicKey();
  // The phone pairs its private key with the bridge's public key, and the bridge does the reverse.
  // Both name phonePub first in the info and must reach the same text.
  EXPECT_EQ(LinkV3::deriveKey(keys.phone, linkPub, phonePub, linkPub), k.pairKey);
  EXPECT_EQ(LinkV3::deriveKey(keys.bridge, phonePub, phonePub, linkPub), k.pairKey);
  // The info names the phone's key first on both sides; the other order is another key.
  const auto swapped = LinkV3::deriveKey(keys.bridge, phonePub, linkPub, phonePub);
  ASSERT_TRUE(swapped);
  EXPECT_NE(*swapped, k.pairKey);
  // Even the key from the wrong order is 16 bytes written as 32 lowercase hex characters.
  EXPECT_EQ(swapped->size(), 32u);
  EXPECT_EQ(swapped->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(LinkV3, DeriveKeyRefusesUnusablePeerKeys) {
  const Keys keys;
  const Bytes good(keys.bridge.publicKey().begin(), keys.bridge.publicKey().end());
  // Copies the good key with one byte replaced; the prefix and off-curve cases use it.
  auto with = [&](std::size_t index, std::uint8_t value) {
    Bytes b = good;
    b[index] = value;
    return b;
  };
  const Bytes p = unhex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  const struct {
    const char* what;
    Bytes peer;
  } cases[] = {
      {"empty", {}},
      {"64 bytes", Bytes(good.begin(), good.end() - 1)},
      {"66 bytes", good + Bytes{0x00}},
      {"compressed prefix 02", with(0, 0x02)},
      {"compressed prefix 03", with(0, 0x03)},
      {"hybrid prefix 06", with(0, 0x06)},
      {"off the curve", with(64, good[64] ^ 0x01)},
      {"origin", Bytes{0x04} + Bytes(64, 0x00)},
      {"X equal to p", Bytes{0x04} + p + Bytes(good.begin() + 33, good.end())},
      {"all ones", Bytes{0x04} + Bytes(64, 0xff)},
  };
  // Each bad key is also passed as linkPub. Each one must yield nothing, whether the length and
  // prefix check rejects it or the agreement itself fails.
  for (const auto& c : cases) {
    EXPECT_FALSE(LinkV3::deriveKey(keys.phone, c.peer, keys.phone.publicKey(), c.peer)) << c.what;
  }
  // A refusal leaves nothing behind that spoils the next agreement.
  EXPECT_EQ(LinkV3::deriveKey(keys.phone, good, keys.phone.publicKey(), good),
            builtInKnownAnswers().pairKey);
}

TEST(LinkV3, CodeKeepsLeadingZeros) {
  const KnownAnswers& k = builtInKnownAnswers();
  const Keys keys;
  EXPECT_EQ(LinkV3::code(keys.phone.publicKey(), keys.bridge.publicKey()), k.code);
  // 65 zero bytes, then i as 65 bytes big-endian; the digest prefixes are 4253560007,
  // 214530000 and 2974820042, so the rule is unsigned and modulo 10000.
  auto counterBytes = [](std::uint32_t i) {
    // Writes i into the last four of the 65 bytes, most significant first, and leaves bytes 0 to
    // 60 zero.
    Bytes b(65, 0);
    for (std::size_t n = 0; n < 4; ++n) b[64 - n] = static_cast<std::uint8_t>(i >> (8 * n));
    return b;
  };
  const Bytes zeros(65, 0);
  // The prefix 4253560007 leaves 7 modulo 10000, which must be printed as 0007.
  EXPECT_EQ(LinkV3::code(zeros, counterBytes(31423)), "0007");
  EXPECT_EQ(LinkV3::code(zeros, counterBytes(3992)), "0000");
  EXPECT_EQ(LinkV3::code(zeros, counterBytes(9478)), "0042");
}

TEST(LinkV3, PairReplyEchoesCommitThenBridgeKey) {
  const KnownAnswers& k = builtInKnownAnswers();
  const Keys keys;
  // The commit comes from its hex answer rather than being recomputed, so this checks only the
  // framing: 2 header bytes, 32 commit bytes and 65 key bytes.
  const Bytes reply = LinkV3::pairReply(unhex(k.commit), keys.bridge.publicKey());
  EXPECT_EQ(reply.size(), 99u);
  EXPECT_EQ(hex(reply), k.pairReply);
}

TEST(LinkV3, ReplyFramesCarryTheReplyDomainTag) {
  const KnownAnswers& k = builtInKnownAnswers();
  // The heads for the pong (4D 25 + echo) and the MIDI reply (4D 31 + seq), in the form
  // signedReply takes them.
  Bytes pongHead{0x4d, 0x25}, midiHead{0x4d, 0x31};
  pongHead.insert(pongHead.end(), k.echo.begin(), k.echo.end());
  midiHead.insert(midiHead.end(), k.seq.begin(), k.seq.end());
  const struct {
    Bytes head;
    std::uint64_t counter;
    Bytes rest;
    std::string frame;
  } cases[] = {
      {pongHead, k.counter + 3, {}, k.pong},
      {midiHead, k.counter + 4, k.midi, k.midiReply},
      {{}, (std::uint64_t{1} << 32) + 5, {}, "951560740000000100000005814c47e1022981d9"},
  };
  // Each frame is checked three ways: its bytes as a whole, its last 8 bytes against replyTag over
  // the rest, and that neither the plain tag nor LinkV2::signedFrame produce it.
  for (const auto& c : cases) {
    const Bytes frame = LinkV3::signedReply(k.key, c.head, c.counter, c.rest);
    EXPECT_EQ(hex(frame), c.frame);
    // The body is everything except the 8-byte tag, which is exactly what replyTag covered.
    const ByteView body = ByteView(frame).first(frame.size() - 8);
    const ByteView tag = ByteView(frame).last(8);
    EXPECT_TRUE(LinkV2::equal(LinkV3::replyTag(k.key, body), tag));
    // The plain tag over the same body must differ, or a phone frame could pass as a reply.
    EXPECT_FALSE(LinkV2::equal(LinkV2::tag(k.key, body), tag));
    EXPECT_NE(hex(LinkV2::signedFrame(k.key, c.head, c.counter, c.rest)), c.frame);
  }
  // A fixed key with a fixed message checks the tag rule itself, apart from any frame layout.
  EXPECT_EQ(hex(LinkV3::replyTag(
                "Jefe", unhex("7768617420646f2079612077616e7420666f72206e6f7468696e673f"))),
            "e4fe3cd6aea4c22d");
}

TEST(LinkV3, HexIsTwoLowercaseDigitsPerByte) {
  // 0x0a checks that a zero high nibble is kept as a digit.
  EXPECT_EQ(hex(Bytes{0x0a, 0xff}), "0aff");
  EXPECT_EQ(hex(Bytes{}), "");
  EXPECT_EQ(hex(Bytes{0x00, 0x09, 0xa0}), "0009a0");
}

}  // namespace
}  // namespace kavren
