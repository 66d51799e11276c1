// Pairing: the commitment to a phone's public key, the key both sides derive by P-256 ECDH and
// HKDF, the four-digit code the user compares, the pair reply frame, the bridge's signed
// reply frames (tagged with the reply domain byte) and the hex text of byte strings.
// Stateless and thread-safe; only deriveKey can fail, and it fails by returning nothing. Never
// log or show a derived key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/bytes.h"
#include "link/link_v2.h"
#include "link/private_key.h"
#include "link/protocol_constants.h"

namespace kavren::LinkV3 {

inline constexpr std::uint8_t typeWait = 0x03;
inline constexpr std::uint8_t typePairReply = 0x04;
inline constexpr std::uint8_t typePingV3 = 0x23;      // '#': a ping asking for signed replies
inline constexpr std::uint8_t typePairCommit = 0x24;  // '$'
inline constexpr std::uint8_t typePongSigned = 0x25;  // '%'
inline constexpr std::uint8_t typePairReveal = 0x26;  // '&'
inline constexpr std::uint8_t typeMidiReply = 0x31;   // '1'

// Shared with the phone app; the build supplies them.
// Put ahead of a bridge frame in its tag input, never sent: a phone's frame reflected back at
// it can then never pass as one of the bridge's.
inline constexpr std::uint8_t replyDomain = build::kReplyDomain;
inline constexpr std::string_view hkdfSalt = build::kHkdfSalt;
inline constexpr std::string_view hkdfInfo = build::kHkdfInfo;

inline constexpr std::size_t publicKeyLength = 65;
inline constexpr std::size_t commitLength = 32;
inline constexpr std::size_t commitEnd = 10 + commitLength;     // commit frame: t, then commit
inline constexpr std::size_t revealEnd = 10 + publicKeyLength;  // reveal frame: t, then key

inline constexpr std::uint32_t codeModulus = 10000;
// How far the reply counter jumps at start-up, so that no counter used since the last save
// is used again.
inline constexpr std::uint64_t counterSaveMargin = 1000000;
// Age in seconds after which a pairing session may be replaced.
inline constexpr double replaceAfter = 5.0;

// The service's TXT entry that announces pairing.
inline constexpr std::string_view txtKey = "p";
inline constexpr std::string_view txtVersion = "3";

using Commit = std::array<std::uint8_t, commitLength>;

// SHA-256 over `bytes`: what a phone commits to before it reveals its public key.
Commit commitment(ByteView bytes);

// The phone key both sides derive: ECDH of `own` with `peer` (a 65-byte X9.63 public key),
// HKDF-SHA256 with salt hkdfSalt and info hkdfInfo + phonePub + linkPub (the phone's key first
// on both sides), 16 bytes as 32 lowercase hex characters. Nothing for a peer key that is not
// 65 bytes, not uncompressed or not on the curve; never throws.
std::optional<std::string> deriveKey(const PrivateKey& own, ByteView peer, ByteView phonePub,
                                     ByteView linkPub);

// The confirmation code: SHA-256 over phonePub + linkPub, the first 4 bytes big-endian, modulo
// codeModulus, as exactly 4 digits with leading zeros.
std::string code(ByteView phonePub, ByteView linkPub);

// 4D 04, commit, linkPub: the 99-byte pair reply.
Bytes pairReply(ByteView commit, ByteView linkPub);

// A bridge-to-phone frame: head + key id + counter + rest + replyTag over all of that.
Bytes signedReply(std::string_view key, ByteView head, std::uint64_t counter, ByteView rest);

// LinkV2::tag over replyDomain followed by `bytes`: what the phone checks on a bridge frame.
LinkV2::Tag replyTag(std::string_view key, ByteView bytes);

// Two lowercase hex digits per byte, no separators; empty for no bytes.
std::string hex(ByteView bytes);

// Built-in known answers for pairing and signed replies (selftest.cpp). Generates one random
// key pair per run.
bool selfTest();

}  // namespace kavren::LinkV3
