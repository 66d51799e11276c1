// Expected values come from src/link/known_answers.py and RFC 4231 (through the same rows
// LinkV2's tests use), never from this code.
#include "link/hmac_key.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/hex.h"
#include "link/known_answers.h"
#include "link/link_v3.h"

namespace kavren {
namespace {

using LinkV3::hex;
using testing::unhex;

// Reads the string's characters as bytes without copying them; the view is valid only while the
// string lives.
ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Covers both constructor branches: a key copied into the block, and a key longer than the block
// that is hashed first.
TEST(HmacKey, TagsMatchIndependentHmacForKeysShorterAndLongerThanABlock) {
  const KnownAnswers& k = builtInKnownAnswers();
  struct Row {
    std::string key, data, tag;
  };
  const Row rows[] = {
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f"},
      {"", "", "b613679a0814d9ec"},
      {k.key, std::string("\x4d\x30\x01\x2c\x90\x3c\x64", 7), "1dc28d422210a8ba"},
  };
  for (const Row& row : rows) {
    const HmacKey key(row.key);
    EXPECT_EQ(hex(key.tag(view(row.data))), row.tag) << row.data;
    // Tagging twice with one key gives the same result, showing that tagging leaves the stored
    // states unchanged.
    EXPECT_EQ(hex(key.tag(view(row.data))), row.tag) << "again: " << row.data;
  }
}

// The phone's frames carry their tag in their last 8 bytes; the bridge's replies put the
// reply-domain byte ahead of the frame in the tag's input.
TEST(HmacKey, GivesTheTagsOfTheKnownSignedFramesAndReplies) {
  const KnownAnswers& k = builtInKnownAnswers();
  const HmacKey key(k.key);
  // Each frame ends in its 8-byte tag; the body is everything before it.
  for (const std::string& frame : {k.ping, k.midiFrame, k.bye, k.pingV3}) {
    const Bytes bytes = unhex(frame);
    const ByteView body = ByteView(bytes).first(bytes.size() - LinkV2::tagLength);
    // The 8-byte tag is 16 hex characters, the last 16 of the frame text.
    EXPECT_EQ(hex(key.tag(body)), frame.substr(frame.size() - 2 * LinkV2::tagLength)) << frame;
  }
  // The reply-domain byte is passed as `first`, ahead of the reply body.
  const Bytes domain{LinkV3::replyDomain};
  for (const std::string& reply : {k.pong, k.midiReply}) {
    const Bytes bytes = unhex(reply);
    const ByteView body = ByteView(bytes).first(bytes.size() - LinkV2::tagLength);
    EXPECT_EQ(hex(key.tag(domain, body)), reply.substr(reply.size() - 2 * LinkV2::tagLength))
        << reply;
  }
}

TEST(HmacKey, AgreesWithLinkV2OverEveryLengthAroundTheBlockBoundaries) {
  // Key lengths 63 and 64 are copied into the block, 65 and 200 are hashed, and 0 leaves the block
  // all zero.
  for (std::size_t keyLength : {0u, 1u, 32u, 63u, 64u, 65u, 200u}) {
    const std::string keyText(keyLength, 'k');
    const HmacKey key(keyText);
    // Data lengths 0 to 130 cover inputs within one SHA-256 block after the padded key and inputs
    // that run into further blocks.
    for (std::size_t length = 0; length <= 130; ++length) {
      Bytes data(length);
      // The multiplier gives varied byte values, wrapping modulo 256.
      for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
      EXPECT_EQ(key.tag(data), LinkV2::tag(keyText, data)) << keyLength << "/" << length;
    }
  }
}

}  // namespace
}  // namespace kavren
