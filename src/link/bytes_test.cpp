/*
 * Checks that every full group is written, a short tail is dropped, and two bytes alone give an
 * empty string.
 */
#include "link/bytes.h"

#include <gtest/gtest.h>

namespace kavren {
namespace {

TEST(ByteGroups, FormatsEveryCompleteGroupUnfiltered) {
  EXPECT_EQ(byteGroups(Bytes{0xB0, 0x42, 0x41, 0x90, 0x3C, 0x7F, 0x80}), "B0 42 41 | 90 3C 7F");
  EXPECT_EQ(byteGroups(Bytes{0x90, 0x3C}), "");
}

}  // namespace
}  // namespace kavren
