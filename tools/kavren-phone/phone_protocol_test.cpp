// Tests of kavren-phone's protocol library, without sockets.
//
// Known answers were computed outside this code base, with Python's `cryptography` package
// and the standard library (hashlib, hmac), key text K = "00112233445566778899aabbccddeeff",
// reply domain 0x52, salt "kavren-vuvo-pairing-v3", info label "vuvo-key-v3":
//   kid  = sha256(K)[:4]
//   tag  = hmac.new(K, data, sha256).digest()[:8]            (bridge replies: data = b"\x52" +
//   frame) ping = b"M\x23" + bytes(range(1, 9)) + kid + (2**32 + 5).to_bytes(8, "big") + b"Deck"; +
//   tag midi = b"M\x30\x12\x34" + kid + (1).to_bytes(8, "big") + bytes.fromhex("90017f"); + tag bye
//   = b"M\x7e" + kid + (7).to_bytes(8, "big"); + tag pong = b"M\x25" + bytes(range(1, 9)) + kid +
//   (1000).to_bytes(8, "big"); + tag(b"\x52" + pong) ECDH: ec.derive_private_key(int("11" * 32,
//   16), SECP256R1()) as the phone, "22" * 32 as the bridge; X9.62 uncompressed public keys; key =
//   HKDF(SHA256, 16, salt, info + phonePub + linkPub).derive(shared).hex(); code = "%04u" %
//   (int.from_bytes(sha256(phonePub + linkPub)[:4], "big") % 10000).
// The HKDF case is RFC 5869's test case 1. The fake bridge below is written from the wire
// layout alone, with its own offsets and its own key derivation steps.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "counter_store.h"
#include "key_file.h"
#include "midi_message.h"
#include "pairing_client.h"
#include "phone_crypto.h"
#include "phone_protocol.h"
#include "reply_verifier.h"

namespace kavren::phone {
namespace {

// The key text behind every known answer: 32 lowercase hex characters, so isKeyText accepts it.
constexpr std::string_view kKey = "00112233445566778899aabbccddeeff";
// Matches bytes(range(1, 9)) in the header's Python. It lands at offsets 2 to 9 of pings and
// pongs.
constexpr Echo kEcho{1, 2, 3, 4, 5, 6, 7, 8};

// For literals in this file only: value() throws on text that is not hex, which fails the test
// instead of passing empty bytes on.
Bytes unhex(std::string_view text) {
  return fromHex(text).value();
}

// --- Frames ---------------------------------------------------------------------------------

TEST(PhoneFrames, SignedFramesMatchIndependentlyComputedBytes) {
  // Each case holds a label, the frame the library built and the expected hex. The label is
  // streamed into the failure message, so a mismatch names its frame.
  struct Case {
    const char* what;
    Bytes built;
    const char* expected;
  };
  // Counter 2^32 + 5 makes both 32-bit halves of the big-endian field nonzero (00000001, then
  // 00000005 in the expected hex). A writer that drops or swaps the upper half fails here.
  const Case cases[] = {
      {"ping asking for signed replies, counter 2^32 + 5",
       signedPing(kKey, PingKind::signedReplies, kEcho, (1ull << 32) + 5, "Deck"),
       "4d2301020304050607085947d7c300000001000000054465636b146bcdf198806a8b"},
      {"signed MIDI", signedMidi(kKey, 0x1234, 1, unhex("90017f")),
       "4d3012345947d7c3000000000000000190017f25a0882d6c2c5e02"},
      {"signed bye", signedBye(kKey, 7), "4d7e5947d7c30000000000000007360a1dbb002d2a7d"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.built), c.expected) << c.what;
  EXPECT_EQ(hex(keyId("")), "e3b0c442");
  EXPECT_EQ(hex(tag(kKey, bytesOf("hello"))), "2f83b12b6e293bfd");
}

TEST(PhoneFrames, SignedPingLayoutHoldsNameBetweenCounterAndTag) {
  // With an empty name a signed ping is magic, type, 8-byte echo, 4-byte key id, 8-byte counter
  // and 8-byte tag: 2 + 8 + 4 + 8 + 8 = 30 bytes.
  Bytes v2 = signedPing(kKey, PingKind::signedOnly, kEcho, 9, "");
  ASSERT_EQ(v2.size(), 30u);
  EXPECT_EQ(v2[1], 0x21);
  // Five name bytes make 35. The name runs from offset 22, just after the counter, to 8 bytes
  // before the end. The counter starts at 2 + 8 + 4 = 14.
  Bytes named = signedPing(kKey, PingKind::signedReplies, kEcho, 9, "Pixel");
  ASSERT_EQ(named.size(), 35u);
  EXPECT_EQ(std::string(named.begin() + 22, named.end() - 8), "Pixel");
  EXPECT_EQ(readUInt64(named, 14), 9u);
  // The tag covers every byte before it, and a key differing only in case is another key.
  EXPECT_EQ(hex(ByteView(named).last(8)), hex(tag(kKey, ByteView(named).first(27))));
  // The key id hashes the text itself, so changing only the case of the hex digits yields a
  // different id.
  EXPECT_NE(keyId(kKey), keyId("00112233445566778899AABBCCDDEEFF"));
}

TEST(PhoneFrames, LegacyAndPairingFramesCarryTheirFieldsAtTheirOffsets) {
  // The legacy layout is magic, 0x01, 8-byte echo, name, the 0x1F separator, then the key text: 10
  // + 4 + 1 + 32 = 47 bytes. With an empty name and key, only the 10-byte head remains.
  Bytes ping = legacyPing(kEcho, "Deck", kKey);
  ASSERT_EQ(ping.size(), 10u + 4 + 1 + 32);
  EXPECT_EQ(ping[0], 0x4D);
  EXPECT_EQ(ping[1], 0x01);
  EXPECT_EQ(std::string(ping.begin() + 10, ping.begin() + 14), "Deck");
  EXPECT_EQ(ping[14], 0x1F);
  EXPECT_EQ(std::string(ping.begin() + 15, ping.end()), kKey);
  EXPECT_EQ(legacyPing(kEcho, "", "").size(), 10u);

  // Legacy MIDI is magic, 0x10, the sequence number big-endian (0xBEEF gives be ef), then the MIDI
  // bytes unchanged. Legacy bye is only magic and type.
  EXPECT_EQ(hex(legacyMidi(0xBEEF, unhex("b00740"))), "4d10beefb00740");
  EXPECT_EQ(hex(legacyBye()), "4d7f");

  // A commit frame is the 10-byte head, the 32-byte commitment at offset 10, then the name: 10 +
  // 32 + 2 = 44 bytes for "Me".
  auto pair = EcKeyPair::generate().value();
  Commit commit = commitment(pair.publicKey());
  Bytes commitFrame = pairCommit(kEcho, commit, "Me");
  ASSERT_EQ(commitFrame.size(), 44u);
  EXPECT_EQ(commitFrame[1], 0x24);
  EXPECT_TRUE(std::equal(commit.begin(), commit.end(), commitFrame.begin() + 10));
  // A reveal frame is the 10-byte head with the echo at offset 2, the 65-byte uncompressed public
  // key at offsets 10 to 74, then the name: 10 + 65 + 2 = 77.
  Bytes reveal = pairReveal(kEcho, pair.publicKey(), "Me");
  ASSERT_EQ(reveal.size(), 77u);
  EXPECT_EQ(reveal[1], 0x26);
  EXPECT_TRUE(std::equal(kEcho.begin(), kEcho.end(), reveal.begin() + 2));
  EXPECT_TRUE(std::equal(reveal.begin() + 10, reveal.begin() + 75, pair.publicKey().begin()));
  EXPECT_EQ(std::string(reveal.begin() + 75, reveal.end()), "Me");
}

TEST(PhoneFrames, BridgeFramesParseOnlyInTheirExactShape) {
  Bytes linkPub = EcKeyPair::generate().value().publicKey();
  // A pair reply must be exactly 2 + 32 + 65 = 99 bytes. One byte more or one less is refused, so
  // trailing bytes are never ignored and short frames are never read.
  Bytes reply = unhex("4d04");
  Bytes commit(32, 0xC0);
  reply.insert(reply.end(), commit.begin(), commit.end());
  reply.insert(reply.end(), linkPub.begin(), linkPub.end());
  auto parsed = parsePairReply(reply);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->bridgePublicKey, linkPub);
  EXPECT_TRUE(std::all_of(parsed->commit.begin(), parsed->commit.end(),
                          [](std::uint8_t b) { return b == 0xC0; }));
  Bytes longer = reply;
  longer.push_back(0);
  EXPECT_FALSE(parsePairReply(longer));
  EXPECT_FALSE(parsePairReply(ByteView(reply).first(98)));

  // A wait is exactly the two bytes 4d 03; one extra byte makes it no wait.
  EXPECT_TRUE(isWait(unhex("4d03")));
  EXPECT_FALSE(isWait(unhex("4d0300")));

  // A plain pong is exactly 10 bytes. Anything longer must be 0x1F followed by the key text, which
  // comes back as the pong's key. Nine bytes cannot hold the echo.
  auto pong = parsePong(unhex("4d020102030405060708"));
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->echo, kEcho);
  EXPECT_FALSE(pong->key);
  Bytes handOver = unhex("4d0201020304050607081f");
  handOver.insert(handOver.end(), kKey.begin(), kKey.end());
  pong = parsePong(handOver);
  ASSERT_TRUE(pong && pong->key);
  EXPECT_EQ(*pong->key, kKey);
  EXPECT_FALSE(parsePong(unhex("4d02010203040506070800")));  // trailing byte without 0x1F
  EXPECT_FALSE(parsePong(unhex("4d0201020304050607")));

  // The sequence number is read big-endian, so ff ff gives 0xFFFF. Four bytes is the shortest
  // frame; three bytes lack the second sequence byte and are refused.
  auto midi = parseMidi(unhex("4d10ffff90017f"));
  ASSERT_TRUE(midi);
  EXPECT_EQ(midi->seq, 0xFFFF);
  EXPECT_EQ(hex(midi->bytes), "90017f");
  EXPECT_TRUE(parseMidi(unhex("4d100001")));  // no MIDI bytes is still a frame
  EXPECT_FALSE(parseMidi(unhex("4d1000")));
}

// --- Crypto -----------------------------------------------------------------------------------

TEST(PhoneCrypto, HkdfMatchesRfc5869TestCase1) {
  // The output is 42 bytes, more than one SHA-256 block, so the expand step must chain a second
  // HMAC round.
  Bytes ikm(22, 0x0B);
  auto okm =
      hkdfSha256(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(PhoneCrypto, PairingValuesMatchIndependentlyComputedAnswers) {
  auto phone = EcKeyPair::fromPrivateKey(Bytes(32, 0x11)).value();
  auto bridge = EcKeyPair::fromPrivateKey(Bytes(32, 0x22)).value();
  const std::string phonePub =
      "040217e617f0b6443928278f96999e69a23a4f2c152bdf6d6cdf66e5b80282d4ed194a7debcb97712d2dda3ca8"
      "5aa8765a56f45fc758599652f2897c65306e5794";
  const std::string linkPub =
      "04d65a93977caa3d1b081852ff57a79e465f1660577304baead505dd3a48589cf350185e895372df6221ea3a13"
      "7557e473fddb6755f05bd507c3c533fce9c91285";
  ASSERT_EQ(hex(phone.publicKey()), phonePub);
  ASSERT_EQ(hex(bridge.publicKey()), linkPub);
  // The shared secret is checked before deriveKey, so a wrong key can be traced to either the ECDH
  // step or the HKDF inputs.
  EXPECT_EQ(hex(phone.sharedSecret(bridge.publicKey()).value()),
            "ccfc261f58193c98ca4ad4a53bbac6f0ee29bc4d48438090446908622ca79af6");
  EXPECT_EQ(deriveKey(phone, bridge.publicKey(), phone.publicKey(), bridge.publicKey()),
            "01b5db3a8ee530d7eebbc883e00ae6c5");
  // The bridge's side gets the same key: the info always has the phone's key first.
  EXPECT_EQ(deriveKey(bridge, phone.publicKey(), phone.publicKey(), bridge.publicKey()),
            "01b5db3a8ee530d7eebbc883e00ae6c5");
  EXPECT_EQ(confirmationCode(phone.publicKey(), bridge.publicKey()), "6640");
  // FakeBridge checks reveals against this value by hashing the revealed key with SHA-256, so
  // commitment and that hash must agree.
  EXPECT_EQ(hex(commitment(phone.publicKey())),
            "2bad0fd610d99eae443e932a26142bca1e5fa995b4518452827e78ef1f317ff0");
}

TEST(PhoneCrypto, KeyAgreementRefusesUnusablePeerKeys) {
  auto own = EcKeyPair::generate().value();
  Bytes good = EcKeyPair::generate().value().publicKey();
  // The refused peer keys are: 64 bytes, 66 bytes, the right length with a compressed-form prefix,
  // a changed final byte, and 65 zero bytes.
  Bytes compressedPrefix = good;
  compressedPrefix[0] = 0x02;
  Bytes offCurve = good;
  offCurve.back() ^= 0x01;
  const Bytes cases[] = {Bytes(good.begin(), good.end() - 1),
                         [&] {
                           Bytes b = good;
                           b.push_back(0);
                           return b;
                         }(),
                         compressedPrefix, offCurve, Bytes(65, 0)};
  for (const auto& peer : cases) {
    EXPECT_FALSE(deriveKey(own, peer, peer, own.publicKey())) << hex(peer);
  }
  // The derived key is 16 HKDF bytes written as hex. It must meet the same isKeyText rule as a key
  // read from a file.
  auto key = deriveKey(own, good, good, own.publicKey());
  ASSERT_TRUE(key);
  EXPECT_TRUE(isKeyText(*key));
}

TEST(PhoneCrypto, ConstantTimeEqualComparesLengthsFirst) {
  // Empty inputs are equal. A 7-byte prefix of an 8-byte value is not, so equal leading bytes
  // never hide a difference in length.
  EXPECT_TRUE(constantTimeEqual({}, {}));
  EXPECT_FALSE(constantTimeEqual(unhex("01020304050607"), unhex("0102030405060708")));
  EXPECT_FALSE(constantTimeEqual(unhex("0102"), unhex("0103")));
}

// --- Replies from the bridge ------------------------------------------------------------------

// Builds a bridge frame from the wire layout: head, key id, counter, rest, tag over
// domain + frame (or over the frame alone when domain is empty).
Bytes bridgeFrame(Bytes head, std::uint64_t counter, ByteView rest, std::string_view key,
                  std::optional<std::uint8_t> domain = kReplyDomain) {
  // The key id is the first 4 bytes of SHA-256 over the key text. It is computed here, not with
  // keyId(), so the check shares no code with the library.
  Digest id = sha256(bytesOf(key));
  head.insert(head.end(), id.begin(), id.begin() + 4);
  // The counter goes most significant byte first: 1000 becomes 00 00 00 00 00 00 03 e8.
  for (int shift = 56; shift >= 0; shift -= 8)
    head.push_back(static_cast<std::uint8_t>(counter >> shift));
  head.insert(head.end(), rest.begin(), rest.end());
  // The tag input is the domain byte, when given, followed by every byte built so far. Passing
  // std::nullopt gives the tag a bridge would make without the reply domain.
  Bytes input;
  if (domain) input.push_back(*domain);
  input.insert(input.end(), head.begin(), head.end());
  Digest mac = hmacSha256(bytesOf(key), input);
  // Only the first 8 of the 32 HMAC bytes go on the wire.
  head.insert(head.end(), mac.begin(), mac.begin() + 8);
  return head;
}

// The signed pong head is magic, 0x25 and the echo. With no rest, bridgeFrame completes it to 30
// bytes.
Bytes pongHead(const Echo& echo) {
  Bytes head{0x4D, 0x25};
  head.insert(head.end(), echo.begin(), echo.end());
  return head;
}

// The signed MIDI reply head is magic, 0x31, then seq big-endian. With no MIDI bytes the frame is
// 24 bytes, frame::midiReplyMinimum.
Bytes midiHead(std::uint16_t seq) {
  return Bytes{0x4D, 0x31, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
}

TEST(PhoneReplies, SignedPongFromIndependentBytesIsAccepted) {
  ReplyVerifier verifier{std::string(kKey)};
  auto result =
      verifier.check(unhex("4d2501020304050607085947d7c300000000000003e8683156cfdf9234a8"));
  EXPECT_EQ(result.verdict, ReplyVerifier::Verdict::accepted);
  ASSERT_TRUE(result.reply);
  EXPECT_EQ(result.reply->echo, kEcho);
  EXPECT_EQ(result.reply->counter, 1000u);
}

TEST(PhoneReplies, ForgedOrMisSignedRepliesAreRefused) {
  const std::string otherKey = "ffeeddccbbaa99887766554433221100";
  Bytes midi = unhex("90017f");
  // Flipping the top bit of the last tag byte leaves the key id and counter readable. Only the tag
  // comparison can fail.
  Bytes wrongTag = bridgeFrame(midiHead(1), 10, midi, kKey);
  wrongTag.back() ^= 0x80;
  struct Case {
    const char* what;
    Bytes frame;
    ReplyVerifier::Verdict verdict;
  };
  // A tag that verifies without the domain byte gets its own verdict, missingReplyDomain, not
  // badTag. A pong one byte over 30 is malformed even though its tag covers all its bytes.
  const Case cases[] = {
      {"tag changed", wrongTag, ReplyVerifier::Verdict::badTag},
      {"signed with another key", bridgeFrame(midiHead(1), 10, midi, otherKey),
       ReplyVerifier::Verdict::badTag},
      {"tag without the reply domain", bridgeFrame(midiHead(1), 10, midi, kKey, std::nullopt),
       ReplyVerifier::Verdict::missingReplyDomain},
      {"pong tag without the reply domain",
       bridgeFrame(pongHead(kEcho), 10, {}, kKey, std::nullopt),
       ReplyVerifier::Verdict::missingReplyDomain},
      {"pong of 31 bytes", bridgeFrame(pongHead(kEcho), 10, Bytes{0}, kKey),
       ReplyVerifier::Verdict::malformed},
      {"MIDI of 23 bytes", Bytes(23, 0x4D), ReplyVerifier::Verdict::malformed},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh verifier. The empty highestCounter afterwards shows that a refused
    // frame never advances the counter state.
    ReplyVerifier verifier{std::string(kKey)};
    EXPECT_EQ(verifier.check(c.frame).verdict, c.verdict) << c.what;
    EXPECT_FALSE(verifier.highestCounter()) << c.what;
  }

  // Verifies with our key but names another key's id: the frame is built by hand.
  Bytes misnamed = midiHead(1);
  Digest otherId = sha256(bytesOf(otherKey));
  misnamed.insert(misnamed.end(), otherId.begin(), otherId.begin() + 4);
  misnamed.insert(misnamed.end(), {0, 0, 0, 0, 0, 0, 0, 9});
  Tag t = replyTag(kKey, misnamed);
  misnamed.insert(misnamed.end(), t.begin(), t.end());
  ReplyVerifier verifier{std::string(kKey)};
  EXPECT_EQ(verifier.check(misnamed).verdict, ReplyVerifier::Verdict::wrongKeyId);
}

TEST(PhoneReplies, CountersMustRiseAcrossPongsAndMidiButRepeatsAreNotErrors) {
  ReplyVerifier verifier{std::string(kKey)};
  // Counters 100, 101 and 102 spread over two MIDI frames and a pong: one rising sequence covers
  // both reply types.
  Bytes first = bridgeFrame(midiHead(7), 100, unhex("90017f"), kKey);
  Bytes second = bridgeFrame(midiHead(8), 101, unhex("900100"), kKey);
  Bytes pong = bridgeFrame(pongHead(kEcho), 102, {}, kKey);
  using V = ReplyVerifier::Verdict;
  // The bridge sends each MIDI frame again 8 ms later, so two frames interleave with copies.
  EXPECT_EQ(verifier.check(first).verdict, V::accepted);
  EXPECT_EQ(verifier.check(second).verdict, V::accepted);
  // An exact copy of an accepted frame is a repeat, not an error, and leaves highestCounter alone.
  EXPECT_EQ(verifier.check(first).verdict, V::repeat);
  EXPECT_EQ(verifier.check(second).verdict, V::repeat);
  EXPECT_EQ(verifier.check(pong).verdict, V::accepted);
  EXPECT_EQ(verifier.highestCounter(), 102u);

  // A new frame whose counter is not above 102, even one never seen, is refused.
  EXPECT_EQ(verifier.check(bridgeFrame(midiHead(9), 102, unhex("900200"), kKey)).verdict,
            V::counterNotIncreasing);
  // New frames with counter 102 or lower are refused, not taken as repeats, so repeat detection
  // does not rest on the counter alone. Counter 103 then passes.
  EXPECT_EQ(verifier.check(bridgeFrame(midiHead(9), 50, unhex("900200"), kKey)).verdict,
            V::counterNotIncreasing);
  EXPECT_EQ(verifier.check(bridgeFrame(pongHead(kEcho), 101, {}, kKey)).verdict,
            V::counterNotIncreasing);
  EXPECT_EQ(verifier.check(bridgeFrame(midiHead(9), 103, unhex("900200"), kKey)).verdict,
            V::accepted);
}

TEST(PhoneReplies, UnsignedMidiRepeatIsDroppedBySequenceNumber) {
  SeqRepeatFilter filter;
  // 65535 followed by 0 are both first sights, so wrapping past the top of the 16-bit range does
  // not make 0 look old.
  EXPECT_TRUE(filter.firstSight(65535));
  EXPECT_TRUE(filter.firstSight(0));
  EXPECT_FALSE(filter.firstSight(65535));
  EXPECT_FALSE(filter.firstSight(0));
  EXPECT_TRUE(filter.firstSight(1));
}

// --- Pairing ----------------------------------------------------------------------------------

// The bridge's side of v3 pairing, from the wire format: one session, approved on demand.
class FakeBridge {
 public:
  // Returns what the bridge sends back: one datagram for a recognised commit or reveal, none
  // otherwise. Every call adds to received.
  std::vector<Bytes> receive(ByteView d) {
    ++received;
    // A commit needs 42 bytes: the 10-byte head plus the 32-byte commitment, with any name after.
    // A matching commitment keeps the session; any other starts one with a new key pair. A resent
    // commit therefore keeps the bridge key and code.
    if (d.size() >= 42 && d[0] == 0x4D && d[1] == 0x24) {
      Bytes commit(d.begin() + 10, d.begin() + 42);
      if (!session_ || session_->commit != commit) session_ = newSession(commit);
      return {pairReplyFrame()};
    }
    // A reveal needs the 10-byte head plus the 65-byte key. It passes only if SHA-256 of that key
    // equals the stored commitment. Otherwise, and with no session at all, the answer is a wait.
    if (d.size() >= 75 && d[0] == 0x4D && d[1] == 0x26) {
      Bytes phonePub(d.begin() + 10, d.begin() + 75);
      Digest hash = sha256(phonePub);
      if (!session_ || !std::equal(hash.begin(), hash.end(), session_->commit.begin())) {
        return {Bytes{0x4D, 0x03}};
      }
      // Key, code and name are set on a session's first matching reveal; later reveals reuse them.
      if (session_->key.empty()) {
        Bytes secret = session_->own.sharedSecret(phonePub).value();
        // The info is the label, then the phone's key, then the bridge's key, the order deriveKey
        // uses on both sides. Sixteen output bytes give a 32-character hex key.
        Bytes info(kHkdfInfo.begin(), kHkdfInfo.end());
        info.insert(info.end(), phonePub.begin(), phonePub.end());
        info.insert(info.end(), session_->own.publicKey().begin(), session_->own.publicKey().end());
        session_->key = hex(hkdfSha256(secret, bytesOf(kHkdfSalt), info, 16).value());
        Bytes both = phonePub;
        both.insert(both.end(), session_->own.publicKey().begin(), session_->own.publicKey().end());
        Digest digest = sha256(both);
        // The code is the first four digest bytes read big-endian, taken mod 10000 and zero-padded
        // to four digits: a remainder of 42 becomes "0042".
        std::uint32_t first = std::uint32_t{digest[0]} << 24 | std::uint32_t{digest[1]} << 16 |
                              std::uint32_t{digest[2]} << 8 | digest[3];
        session_->code = std::to_string(first % 10000);
        session_->code.insert(0, 4 - session_->code.size(), '0');
        session_->name = std::string(d.begin() + 75, d.end());
      }
      // Until approval, each reveal gets the pair reply again. The client reports that reply as
      // ignored, so it adds no event.
      if (!approved) return {pairReplyFrame()};
      Echo echo{};
      // The pong repeats the reveal's own echo bytes and pre-increments the counter, so the first
      // approved pong carries 5001.
      std::copy(d.begin() + 2, d.begin() + 10, echo.begin());
      return {bridgeFrame(pongHead(echo), ++replyCounter, {}, session_->key)};
    }
    return {};
  }

  // Once the session is dropped, the next reveal meets a wait.
  void dropSession() { session_.reset(); }
  // These read the current session and need one to exist. After dropSession there is none until
  // the next commit.
  const std::string& key() const { return session_->key; }
  const std::string& code() const { return session_->code; }
  const std::string& name() const { return session_->name; }

  // The tests set approved. replyCounter advances only on approved pongs, and received counts
  // every datagram, recognised or not.
  bool approved = false;
  std::uint64_t replyCounter = 5000;
  int received = 0;

 private:
  struct Session {
    Bytes commit;
    EcKeyPair own;
    std::string key, code, name;
  };
  // Each session gets a fresh key pair; key, code and name stay empty until a matching reveal.
  static std::optional<Session> newSession(Bytes commit) {
    return Session{std::move(commit), EcKeyPair::generate().value(), {}, {}, {}};
  }
  // The reply is 2 + 32 + 65 = 99 bytes. It echoes the stored commitment so the client can tie it
  // to its own commit, and it needs a session.
  Bytes pairReplyFrame() const {
    Bytes reply{0x4D, 0x04};
    reply.insert(reply.end(), session_->commit.begin(), session_->commit.end());
    reply.insert(reply.end(), session_->own.publicKey().begin(), session_->own.publicKey().end());
    return reply;
  }
  std::optional<Session> session_;
};

// Sends whatever the client has due at `time`, feeds the bridge's answers back, and returns
// the events that changed something (a frame due at once after one is sent at once, too).
std::vector<PairingClient::Event> exchange(PairingClient& client, FakeBridge& bridge, double time) {
  // Loops until nothing is due at time. A frame made due by an answer, such as the reveal right
  // after a pair reply or the new commit after a wait, goes out in the same call.
  std::vector<PairingClient::Event> events;
  while (auto frame = client.due(time)) {
    for (const Bytes& answer : bridge.receive(*frame)) {
      auto event = client.receive(answer, time);
      if (event != PairingClient::Event::ignored) events.push_back(event);
    }
  }
  return events;
}

PairingClient newClient() {
  // Every client uses kEcho and "Test phone" with a fresh key pair, so pongs built with kEcho
  // answer it.
  return PairingClient(EcKeyPair::generate().value(), kEcho, "Test phone");
}

TEST(PhonePairing, CommitRevealCodeAndSignedPongGiveTheBridgesKey) {
  using E = PairingClient::Event;
  PairingClient client = newClient();
  FakeBridge bridge;

  // Commit, pair reply, then the reveal at once: the bridge derives the same code and keeps
  // answering with its pair reply until the user approves.
  EXPECT_EQ(exchange(client, bridge, 0.0), (std::vector<E>{E::codeReady}));
  // With the code shown, the client keeps revealing while the bridge withholds approval, and no
  // key exists yet.
  EXPECT_EQ(client.phase(), PairingClient::Phase::revealing);
  EXPECT_FALSE(client.approvedKey());
  EXPECT_EQ(client.code(), bridge.code());
  EXPECT_EQ(bridge.name(), "Test phone");
  EXPECT_EQ(client.phase(), PairingClient::Phase::revealing);

  // Reveals repeat every half second, not sooner.
  int sent = bridge.received;
  // Nothing is due at 0.4. At 0.5, half a second after the reveal at 0.0, exactly one reveal goes
  // out.
  exchange(client, bridge, 0.4);
  EXPECT_EQ(bridge.received, sent);
  exchange(client, bridge, 0.5);
  EXPECT_EQ(bridge.received, sent + 1);

  bridge.approved = true;
  // Once approved, the reveal at 1.0 draws a signed pong under the derived key, carrying counter
  // 5001.
  EXPECT_EQ(exchange(client, bridge, 1.0), (std::vector<E>{E::paired}));
  EXPECT_EQ(client.approvedKey(), bridge.key());
  EXPECT_TRUE(isKeyText(bridge.key()));
  EXPECT_EQ(client.pongCounter(), 5001u);
  // After pairing nothing is due, even much later.
  EXPECT_FALSE(client.due(10.0));
}

TEST(PhonePairing, WaitWhileRevealingCommitsAgainAndANewSessionGivesANewCode) {
  using E = PairingClient::Event;
  PairingClient client = newClient();
  FakeBridge bridge;
  exchange(client, bridge, 0.0);

  // Denied or withdrawn on the bridge: the next reveal meets a wait, the client commits again
  // at once and reveals to the new session, whose key pair gives a new code.
  bridge.dropSession();
  // The reveal at 0.5 meets a wait. The new commit opens a session with a new bridge key pair, so
  // the code changes.
  EXPECT_EQ(exchange(client, bridge, 0.5), (std::vector<E>{E::waited, E::codeChanged}));
  EXPECT_EQ(client.phase(), PairingClient::Phase::revealing);
  EXPECT_EQ(client.code(), bridge.code());

  bridge.approved = true;
  EXPECT_EQ(exchange(client, bridge, 1.0), (std::vector<E>{E::paired}));
  EXPECT_EQ(client.approvedKey(), bridge.key());
}

TEST(PhonePairing, AnswersThatDoNotProveTheSessionAreIgnored) {
  using E = PairingClient::Event;
  PairingClient client = newClient();
  FakeBridge bridge;
  exchange(client, bridge, 0.0);

  // A pair reply for someone else's commit.
  Bytes foreign{0x4D, 0x04};
  // A commitment of 32 bytes of 0xAA does not match the client's commit, so the reply is ignored
  // though its length is right.
  foreign.resize(2 + 32, 0xAA);
  Bytes otherPub = EcKeyPair::generate().value().publicKey();
  foreign.insert(foreign.end(), otherPub.begin(), otherPub.end());
  EXPECT_EQ(client.receive(foreign, 0.1), E::ignored);

  // Pongs that do not verify with the derived key, or answer another echo.
  Echo otherEcho = kEcho;
  otherEcho[0] ^= 0xFF;
  // The forged pongs are signed with another key, tagged without the reply domain, or answer
  // otherEcho. bridge.key() exists because the reveal at 0.0 made the bridge derive it.
  const Bytes forged[] = {
      bridgeFrame(pongHead(kEcho), 1, {}, "ffeeddccbbaa99887766554433221100"),
      bridgeFrame(pongHead(kEcho), 1, {}, bridge.key(), std::nullopt),
      bridgeFrame(pongHead(otherEcho), 1, {}, bridge.key()),
  };
  for (const Bytes& pong : forged) EXPECT_EQ(client.receive(pong, 0.2), E::ignored) << hex(pong);
  EXPECT_FALSE(client.approvedKey());

  // A correct pong passes even with counter 1, far below the bridge's own counter.
  EXPECT_EQ(client.receive(bridgeFrame(pongHead(kEcho), 1, {}, bridge.key()), 0.3), E::paired);
}

// --- Counters ---------------------------------------------------------------------------------

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX of the array in place, so pattern then names the created folder.
    char pattern[] = "/tmp/kavren-phone-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string path(const std::string& name) const { return folder_ + "/" + name; }
  // The mask keeps the permission bits, setuid, setgid and sticky included. Because info starts
  // zeroed, a file that stat cannot read reports 0.
  static unsigned mode(const std::string& file) {
    struct stat info{};
    ::stat(file.c_str(), &info);
    return info.st_mode & 07777;
  }

  std::string folder_;
};

using PhoneCounters = TempFolder;

TEST_F(PhoneCounters, RiseStrictlyWithinARunAndAcrossRunsWhenTheClockStepsBack) {
  std::string file = path("key.counter");
  std::uint64_t last = 0;
  {
    CounterStore store(file);
    // next returns the clock unless that is not above the last counter, in which case it returns
    // last + 1. Clock 500 thus gives 1000002.
    EXPECT_EQ(store.next(1'000'000), 1'000'000u);
    EXPECT_EQ(store.next(1'000'000), 1'000'001u);  // the clock stood still
    EXPECT_EQ(store.next(500), 1'000'002u);        // the clock stepped back
    last = store.next(2'000'000);
    EXPECT_TRUE(store.problem().empty()) << store.problem();
  }
  EXPECT_EQ(mode(file), 0600u);
  // A later run whose clock was set back still starts above the earlier counters, and right
  // above them: a run that ends gives back the rest of its reservation.
  CounterStore later(file);
  // last was 2000000, so the later run starts at 2000001 though its clock says 1000.
  EXPECT_EQ(later.next(1'000), last + 1);
}

TEST_F(PhoneCounters, ARunThatDiesKeepsItsWholeReservation) {
  std::string file = path("key.counter");
  std::uint64_t used = 0;
  std::string leftBehind;  // the file as a run killed after its first frame leaves it
  {
    CounterStore run(file);
    used = run.next(5'000'000);
    // Mid-run, the file holds a value kReserveAhead past the counters used. A run killed at this
    // point leaves that value behind.
    std::ifstream(file) >> leftBehind;
  }
  // Writing the mid-run contents back after the run ended imitates a run that died, so the next
  // run must start above the whole reservation.
  std::ofstream(file) << leftBehind << "\n";
  CounterStore later(file);
  EXPECT_EQ(later.next(1'000), used + CounterStore::kReserveAhead + 1);
}

TEST_F(PhoneCounters, UnreadableStateIsReportedAndTheClockStillRules) {
  std::string file = path("key.counter");
  std::ofstream(file) << "not a number\n";
  CounterStore store(file);
  EXPECT_FALSE(store.problem().empty());
  // A file that cannot be parsed leaves the clock alone deciding: clock 42 gives 42.
  EXPECT_EQ(store.next(42), 42u);
}

// --- Key files --------------------------------------------------------------------------------

using PhoneKeyFile = TempFolder;

TEST_F(PhoneKeyFile, SavedKeyIsOwnerOnlyAndReadsBack) {
  std::string file = path("phone.key");
  // A false result from writeKeyFile means the write succeeded.
  ASSERT_FALSE(writeKeyFile(file, kKey));
  EXPECT_EQ(mode(file), 0600u);
  auto read = readKeyFile(file);
  EXPECT_EQ(read.key, std::string(kKey));
  EXPECT_TRUE(read.warning.empty());
  // Pairing again replaces the key in place.
  ASSERT_FALSE(writeKeyFile(file, "ffeeddccbbaa99887766554433221100"));
  EXPECT_EQ(readKeyFile(file).key, "ffeeddccbbaa99887766554433221100");
  // After the key is replaced, only phone.key is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_),
                          std::filesystem::directory_iterator()),
            1);  // no temporary file left behind
}

TEST_F(PhoneKeyFile, RefusesToReplaceWhatIsNotARegularFile) {
  std::string target = path("elsewhere");
  std::ofstream(target) << "precious\n";
  std::string link = path("link.key");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string folder = path("folder.key");
  std::filesystem::create_directory(folder);
  // A symlink and a directory at the key path are both refused. The symlink's target keeps its
  // content, and the link stays a link.
  for (const std::string& file : {link, folder}) {
    EXPECT_TRUE(keyFileTargetProblem(file)) << file;
    EXPECT_TRUE(writeKeyFile(file, kKey)) << file;
  }
  std::ifstream in(target);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST_F(PhoneKeyFile, ReadingExplainsMissingWrongOrExposedKeys) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: the file does not exist
    bool hasKey;
  };
  // Only one 32-character lowercase key line counts. A missing final newline and a CRLF ending are
  // both accepted.
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"upper case", "00112233445566778899AABBCCDDEEFF\n", false},
      {"short", "0011223344556677\n", false},
      {"two lines", std::string(kKey) + "\n" + std::string(kKey) + "\n", false},
      {"empty", "", false},
      {"no newline", std::string(kKey), true},
      {"windows line end", std::string(kKey) + "\r\n", true},
  };
  for (const auto& c : cases) {
    std::string file = path(std::string(c.name) + ".key");
    if (c.content) {
      // Mode 0600 keeps the permission warning out of these cases.
      std::ofstream(file) << *c.content;
      ::chmod(file.c_str(), 0600);
    }
    auto read = readKeyFile(file);
    EXPECT_EQ(read.key.has_value(), c.hasKey) << c.name;
    // The error is empty exactly when a key was read.
    EXPECT_EQ(read.error.empty(), c.hasKey) << c.name << ": " << read.error;
  }
  std::string exposed = path("exposed.key");
  std::ofstream(exposed) << kKey << "\n";
  ::chmod(exposed.c_str(), 0644);
  // A key file others can read still yields its key, with a warning that names chmod 600 but never
  // quotes the key.
  auto read = readKeyFile(exposed);
  EXPECT_TRUE(read.key);
  EXPECT_NE(read.warning.find("chmod 600"), std::string::npos);
  EXPECT_EQ(read.warning.find(kKey), std::string::npos);  // never shows the key
}

// --- MIDI from the command line ---------------------------------------------------------------

TEST(PhoneMidi, CommandLineWordsBecomeTheMappingsMessages) {
  struct Case {
    MidiParse parsed;
    std::optional<std::string> bytes;  // nothing: a usage error
  };
  // Note on is 0x90 plus channel - 1 with velocity 7f, and off is 0x80 plus channel - 1 with
  // velocity 00, so "2:cue:off" gives 81 02 00. Channels 0 and 17 are refused, as are note numbers
  // above 127.
  const Case cases[] = {
      {parseNoteArgument("1:play"), "90017f"},
      {parseNoteArgument("2:cue:off"), "810200"},
      {parseNoteArgument("1:sync:on"), "90037f"},
      {parseNoteArgument("2:0x40"), "91407f"},
      {parseNoteArgument("1:64:off"), "804000"},
      {parseNoteArgument("0:play"), std::nullopt},
      {parseNoteArgument("17:play"), std::nullopt},
      {parseNoteArgument("1:stop"), std::nullopt},
      {parseNoteArgument("1:128"), std::nullopt},
      {parseNoteArgument("1:play:maybe"), std::nullopt},
      {parseNoteArgument("1"), std::nullopt},
      {parseCcArgument("1:volume:127"), "b0077f"},
      {parseCcArgument("2:crossfader:64"), "b10a40"},
      {parseCcArgument("1:0x42:0x41"), "b04241"},
      {parseCcArgument("1:volume:128"), std::nullopt},
      {parseCcArgument("1:volume"), std::nullopt},
      {parseRawHex("90 01 7F"), "90017f"},
      {parseRawHex("90:01:7f,b0"), "90017fb0"},
      {parseRawHex(""), ""},
      {parseRawHex("9"), std::nullopt},
      {parseRawHex("zz"), std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.bytes) {
      ASSERT_TRUE(c.parsed.bytes) << c.parsed.error;
      EXPECT_EQ(hex(*c.parsed.bytes), *c.bytes);
    } else {
      EXPECT_FALSE(c.parsed.bytes) << hex(c.parsed.bytes.value_or(Bytes{}));
      EXPECT_FALSE(c.parsed.error.empty());
    }
  }
  // Each status byte starts a new group, so the trailing b0 with no data bytes stands alone.
  EXPECT_EQ(describeMidi(unhex("90017fb00740b0")), "90 01 7f | b0 07 40 | b0");
}

}  // namespace
}  // namespace kavren::phone
