// Every datagram a phone sends, read once into a typed record, and every frame the bridge
// sends back, built in one place. The records are views into the datagram's bytes: nothing is
// copied or allocated, and a record never outlives the datagram it was read from.
//
// Offsets live here and nowhere else: handlers read fields. A datagram whose magic is wrong,
// or whose signed or pairing type is too short to hold its fields, reads as nothing. Any other
// type from the unsigned generation (a short ping or MIDI frame, an unknown type byte) reads as
// `LegacyOther`: an admitted legacy phone's connection takes it as a sign of life.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "link/bytes.h"
#include "link/hmac_key.h"

namespace kavren {

// 'M' 0x01 t[8] name [0x1F key]: a legacy ping. `key` is there only when a separator follows
// the name and every byte after it is ASCII; whether it is a key text is the reader's call.
struct LegacyPing {
  ByteView echo;  // the 8 bytes t, echoed in the pong
  ByteView name;
  std::optional<std::string_view> key;
};

// 'M' 0x10 seq[2] midi...
struct LegacyMidi {
  std::uint16_t seq = 0;
  ByteView midi;
};

// 'M' 0x7F: a legacy goodbye (any length).
struct LegacyBye {};

// Any other unsigned frame: an unknown type, or a ping or MIDI frame too short to serve.
struct LegacyOther {
  std::uint8_t type = 0;
};

// A signed frame: a ping (0x21), a ping asking for signed replies (0x23), MIDI (0x30) or a
// goodbye (0x7E). `signedBytes` is everything the tag covers.
struct SignedFrame {
  enum class Kind : std::uint8_t { ping, pingV3, midi, bye };
  Kind kind = Kind::ping;
  std::uint8_t type = 0;
  std::uint32_t keyId = 0;
  std::uint64_t counter = 0;
  ByteView signedBytes;
  ByteView tag;
  ByteView echo;          // pings only
  ByteView name;          // pings only
  std::uint16_t seq = 0;  // MIDI only
  ByteView midi;          // MIDI only

  bool isPing() const { return kind == Kind::ping || kind == Kind::pingV3; }
};

// 'M' 0x24 t[8] commit[32] ...
struct PairCommit {
  ByteView echo;
  ByteView commit;
};

// 'M' 0x26 t[8] phonePub[65] name...
struct PairReveal {
  ByteView echo;
  ByteView phonePub;
  ByteView name;
};

using PhoneDatagram = std::variant<LegacyPing, LegacyMidi, LegacyBye, LegacyOther, SignedFrame,
                                   PairCommit, PairReveal>;

// The record of one datagram, or nothing when it is not a phone frame anyone could act on.
std::optional<PhoneDatagram> parsePhoneDatagram(ByteView bytes);

// The cheap test a receive path can run before it spends anything on a datagram from an
// endpoint it has no connection for: false for a wrong magic byte, a type no phone sends, or
// fewer bytes than the type's smallest frame. A fresh connection could do nothing with such a
// datagram. (An admitted connection's later frames are not filtered by this.)
bool mayBePhoneFrame(ByteView bytes);

// ---- What the bridge sends ------------------------------------------------------------------
// Built in place: a frame within FrameBytes::inlineCapacity costs no allocation.

// A phone key as signed replies need it: its HMAC prepared once, and its key id.
struct ReplyKey {
  const HmacKey& hmac;
  std::uint32_t id = 0;
};

// 'M' 0x03: wait, approval pending or not possible now.
ByteView waitFrame();
// 'M' 0x02 t [0x1F key]: an unsigned pong, handing a legacy phone its key when `key` is given.
FrameBytes pongFrame(ByteView echo, std::optional<std::string_view> key);
// 'M' 0x25 t keyid counter tag: a signed pong.
FrameBytes signedPongFrame(const ReplyKey& key, ByteView echo, std::uint64_t counter);
// 'M' 0x10 seq midi: unsigned MIDI to the phone.
FrameBytes midiFrame(std::uint16_t seq, ByteView midi);
// 'M' 0x31 seq keyid counter midi tag: signed MIDI to a phone that checks replies.
FrameBytes midiReplyFrame(const ReplyKey& key, std::uint16_t seq, std::uint64_t counter,
                          ByteView midi);
// The same from a key text, prepared for this one frame: for keys met too rarely to keep
// prepared (a pairing's first pong).
FrameBytes signedPongFrame(std::string_view key, ByteView echo, std::uint64_t counter);
FrameBytes midiReplyFrame(std::string_view key, std::uint16_t seq, std::uint64_t counter,
                          ByteView midi);

}  // namespace kavren
