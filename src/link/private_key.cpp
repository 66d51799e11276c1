#include "link/private_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <utility>

#include "link/openssl_handles.h"
#include "link/random.h"

namespace kavren {

namespace {

constexpr std::size_t kScalarLength = 32;
constexpr char kGroupName[] = "prime256v1";

// An EVP key from its parts; `scalar` is null for a peer's public key on its own. Importing
// decodes the point, which refuses a point that is not on the curve.
ossl::Pkey importKey(const BIGNUM* scalar, ByteView publicKey) {
  const ossl::ParamBuilder builder{OSSL_PARAM_BLD_new()};
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(),
                                       publicKey.size()) != 1 ||
      (scalar && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1)) {
    return nullptr;
  }
  const ossl::Params params{OSSL_PARAM_BLD_to_param(builder.get())};
  const ossl::PkeyContext context{EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)};
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return ossl::Pkey{key};
}

// A refused key leaves its reasons on the thread's OpenSSL error queue; they are expected
// outcomes here, so they must not surface in a later, unrelated error check.
template <typename T>
std::optional<T> refused() {
  ERR_clear_error();
  return std::nullopt;
}

}  // namespace

void PrivateKey::Free::operator()(evp_pkey_st* key) const {
  EVP_PKEY_free(key);
}

PrivateKey::PrivateKey(std::unique_ptr<evp_pkey_st, Free> key, const PublicKey& publicKey)
    : key_(std::move(key)), publicKey_(publicKey) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

std::optional<PrivateKey> PrivateKey::make(BIGNUM* d, bool compact) {
  const EC_GROUP* group = ossl::p256();
  const ossl::BnContext bn{BN_CTX_new()};
  const ossl::EcPoint point{group ? EC_POINT_new(group) : nullptr};
  if (!bn || !point) return refused<PrivateKey>();
  BN_set_flags(d, BN_FLG_CONSTTIME);
  if (EC_POINT_mul(group, point.get(), d, nullptr, nullptr, bn.get()) != 1) {
    return refused<PrivateKey>();
  }
  if (compact) {
    const ossl::BigNum p{BN_new()}, y{BN_new()}, mirrored{BN_new()};
    if (!p || !y || !mirrored ||
        EC_GROUP_get_curve(group, p.get(), nullptr, nullptr, bn.get()) != 1 ||
        EC_POINT_get_affine_coordinates(group, point.get(), nullptr, y.get(), bn.get()) != 1 ||
        BN_sub(mirrored.get(), p.get(), y.get()) != 1) {
      return refused<PrivateKey>();
    }
    if (BN_cmp(y.get(), mirrored.get()) > 0) {
      // (n - d)·G = -(d·G): the same X, with Y replaced by p - Y.
      if (BN_sub(d, EC_GROUP_get0_order(group), d) != 1 ||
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
  ossl::Pkey key = importKey(d, publicKey);
  if (!key) return refused<PrivateKey>();
  return PrivateKey{std::unique_ptr<evp_pkey_st, Free>{key.release()}, publicKey};
}

std::optional<PrivateKey> PrivateKey::fromRaw(ByteView scalar32) {
  if (scalar32.size() != kScalarLength) return std::nullopt;
  const ossl::BigNum d{BN_secure_new()};
  if (!d || !BN_bin2bn(scalar32.data(), static_cast<int>(scalar32.size()), d.get())) {
    return refused<PrivateKey>();
  }
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(ossl::p256())) >= 0) {
    return std::nullopt;
  }
  return make(d.get(), false);
}

std::optional<PrivateKey> PrivateKey::generate() {
  const ossl::BigNum d{BN_secure_new()};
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
  return make(d.get(), true);
}

std::optional<PrivateKey::SharedSecret> PrivateKey::sharedSecret(ByteView peer) const {
  if (peer.size() != publicKey_.size() || peer[0] != POINT_CONVERSION_UNCOMPRESSED) {
    return std::nullopt;
  }
  const ossl::Pkey peerKey = importKey(nullptr, peer);
  const ossl::PkeyContext context{key_ ? EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr)
                                       : nullptr};
  SharedSecret secret{};
  std::size_t length = secret.size();
  // Validating the peer repeats the on-curve check and refuses the point at infinity.
  if (!peerKey || !context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(context.get(), peerKey.get(), 1) != 1 ||
      EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 || length != secret.size()) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return refused<SharedSecret>();
  }
  return secret;
}

}  // namespace kavren
