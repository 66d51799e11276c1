// A Kavren phone for tests and the fuzzer's seeds, on tools/kavren-phone's protocol library:
// the one phone implementation written from the wire formats alone, independently of the
// bridge's own protocol code (link/), so that a mistake shared by both sides cannot hide. This
// file only adapts it to the tests' habits (Bytes in and out, a phone on the fake network).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_network.h"
#include "link/bytes.h"
#include "phone_protocol.h"

namespace kavren::testing::phone {

// Frame types, as the phone knows them.
enum Type : std::uint8_t {
  kPing = ::kavren::phone::frame::ping,
  kPong = ::kavren::phone::frame::pong,
  kWait = ::kavren::phone::frame::wait,
  kPairReply = ::kavren::phone::frame::pairReply,
  kMidi = ::kavren::phone::frame::midi,
  kPingSigned = ::kavren::phone::frame::pingSigned,
  kPingV3 = ::kavren::phone::frame::pingV3,
  kCommit = ::kavren::phone::frame::pairCommit,
  kPongSigned = ::kavren::phone::frame::pongSigned,
  kReveal = ::kavren::phone::frame::pairReveal,
  kMidiSigned = ::kavren::phone::frame::midiSigned,
  kMidiReply = ::kavren::phone::frame::midiReply,
  kByeSigned = ::kavren::phone::frame::byeSigned,
  kBye = ::kavren::phone::frame::bye,
};

using Echo = std::array<std::uint8_t, 8>;
inline constexpr Echo kEcho{1, 2, 3, 4, 5, 6, 7, 8};

Bytes sha256(ByteView data);
Bytes hmacSha256(std::string_view key, ByteView data);
inline ByteView bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::string hex(ByteView data);
Bytes keyId(std::string_view key);
std::uint64_t readBig(ByteView data, std::size_t offset, std::size_t length);

// Phone to bridge.
Bytes legacyPing(const Echo& t, std::string_view name = "",
                 std::optional<std::string_view> key = std::nullopt);
Bytes legacyMidi(std::uint16_t seq, const Bytes& midi);
Bytes legacyBye();
// 0x21 or 0x23.
Bytes signedPing(std::uint8_t type, const Echo& t, std::string_view key, std::uint64_t counter,
                 std::string_view name = "");
Bytes signedMidi(std::uint16_t seq, std::string_view key, std::uint64_t counter, const Bytes& midi);
Bytes signedBye(std::string_view key, std::uint64_t counter);
Bytes commitFrame(const Echo& t, ByteView commit, std::string_view name = "");
Bytes revealFrame(const Echo& t, ByteView publicKey, std::string_view name = "");

// Bridge to phone: true when the last 8 bytes are the reply tag (replyDomain ahead of the
// frame) of `key`.
bool hasReplyTag(std::string_view key, ByteView frame);

// The four-digit code the phone shows.
std::string confirmationCode(ByteView phonePub, ByteView linkPub);

// The phone's P-256 key pair for one pairing.
class KeyPair {
 public:
  KeyPair();
  ~KeyPair();
  KeyPair(KeyPair&&) noexcept;
  KeyPair& operator=(KeyPair&&) noexcept;
  const Bytes& publicKey() const { return publicKey_; }
  Bytes commit() const { return sha256(publicKey_); }
  // ECDH with the bridge's public key, then HKDF as the phone app does it.
  std::optional<std::string> deriveKey(ByteView linkPub) const;

 private:
  std::unique_ptr<::kavren::phone::EcKeyPair> pair_;
  Bytes publicKey_;
};

// One phone at one endpoint of the fake network, with its key and counter.
struct Phone {
  FakeNetwork& network;
  Endpoint at;
  std::string key;
  std::uint64_t counter = 0;

  void send(Bytes datagram) { network.send(at, std::move(datagram)); }
  std::vector<Bytes> replies() { return network.takeSent(at); }
  void ping(std::string_view name = "") {
    send(
        legacyPing(kEcho, name, key.empty() ? std::nullopt : std::optional<std::string_view>(key)));
  }
  void signedPing(std::uint8_t type = kPingV3, std::string_view name = "") {
    send(phone::signedPing(type, kEcho, key, ++counter, name));
  }
  void signedMidi(std::uint16_t seq, const Bytes& midi) {
    send(phone::signedMidi(seq, key, ++counter, midi));
  }
};

}  // namespace kavren::testing::phone
