/*
 * Checks the first-look gate for each frame type across a range of lengths, with and without the
 * magic byte.
 */
#include "link/frame_gate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kavren {
namespace {

struct Case {
  std::string what;
  std::uint8_t type;
  // A minimum of 0 marks a bridge-to-phone or unknown type, which is refused at any length.
  std::size_t minimum;  // 0: no length opens the way
};

TEST(FrameGate, EachPhoneTypeFromItsMinimumLengthAndNothingElse) {
  const Case cases[] = {
      {"legacy ping", 0x01, 10},        {"legacy MIDI", 0x10, 4},
      {"legacy bye", 0x7F, 2},          {"signed ping", 0x21, 30},
      {"v3 ping", 0x23, 30},            {"signed MIDI", 0x30, 24},
      {"signed bye", 0x7E, 22},         {"pair commit", 0x24, 42},
      {"pair reveal", 0x26, 75},        {"pong (bridge to phone)", 0x02, 0},
      {"wait (bridge to phone)", 0x03, 0}, {"signed pong (bridge to phone)", 0x25, 0},
      {"MIDI reply (bridge to phone)", 0x31, 0}, {"unknown", 0x00, 0},
  };
  for (const Case& c : cases) {
    // Lengths 2 to 100 cover every minimum in the table, from one byte below it upward.
    for (std::size_t length = 2; length <= 100; ++length) {
      Bytes datagram(length, 0);
      datagram[0] = 0x4D;
      datagram[1] = c.type;
      // For example, a signed ping passes at 30 bytes and fails at 29.
      const bool expected = c.minimum != 0 && length >= c.minimum;
      EXPECT_EQ(mayBePhoneFrame(datagram), expected) << c.what << ", " << length << " bytes";
      // 0x4E differs from the magic byte, so the datagram must fail at every length and for every
      // type.
      datagram[0] = 0x4E;
      EXPECT_FALSE(mayBePhoneFrame(datagram)) << c.what << " without the magic byte";
    }
  }
  // Empty and one-byte datagrams are shorter than the magic-and-type head.
  EXPECT_FALSE(mayBePhoneFrame(Bytes{}));
  EXPECT_FALSE(mayBePhoneFrame(Bytes{0x4D}));
}

}  // namespace
}  // namespace kavren
