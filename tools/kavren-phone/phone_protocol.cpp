/*
 * Builds and parses the phone's datagrams for the bridge. Each frame starts with the magic byte
 * and a type byte, and multi-byte integers are big-endian. Phone-signed frames add a 4-byte key
 * id, an 8-byte counter, a body and an 8-byte HMAC tag keyed by the key text. Parsers check the
 * head and length, then copy fields at fixed offsets; they leave tag checks to the caller. The
 * pairing helpers derive the commitment, the shared key and the confirmation code from the two
 * public keys.
 */
#include "phone_protocol.h"

#include <algorithm>
#include <cstdio>

namespace kavren::phone {

namespace {

void append(Bytes& out, ByteView data) {
  out.insert(out.end(), data.begin(), data.end());
}

// Big-endian, so 0x0102 is written as 01 02.
void appendUInt16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// Most significant byte first, so a counter of 1 is seven zero bytes and then 01.
void appendUInt64(Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

Bytes head(std::uint8_t type) {
  return Bytes{frame::magic, type};
}

// head || key id || counter || rest || tag(head .. rest): the shape of every phone-signed frame.
Bytes finishSigned(Bytes frame, std::string_view key, std::uint64_t counter, ByteView rest) {
  // The tag covers every byte appended before it, including the magic and type bytes, and goes
  // last.
  append(frame, keyId(key));
  appendUInt64(frame, counter);
  append(frame, rest);
  append(frame, tag(key, frame));
  return frame;
}

bool hasHead(ByteView datagram, std::uint8_t type) {
  return datagram.size() >= 2 && datagram[0] == frame::magic && datagram[1] == type;
}

// Copies N bytes from offset at without a bounds check; every caller checks the datagram's length
// first.
template <std::size_t N>
std::array<std::uint8_t, N> take(ByteView data, std::size_t at) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}

}  // namespace

// Only lower-case digits pass, which is the form hex() produces.
bool isKeyText(std::string_view text) {
  return text.size() == kKeyTextLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

KeyId keyId(std::string_view key) {
  // Hashes the key's text bytes, not the bytes they spell in hex, and keeps the first 4 of 32.
  return take<4>(sha256(bytesOf(key)), 0);
}

Tag tag(std::string_view key, ByteView data) {
  // The key text itself is the HMAC key; the 32-byte result is cut to its first 8 bytes.
  return take<8>(hmacSha256(bytesOf(key), data), 0);
}

Tag replyTag(std::string_view key, ByteView data) {
  Bytes input;
  input.reserve(data.size() + 1);
  // The domain byte in front makes a reply tag's input differ from a frame tag's input over the
  // same bytes.
  input.push_back(kReplyDomain);
  append(input, data);
  return tag(key, input);
}

Bytes legacyPing(const Echo& echo, std::string_view name, std::string_view key) {
  Bytes out = head(frame::ping);
  append(out, echo);
  append(out, bytesOf(name));
  // Without a key, nothing follows the name, not even the separator.
  if (!key.empty()) {
    out.push_back(frame::keySeparator);
    append(out, bytesOf(key));
  }
  return out;
}

Bytes legacyMidi(std::uint16_t seq, ByteView midi) {
  Bytes out = head(frame::midi);
  appendUInt16(out, seq);
  append(out, midi);
  return out;
}

Bytes legacyBye() {
  return head(frame::bye);
}

Bytes signedPing(std::string_view key, PingKind kind, const Echo& echo, std::uint64_t counter,
                 std::string_view name) {
  // The PingKind value itself is the frame's type byte.
  Bytes out = head(static_cast<std::uint8_t>(kind));
  append(out, echo);
  return finishSigned(std::move(out), key, counter, bytesOf(name));
}

Bytes signedMidi(std::string_view key, std::uint16_t seq, std::uint64_t counter, ByteView midi) {
  Bytes out = head(frame::midiSigned);
  appendUInt16(out, seq);
  return finishSigned(std::move(out), key, counter, midi);
}

Bytes signedBye(std::string_view key, std::uint64_t counter) {
  // With an empty body, a signed bye is the head, key id, counter and tag.
  return finishSigned(head(frame::byeSigned), key, counter, {});
}

Bytes pairCommit(const Echo& echo, const Commit& commit, std::string_view name) {
  Bytes out = head(frame::pairCommit);
  append(out, echo);
  append(out, commit);
  append(out, bytesOf(name));
  return out;
}

Bytes pairReveal(const Echo& echo, ByteView publicKey, std::string_view name) {
  Bytes out = head(frame::pairReveal);
  append(out, echo);
  append(out, publicKey);
  append(out, bytesOf(name));
  return out;
}

std::optional<Pong> parsePong(ByteView datagram) {
  constexpr std::size_t plain = 10;
  // 10 is the 2 head bytes plus the 8 echo bytes; exactly 10 bytes means a pong with no key.
  if (!hasHead(datagram, frame::pong) || datagram.size() < plain) return std::nullopt;
  Pong pong;
  pong.echo = take<8>(datagram, 2);
  if (datagram.size() > plain) {
    // Anything after the echo must be a key hand-over; other trailing bytes are not a pong.
    if (datagram[plain] != frame::keySeparator) return std::nullopt;
    // The key is every byte after the separator, taken as text unchecked; callers can test it with
    // isKeyText.
    pong.key = std::string(datagram.begin() + plain + 1, datagram.end());
  }
  return pong;
}

bool isWait(ByteView datagram) {
  // Exactly two bytes; anything trailing means the datagram is not a wait.
  return datagram.size() == 2 && hasHead(datagram, frame::wait);
}

std::optional<PairReply> parsePairReply(ByteView datagram) {
  if (!hasHead(datagram, frame::pairReply) || datagram.size() != frame::pairReplyLength) {
    return std::nullopt;
  }
  PairReply reply;
  reply.commit = take<kCommitLength>(datagram, 2);
  // The bridge key is whatever follows the head and the commit. Whether it is a point on the curve
  // is checked only later, in sharedSecret.
  reply.bridgePublicKey.assign(datagram.begin() + 2 + kCommitLength, datagram.end());
  return reply;
}

std::optional<Midi> parseMidi(ByteView datagram) {
  if (!hasHead(datagram, frame::midi) || datagram.size() < frame::midiMinimum) return std::nullopt;
  return Midi{readUInt16(datagram, 2), Bytes(datagram.begin() + 4, datagram.end())};
}

std::optional<SignedReply> parseSignedReply(ByteView datagram) {
  SignedReply reply;
  // Signed pong offsets are echo 2..9, key id 10..13 and counter 14..21. The bytes after the
  // counter are not read here.
  if (hasHead(datagram, frame::pongSigned) && datagram.size() == frame::signedPongLength) {
    reply.type = frame::pongSigned;
    reply.echo = take<8>(datagram, 2);
    reply.keyId = take<4>(datagram, 10);
    reply.counter = readUInt64(datagram, 14);
    return reply;
  }
  if (hasHead(datagram, frame::midiReply) && datagram.size() >= frame::midiReplyMinimum) {
    reply.type = frame::midiReply;
    reply.seq = readUInt16(datagram, 2);
    reply.keyId = take<4>(datagram, 4);
    reply.counter = readUInt64(datagram, 8);
    // The MIDI runs from byte 16 to 8 bytes before the end; those last 8 are the tag, left
    // unchecked here.
    reply.midi.assign(datagram.begin() + 16, datagram.end() - 8);
    return reply;
  }
  return std::nullopt;
}

Commit commitment(ByteView publicKey) {
  return sha256(publicKey);
}

std::optional<std::string> deriveKey(const EcKeyPair& own, ByteView peerPublicKey,
                                     ByteView phonePublicKey, ByteView bridgePublicKey) {
  // The HKDF info is kHkdfInfo followed by the phone's key and then the bridge's, so both sides
  // reach the same key only when they use this order.
  auto secret = own.sharedSecret(peerPublicKey);
  if (!secret) return std::nullopt;
  Bytes info;
  append(info, bytesOf(kHkdfInfo));
  append(info, phonePublicKey);
  append(info, bridgePublicKey);
  constexpr std::size_t keyBytes = kKeyTextLength / 2;
  auto derived = hkdfSha256(*secret, bytesOf(kHkdfSalt), info, keyBytes);
  if (!derived) return std::nullopt;
  // Two lower-case digits per derived byte, the form isKeyText accepts.
  return hex(*derived);
}

std::string confirmationCode(ByteView phonePublicKey, ByteView bridgePublicKey) {
  Bytes both;
  append(both, phonePublicKey);
  append(both, bridgePublicKey);
  // The first 4 hash bytes are read big-endian and reduced by kCodeModulus; the phone key always
  // comes first in the hash.
  std::uint32_t value = readUInt32(sha256(both), 0) % kCodeModulus;
  char text[8];
  // Zero-padded to at least four digits, so 42 becomes "0042"; the 8-byte buffer holds up to seven
  // digits and the terminator.
  std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(value));
  return text;
}

// Big-endian with no bounds check; callers make sure at+2 is within the data.
std::uint16_t readUInt16(ByteView data, std::size_t at) {
  return static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
}

std::uint32_t readUInt32(ByteView data, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | data[at + i];
  return value;
}

std::uint64_t readUInt64(ByteView data, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | data[at + i];
  return value;
}

}  // namespace kavren::phone
