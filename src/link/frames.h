// The frame catalogue shared by both directions of the Wi-Fi protocol: the magic byte that
// starts every datagram and the frame types of the unsigned generation. The signed and the
// pairing types live with the code that builds them (link_v2.h, link_v3.h). Values only: no
// parsing and no I/O here.
#pragma once

#include <cstdint>

namespace kavren {

// Byte 0 of every datagram, both ways ('M'). Anything else is dropped unread.
inline constexpr std::uint8_t kFrameMagic = 0x4D;

inline constexpr std::uint8_t kTypePing = 0x01;  // phone to bridge, legacy
inline constexpr std::uint8_t kTypePong = 0x02;  // bridge to phone, unsigned
inline constexpr std::uint8_t kTypeMidi = 0x10;  // both directions, unsigned
inline constexpr std::uint8_t kTypeBye = 0x7F;   // phone to bridge, legacy

// Ends the name of a legacy ping when a key text follows it; also ahead of the key text in
// the pong that hands a legacy phone its key.
inline constexpr std::uint8_t kKeySeparator = 0x1F;

}  // namespace kavren
