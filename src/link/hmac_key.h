// A key's HMAC-SHA256 prepared once: the key's inner and outer padded blocks, so that tagging
// a datagram costs the hash of the blocks and the frame, with no key schedule and no heap
// allocation (each thread keeps one digest context for its whole life). Gives the same tags
// as LinkV2::tag and the reply tag. Holds key material: never log it, and it is wiped when
// the object goes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "link/bytes.h"
#include "link/link_v2.h"

namespace kavren {

class HmacKey {
 public:
  explicit HmacKey(std::string_view key);
  ~HmacKey();
  HmacKey(const HmacKey&) = default;
  HmacKey& operator=(const HmacKey&) = default;

  // The first 8 bytes of HMAC-SHA256 over `first` followed by `second`: LinkV2::tag(key, bytes)
  // is tag({}, bytes); a reply's tag puts the reply-domain byte in `first`.
  LinkV2::Tag tag(ByteView first, ByteView second) const;
  LinkV2::Tag tag(ByteView bytes) const { return tag({}, bytes); }

  static constexpr std::size_t blockLength = 64;  // SHA-256's block

 private:
  std::array<std::uint8_t, blockLength> inner_{};
  std::array<std::uint8_t, blockLength> outer_{};
};

}  // namespace kavren
