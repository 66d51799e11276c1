/*
 * Implements the pairing steps: the SHA-256 commitment, the key both sides derive by ECDH and
 * HKDF, the four-digit confirmation code, the pair reply, the bridge's reply-tagged frames and hex
 * text. Two private helpers do the cryptography. sha256 serves both commitment and code, and hkdf
 * turns the ECDH secret into 16 bytes that deriveKey returns as hex. Buffers holding the secret or
 * the raw key are cleansed before deriveKey returns.
 */
#include "link/link_v3.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cassert>
#include <cstdio>

#include "link/frames.h"
#include "link/openssl_handles.h"
#include "link/random.h"
#include "link/signing.h"

namespace kavren::LinkV3 {

namespace {

// SHA-256 over `first` then `second`. Should hashing ever fail (memory exhausted), the result
// is random rather than a fixed value a peer could send as a matching commit.
std::array<std::uint8_t, 32> sha256(ByteView first, ByteView second) {
  std::array<std::uint8_t, 32> digest{};
  // A fresh context for each call means no state is shared between threads.
  const ossl::MdContext context{EVP_MD_CTX_new()};
  unsigned int length = 0;
  const bool ok = context && EVP_DigestInit_ex2(context.get(), ossl::sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(context.get(), first.data(), first.size()) == 1 &&
                  EVP_DigestUpdate(context.get(), second.data(), second.size()) == 1 &&
                  EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1 &&
                  length == digest.size();
  assert(ok);
  if (!ok) fillRandom(digest);
  return digest;
}

// HKDF-SHA256 (extract, then expand) of `secret` into `out`.
bool hkdf(ByteView secret, ByteView info, std::span<std::uint8_t> out) {
  const ossl::KdfContext context{EVP_KDF_CTX_new(ossl::hkdf())};
  if (!context) return false;
  // The array is writable because the parameter constructor takes a non-const char pointer; a size
  // of 0 lets OpenSSL take the string's length itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(hkdfSalt.data()),
                                        hkdfSalt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  // The derivation runs as one call, and out.size() (16 from deriveKey) sets how many bytes it
  // produces.
  return EVP_KDF_derive(context.get(), out.data(), out.size(), params) == 1;
}

}  // namespace

Commit commitment(ByteView bytes) {
  // With an empty second part, this is the plain SHA-256 of bytes.
  return sha256(bytes, {});
}

std::optional<std::string> deriveKey(const PrivateKey& own, ByteView peer, ByteView phonePub,
                                     ByteView linkPub) {
  // This cheap shape check needs exactly 65 bytes with the uncompressed prefix. Any further
  // rejection of the point shows up as an empty secret on the next line.
  if (peer.size() != publicKeyLength || peer[0] != POINT_CONVERSION_UNCOMPRESSED) {
    return std::nullopt;
  }
  auto secret = own.sharedSecret(peer);
  if (!secret) return std::nullopt;
  // The info is hkdfInfo, then the phone's key, then the bridge's key. Both sides must pass
  // phonePub first, or they derive different keys.
  Bytes info;
  info.reserve(hkdfInfo.size() + phonePub.size() + linkPub.size());
  info.insert(info.end(), hkdfInfo.begin(), hkdfInfo.end());
  info.insert(info.end(), phonePub.begin(), phonePub.end());
  info.insert(info.end(), linkPub.begin(), linkPub.end());
  std::array<std::uint8_t, 16> key{};
  const bool ok = hkdf(*secret, info, key);
  // The secret is wiped whether or not the derivation succeeded, and before any return.
  OPENSSL_cleanse(secret->data(), secret->size());
  if (!ok) {
    // Empties this thread's OpenSSL error queue, so a failed derivation leaves no stale error for
    // the next OpenSSL call.
    ERR_clear_error();
    return std::nullopt;
  }
  std::string text = hex(key);
  // Only the hex text leaves the function; the raw key bytes are wiped.
  OPENSSL_cleanse(key.data(), key.size());
  return text;
}

std::string code(ByteView phonePub, ByteView linkPub) {
  const auto digest = sha256(phonePub, linkPub);
  // The first four digest bytes are read as an unsigned number and reduced modulo 10000. For
  // example, a prefix of 214530000 leaves 0.
  const std::uint32_t value = LinkV2::readUInt32(digest, 0) % codeModulus;
  char text[5];
  // Five bytes hold four digits and the terminator. %04u pads values below 1000 with zeros, and a
  // value below 10000 never gets cut off.
  std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(value));
  return text;
}

Bytes pairReply(ByteView commit, ByteView linkPub) {
  // With a 32-byte commit and a 65-byte key, the reply is 2 + 32 + 65 = 99 bytes.
  Bytes frame{kFrameMagic, typePairReply};
  frame.reserve(2 + commit.size() + linkPub.size());
  frame.insert(frame.end(), commit.begin(), commit.end());
  frame.insert(frame.end(), linkPub.begin(), linkPub.end());
  return frame;
}

Bytes signedReply(std::string_view key, ByteView head, std::uint64_t counter, ByteView rest) {
  Bytes frame = detail::frameBody(key, head, counter, rest);
  // The body is laid out as in LinkV2::signedFrame, but the tag differs, so a phone frame and a
  // bridge frame over the same bytes never carry the same tag.
  const LinkV2::Tag tag = replyTag(key, frame);
  frame.insert(frame.end(), tag.begin(), tag.end());
  return frame;
}

LinkV2::Tag replyTag(std::string_view key, ByteView bytes) {
  const std::uint8_t domain = replyDomain;
  // The domain byte goes to truncatedHmac as a one-byte prefix, so it is part of the MAC input but
  // never part of the frame.
  return detail::truncatedHmac(key, ByteView{&domain, 1}, bytes);
}

std::string hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // The high nibble comes first, so 0x0a becomes "0a".
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

}  // namespace kavren::LinkV3
