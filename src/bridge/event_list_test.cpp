/*
 * Tests the conversions in event_list.h: words to bytes, the verbose log's text, and packing bytes
 * into lists. listOf makes a one-packet buffer from given words. repeat and noteOns make the same
 * messages as bytes and as words, so the packed lists can be compared with expected word lists one
 * by one.
 */
#include "bridge/event_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavren {
namespace {

using Words = std::vector<std::uint32_t>;

// The words must number at most a packet's 64, since they are written straight into its array.
EventListBuffer listOf(const Words& words) {
  EventListBuffer buffer;
  buffer.numPackets = 1;
  buffer.packet.wordCount = static_cast<std::uint32_t>(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) buffer.packet.words[i] = words[i];
  return buffer;
}

// The group nibble is dropped, so group 5 gives the same bytes as group 0. Words of type 0, 1, 3
// and 4 give nothing.
TEST(EventListBytes, KeepsChannelVoiceMessagesOfEveryGroupAndDropsEveryOtherType) {
  struct Case {
    const char* what;
    Words words;
    Bytes expected;
  };
  const Case cases[] = {
      {"note on", {0x20903C7F}, {0x90, 0x3C, 0x7F}},
      {"group 5 like group 0", {0x25903C7F}, {0x90, 0x3C, 0x7F}},
      {"system exclusive and utility", {0x30010203, 0x00100000}, {}},
      {"MIDI 2.0 channel voice", {0x40903C00}, {}},
      {"mixed, in order",
       {0x20B04240, 0x10F80000, 0x20C00500},
       {0xB0, 0x42, 0x40, 0xC0, 0x05, 0x00}},
  };
  for (const Case& c : cases) {
    const EventListBuffer list = listOf(c.words);
    EXPECT_EQ(midiBytes(EventList::of(list)), c.expected) << c.what;
  }
}

TEST(EventListBytes, ReadsAtMost64WordsOfAPacketThatClaimsMore) {
  EventListBuffer list = listOf(Words(64, 0x20903C7F));
  // The packet claims 1000 words but only its 64 are read: 64 × 3 = 192 bytes.
  list.packet.wordCount = 1000;
  EXPECT_EQ(midiBytes(EventList::of(list)).size(), 64u * 3);
}

TEST(EventListDescribe, LeavesOutPlatterMovementOnTheFirstChannelOnly) {
  struct Case {
    Words words;
    std::string expected;
  };
  // Controllers 0x42 and 0x43 under status B0 are left out. The same controller under B1, and 0x44
  // under B0, are kept, and kept messages are joined by " | ".
  const Case cases[] = {
      {{0x20B04240, 0x20B04341}, ""},
      {{0x20B14210}, "B1 42 10"},
      {{0x20903C7F, 0x20803C00}, "90 3C 7F | 80 3C 00"},
      {{0x20B04240, 0x20B04410, 0x20B04341}, "B0 44 10"},
      {{0x30010203}, ""},
  };
  for (const Case& c : cases) {
    const EventListBuffer list = listOf(c.words);
    EXPECT_EQ(describeMidi(EventList::of(list)), c.expected);
  }
}

Bytes repeat(std::size_t messages) {
  Bytes bytes;
  for (std::size_t i = 0; i < messages; ++i) {
    // i % 128 keeps the note a valid data byte. noteOns uses the same i, so noteOns(60, 1) is the
    // 61st message.
    bytes.insert(bytes.end(), {0x90, static_cast<std::uint8_t>(i % 128), 0x7F});
  }
  return bytes;
}

Words noteOns(std::size_t first, std::size_t count) {
  Words words;
  for (std::size_t i = first; i < first + count; ++i)
    words.push_back(channelVoiceWord(0x90, static_cast<std::uint8_t>(i % 128), 0x7F));
  return words;
}

TEST(PackEventLists, PacksThreeByteMessagesIntoListsOfAtMostSixty) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<Words> lists;
  };
  // 61 messages make lists of 60 and 1, and 150 make 60, 60 and 30. After a full list, four stray
  // bytes start another round that finds no status byte, so no empty list is handed on.
  const Case cases[] = {
      {"one note", {0x90, 0x3C, 0x7F}, {{0x20903C7F}}},
      {"stray byte skipped", {0x3C, 0x90, 0x3C, 0x7F}, {{0x20903C7F}}},
      {"two bytes only", {0x90, 0x3C}, {}},
      {"no status byte", {0x3C, 0x3C, 0x3C, 0x3C, 0x3C}, {}},
      {"short tail dropped", {0x90, 0x3C, 0x7F, 0x80, 0x3C}, {{0x20903C7F}}},
      {"program change padded", {0xC0, 0x05, 0x00}, {{0x20C00500}}},
      {"data bytes copied as they are", {0x90, 0xFF, 0x80}, {{0x2090FF80}}},
      {"61 messages", repeat(61), {noteOns(0, 60), noteOns(60, 1)}},
      {"150 messages", repeat(150), {noteOns(0, 60), noteOns(60, 60), noteOns(120, 30)}},
      {"stray bytes only after a full list",
       [] {
         Bytes b = repeat(60);
         b.insert(b.end(), {0x01, 0x02, 0x03, 0x04});
         return b;
       }(),
       {noteOns(0, 60)}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    EventListBuffer buffer;
    std::vector<Words> lists;
    packEventLists(c.bytes, buffer, [&](const EventList& list) {
      // An ASSERT here leaves only the lambda, and packing goes on to the next list.
      ASSERT_EQ(list.protocol, kMidiProtocol1_0) << c.what;
      ASSERT_EQ(list.packets.size(), 1u) << c.what;
      EXPECT_EQ(list.packets[0].timeStamp, 0u) << c.what;
      const MidiPacket& packet = list.packets[0];
      lists.emplace_back(packet.words, packet.words + packet.wordCount);
    });
    EXPECT_EQ(lists, c.lists) << c.what;
  }
}

}  // namespace
}  // namespace kavren
