// What signed frames of both directions share: the frame body ahead of the tag and the
// truncated HMAC-SHA256 tag. Internal to link/: others call LinkV2 and LinkV3. The key is never
// logged or kept beyond the calling thread's MAC context.
#pragma once

#include <cstdint>
#include <string_view>

#include "link/bytes.h"
#include "link/link_v2.h"

namespace kavren::detail {

// The first 8 bytes of HMAC-SHA256 over `first` followed by `second`, keyed with the bytes of
// `key`. Two parts so that the reply tag can put its domain byte ahead of a frame without
// copying the frame.
LinkV2::Tag truncatedHmac(std::string_view key, ByteView first, ByteView second);

// head + key id + counter (8 bytes, big-endian) + rest, with room reserved for the tag.
Bytes frameBody(std::string_view key, ByteView head, std::uint64_t counter, ByteView rest);

}  // namespace kavren::detail
