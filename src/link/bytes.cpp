/*
 * Writes MIDI bytes for the log as uppercase hex triples joined by " | ", skipping a trailing
 * group shorter than three bytes.
 */
#include "link/bytes.h"

#include <cstdio>

namespace kavren {

void appendByteGroup(std::string& text, ByteView bytes, std::size_t at) {
  // Eight characters for "XX XX XX" plus the terminator.
  char group[9];
  std::snprintf(group, sizeof group, "%02X %02X %02X", bytes[at], bytes[at + 1], bytes[at + 2]);
  if (!text.empty()) text += " | ";
  text += group;
}

std::string byteGroups(ByteView bytes) {
  std::string text;
  // Writing the bound as i + 2 < size avoids unsigned wrap on short input.
  for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) appendByteGroup(text, bytes, i);
  return text;
}

}  // namespace kavren
