// The datagram reader: which record each type byte and length gives, the fields it reads, and
// the cheap filter for datagrams from endpoints without a connection. Frames come from the
// test phone, which is written from the wire formats, not from the bridge's builders.
#include "link/phone_datagram.h"

#include <gtest/gtest.h>

#include "fakes/test_phone.h"
#include "link/known_answers.h"
#include "link/link_v2.h"
#include "link/link_v3.h"

namespace kavren::testing {
namespace {

using namespace phone;

// A 32-character key text: the pong test below counts on that length, expecting 2 + 8 + 1 + 32
// bytes.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Only the type byte and the length vary between the table's frames; the 0xEE filler is neither
// magic nor separator, and sizes 0 and 1 leave out the header bytes that do not fit.
Bytes filled(std::size_t size, std::uint8_t type) {
  Bytes b(size, 0xEE);
  if (size > 0) b[0] = 0x4D;
  if (size > 1) b[1] = type;
  return b;
}

// 0 nothing, 1 ping, 2 midi, 3 bye, 4 other, 5 signed, 6 commit, 7 reveal.
int kindOf(const std::optional<PhoneDatagram>& d) {
  // Follows the order of the PhoneDatagram variant's alternatives, so reordering them would shift
  // every expected number in the table below.
  return d ? static_cast<int>(d->index()) + 1 : 0;
}

TEST(PhoneDatagram, TypeAndLengthDecideTheRecordAndTheFilterAgrees) {
  struct Case {
    Bytes bytes;
    int kind;
    bool mayBe;
  };
  // Each type appears at its smallest length and one byte below it. A legacy ping or MIDI frame
  // that is too short still reads as LegacyOther but fails the filter, while a short signed or
  // pairing frame reads as nothing. The pairing minimums follow the header's layouts: a commit is
  // 2 + 8 echo + 32 = 42 bytes, and a reveal is 2 + 8 + 65 = 75. Types 0x22, 0x02 and 0xFF are not
  // phone frames, so the filter refuses them at any length.
  const Case cases[] = {
      {{}, 0, false},
      {{0x4D}, 0, false},
      {{0x58, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}, 0, false},
      {filled(10, 0x01), 1, true},
      {filled(9, 0x01), 4, false},
      {filled(4, 0x10), 2, true},
      {filled(3, 0x10), 4, false},
      {filled(2, 0x7F), 3, true},
      {filled(30, 0x22), 4, false},
      {filled(30, 0x02), 4, false},
      {filled(2, 0xFF), 4, false},
      {filled(30, 0x21), 5, true},
      {filled(29, 0x21), 0, false},
      {filled(30, 0x23), 5, true},
      {filled(29, 0x23), 0, false},
      {filled(24, 0x30), 5, true},
      {filled(23, 0x30), 0, false},
      {filled(22, 0x7E), 5, true},
      {filled(21, 0x7E), 0, false},
      {filled(42, 0x24), 6, true},
      {filled(41, 0x24), 0, false},
      {filled(75, 0x26), 7, true},
      {filled(74, 0x26), 0, false},
  };
  for (const auto& c : cases) {
    // Each case is labelled by its bytes in hex, so a failure names the frame that caused it.
    SCOPED_TRACE(hex(c.bytes));
    EXPECT_EQ(kindOf(parsePhoneDatagram(c.bytes)), c.kind);
    // The filter must agree with the reader: everything it admits parses to a record, and the
    // short legacy frames it turns away are ones a fresh connection could not act on.
    EXPECT_EQ(mayBePhoneFrame(c.bytes), c.mayBe);
  }
}

TEST(PhoneDatagram, LegacyPingNameAndKeyText) {
  const Bytes withKey = legacyPing(kEcho, "DJ Phone", kKey);
  const auto ping = std::get<LegacyPing>(*parsePhoneDatagram(withKey));  // withKey outlives it
  EXPECT_EQ(Bytes(ping.echo.begin(), ping.echo.end()), Bytes(kEcho.begin(), kEcho.end()));
  EXPECT_EQ(std::string(ping.name.begin(), ping.name.end()), "DJ Phone");
  EXPECT_EQ(ping.key, kKey);

  // A non-ASCII tail is no key; the name still stops at the separator.
  Bytes odd = legacyPing(kEcho, "A");
  odd.push_back(0x1F);
  odd.push_back(0xC3);
  const auto oddPing = std::get<LegacyPing>(*parsePhoneDatagram(odd));
  EXPECT_EQ(std::string(oddPing.name.begin(), oddPing.name.end()), "A");
  EXPECT_FALSE(oddPing.key);

  // A ping with nothing after the echo gives an empty name and no key.
  const Bytes bareBytes = legacyPing(kEcho);
  const auto bare = std::get<LegacyPing>(*parsePhoneDatagram(bareBytes));
  EXPECT_TRUE(bare.name.empty());
  EXPECT_FALSE(bare.key);
}

TEST(PhoneDatagram, LegacyPingIsSplitAtTheFirstSeparatorAndNonAsciiKeysAreNone) {
  struct Case {
    Bytes frame;
    std::string name;
    std::optional<std::string> key;
  };
  // The 'M', the ping type and the 8 echo bytes: 10 bytes, the smallest legacy ping.
  const Bytes head{0x4D, kPing, 1, 2, 3, 4, 5, 6, 7, 8};
  auto with = [&](Bytes tail) {
    Bytes frame = head;
    frame.insert(frame.end(), tail.begin(), tail.end());
    return frame;
  };
  // Only the first 0x1F splits the name from the key. Later separators stay inside the key text,
  // as in "k\x1Fx", because 0x1F is itself ASCII. A separator at the very start gives an empty
  // name, and a single non-ASCII byte in the tail drops the key but keeps the name.
  const Case cases[] = {
      {head, "", std::nullopt},
      {with({'A', 'b'}), "Ab", std::nullopt},
      {with({0x1F, 'k'}), "", "k"},
      {with({'A', 0x1F, 'k', 0x1F, 'x'}), "A", std::string("k\x1Fx")},
      {with({'A', 0x1F, 'k', 0xC3, 0xA9}), "A", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto ping = std::get<LegacyPing>(*parsePhoneDatagram(c.frame));
    EXPECT_EQ(std::string(ping.name.begin(), ping.name.end()), c.name);
    EXPECT_EQ(ping.key, c.key);
  }
}

TEST(PhoneDatagram, SignedFramesGiveKeyIdCounterTagAndTheirBody) {
  // Records are views: the bytes must outlive them.
  const Bytes midiBytes = signedMidi(0x1234, kKey, 77, {0x90, 0x40, 0x7F});
  const auto midi = std::get<SignedFrame>(*parsePhoneDatagram(midiBytes));
  EXPECT_EQ(midi.kind, SignedFrame::Kind::midi);
  // The key id is the number LinkV2 derives from the key text, not a field the test sets by hand.
  EXPECT_EQ(midi.keyId, LinkV2::keyIdNumber(kKey));
  EXPECT_EQ(midi.counter, 77u);
  EXPECT_EQ(midi.seq, 0x1234);
  EXPECT_EQ(Bytes(midi.midi.begin(), midi.midi.end()), (Bytes{0x90, 0x40, 0x7F}));
  // Recomputing the tag over signedBytes and matching it to the tag read out checks that
  // signedBytes spans exactly what the phone signed.
  EXPECT_TRUE(LinkV2::equal(LinkV2::tag(kKey, midi.signedBytes), midi.tag));

  const Bytes pingBytes = signedPing(kPingV3, kEcho, kKey, 9, "Pixel");
  const auto ping = std::get<SignedFrame>(*parsePhoneDatagram(pingBytes));
  EXPECT_EQ(ping.kind, SignedFrame::Kind::pingV3);
  EXPECT_EQ(ping.counter, 9u);
  EXPECT_EQ(std::string(ping.name.begin(), ping.name.end()), "Pixel");
  EXPECT_EQ(Bytes(ping.echo.begin(), ping.echo.end()), Bytes(kEcho.begin(), kEcho.end()));

  const Bytes byeBytes = signedBye(kKey, 5);
  const auto bye = std::get<SignedFrame>(*parsePhoneDatagram(byeBytes));
  EXPECT_EQ(bye.kind, SignedFrame::Kind::bye);
  EXPECT_EQ(bye.counter, 5u);
}

TEST(PhoneDatagram, PairingFramesGiveCommitKeyAndName) {
  // Neither the commit nor the public key has to be meaningful: the reader only slices bytes at
  // fixed offsets.
  const Bytes commitBytes(32, 0xAB);
  const Bytes commitDatagram = commitFrame(kEcho, commitBytes);
  const auto commit = std::get<PairCommit>(*parsePhoneDatagram(commitDatagram));
  EXPECT_EQ(Bytes(commit.commit.begin(), commit.commit.end()), commitBytes);

  const Bytes pub(65, 0x04);
  const Bytes revealDatagram = revealFrame(kEcho, pub, "Pixel");
  const auto reveal = std::get<PairReveal>(*parsePhoneDatagram(revealDatagram));
  EXPECT_EQ(Bytes(reveal.phonePub.begin(), reveal.phonePub.end()), pub);
  EXPECT_EQ(std::string(reveal.name.begin(), reveal.name.end()), "Pixel");
}

TEST(PhoneDatagram, BuildersMatchWhatThePhoneReads) {
  // Begin and end come from two separate calls, so the test counts on every call viewing the same
  // bytes.
  EXPECT_EQ(Bytes(waitFrame().begin(), waitFrame().end()), (Bytes{0x4D, 0x03}));
  EXPECT_EQ(midiFrame(0x0102, Bytes{0x90}).toBytes(), (Bytes{0x4D, 0x10, 0x01, 0x02, 0x90}));
  const Bytes pong = pongFrame(kEcho, kKey).toBytes();
  // 2 header bytes, 8 echo bytes, the 0x1F separator and the 32-byte key text; index 10 is the
  // first byte after the echo.
  EXPECT_EQ(pong.size(), 2u + 8 + 1 + 32);
  EXPECT_EQ(pong[10], 0x1F);
  // hasReplyTag checks the tag as the test phone would, independently of the bridge's own signing
  // code.
  EXPECT_TRUE(hasReplyTag(kKey, signedPongFrame(kKey, kEcho, 3)));
  EXPECT_TRUE(hasReplyTag(kKey, midiReplyFrame(kKey, 1, 4, Bytes{0x90, 0x40, 0x7F})));
}

// Replies signed with a prepared key, built in place, are the known answers byte for byte.
TEST(PhoneDatagram, RepliesFromAPreparedKeyAreTheKnownAnswers) {
  const KnownAnswers& k = builtInKnownAnswers();
  const HmacKey prepared(k.key);
  const ReplyKey key{prepared, LinkV2::keyIdNumber(k.key)};
  // The two sequence bytes read big-endian: for example, {0x12, 0x34} gives 0x1234.
  const auto seq = static_cast<std::uint16_t>(k.seq[0] << 8 | k.seq[1]);
  // Counters c + 3 and c + 4 are the ones the LinkV3 self-test signs its pong and MIDI reply with,
  // so the same expected hex applies here.
  EXPECT_EQ(LinkV3::hex(signedPongFrame(key, k.echo, k.counter + 3)), k.pong);
  EXPECT_EQ(LinkV3::hex(midiReplyFrame(key, seq, k.counter + 4, k.midi)), k.midiReply);
}

// Up to 64 bytes a frame is held inline, beyond that on the heap: both sides of that boundary
// carry every MIDI byte under a tag the phone accepts.
TEST(PhoneDatagram, SignedMidiRepliesAroundTheInlineSizeAreWhole) {
  const HmacKey prepared(kKey);
  const ReplyKey key{prepared, LinkV2::keyIdNumber(kKey)};
  // The 24 bytes of overhead put a 40-byte message at exactly 64 bytes. Lengths 39 and 41 sit on
  // either side of that inline limit, and 200 is well onto the heap.
  for (const std::size_t length : {39u, 40u, 41u, 200u}) {
    SCOPED_TRACE(length);
    Bytes sysex(length, 0x11);
    // Distinct first and last bytes make a dropped or shifted byte at either end change the
    // comparison.
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    const FrameBytes frame = midiReplyFrame(key, 7, 9, sysex);
    // 16 bytes come before the MIDI ('M', 0x31, 2-byte seq, 4-byte key id, 8-byte counter) and an
    // 8-byte tag after it.
    ASSERT_EQ(frame.size(), 24 + length);
    EXPECT_EQ(Bytes(frame.begin() + 16, frame.end() - 8), sysex);
    EXPECT_TRUE(hasReplyTag(kKey, frame));
    // Copying from the view must give an equal frame whether the original was held inline or on
    // the heap.
    EXPECT_EQ(frame, FrameBytes(frame.view())) << "a copy is the same frame";
  }
}

}  // namespace
}  // namespace kavren::testing
