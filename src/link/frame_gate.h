// The first look at a datagram from an endpoint the bridge has no connection for: whether it
// could be a frame a phone sends at all (magic byte, a phone-to-bridge type, at least that
// type's minimum length). What fails is dropped before any connection, timer or log line
// exists for its sender, which is what keeps a flood of garbage cheap. Never reads past the
// type byte and the length: the handlers own the formats.
#pragma once

#include "link/bytes.h"

namespace kavren {

// True for a datagram that starts with the magic byte, has a type a phone sends (legacy ping,
// MIDI and bye; signed ping, v3 ping, MIDI and bye; pair commit and reveal) and is at least
// that type's minimum length.
bool mayBePhoneFrame(ByteView datagram);

}  // namespace kavren
