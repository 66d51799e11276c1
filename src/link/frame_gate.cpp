#include "link/frame_gate.h"

#include <cstddef>

#include "link/frames.h"
#include "link/link_v2.h"
#include "link/link_v3.h"

namespace kavren {

namespace {

// A legacy ping's echo bytes end at offset 10; legacy MIDI carries a 2-byte seq.
constexpr std::size_t kLegacyPingMinimum = 10;
constexpr std::size_t kLegacyMidiMinimum = 4;
constexpr std::size_t kHeadLength = 2;
// Key id, counter and tag after a signed frame's head: a signed frame is at least its key id
// offset plus these.
constexpr std::size_t kSignedTail = LinkV2::keyIdLength + LinkV2::counterLength + LinkV2::tagLength;

// The minimum length of a phone-to-bridge type; 0 for a type no phone sends.
std::size_t minimumLength(std::uint8_t type) {
  switch (type) {
    case kTypePing:
      return kLegacyPingMinimum;
    case kTypeMidi:
      return kLegacyMidiMinimum;
    case kTypeBye:
      return kHeadLength;
    case LinkV2::typePingSigned:
    case LinkV3::typePingV3:
    case LinkV2::typeMidiSigned:
    case LinkV2::typeByeSigned:
      return LinkV2::keyIdOffset(type) + kSignedTail;
    case LinkV3::typePairCommit:
      return LinkV3::commitEnd;
    case LinkV3::typePairReveal:
      return LinkV3::revealEnd;
    default:
      return 0;
  }
}

}  // namespace

bool mayBePhoneFrame(ByteView datagram) {
  if (datagram.size() < kHeadLength || datagram[0] != kFrameMagic) return false;
  const std::size_t minimum = minimumLength(datagram[1]);
  return minimum != 0 && datagram.size() >= minimum;
}

}  // namespace kavren
