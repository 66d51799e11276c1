#include "link/hmac_key.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cassert>

#include "link/openssl_handles.h"
#include "link/random.h"

namespace kavren {

namespace {

constexpr std::uint8_t kInnerPad = 0x36;
constexpr std::uint8_t kOuterPad = 0x5C;
constexpr std::size_t kDigestLength = 32;

// One SHA-256 context per thread, made on first use and reset for every hash: resetting a
// context for the digest it already holds keeps its provider state, so no hash allocates.
EVP_MD_CTX* threadDigest() {
  thread_local ossl::MdContext context(EVP_MD_CTX_new());
  return context.get();
}

}  // namespace

HmacKey::HmacKey(std::string_view key) {
  // A key longer than a block is replaced by its digest, as HMAC prescribes.
  std::array<std::uint8_t, blockLength> block{};
  if (key.size() > blockLength) {
    unsigned int length = 0;
    const bool ok = EVP_Digest(key.data(), key.size(), block.data(), &length, ossl::sha256(),
                               nullptr) == 1;
    assert(ok);
    (void)ok;
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  for (std::size_t i = 0; i < blockLength; ++i) {
    inner_[i] = block[i] ^ kInnerPad;
    outer_[i] = block[i] ^ kOuterPad;
  }
  OPENSSL_cleanse(block.data(), block.size());
}

HmacKey::~HmacKey() {
  OPENSSL_cleanse(inner_.data(), inner_.size());
  OPENSSL_cleanse(outer_.data(), outer_.size());
}

LinkV2::Tag HmacKey::tag(ByteView first, ByteView second) const {
  EVP_MD_CTX* context = threadDigest();
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  bool ok = context && EVP_DigestInit_ex2(context, ossl::sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(context, inner_.data(), inner_.size()) == 1 &&
            EVP_DigestUpdate(context, first.data(), first.size()) == 1 &&
            EVP_DigestUpdate(context, second.data(), second.size()) == 1 &&
            EVP_DigestFinal_ex(context, digest, &length) == 1 && length == kDigestLength;
  ok = ok && EVP_DigestInit_ex2(context, ossl::sha256(), nullptr) == 1 &&
       EVP_DigestUpdate(context, outer_.data(), outer_.size()) == 1 &&
       EVP_DigestUpdate(context, digest, kDigestLength) == 1 &&
       EVP_DigestFinal_ex(context, digest, &length) == 1 && length == kDigestLength;
  // As for LinkV2::tag: a broken OpenSSL yields random bytes, a tag no frame carries, never
  // a fixed value anyone could forge.
  assert(ok);
  LinkV2::Tag tag{};
  if (ok) {
    std::copy_n(digest, tag.size(), tag.begin());
  } else {
    fillRandom(tag);
  }
  OPENSSL_cleanse(digest, sizeof digest);
  return tag;
}

}  // namespace kavren
