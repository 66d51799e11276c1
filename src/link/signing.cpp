#include "link/signing.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cassert>
#include <string>

#include "link/openssl_handles.h"
#include "link/random.h"

namespace kavren::detail {

namespace {

// One MAC context per thread, created on first use. Tags are computed per datagram, and the
// datagram path is one thread (the Wi-Fi queue) that mostly tags with the same phone key, so
// the context remembers its key: re-initialising with the same key skips the key schedule.
struct ThreadMac {
  ossl::MacContext context;
  std::string key;
  bool keyed = false;

  ThreadMac() : context(EVP_MAC_CTX_new(ossl::hmac())) {
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (context && EVP_MAC_CTX_set_params(context.get(), params) != 1) context.reset();
  }
  ~ThreadMac() { OPENSSL_cleanse(key.data(), key.size()); }
  ThreadMac(const ThreadMac&) = delete;
  ThreadMac& operator=(const ThreadMac&) = delete;

  bool init(std::string_view newKey) {
    if (keyed && newKey.size() == key.size() &&
        CRYPTO_memcmp(newKey.data(), key.data(), key.size()) == 0) {
      // A null key restarts the MAC with the key it already holds.
      return EVP_MAC_init(context.get(), nullptr, 0, nullptr) == 1;
    }
    keyed = false;
    // HMAC with an empty key is valid; OpenSSL only needs a non-null pointer to tell it
    // from "keep the old key".
    static const unsigned char empty = 0;
    const auto* bytes =
        newKey.empty() ? &empty : reinterpret_cast<const unsigned char*>(newKey.data());
    if (EVP_MAC_init(context.get(), bytes, newKey.size(), nullptr) != 1) return false;
    OPENSSL_cleanse(key.data(), key.size());
    key.assign(newKey);
    keyed = true;
    return true;
  }
};

}  // namespace

LinkV2::Tag truncatedHmac(std::string_view key, ByteView first, ByteView second) {
  thread_local ThreadMac mac;
  unsigned char full[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  const bool ok = mac.context && mac.init(key) &&
                  EVP_MAC_update(mac.context.get(), first.data(), first.size()) == 1 &&
                  EVP_MAC_update(mac.context.get(), second.data(), second.size()) == 1 &&
                  EVP_MAC_final(mac.context.get(), full, &length, sizeof full) == 1 &&
                  length >= LinkV2::tagLength;
  // Only a broken OpenSSL installation or exhausted memory gets here. A fixed fallback such
  // as zeros would be a tag anyone could forge; random bytes match no frame, so every signed
  // frame is refused rather than any being let through.
  assert(ok);
  LinkV2::Tag tag{};
  if (!ok) {
    mac.keyed = false;
    fillRandom(tag);
    return tag;
  }
  std::copy_n(full, tag.size(), tag.begin());
  OPENSSL_cleanse(full, sizeof full);
  return tag;
}

Bytes frameBody(std::string_view key, ByteView head, std::uint64_t counter, ByteView rest) {
  Bytes frame;
  frame.reserve(head.size() + LinkV2::keyIdLength + LinkV2::counterLength + rest.size() +
                LinkV2::tagLength);
  frame.insert(frame.end(), head.begin(), head.end());
  const LinkV2::KeyId id = LinkV2::keyId(key);
  frame.insert(frame.end(), id.begin(), id.end());
  for (int shift = 56; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<std::uint8_t>(counter >> shift));
  }
  frame.insert(frame.end(), rest.begin(), rest.end());
  return frame;
}

}  // namespace kavren::detail
