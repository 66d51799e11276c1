#include "bridge/event_list.h"

namespace kavren {

namespace {

// A packet may claim more words than it can hold; never read past its 64.
std::uint32_t readableWords(const MidiPacket& packet) {
  return packet.wordCount < kPacketWords ? packet.wordCount
                                         : static_cast<std::uint32_t>(kPacketWords);
}

}  // namespace

Bytes midiBytes(const EventList& list) {
  // Runs on the MIDI receive thread for every list from Mixxx: one allocation, the result.
  std::size_t words = 0;
  for (const MidiPacket& packet : list.packets) words += readableWords(packet);
  Bytes out;
  out.reserve(words * kMessageBytes);
  for (const MidiPacket& packet : list.packets) {
    const std::uint32_t count = readableWords(packet);
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t w = packet.words[k];
      // The group (bits 27-24) is dropped; every other message type is left out.
      if ((w & kMessageTypeMask) != kChannelVoiceType) continue;
      out.push_back(static_cast<std::uint8_t>(w >> 16));
      out.push_back(static_cast<std::uint8_t>(w >> 8));
      out.push_back(static_cast<std::uint8_t>(w));
    }
  }
  return out;
}

std::string describeMidi(const EventList& list) {
  return describeMidi(ByteView(midiBytes(list)));
}

}  // namespace kavren
