// A key's HMAC-SHA256 prepared once: the SHA-256 states after the key's inner and outer
// padded blocks, so that tagging a datagram hashes only the frame and the inner digest, with
// no key schedule and no heap allocation. Gives the same tags as LinkV2::tag and the reply
// tag. Thread-safe: tagging only reads the states. Holds key material: never log it; it is
// wiped when the object goes.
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
  // Room for OpenSSL's SHA256_CTX (checked where it is used), so that no OpenSSL type shows
  // outside link/ and a key costs no allocation of its own.
  static constexpr std::size_t kStateSize = 128;
  alignas(8) std::array<std::uint8_t, kStateSize> inner_{};
  alignas(8) std::array<std::uint8_t, kStateSize> outer_{};
};

}  // namespace kavren
