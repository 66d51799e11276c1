// The text the verbose log shows for MIDI in its byte form (3-byte channel messages, as the
// Wi-Fi phone speaks them).
#pragma once

#include <string>

#include "link/bytes.h"

namespace kavren {

// Every complete 3-byte message from the start, as byteGroups writes them, leaving out the
// platter movement that would drown every other line while a DJ scratches. Empty when nothing
// is left.
std::string describeMidi(ByteView bytes);

}  // namespace kavren
