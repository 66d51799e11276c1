// A Kavren phone written from the wire formats alone, for tests and the fuzzer's seeds: frame
// builders and reply checks on OpenSSL directly, never on the bridge's own protocol code
// (link/), so that a mistake shared by both sides cannot hide. The constants shared with the
// phone app are written out here for the same reason.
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

struct evp_pkey_st;

namespace kavren::testing::phone {

inline constexpr std::uint8_t kReplyDomain = 0x52;
inline constexpr std::string_view kHkdfSalt = "kavren-vuvo-pairing-v3";
inline constexpr std::string_view kHkdfInfo = "vuvo-key-v3";

// Frame types, as the phone app knows them.
enum Type : std::uint8_t {
  kPing = 0x01,
  kPong = 0x02,
  kWait = 0x03,
  kPairReply = 0x04,
  kMidi = 0x10,
  kPingSigned = 0x21,
  kPingV3 = 0x23,
  kCommit = 0x24,
  kPongSigned = 0x25,
  kReveal = 0x26,
  kMidiSigned = 0x30,
  kMidiReply = 0x31,
  kByeSigned = 0x7E,
  kBye = 0x7F,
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
  struct Free {
    void operator()(evp_pkey_st* key) const;
  };
  std::unique_ptr<evp_pkey_st, Free> key_;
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
