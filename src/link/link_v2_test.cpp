// Expected values come from src/link/known_answers.py (Python's `cryptography` package and
// hashlib), never from this code; the HMAC rows include RFC 4231 test cases 2 and 6.
#include "link/link_v2.h"

#include <gtest/gtest.h>

#include "fakes/hex.h"

#include <string>
#include <thread>

#include "link/known_answers.h"
#include "link/link_v3.h"

namespace kavren {
namespace {

using LinkV3::hex;

using testing::unhex;

// Views the characters as bytes without copying; each caller's string or literal outlives the
// call.
ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(LinkV2, KeyIdIsTheDigestPrefixOfTheKeyText) {
  EXPECT_EQ(hex(LinkV2::keyId("")), "e3b0c442");
  // The same 4 bytes read big-endian: e3b0c442 hex is 227·2^24 + 176·2^16 + 196·2^8 + 66 =
  // 3820012610.
  EXPECT_EQ(LinkV2::keyIdNumber(""), 3820012610u);
  const KnownAnswers& k = builtInKnownAnswers();
  EXPECT_EQ(hex(LinkV2::keyId(k.key)), k.keyId);
  // This number, 0x95156074, is also the key id that opens the raw expected frames in the tests
  // below.
  EXPECT_EQ(LinkV2::keyIdNumber(k.key), 0x95156074u);
}

struct TagCase {
  std::string key;
  std::string data;
  std::string tag;
};

// Each thread keeps one MAC context and remembers its last key, so the rows alternate keys
// and run twice in different orders: a stale key would show as a wrong tag.
TEST(LinkV2, TagMatchesIndependentHmacWhateverKeyCameBefore) {
  const KnownAnswers& k = builtInKnownAnswers();
  const TagCase cases[] = {
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f"},
      {"", "", "b613679a0814d9ec"},
      {k.key, std::string("\x4d\x30\x01\x2c\x90\x3c\x64", 7), "1dc28d422210a8ba"},
  };
  // Round 0 runs the rows forward and round 1 backward, so each row follows a different key in
  // each round.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const TagCase& c = cases[round == 0 ? i : std::size(cases) - 1 - i];
      EXPECT_EQ(hex(LinkV2::tag(c.key, view(c.data))), c.tag) << "row " << i << " round " << round;
      // Asking again with an unchanged key checks that reusing the same context gives the same
      // tag.
      EXPECT_EQ(hex(LinkV2::tag(c.key, view(c.data))), c.tag) << "repeat of row " << i;
    }
  }
  std::string fromThread;
  // A new thread has no remembered key, so this checks first use on a thread other than the
  // test's.
  std::thread([&] {
    fromThread = hex(LinkV2::tag("Jefe", view("what do ya want for nothing?")));
  }).join();
  EXPECT_EQ(fromThread, "5bdcc146bf60754e");
}

TEST(LinkV2, SignedFrameMatchesIndependentFrames) {
  const KnownAnswers& k = builtInKnownAnswers();
  struct Case {
    Bytes head;
    std::uint64_t counter;
    Bytes rest;
    std::string frame;
  };
  // The heads are built as the wire carries them: 4D, the type, then the echo for the ping or the
  // sequence for MIDI.
  Bytes pingHead{0x4d, 0x21}, midiHead{0x4d, 0x30};
  pingHead.insert(pingHead.end(), k.echo.begin(), k.echo.end());
  midiHead.insert(midiHead.end(), k.seq.begin(), k.seq.end());
  // In the last row the counter 2^32 + 5 must appear as 00000001 00000005, so a counter cut to 32
  // bits would show up as a wrong frame.
  const Case cases[] = {
      {pingHead, k.counter, Bytes(k.name.begin(), k.name.end()), k.ping},
      {midiHead, k.counter + 1, k.midi, k.midiFrame},
      {{0x4d, 0x7e}, k.counter + 2, {}, k.bye},
      // Nothing around the signed part: key id, counter 2^32 + 5, tag.
      {{}, (std::uint64_t{1} << 32) + 5, {}, "9515607400000001000000058d046435d8e58dc6"},
  };
  // Every frame is head + 4-byte key id + 8-byte counter + rest + 8-byte tag, hence the 20 extra
  // bytes. The key id starts right after the head, and the counter starts 4 bytes later.
  for (const Case& c : cases) {
    const Bytes frame = LinkV2::signedFrame(k.key, c.head, c.counter, c.rest);
    EXPECT_EQ(hex(frame), c.frame);
    EXPECT_EQ(frame.size(), c.head.size() + 20 + c.rest.size());
    EXPECT_EQ(LinkV2::readUInt64(frame, c.head.size() + 4), c.counter);
    EXPECT_EQ(LinkV2::readUInt32(frame, c.head.size()), LinkV2::keyIdNumber(k.key));
  }
}

TEST(LinkV2, ReadersAreBigEndianAtAnyIndex) {
  // Index 6 reads the last 4 of the 10 bytes, the largest index a 4-byte read allows here.
  const Bytes bytes = unhex("ff0123456789abcdef00");
  EXPECT_EQ(LinkV2::readUInt32(bytes, 1), 0x01234567u);
  EXPECT_EQ(LinkV2::readUInt32(bytes, 6), 0xabcdef00u);
  EXPECT_EQ(LinkV2::readUInt64(bytes, 1), 0x0123456789abcdefu);
  EXPECT_EQ(LinkV2::readUInt64(bytes, 0), 0xff0123456789abcdu);
}

TEST(LinkV2, EqualNeedsSameLengthAndEveryByte) {
  const Bytes tag = unhex("0011223344556677");
  struct Case {
    Bytes a, b;
    bool equal;
  };
  const Case cases[] = {
      {{}, {}, true},
      {tag, tag, true},
      {Bytes(tag.begin(), tag.end() - 1), tag, false},  // a prefix is not equal
      {tag, {}, false},
      {unhex("0111223344556677"), tag, false},
      {unhex("0011223344556676"), tag, false},
  };
  // Each case also runs with the arguments swapped, because the result must not depend on which
  // side is shorter.
  for (const Case& c : cases) {
    EXPECT_EQ(LinkV2::equal(c.a, c.b), c.equal) << hex(c.a) << " vs " << hex(c.b);
    EXPECT_EQ(LinkV2::equal(c.b, c.a), c.equal);
  }
}

TEST(LinkV2, KeyIdOffsetDependsOnFrameType) {
  // 0x31, the signed MIDI reply type, falls into the default like any type other than the pings
  // and signed MIDI.
  EXPECT_EQ(LinkV2::keyIdOffset(0x21), 10u);
  EXPECT_EQ(LinkV2::keyIdOffset(0x23), 10u);
  EXPECT_EQ(LinkV2::keyIdOffset(0x30), 4u);
  EXPECT_EQ(LinkV2::keyIdOffset(0x7E), 2u);
  EXPECT_EQ(LinkV2::keyIdOffset(0x31), 2u);
}

}  // namespace
}  // namespace kavren
