// Conversion between MIDI event lists (Universal MIDI Packet words, MIDI 1.0 protocol) and the
// plain 3-byte channel messages the Wi-Fi phone speaks, plus the hexadecimal text the verbose
// log shows. Only MIDI 1.0 channel voice messages cross between the two forms.
//
// Packing runs for every MIDI datagram from a phone, on the Wi-Fi queue, while a DJ plays: it
// must never allocate, so it builds each list in place in the caller's one reused buffer and
// hands it on before starting the next. Nothing here logs or touches the MIDI system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge/midi_system.h"
#include "link/bytes.h"
#include "link/midi_text.h"

namespace kavren {

// Every message on the byte side is status, first data byte, second data byte.
inline constexpr std::size_t kMessageBytes = 3;
// A built list holds at most this many messages, which always fit its one 64-word packet.
inline constexpr std::size_t kMaxMessagesPerList = 60;
// Message type 2 (MIDI 1.0 channel voice) in the top four bits of a UMP word.
inline constexpr std::uint32_t kMessageTypeMask = 0xF0000000;
inline constexpr std::uint32_t kChannelVoiceType = 0x20000000;

// The UMP word of one channel message in group 0. Data bytes are copied as they are.
constexpr std::uint32_t channelVoiceWord(std::uint8_t status, std::uint8_t data1,
                                         std::uint8_t data2) {
  return kChannelVoiceType | std::uint32_t{status} << 16 | std::uint32_t{data1} << 8 | data2;
}

// The channel messages of `list`, 3 bytes each, in order; the group is dropped and every other
// message type left out. A packet that claims more than its 64 words is read to its 64.
Bytes midiBytes(const EventList& list);
// The verbose log's text of `list`: describeMidi (link/midi_text.h) of its bytes.
std::string describeMidi(const EventList& list);

// Packs `bytes` into as many event lists as it takes, each built in `buffer` and handed to
// `consumer(const EventList&)` before the buffer is reused for the next. Bytes are read in
// 3-byte messages from the start; a stray data byte where a message should begin is skipped
// one byte at a time, and one or two bytes left at the end are dropped. A list is never
// handed on empty, and fewer than 3 bytes produce nothing. Time stamps are 0 ("now").
template <typename Consumer>
void packEventLists(ByteView bytes, EventListBuffer& buffer, Consumer&& consumer) {
  const std::size_t n = bytes.size();
  if (n < kMessageBytes) return;
  std::size_t i = 0;
  do {
    buffer.protocol = kMidiProtocol1_0;
    buffer.numPackets = 0;
    buffer.packet.timeStamp = 0;
    buffer.packet.wordCount = 0;
    std::uint32_t m = 0;
    while (i + 2 < n && m < kMaxMessagesPerList) {
      if (bytes[i] & 0x80) {
        buffer.packet.words[m] = channelVoiceWord(bytes[i], bytes[i + 1], bytes[i + 2]);
        buffer.packet.wordCount = ++m;
        buffer.numPackets = 1;
        i += kMessageBytes;
      } else {
        ++i;
      }
    }
    if (m > 0) consumer(EventList::of(buffer));
  } while (i + 2 < n);
}

}  // namespace kavren
