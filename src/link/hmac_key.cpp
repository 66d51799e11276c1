// OpenSSL 3.0 allocates on every EVP digest initialisation and on every copy of a digest or
// MAC context, so a tag with no allocation needs SHA-256 states copied by value: the
// low-level SHA256_* calls, deprecated in 3.0 but kept throughout the 3.x series. Only this
// file uses them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "link/hmac_key.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace kavren {

namespace {

constexpr std::uint8_t kInnerPad = 0x36;
constexpr std::uint8_t kOuterPad = 0x5C;

SHA256_CTX load(const std::uint8_t* state) {
  SHA256_CTX context;
  std::memcpy(&context, state, sizeof context);
  return context;
}

void store(std::uint8_t* state, SHA256_CTX& context) {
  std::memcpy(state, &context, sizeof context);
  OPENSSL_cleanse(&context, sizeof context);
}

}  // namespace

HmacKey::HmacKey(std::string_view key) {
  static_assert(sizeof(SHA256_CTX) <= kStateSize && alignof(SHA256_CTX) <= 8);
  // A key longer than a block is replaced by its digest, as HMAC prescribes.
  std::array<std::uint8_t, blockLength> block{};
  if (key.size() > blockLength) {
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block.data());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<std::uint8_t, blockLength> padded{};
  SHA256_CTX context;
  for (std::size_t i = 0; i < blockLength; ++i) padded[i] = block[i] ^ kInnerPad;
  SHA256_Init(&context);
  SHA256_Update(&context, padded.data(), padded.size());
  store(inner_.data(), context);
  for (std::size_t i = 0; i < blockLength; ++i) padded[i] = block[i] ^ kOuterPad;
  SHA256_Init(&context);
  SHA256_Update(&context, padded.data(), padded.size());
  store(outer_.data(), context);
  OPENSSL_cleanse(padded.data(), padded.size());
  OPENSSL_cleanse(block.data(), block.size());
}

HmacKey::~HmacKey() {
  OPENSSL_cleanse(inner_.data(), inner_.size());
  OPENSSL_cleanse(outer_.data(), outer_.size());
}

LinkV2::Tag HmacKey::tag(ByteView first, ByteView second) const {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX context = load(inner_.data());
  SHA256_Update(&context, first.data(), first.size());
  SHA256_Update(&context, second.data(), second.size());
  SHA256_Final(digest, &context);
  context = load(outer_.data());
  SHA256_Update(&context, digest, sizeof digest);
  SHA256_Final(digest, &context);
  LinkV2::Tag tag{};
  std::copy_n(digest, tag.size(), tag.begin());
  OPENSSL_cleanse(digest, sizeof digest);
  OPENSSL_cleanse(&context, sizeof context);
  return tag;
}

}  // namespace kavren
