// The byte containers every protocol function speaks: an owned buffer for frames we build and
// a read-only view for frames we were handed (a whole datagram or a slice of one). Nothing
// here copies on its own; a view never outlives the buffer it looks at.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kavren {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace kavren
