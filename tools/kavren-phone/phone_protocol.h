// The Vuvo datagram protocol as a phone speaks it: the frames a phone sends, the frames it
// reads back from the bridge, key ids and tags, and the pairing values (commitment, derived
// key, confirmation code). Written from the wire format alone, without the bridge's own
// builders, so that this tool is an independent check of the bridge.
// Pure functions over bytes: no sockets, no files, no clock. Parsers never trust a length.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "phone_crypto.h"

#if !defined(KAVREN_HKDF_SALT) || !defined(KAVREN_HKDF_INFO) || !defined(KAVREN_REPLY_DOMAIN)
#error "the build passes KAVREN_HKDF_SALT, KAVREN_HKDF_INFO and KAVREN_REPLY_DOMAIN"
#endif

namespace kavren::phone {

// Shared with the phone app and the bridge; supplied by the build.
inline constexpr std::string_view kHkdfSalt = KAVREN_HKDF_SALT;
inline constexpr std::string_view kHkdfInfo = KAVREN_HKDF_INFO;
inline constexpr std::uint8_t kReplyDomain = KAVREN_REPLY_DOMAIN;
static_assert(kHkdfSalt.size() == 22, "the HKDF salt is 22 ASCII characters");
static_assert(kHkdfInfo.size() == 11, "the HKDF info label is 11 ASCII characters");

inline constexpr std::uint16_t kDefaultPort = 21928;
inline constexpr std::uint32_t kCodeModulus = 10000;
inline constexpr std::size_t kKeyTextLength = 32;
inline constexpr std::size_t kCommitLength = 32;

namespace frame {
inline constexpr std::uint8_t magic = 0x4D;  // 'M'
inline constexpr std::uint8_t ping = 0x01;
inline constexpr std::uint8_t pong = 0x02;
inline constexpr std::uint8_t wait = 0x03;
inline constexpr std::uint8_t pairReply = 0x04;
inline constexpr std::uint8_t midi = 0x10;
inline constexpr std::uint8_t pingSigned = 0x21;
inline constexpr std::uint8_t pingV3 = 0x23;
inline constexpr std::uint8_t pairCommit = 0x24;
inline constexpr std::uint8_t pongSigned = 0x25;
inline constexpr std::uint8_t pairReveal = 0x26;
inline constexpr std::uint8_t midiSigned = 0x30;
inline constexpr std::uint8_t midiReply = 0x31;
inline constexpr std::uint8_t byeSigned = 0x7E;
inline constexpr std::uint8_t bye = 0x7F;
inline constexpr std::uint8_t keySeparator = 0x1F;

inline constexpr std::size_t pairReplyLength = 99;
inline constexpr std::size_t signedPongLength = 30;
inline constexpr std::size_t midiReplyMinimum = 24;
inline constexpr std::size_t midiMinimum = 4;
}  // namespace frame

using Echo = std::array<std::uint8_t, 8>;
using KeyId = std::array<std::uint8_t, 4>;
using Tag = std::array<std::uint8_t, 8>;
using Commit = std::array<std::uint8_t, kCommitLength>;

// A key text: exactly 32 characters of 0-9 and a-f. Upper case is a different key (the text,
// not its hex value, is the HMAC key), so it is refused.
bool isKeyText(std::string_view text);

KeyId keyId(std::string_view key);
// First 8 bytes of HMAC-SHA256 keyed with the key text's bytes.
Tag tag(std::string_view key, ByteView data);
// The same over the reply-domain byte followed by data: what the bridge signs its frames with.
Tag replyTag(std::string_view key, ByteView data);

// Phone to bridge.
enum class PingKind : std::uint8_t {
  signedOnly = frame::pingSigned,  // pongs come back unsigned
  signedReplies = frame::pingV3,   // pongs and MIDI come back signed
};
// A legacy ping carries the key in the clear after the name; an empty key leaves it out.
Bytes legacyPing(const Echo& echo, std::string_view name, std::string_view key);
Bytes legacyMidi(std::uint16_t seq, ByteView midi);
Bytes legacyBye();
Bytes signedPing(std::string_view key, PingKind kind, const Echo& echo, std::uint64_t counter,
                 std::string_view name);
Bytes signedMidi(std::string_view key, std::uint16_t seq, std::uint64_t counter, ByteView midi);
Bytes signedBye(std::string_view key, std::uint64_t counter);
Bytes pairCommit(const Echo& echo, const Commit& commit, std::string_view name);
Bytes pairReveal(const Echo& echo, ByteView publicKey, std::string_view name);

// Bridge to phone. Each parser checks magic, type and length and returns nothing otherwise.
struct Pong {
  Echo echo{};
  // Set when the bridge hands a key over in the clear (bytes after the 0x1F separator).
  std::optional<std::string> key;
};
std::optional<Pong> parsePong(ByteView datagram);

bool isWait(ByteView datagram);

struct PairReply {
  Commit commit{};
  Bytes bridgePublicKey;  // 65 bytes
};
std::optional<PairReply> parsePairReply(ByteView datagram);

struct Midi {
  std::uint16_t seq = 0;
  Bytes bytes;
};
std::optional<Midi> parseMidi(ByteView datagram);

// Fields of a signed pong (0x25) or signed MIDI reply (0x31), read without checking the tag;
// ReplyVerifier does the checking.
struct SignedReply {
  std::uint8_t type = 0;
  Echo echo{};            // pong only
  std::uint16_t seq = 0;  // MIDI only
  KeyId keyId{};
  std::uint64_t counter = 0;
  Bytes midi;  // MIDI only
};
std::optional<SignedReply> parseSignedReply(ByteView datagram);

// Pairing values.
Commit commitment(ByteView publicKey);
// Both sides feed the phone's key first into the HKDF info, whoever computes.
std::optional<std::string> deriveKey(const EcKeyPair& own, ByteView peerPublicKey,
                                     ByteView phonePublicKey, ByteView bridgePublicKey);
std::string confirmationCode(ByteView phonePublicKey, ByteView bridgePublicKey);

std::uint16_t readUInt16(ByteView data, std::size_t at);
std::uint32_t readUInt32(ByteView data, std::size_t at);
std::uint64_t readUInt64(ByteView data, std::size_t at);

}  // namespace kavren::phone
