/*
 * Thin wrappers from the tests' Bytes and string types onto the phone protocol library, which
 * builds and checks frames and performs the phone's cryptography. Most wrappers copy a fixed-size
 * array result into Bytes or forward their arguments unchanged. A few add test-only rules: an
 * explicit empty key still gets its separator, a commit must be exactly 32 bytes, and a frame
 * shorter than its 8-byte tag has no tag. KeyPair keeps the library's key pair behind a pointer
 * and caches its public key.
 */
#include "fakes/test_phone.h"

#include <algorithm>
#include <stdexcept>

#include "phone_crypto.h"

namespace kavren::testing::phone {

namespace p = ::kavren::phone;

namespace {

void require(bool ok, const char* what) {
  // Failures throw rather than returning empty frames, so a broken fixture stops the test.
  if (!ok) throw std::runtime_error(std::string("test phone: ") + what);
}

template <std::size_t N>
Bytes bytes(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

}  // namespace

Bytes sha256(ByteView data) {
  return bytes(p::sha256(data));
}

Bytes hmacSha256(std::string_view key, ByteView data) {
  return bytes(p::hmacSha256(p::bytesOf(key), data));
}

std::string hex(ByteView data) {
  return p::hex(data);
}

Bytes keyId(std::string_view key) {
  return bytes(p::keyId(key));
}

// Big-endian read: bytes 0x01 0x02 at offset 0 with length 2 give 0x0102, which is 258.
std::uint64_t readBig(ByteView data, std::size_t offset, std::size_t length) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < length; ++i) value = value << 8 | data[offset + i];
  return value;
}

Bytes legacyPing(const Echo& t, std::string_view name, std::optional<std::string_view> key) {
  Bytes frame = p::legacyPing(t, name, key.value_or(""));
  // An explicitly empty key text still brings its separator.
  if (key && key->empty()) frame.push_back(p::frame::keySeparator);
  return frame;
}

Bytes legacyMidi(std::uint16_t seq, const Bytes& midi) {
  return p::legacyMidi(seq, midi);
}

Bytes legacyBye() {
  return p::legacyBye();
}

Bytes signedPing(std::uint8_t type, const Echo& t, std::string_view key, std::uint64_t counter,
                 std::string_view name) {
  return p::signedPing(key, static_cast<p::PingKind>(type), t, counter, name);
}

Bytes signedMidi(std::uint16_t seq, std::string_view key, std::uint64_t counter,
                 const Bytes& midi) {
  return p::signedMidi(key, seq, counter, midi);
}

Bytes signedBye(std::string_view key, std::uint64_t counter) {
  return p::signedBye(key, counter);
}

Bytes commitFrame(const Echo& t, ByteView commit, std::string_view name) {
  require(commit.size() == p::kCommitLength, "a commit is 32 bytes");
  p::Commit c{};
  std::copy(commit.begin(), commit.end(), c.begin());
  return p::pairCommit(t, c, name);
}

Bytes revealFrame(const Echo& t, ByteView publicKey, std::string_view name) {
  return p::pairReveal(t, publicKey, name);
}

bool hasReplyTag(std::string_view key, ByteView frame) {
  // The tag is computed over everything but the last 8 bytes and compared with those 8 bytes.
  if (frame.size() < 8) return false;
  const p::Tag tag = p::replyTag(key, frame.first(frame.size() - 8));
  return std::equal(tag.begin(), tag.end(), frame.end() - 8);
}

std::string confirmationCode(ByteView phonePub, ByteView linkPub) {
  return p::confirmationCode(phonePub, linkPub);
}

KeyPair::KeyPair() {
  auto pair = p::EcKeyPair::generate();
  // A failed key generation throws instead of leaving pair_ empty.
  require(pair.has_value(), "key generation");
  pair_ = std::make_unique<p::EcKeyPair>(std::move(*pair));
  publicKey_ = pair_->publicKey();
}

// Defaulted here, where the library's key pair type is complete, as the unique_ptr member
// requires.
KeyPair::~KeyPair() = default;
KeyPair::KeyPair(KeyPair&&) noexcept = default;
KeyPair& KeyPair::operator=(KeyPair&&) noexcept = default;

std::optional<std::string> KeyPair::deriveKey(ByteView linkPub) const {
  return p::deriveKey(*pair_, linkPub, publicKey_, linkPub);
}

}  // namespace kavren::testing::phone
