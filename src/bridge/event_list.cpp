#include "bridge/event_list.h"

#include "bridge/bridge.h"

namespace kavren {

namespace {

// Deck 1 and deck 2 platter movement (control change 0x42 and 0x43 on the first channel)
// stream at several hundred messages a second while a DJ scratches; they would drown every
// other line of the verbose log.
bool isPlatterMovement(std::uint8_t status, std::uint8_t controller) {
  return status == 0xB0 && (controller == 0x42 || controller == 0x43);
}

}  // namespace

namespace {

// A packet may claim more words than it can hold; never read past its 64.
std::uint32_t readableWords(const MidiPacket& packet) {
  return packet.wordCount < kPacketWords ? packet.wordCount
                                         : static_cast<std::uint32_t>(kPacketWords);
}

}  // namespace

Bytes Bridge::bytes(const EventList& list) {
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

std::string Bridge::describe(const EventList& list) {
  const Bytes b = bytes(list);
  return describeBytes(b);
}

std::string Bridge::describeBytes(ByteView b) {
  std::string text;
  for (std::size_t i = 0; i + 2 < b.size(); i += kMessageBytes) {
    if (isPlatterMovement(b[i], b[i + 1])) continue;
    appendByteGroup(text, b, i);
  }
  return text;
}

}  // namespace kavren
