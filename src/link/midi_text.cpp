#include "link/midi_text.h"

#include <cstddef>
#include <cstdint>

namespace kavren {

namespace {

// Deck 1 and deck 2 platter movement (control change 0x42 and 0x43 on the first channel)
// stream at several hundred messages a second while a DJ scratches; they would drown every
// other line of the verbose log.
bool isPlatterMovement(std::uint8_t status, std::uint8_t controller) {
  return status == 0xB0 && (controller == 0x42 || controller == 0x43);
}

}  // namespace

std::string describeMidi(ByteView b) {
  constexpr std::size_t kMessageBytes = 3;
  std::string text;
  for (std::size_t i = 0; i + 2 < b.size(); i += kMessageBytes) {
    if (isPlatterMovement(b[i], b[i + 1])) continue;
    appendByteGroup(text, b, i);
  }
  return text;
}

}  // namespace kavren
