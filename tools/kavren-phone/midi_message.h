// The MIDI a user asks the tool to play, from the command line's words: notes and control
// changes of the phone app's mapping (deck N is MIDI channel N) or raw bytes in hex.
// Only parsing and formatting; nothing is sent from here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "phone_crypto.h"

namespace kavren::phone {

struct MidiParse {
  std::optional<Bytes> bytes;
  std::string error;
};

// DECK:NOTE[:on|off]; NOTE is play, cue, sync or a number (decimal or 0x hex). "on" (the
// default) sends velocity 0x7F, "off" a note-off with velocity 0.
MidiParse parseNoteArgument(std::string_view argument);
// DECK:CC:VALUE; CC is volume, pitch, gain, crossfader, low, mid, high or a number.
MidiParse parseCcArgument(std::string_view argument);
// Hex digits, two per byte, optionally separated by spaces, colons or commas; may be empty.
MidiParse parseRawHex(std::string_view text);

// "90 01 7f | b0 07 40": three-byte messages apart, any leftover bytes at the end.
std::string describeMidi(ByteView midi);

}  // namespace kavren::phone
