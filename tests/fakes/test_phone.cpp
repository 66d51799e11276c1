#include "fakes/test_phone.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdio>
#include <initializer_list>
#include <stdexcept>

namespace kavren::testing::phone {

namespace {

// Room for any frame of the protocol, reserved up front: no builder ever reallocates (which
// also keeps GCC 12's bounds warnings about vector growth quiet).
constexpr std::size_t kRoom = 512;

Bytes start(std::initializer_list<std::uint8_t> head) {
  Bytes frame;
  frame.reserve(kRoom);
  frame.insert(frame.end(), head);
  return frame;
}

void append(Bytes& out, ByteView more) {
  out.reserve(out.size() + more.size());
  for (auto b : more) out.push_back(b);
}

void appendBig(Bytes& out, std::uint64_t value, std::size_t length) {
  for (std::size_t i = length; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// head + key id + counter + rest + the first 8 bytes of HMAC-SHA256 over all of it.
Bytes signedFrame(Bytes head, std::string_view key, std::uint64_t counter, ByteView rest) {
  append(head, keyId(key));
  appendBig(head, counter, 8);
  append(head, rest);
  const Bytes mac = hmacSha256(key, head);
  head.insert(head.end(), mac.begin(), mac.begin() + 8);
  return head;
}

Bytes headWithEcho(std::uint8_t type, const Echo& t) {
  Bytes head = start({0x4D, type});
  append(head, t);
  return head;
}

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test phone: ") + what);
}

}  // namespace

Bytes sha256(ByteView data) {
  Bytes digest(32);
  unsigned int length = 0;
  require(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1,
          "SHA-256");
  return digest;
}

Bytes hmacSha256(std::string_view key, ByteView data) {
  Bytes mac(32);
  unsigned int length = 0;
  static const unsigned char empty = 0;
  require(
      HMAC(EVP_sha256(),
           key.empty() ? static_cast<const void*>(&empty) : static_cast<const void*>(key.data()),
           static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &length) != nullptr,
      "HMAC");
  return mac;
}

std::string hex(ByteView data) {
  std::string text;
  char pair[3];
  for (auto b : data) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

Bytes keyId(std::string_view key) {
  Bytes digest = sha256(bytesOf(key));
  digest.resize(4);
  return digest;
}

std::uint64_t readBig(ByteView data, std::size_t offset, std::size_t length) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < length; ++i) value = value << 8 | data[offset + i];
  return value;
}

Bytes legacyPing(const Echo& t, std::string_view name, std::optional<std::string_view> key) {
  Bytes frame = headWithEcho(kPing, t);
  append(frame, bytesOf(name));
  if (key) {
    frame.push_back(0x1F);
    append(frame, bytesOf(*key));
  }
  return frame;
}

Bytes legacyMidi(std::uint16_t seq, const Bytes& midi) {
  Bytes frame = start({0x4D, kMidi});
  appendBig(frame, seq, 2);
  append(frame, midi);
  return frame;
}

Bytes legacyBye() {
  return {0x4D, kBye};
}

Bytes signedPing(std::uint8_t type, const Echo& t, std::string_view key, std::uint64_t counter,
                 std::string_view name) {
  return signedFrame(headWithEcho(type, t), key, counter, bytesOf(name));
}

Bytes signedMidi(std::uint16_t seq, std::string_view key, std::uint64_t counter,
                 const Bytes& midi) {
  Bytes head = start({0x4D, kMidiSigned});
  appendBig(head, seq, 2);
  return signedFrame(std::move(head), key, counter, midi);
}

Bytes signedBye(std::string_view key, std::uint64_t counter) {
  return signedFrame(start({0x4D, kByeSigned}), key, counter, {});
}

Bytes commitFrame(const Echo& t, ByteView commit, std::string_view name) {
  Bytes frame = headWithEcho(kCommit, t);
  append(frame, commit);
  append(frame, bytesOf(name));
  return frame;
}

Bytes revealFrame(const Echo& t, ByteView publicKey, std::string_view name) {
  Bytes frame = headWithEcho(kReveal, t);
  append(frame, publicKey);
  append(frame, bytesOf(name));
  return frame;
}

bool hasReplyTag(std::string_view key, ByteView frame) {
  if (frame.size() < 8) return false;
  Bytes input = start({kReplyDomain});
  append(input, frame.first(frame.size() - 8));
  const Bytes mac = hmacSha256(key, input);
  return std::equal(mac.begin(), mac.begin() + 8, frame.end() - 8);
}

std::string confirmationCode(ByteView phonePub, ByteView linkPub) {
  Bytes both = start({});
  append(both, phonePub);
  append(both, linkPub);
  const Bytes digest = sha256(both);
  char text[5];
  std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(readBig(digest, 0, 4) % 10000));
  return text;
}

void KeyPair::Free::operator()(evp_pkey_st* key) const {
  EVP_PKEY_free(key);
}

KeyPair::KeyPair() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
  require(key_ != nullptr, "key generation");
  publicKey_.resize(65);
  std::size_t length = 0;
  require(EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                          publicKey_.data(), publicKey_.size(), &length) == 1 &&
              length == 65 && publicKey_[0] == 0x04,
          "public key");
}

KeyPair::~KeyPair() = default;
KeyPair::KeyPair(KeyPair&&) noexcept = default;
KeyPair& KeyPair::operator=(KeyPair&&) noexcept = default;

std::optional<std::string> KeyPair::deriveKey(ByteView linkPub) const {
  // The bridge's key as an EVP_PKEY.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(linkPub.data()), linkPub.size()),
      OSSL_PARAM_construct_end()};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> fromData(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* rawPeer = nullptr;
  if (!fromData || EVP_PKEY_fromdata_init(fromData.get()) != 1 ||
      EVP_PKEY_fromdata(fromData.get(), &rawPeer, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return std::nullopt;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(rawPeer, EVP_PKEY_free);

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> derive(
      EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
  Bytes secret(32);
  std::size_t secretLength = secret.size();
  if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
      EVP_PKEY_derive_set_peer(derive.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(derive.get(), secret.data(), &secretLength) != 1 || secretLength != 32)
    return std::nullopt;

  Bytes info = start({});
  append(info, bytesOf(kHkdfInfo));
  append(info, publicKey_);
  append(info, linkPub);
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(EVP_KDF_CTX_new(kdf.get()),
                                                                    EVP_KDF_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM kdfParams[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kHkdfSalt.data()),
                                        kHkdfSalt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(16);
  if (!context || EVP_KDF_derive(context.get(), out.data(), out.size(), kdfParams) != 1)
    return std::nullopt;
  return hex(out);
}

}  // namespace kavren::testing::phone
