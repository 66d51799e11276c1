#include "bridge/alsa_event_converters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kavren::alsa {
namespace {

// The words one sequencer event becomes, each list the writer hands over kept apart.
std::vector<std::vector<std::uint32_t>> toLists(const std::vector<snd_seq_event_t>& events) {
  std::vector<std::vector<std::uint32_t>> lists;
  ListWriter writer;
  auto deliver = [&](const EventList& list) {
    auto& words = lists.emplace_back();
    for (const MidiPacket& p : list.packets)
      words.insert(words.end(), p.words, p.words + p.wordCount);
  };
  for (const snd_seq_event_t& ev : events) {
    addEvent(ev, writer, deliver);
    writer.flush(deliver);
  }
  return lists;
}

struct Built {
  snd_seq_event_t ev;
  std::vector<std::uint8_t> sysex;  // the event's own copy of its bytes
};

std::vector<Built> toEvents(const std::vector<std::uint32_t>& words) {
  EventListBuffer buffer;
  buffer.numPackets = 1;
  buffer.packet.wordCount = static_cast<std::uint32_t>(words.size());
  std::copy(words.begin(), words.end(), buffer.packet.words);
  std::vector<Built> out;
  auto collect = [&](snd_seq_event_t& ev) {
    Built b{ev, {}};
    if (ev.type == SND_SEQ_EVENT_SYSEX) {
      const auto* p = static_cast<const std::uint8_t*>(ev.data.ext.ptr);
      b.sysex.assign(p, p + ev.data.ext.len);
    }
    out.push_back(std::move(b));
    return 0;
  };
  EventBuilder builder;
  EXPECT_EQ(builder.build(EventList::of(buffer), collect), 0);
  return out;
}

snd_seq_event_t event(void (*set)(snd_seq_event_t&)) {
  snd_seq_event_t ev;
  snd_seq_ev_clear(&ev);
  set(ev);
  return ev;
}

// Every kind of message Mixxx or the phone sends crosses both ways as the same word: sequencer
// event to UMP and back again.
TEST(AlsaEventConverters, ChannelAndSystemMessagesCrossBothWaysUnchanged) {
  struct Case {
    const char* name;
    snd_seq_event_t ev;
    std::uint32_t word;
  };
  const Case cases[] = {
      {"note on", event([](auto& e) { snd_seq_ev_set_noteon(&e, 0, 0x3C, 0x7F); }), 0x20903C7F},
      // A note-on with velocity 0 stays a note-on: mappings may tell it from a note-off.
      {"note on, velocity 0", event([](auto& e) { snd_seq_ev_set_noteon(&e, 1, 0x01, 0); }),
       0x20910100},
      {"note off", event([](auto& e) { snd_seq_ev_set_noteoff(&e, 15, 0x40, 0x10); }), 0x208F4010},
      {"control", event([](auto& e) { snd_seq_ev_set_controller(&e, 0, 0x42, 0x41); }), 0x20B04241},
      {"program", event([](auto& e) { snd_seq_ev_set_pgmchange(&e, 2, 5); }), 0x20C20500},
      {"pressure", event([](auto& e) { snd_seq_ev_set_chanpress(&e, 3, 0x22); }), 0x20D32200},
      {"pitch bend", event([](auto& e) { snd_seq_ev_set_pitchbend(&e, 0, 8191); }), 0x20E07F7F},
      {"pitch bend low", event([](auto& e) { snd_seq_ev_set_pitchbend(&e, 0, -8192); }),
       0x20E00000},
      {"clock", event([](auto& e) { e.type = SND_SEQ_EVENT_CLOCK; }), 0x10F80000},
      {"song position", event([](auto& e) {
         e.type = SND_SEQ_EVENT_SONGPOS;
         e.data.control.value = 0x1234;
       }),
       0x10F23424},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lists = toLists({c.ev});
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0], std::vector<std::uint32_t>{c.word});
    const auto back = toEvents({c.word});
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].ev.type, c.ev.type);
    EXPECT_EQ(std::memcmp(&back[0].ev.data, &c.ev.data, sizeof c.ev.data), 0);
  }
}

TEST(AlsaEventConverters, CombinedControllerFormsBecomeTheMessagesTheyStandFor) {
  const auto lists = toLists({event([](auto& e) {
    e.type = SND_SEQ_EVENT_CONTROL14;
    e.data.control.channel = 0;
    e.data.control.param = 7;
    e.data.control.value = 0x2001;  // MSB 0x40, LSB 0x01
  })});
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0], (std::vector<std::uint32_t>{0x20B00740, 0x20B02701}));
}

// Mixxx's resync answer is a SysEx message: one sequencer event carries it whole, and the
// phone's long messages arrive as UMP data packets of 6 bytes at most.
TEST(AlsaEventConverters, SystemExclusiveGoesWholeIntoOneEventAndInSixByteUmpPackets) {
  static std::uint8_t message[] = {0xF0, 0x7D, 0x4B, 0x56, 0x01, 0x02, 0x03, 0x04, 0xF7};
  snd_seq_event_t ev;
  snd_seq_ev_clear(&ev);
  snd_seq_ev_set_sysex(&ev, sizeof message, message);
  const auto lists = toLists({ev});
  ASSERT_EQ(lists.size(), 1u);
  // Seven data bytes: a start packet of 6, an end packet of 1.
  EXPECT_EQ(lists[0], (std::vector<std::uint32_t>{0x30167D4B, 0x56010203, 0x30310400, 0}));
  const auto back = toEvents(lists[0]);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].ev.type, SND_SEQ_EVENT_SYSEX);
  EXPECT_EQ(back[0].sysex, std::vector<std::uint8_t>(message, message + sizeof message));
}

TEST(AlsaEventConverters, ListsSkipWhatHasNoMidi1MeaningAndMessagesCutByThePacketsEnd) {
  // A utility word, a MIDI 2.0 note (two words), a note-on, and a SysEx packet whose second
  // word is missing.
  const auto events = toEvents({0x00000000, 0x40903C00, 0xFFFF0000, 0x20903C7F, 0x30167D4B});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ev.type, SND_SEQ_EVENT_NOTEON);
  // Events without a MIDI 1.0 form (an announcement) give no word at all.
  EXPECT_TRUE(toLists({event([](auto& e) { e.type = SND_SEQ_EVENT_PORT_START; })}).empty());
}

// The receive thread hands a long SysEx message on in lists of at most 8 full packets.
TEST(AlsaEventConverters, ALongSysExFromThePhoneArrivesAsSeveralListsInOrder) {
  std::vector<std::uint8_t> message(1 + 6 * 300 + 1, 0x11);
  message.front() = 0xF0;
  message.back() = 0xF7;
  snd_seq_event_t ev;
  snd_seq_ev_clear(&ev);
  snd_seq_ev_set_sysex(&ev, static_cast<unsigned>(message.size()), message.data());
  const auto lists = toLists({ev});
  ASSERT_EQ(lists.size(), 2u);  // 600 words: 512 in the first list, 88 in the second
  EXPECT_EQ(lists[0].size(), kPacketWords * 8);
  EXPECT_EQ(lists[1].size(), 600 - kPacketWords * 8);
  EXPECT_EQ(lists[0].front() >> 20, 0x301u);               // start
  EXPECT_EQ(lists[1][lists[1].size() - 2] >> 20, 0x303u);  // end
}

}  // namespace
}  // namespace kavren::alsa
