#include "link/private_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <utility>

#include "link/openssl_handles.h"
#include "link/random.h"

namespace kavren {

namespace {

constexpr std::size_t kScalarLength = 32;

// Everything works on the one shared P-256 group. Going through EVP keys instead meant
// importing every key with EVP_PKEY_fromdata, which fetches the EC key manager and builds the
// group again from its name each time: most of the cost of a pairing-session key, and of the
// peer key in every shared secret. The scalar multiplications below are the ones OpenSSL's
// own EC key generation and ECDH run on this group.

// A refused key leaves its reasons on the thread's OpenSSL error queue; they are expected
// outcomes here, so they must not surface in a later, unrelated error check.
template <typename T>
std::optional<T> refused() {
  ERR_clear_error();
  return std::nullopt;
}

}  // namespace

void PrivateKey::Free::operator()(bignum_st* scalar) const {
  BN_clear_free(scalar);
}

PrivateKey::PrivateKey(Scalar scalar, const PublicKey& publicKey)
    : scalar_(std::move(scalar)), publicKey_(publicKey) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

std::optional<PrivateKey> PrivateKey::make(Scalar d, bool compact) {
  const EC_GROUP* group = ossl::p256();
  const ossl::BnContext bn{BN_CTX_new()};
  const ossl::EcPoint point{group ? EC_POINT_new(group) : nullptr};
  if (!d || !bn || !point) return refused<PrivateKey>();
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (EC_POINT_mul(group, point.get(), d.get(), nullptr, nullptr, bn.get()) != 1) {
    return refused<PrivateKey>();
  }
  if (compact) {
    const ossl::BigNum y{BN_new()}, mirrored{BN_new()};
    if (!y || !mirrored ||
        EC_POINT_get_affine_coordinates(group, point.get(), nullptr, y.get(), bn.get()) != 1 ||
        BN_sub(mirrored.get(), EC_GROUP_get0_field(group), y.get()) != 1) {
      return refused<PrivateKey>();
    }
    if (BN_cmp(y.get(), mirrored.get()) > 0) {
      // (n - d)·G = -(d·G): the same X, with Y replaced by p - Y.
      if (BN_sub(d.get(), EC_GROUP_get0_order(group), d.get()) != 1 ||
          EC_POINT_invert(group, point.get(), bn.get()) != 1) {
        return refused<PrivateKey>();
      }
    }
  }
  PublicKey publicKey{};
  if (EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, publicKey.data(),
                         publicKey.size(), bn.get()) != publicKey.size()) {
    return refused<PrivateKey>();
  }
  return PrivateKey{std::move(d), publicKey};
}

std::optional<PrivateKey> PrivateKey::fromRaw(ByteView scalar32) {
  if (scalar32.size() != kScalarLength) return std::nullopt;
  Scalar d{BN_secure_new()};
  if (!d || !BN_bin2bn(scalar32.data(), static_cast<int>(scalar32.size()), d.get())) {
    return refused<PrivateKey>();
  }
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(ossl::p256())) >= 0) {
    return std::nullopt;
  }
  return make(std::move(d), false);
}

std::optional<PrivateKey> PrivateKey::generate() {
  Scalar d{BN_secure_new()};
  if (!d) return refused<PrivateKey>();
  const BIGNUM* order = EC_GROUP_get0_order(ossl::p256());
  std::array<std::uint8_t, kScalarLength> scalar{};
  // Uniform in [1, n - 1] by rejection; n is so close to 2^256 that a retry is a curiosity.
  do {
    fillRandom(scalar);
    if (!BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get())) {
      OPENSSL_cleanse(scalar.data(), scalar.size());
      return refused<PrivateKey>();
    }
  } while (BN_is_zero(d.get()) || BN_cmp(d.get(), order) >= 0);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  return make(std::move(d), true);
}

std::optional<PrivateKey::SharedSecret> PrivateKey::sharedSecret(ByteView peer) const {
  if (peer.size() != publicKey_.size() || peer[0] != POINT_CONVERSION_UNCOMPRESSED) {
    return std::nullopt;
  }
  const EC_GROUP* group = ossl::p256();
  const ossl::BnContext bn{BN_CTX_new()};
  const ossl::EcPoint peerPoint{group ? EC_POINT_new(group) : nullptr};
  const ossl::EcPoint shared{group ? EC_POINT_new(group) : nullptr};
  const ossl::BigNum x{BN_secure_new()};
  SharedSecret secret{};
  // Decoding refuses coordinates outside the field and a point not on the curve; the group's
  // order is prime (cofactor 1), so any point on it with d in [1, n - 1] gives a shared point
  // other than infinity, which reading its coordinates would refuse anyway.
  if (!scalar_ || !bn || !peerPoint || !shared || !x ||
      EC_POINT_oct2point(group, peerPoint.get(), peer.data(), peer.size(), bn.get()) != 1 ||
      EC_POINT_mul(group, shared.get(), nullptr, peerPoint.get(), scalar_.get(), bn.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group, shared.get(), x.get(), nullptr, bn.get()) != 1 ||
      BN_bn2binpad(x.get(), secret.data(), static_cast<int>(secret.size())) !=
          static_cast<int>(secret.size())) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return refused<SharedSecret>();
  }
  return secret;
}

}  // namespace kavren
