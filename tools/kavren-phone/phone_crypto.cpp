/*
 * Implements the phone's hashing, HMAC, HKDF, P-256 key pairs and ECDH on OpenSSL's EVP and
 * OSSL_PARAM interfaces, plus hex text and random bytes. A failure in hashing or HMAC aborts the
 * process through broken(), while a failure in key handling, HKDF or randomness returns an empty
 * optional. Each OpenSSL handle is held in a unique_ptr with its own free function, so every early
 * return releases what was allocated. EcKeyPair is built by generate or fromPrivateKey. Both keep
 * the 65-byte uncompressed public key beside the EVP_PKEY handle. sharedSecret imports the peer's
 * bytes as a public-only key and derives against the stored private key.
 */
#include "phone_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace kavren::phone {

namespace {

// OpenSSL handles, each freed by its own function.
template <typename T, void (*F)(T*)>
struct Deleter {
  // Calls the handle's own OpenSSL free function, for example BN_clear_free for big numbers.
  void operator()(T* p) const { F(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using ParamBuild = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;

// OpenSSL's name for P-256, used as the group name when a key is built from a scalar.
constexpr const char* kCurve = "prime256v1";

// Hashing cannot fail short of a broken crypto library; there is no sensible way on.
[[noreturn]] void broken(const char* what) {
  // Because this never returns, sha256 and hmacSha256 can return a plain Digest with no failure
  // case.
  std::fprintf(stderr, "kavren-phone: OpenSSL could not compute %s\n", what);
  std::abort();
}

// An OSSL_PARAM octet string may not point at nothing, even for an empty value.
void* octets(ByteView data) {
  // The static byte gives an empty span a non-null address; OpenSSL is told its size is zero.
  static std::uint8_t empty = 0;
  return data.empty() ? &empty : const_cast<std::uint8_t*>(data.data());
}

// Accepts only a 65-byte encoding starting with 0x04, so generate yields only keys whose
// publicKey() is uncompressed.
std::optional<Bytes> encodedPublicKey(EVP_PKEY* key) {
  Bytes out(EcKeyPair::publicKeyLength);
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(),
                                      &length) != 1 ||
      length != EcKeyPair::publicKeyLength || out[0] != 0x04) {
    return std::nullopt;
  }
  return out;
}

// The selection tells OpenSSL whether a public key alone or a whole key pair is expected. Null is
// returned on any failure, and the context is freed either way.
Pkey keyFromData(const OSSL_PARAM* params, int selection) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, const_cast<OSSL_PARAM*>(params)) != 1) {
    return nullptr;
  }
  return Pkey(raw);
}

}  // namespace

Digest sha256(ByteView data) {
  Digest out{};
  std::size_t length = 0;
  // The output length is checked as well, so a short digest counts as a failure instead of leaving
  // trailing zeros in the result.
  if (EVP_Q_digest(nullptr, "SHA256", nullptr, data.data(), data.size(), out.data(), &length) !=
          1 ||
      length != out.size()) {
    broken("SHA-256");
  }
  return out;
}

Digest hmacSha256(ByteView key, ByteView data) {
  Digest out{};
  std::size_t length = 0;
  // The key goes through octets() so an empty HMAC key still has a non-null address.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, octets(key), key.size(), data.data(),
                data.size(), out.data(), out.size(), &length) == nullptr ||
      length != out.size()) {
    broken("HMAC-SHA256");
  }
  return out;
}

std::optional<Bytes> hkdfSha256(ByteView secret, ByteView salt, ByteView info, std::size_t length) {
  // HKDF is fetched from the default library context on every call. Any failed step (fetch,
  // context or derive) yields nothing rather than partial output.
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::nullopt;
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::nullopt;
  // Kept in a writable array because the parameter constructor takes a non-const char pointer.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(secret), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::nullopt;
  return out;
}

// Only a length mismatch returns early. XOR is nonzero where bytes differ and OR collects it, so
// 0x0f against 0x0e leaves 0x01 and the result is false.
bool constantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

std::optional<Bytes> randomBytes(std::size_t count) {
  Bytes out(count);
  // A count of zero returns an empty vector without touching the random source.
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) return std::nullopt;
  return out;
}

std::string hex(ByteView data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    // The high nibble comes first, so 0xB0 becomes "b0".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

std::optional<Bytes> fromHex(std::string_view text) {
  // An odd length fails before any parsing. Each pair is read high then low, so "7F" and "7f" both
  // give 0x7f, while "7g" fails.
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = nibble(text[i]);
    int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

// Defined here, where OpenSSL's headers are included, so the header needs only the
// forward-declared evp_pkey_st.
void EcKeyPair::Free::operator()(evp_pkey_st* key) const {
  EVP_PKEY_free(key);
}

std::optional<EcKeyPair> EcKeyPair::generate() {
  // Generates a fresh P-256 key; its public half is read back once and stored in the object.
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::nullopt;
  auto publicKey = encodedPublicKey(key.get());
  if (!publicKey) return std::nullopt;
  return EcKeyPair(std::unique_ptr<evp_pkey_st, Free>(key.release()), std::move(*publicKey));
}

std::optional<EcKeyPair> EcKeyPair::fromPrivateKey(ByteView scalar) {
  if (scalar.size() != secretLength) return std::nullopt;
  // The scalar is read big-endian and must lie in 1 to order-1, so zero, or 32 bytes of 0xFF
  // (above the order), is refused.
  Bignum d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!d || !group || BN_is_zero(d.get()) ||
      BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return std::nullopt;
  }
  // OpenSSL does not derive the public half when a key is imported from its scalar alone.
  Point point(EC_POINT_new(group.get()));
  Bytes publicKey(publicKeyLength);
  // The public point is d times the generator. point2oct returns the number of bytes written,
  // which must be 65.
  if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, publicKey.data(),
                         publicKey.size(), nullptr) != publicKeyLength) {
    return std::nullopt;
  }
  ParamBuild build(OSSL_PARAM_BLD_new());
  if (!build ||
      OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(),
                                       publicKey.size()) != 1) {
    return std::nullopt;
  }
  Params params(OSSL_PARAM_BLD_to_param(build.get()));
  if (!params) return std::nullopt;
  // EVP_PKEY_KEYPAIR imports both halves, so the key carries the private scalar that sharedSecret
  // needs.
  Pkey key = keyFromData(params.get(), EVP_PKEY_KEYPAIR);
  if (!key) return std::nullopt;
  return EcKeyPair(std::unique_ptr<evp_pkey_st, Free>(key.release()), std::move(publicKey));
}

std::optional<Bytes> EcKeyPair::sharedSecret(ByteView peerPublicKey) const {
  // Only the uncompressed form is spoken; OpenSSL would also take a compressed point.
  if (peerPublicKey.size() != publicKeyLength || peerPublicKey[0] != 0x04) return std::nullopt;
  char curve[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, curve, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(peerPublicKey.data()),
                                        peerPublicKey.size()),
      OSSL_PARAM_construct_end(),
  };
  // The peer key is imported as a public key only, from the group name and its uncompressed point.
  Pkey peer = keyFromData(params, EVP_PKEY_PUBLIC_KEY);
  if (!peer) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  // EVP_PKEY_derive is called twice: first with a null buffer to learn the length, then to fill a
  // buffer of that size. Both times the length must be 32.
  std::size_t length = 0;
  // The last argument asks OpenSSL to check the peer's point (on the curve, not infinity).
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1 || length != secretLength) {
    return std::nullopt;
  }
  Bytes secret(length);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != secretLength) {
    return std::nullopt;
  }
  return secret;
}

}  // namespace kavren::phone
