// Signed frames: the key id that names a phone key, the truncated HMAC tag that proves a frame
// came from the key's holder, building phone-style signed frames, the constant-time tag
// comparison and the big-endian readers that pull key ids and counters out of frames.
// Stateless and thread-safe. Never decode a key text from hex: its UTF-8 bytes are the key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link/bytes.h"

namespace kavren::LinkV2 {

inline constexpr std::uint8_t typePingSigned = 0x21;  // '!'
inline constexpr std::uint8_t typeMidiSigned = 0x30;  // '0'
inline constexpr std::uint8_t typeByeSigned = 0x7E;   // '~'

inline constexpr std::size_t keyIdLength = 4;
inline constexpr std::size_t counterLength = 8;
inline constexpr std::size_t tagLength = 8;
// Counters may arrive out of order by fewer than this many positions.
inline constexpr std::size_t counterWindow = 256;

// The service's TXT entry that announces signed frames.
inline constexpr std::string_view txtKey = "v";
inline constexpr std::string_view txtVersion = "2";

using KeyId = std::array<std::uint8_t, keyIdLength>;
using Tag = std::array<std::uint8_t, tagLength>;

// The first 4 bytes of SHA-256 over the key text's bytes.
KeyId keyId(std::string_view key);
// The key id read big-endian: the number by which the key store finds a key.
std::uint32_t keyIdNumber(std::string_view key);

// The first 8 bytes of HMAC-SHA256 over `bytes`, keyed with the key text's bytes.
Tag tag(std::string_view key, ByteView bytes);

// head + key id + counter (8 bytes, big-endian) + rest + tag over all of that: a frame as a
// phone sends it. (The wire format calls this operation `signed`, a C++ keyword.)
Bytes signedFrame(std::string_view key, ByteView head, std::uint64_t counter, ByteView rest);

// False at once for different lengths; for equal lengths it reads every byte whatever it
// finds, so the time taken says nothing about where two tags differ.
bool equal(ByteView a, ByteView b);

// Big-endian readers. The bytes index..index+3 (index+7) must exist: callers check a frame's
// length before reading it, so a short span is a programming error (asserted; 0 in release).
std::uint32_t readUInt32(ByteView bytes, std::size_t index);
std::uint64_t readUInt64(ByteView bytes, std::size_t index);

// Where the key id sits in a signed frame of `type`: 10 for the pings (0x21, 0x23), 4 for
// signed MIDI (0x30), 2 for every other type. The counter follows it directly, and the
// smallest valid frame of the type is keyIdOffset + 20 bytes.
std::size_t keyIdOffset(std::uint8_t type);

// Built-in known answers for signed frames and the counter window (selftest.cpp).
bool selfTest();

}  // namespace kavren::LinkV2
