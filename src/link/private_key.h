// A P-256 key-agreement private key: a bridge's pairing-session key, or in the self-test a
// fixed one. Owns its scalar; movable, not copyable. The scalar never leaves this object: it is
// not exported, logged or stored, and is wiped when the session that holds the key ends.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "link/bytes.h"

struct bignum_st;

namespace kavren {

class PrivateKey {
 public:
  using PublicKey = std::array<std::uint8_t, 65>;
  using SharedSecret = std::array<std::uint8_t, 32>;

  // A fresh key from the system random source, always compact-representable: when its
  // public Y is greater than p - Y, the key n - d (same X, Y mirrored) is used instead. The
  // key still travels in full 65-byte form. Nothing only if OpenSSL cannot make keys.
  static std::optional<PrivateKey> generate();
  // The key with the 32-byte big-endian scalar; nothing unless 1 <= scalar < n.
  static std::optional<PrivateKey> fromRaw(ByteView scalar32);

  // The X9.63 uncompressed public key: 0x04, X, Y.
  const PublicKey& publicKey() const { return publicKey_; }

  // The ECDH shared secret (the X coordinate of the shared point) with a peer's X9.63 public
  // key; nothing when the bytes are not a valid uncompressed P-256 point. Never throws.
  std::optional<SharedSecret> sharedSecret(ByteView peer) const;

  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey();

 private:
  struct Free {
    void operator()(bignum_st* scalar) const;
  };
  using Scalar = std::unique_ptr<bignum_st, Free>;
  PrivateKey(Scalar scalar, const PublicKey& publicKey);
  // The key pair of scalar `d` in [1, n - 1]; with `compact`, d may become n - d first.
  static std::optional<PrivateKey> make(Scalar d, bool compact);

  Scalar scalar_;
  PublicKey publicKey_;
};

}  // namespace kavren
