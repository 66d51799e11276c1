/*
 * Turns the tool's command-line words into MIDI bytes and formats MIDI bytes for display. Note and
 * control arguments are split on colons, the deck becomes a channel in the status byte's low
 * nibble, and names or numbers fill the data bytes. Raw arguments go through fromHex. A failure
 * returns a MidiParse with no bytes and a message, while a success leaves the error empty.
 */
#include "midi_message.h"

#include <array>
#include <charconv>
#include <utility>
#include <vector>

namespace kavren::phone {

namespace {

// Decks are numbered 1 to 16 on the command line; channelOf turns deck N into channel N-1.
constexpr unsigned kDecks = 16;  // one per MIDI channel
constexpr std::uint8_t kNoteOn = 0x90;
constexpr std::uint8_t kNoteOff = 0x80;
constexpr std::uint8_t kControlChange = 0xB0;
constexpr std::uint8_t kFullVelocity = 0x7F;
constexpr std::size_t kLongestRaw = 1024;

constexpr std::array<std::pair<std::string_view, std::uint8_t>, 3> kNotes{{
    {"play", 0x01},
    {"cue", 0x02},
    {"sync", 0x03},
}};
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 7> kControls{{
    {"volume", 0x07},
    {"pitch", 0x08},
    {"gain", 0x09},
    {"crossfader", 0x0A},
    {"low", 0x10},
    {"mid", 0x11},
    {"high", 0x12},
}};

// Returns at least one part: "" gives [""], and a trailing colon adds an empty last part, which
// the field checks then reject.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A 0x or 0X prefix switches to hex only when digits follow, so "0x" alone stays decimal and fails
// at the x. The whole text must be consumed, so "12a" and " 5" fail, and a value above highest,
// such as 200 against 0x7F, gives nothing.
std::optional<unsigned> number(std::string_view text, unsigned highest) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > highest) {
    return std::nullopt;
  }
  return value;
}

// Names match exactly and win over numbers, so "Play" fails while "1" and "0x01" both give the
// play note.
template <std::size_t N>
std::optional<std::uint8_t> named(
    std::string_view text, const std::array<std::pair<std::string_view, std::uint8_t>, N>& names) {
  for (const auto& [name, value] : names) {
    if (name == text) return value;
  }
  if (auto value = number(text, 0x7F)) return static_cast<std::uint8_t>(*value);
  return std::nullopt;
}

// Deck 0 passes number() but is refused here; deck 3 becomes channel 2, so "3:play" gives status
// 0x92.
std::optional<std::uint8_t> channelOf(std::string_view deck) {
  auto value = number(deck, kDecks);
  if (!value || *value == 0) return std::nullopt;
  return static_cast<std::uint8_t>(*value - 1);
}

MidiParse failure(std::string text) {
  return MidiParse{std::nullopt, std::move(text)};
}

}  // namespace

MidiParse parseNoteArgument(std::string_view argument) {
  auto parts = split(argument, ':');
  if (parts.size() < 2 || parts.size() > 3) {
    return failure("--note wants DECK:NOTE or DECK:NOTE:on|off, got \"" + std::string(argument) +
                   "\"");
  }
  auto channel = channelOf(parts[0]);
  if (!channel) return failure("deck must be 1 to 16, got \"" + std::string(parts[0]) + "\"");
  auto note = named(parts[1], kNotes);
  if (!note) {
    return failure("note must be play, cue, sync or 0 to 127, got \"" + std::string(parts[1]) +
                   "\"");
  }
  bool on = true;
  if (parts.size() == 3) {
    if (parts[2] == "off") {
      on = false;
    } else if (parts[2] != "on") {
      return failure("note state must be on or off, got \"" + std::string(parts[2]) + "\"");
    }
  }
  // For example, "2:cue" gives 91 02 7f and "2:cue:off" gives 81 02 00.
  if (on)
    return MidiParse{Bytes{static_cast<std::uint8_t>(kNoteOn | *channel), *note, kFullVelocity},
                     {}};
  return MidiParse{Bytes{static_cast<std::uint8_t>(kNoteOff | *channel), *note, 0x00}, {}};
}

MidiParse parseCcArgument(std::string_view argument) {
  auto parts = split(argument, ':');
  if (parts.size() != 3) {
    return failure("--cc wants DECK:CC:VALUE, got \"" + std::string(argument) + "\"");
  }
  auto channel = channelOf(parts[0]);
  if (!channel) return failure("deck must be 1 to 16, got \"" + std::string(parts[0]) + "\"");
  auto control = named(parts[1], kControls);
  if (!control) {
    return failure(
        "control must be volume, pitch, gain, crossfader, low, mid, high or 0 to 127, got \"" +
        std::string(parts[1]) + "\"");
  }
  // The value takes no names, only 0 to 127 in decimal or 0x hex; "1:volume:0x40" gives b0 07 40.
  auto value = number(parts[2], 0x7F);
  if (!value) return failure("value must be 0 to 127, got \"" + std::string(parts[2]) + "\"");
  return MidiParse{Bytes{static_cast<std::uint8_t>(kControlChange | *channel), *control,
                         static_cast<std::uint8_t>(*value)},
                   {}};
}

MidiParse parseRawHex(std::string_view text) {
  std::string digits;
  // Separators are dropped anywhere, even inside a byte, so "9 0,7f" reads as 90 7f; an empty text
  // decodes to zero bytes and succeeds.
  for (char c : text) {
    if (c == ' ' || c == ':' || c == ',') continue;
    digits.push_back(c);
  }
  auto bytes = fromHex(digits);
  if (!bytes) return failure("--raw wants hexadecimal bytes such as \"90 01 7f\"");
  if (bytes->size() > kLongestRaw) {
    return failure("--raw takes at most " + std::to_string(kLongestRaw) + " bytes");
  }
  return MidiParse{std::move(bytes), {}};
}

std::string describeMidi(ByteView midi) {
  std::string out;
  for (std::size_t i = 0; i < midi.size(); ++i) {
    // A " | " goes before bytes 3, 6, 9 and so on, so five bytes print as "90 01 7f | b0 07".
    if (i > 0) out += (i % 3 == 0) ? " | " : " ";
    out += hex(midi.subspan(i, 1));
  }
  return out;
}

}  // namespace kavren::phone
