// The phone's cryptography: SHA-256, HMAC-SHA256, HKDF-SHA256, P-256 key agreement, the
// system's random source and hexadecimal text. Built straight on OpenSSL's EVP interfaces and
// kept apart from the bridge's own protocol code on purpose: this tool checks the bridge from
// the outside, so a mistake shared by both must not be able to hide.
// Nothing here logs or prints; key material leaves only through the return values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept out of this header

namespace kavren::phone {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

inline ByteView bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Digest sha256(ByteView data);
Digest hmacSha256(ByteView key, ByteView data);
// HKDF (RFC 5869), extract then expand. Nothing when OpenSSL refuses the request (for
// instance more than 255 × 32 bytes of output).
std::optional<Bytes> hkdfSha256(ByteView secret, ByteView salt, ByteView info, std::size_t length);

// Compares every byte whatever the contents, so timing tells nothing about where a tag
// differs. Sequences of different lengths are unequal.
bool constantTimeEqual(ByteView a, ByteView b);

// Bytes from the system's cryptographic random source; nothing if it fails.
std::optional<Bytes> randomBytes(std::size_t count);

// Lower-case, two digits per byte, no separators.
std::string hex(ByteView data);
// Reads hexadecimal digits of either case; nothing for an odd count or another character.
std::optional<Bytes> fromHex(std::string_view text);

// A P-256 key pair for one pairing. The private half never leaves the object.
class EcKeyPair {
 public:
  static constexpr std::size_t publicKeyLength = 65;  // X9.63 uncompressed: 04 || X || Y
  static constexpr std::size_t secretLength = 32;

  static std::optional<EcKeyPair> generate();
  // A fixed private scalar (32 bytes, big-endian), for known-answer tests.
  static std::optional<EcKeyPair> fromPrivateKey(ByteView scalar);

  const Bytes& publicKey() const { return publicKey_; }
  // ECDH: the X coordinate of the shared point. Nothing when the peer's bytes are not an
  // uncompressed P-256 point on the curve.
  std::optional<Bytes> sharedSecret(ByteView peerPublicKey) const;

 private:
  struct Free {
    void operator()(evp_pkey_st* key) const;
  };
  EcKeyPair(std::unique_ptr<evp_pkey_st, Free> key, Bytes publicKey)
      : key_(std::move(key)), publicKey_(std::move(publicKey)) {}

  std::unique_ptr<evp_pkey_st, Free> key_;
  Bytes publicKey_;
};

}  // namespace kavren::phone
