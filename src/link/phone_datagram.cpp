/*
 * Parses datagrams from phones and builds the frames sent back to them. parsePhoneDatagram first
 * checks the magic byte. It then sends the four signed types through signedMinimum and readSigned,
 * and the pairing and legacy types through a switch. The results hold views into the caller's
 * buffer. mayBePhoneFrame applies the same length rules without parsing. The builders write into
 * FrameBytes in place. The signed replies share one helper that appends the reply-domain tag from
 * a prepared HmacKey; the string-key overloads prepare that key per call.
 */
#include "link/phone_datagram.h"

#include <algorithm>
#include <array>

#include "link/frames.h"
#include "link/link_v2.h"
#include "link/link_v3.h"

namespace kavren {

namespace {

constexpr std::size_t kEchoOffset = 2;
constexpr std::size_t kEchoLength = 8;
constexpr std::size_t kPingNameOffset = kEchoOffset + kEchoLength;  // 10: a legacy ping's minimum
constexpr std::size_t kMidiOffset = 4;                              // after 'M', type and seq
// Key id, counter and tag: what every signed frame carries beyond its head.
constexpr std::size_t kSignedOverhead =
    LinkV2::keyIdLength + LinkV2::counterLength + LinkV2::tagLength;
// Both pairing frames put their payload right after the echo, at byte 10, which is where commitEnd
// and revealEnd start counting from.
constexpr std::size_t kPairKeyOffset = kEchoOffset + kEchoLength;  // commit or public key

// The caller must already have checked that there are at least 4 bytes; the sequence is bytes 2
// and 3, big-endian.
std::uint16_t readSeq(ByteView bytes) {
  return static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]);
}

// Only the four signed types get a minimum here; nullopt sends the caller on to the pairing and
// legacy cases. Each minimum is the key-id offset plus 20: 10 + 20 = 30 for a ping, 4 + 20 = 24
// for signed MIDI and 2 + 20 = 22 for a bye.
std::optional<std::size_t> signedMinimum(std::uint8_t type) {
  switch (type) {
    case LinkV2::typePingSigned:
    case LinkV3::typePingV3:
    case LinkV2::typeMidiSigned:
    case LinkV2::typeByeSigned:
      return LinkV2::keyIdOffset(type) + kSignedOverhead;
    default:
      return std::nullopt;
  }
}

LegacyPing readLegacyPing(ByteView bytes) {
  // The caller has ensured at least 10 bytes. The name runs from byte 10 to the first separator or
  // to the end.
  LegacyPing ping{bytes.subspan(kEchoOffset, kEchoLength), {}, std::nullopt};
  const ByteView rest = bytes.subspan(kPingNameOffset);
  const auto separator = std::find(rest.begin(), rest.end(), kKeySeparator);
  ping.name = ByteView(rest.begin(), separator);
  // Without a separator there is no key; a separator followed by nothing gives an empty key text.
  if (separator == rest.end()) return ping;
  const ByteView key(separator + 1, rest.end());
  // Key texts are ASCII; anything else cannot be one.
  if (std::any_of(key.begin(), key.end(), [](std::uint8_t b) { return b >= 0x80; })) return ping;
  // The key text points into the datagram, so it is valid only while the caller's buffer is.
  ping.key = std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
  return ping;
}

// Called only once the length has reached signedMinimum, so the key id, counter and tag lie within
// the bytes.
SignedFrame readSigned(ByteView bytes) {
  const std::uint8_t type = bytes[1];
  const std::size_t k = LinkV2::keyIdOffset(type);
  SignedFrame frame;
  frame.type = type;
  frame.keyId = LinkV2::readUInt32(bytes, k);
  frame.counter = LinkV2::readUInt64(bytes, k + LinkV2::keyIdLength);
  // signedBytes is everything the tag covers. Whatever lies between the fixed fields and the tag
  // becomes the name or the MIDI.
  frame.signedBytes = bytes.first(bytes.size() - LinkV2::tagLength);
  frame.tag = bytes.last(LinkV2::tagLength);
  const std::size_t fieldsEnd = k + LinkV2::keyIdLength + LinkV2::counterLength;
  switch (type) {
    case LinkV2::typePingSigned:
    case LinkV3::typePingV3:
      frame.kind = type == LinkV3::typePingV3 ? SignedFrame::Kind::pingV3 : SignedFrame::Kind::ping;
      frame.echo = bytes.subspan(kEchoOffset, kEchoLength);
      // The name is whatever lies between the counter and the tag, and may be empty.
      frame.name = frame.signedBytes.subspan(fieldsEnd);
      break;
    case LinkV2::typeMidiSigned:
      frame.kind = SignedFrame::Kind::midi;
      frame.seq = readSeq(bytes);
      frame.midi = frame.signedBytes.subspan(fieldsEnd);
      break;
    default:
      // Only the signed bye reaches this branch, because signedMinimum admits no other type.
      frame.kind = SignedFrame::Kind::bye;
      break;
  }
  return frame;
}

}  // namespace

std::optional<PhoneDatagram> parsePhoneDatagram(ByteView bytes) {
  // Fewer than 2 bytes or a wrong magic byte gives nothing. Past this check, an unknown type still
  // ends as LegacyOther.
  if (bytes.size() < 2 || bytes[0] != kFrameMagic) return std::nullopt;
  const std::uint8_t type = bytes[1];
  const std::size_t n = bytes.size();
  // Signed types come first, and a signed frame that is too short is dropped rather than reported
  // as LegacyOther.
  if (const auto minimum = signedMinimum(type)) {
    if (n < *minimum) return std::nullopt;
    return readSigned(bytes);
  }
  switch (type) {
    case LinkV3::typePairCommit:
      if (n < LinkV3::commitEnd) return std::nullopt;
      return PairCommit{bytes.subspan(kEchoOffset, kEchoLength),
                        bytes.subspan(kPairKeyOffset, LinkV3::commitLength)};
    case LinkV3::typePairReveal:
      if (n < LinkV3::revealEnd) return std::nullopt;
      return PairReveal{bytes.subspan(kEchoOffset, kEchoLength),
                        bytes.subspan(kPairKeyOffset, LinkV3::publicKeyLength),
                        bytes.subspan(LinkV3::revealEnd)};
    // A legacy bye needs nothing beyond its type.
    case kTypeBye:
      return LegacyBye{};
    case kTypePing:
      // Legacy pings and MIDI that are too short fall through to LegacyOther rather than being
      // dropped.
      if (n >= kPingNameOffset) return readLegacyPing(bytes);
      break;
    case kTypeMidi:
      // The MIDI payload is every byte after the sequence, and may be empty.
      if (n >= kMidiOffset) return LegacyMidi{readSeq(bytes), bytes.subspan(kMidiOffset)};
      break;
    default:
      break;
  }
  return LegacyOther{type};
}

// Uses the same length rules as parsePhoneDatagram. Unknown types and short legacy pings or MIDI
// give false here, where the parser returns LegacyOther.
bool mayBePhoneFrame(ByteView bytes) {
  if (bytes.size() < 2 || bytes[0] != kFrameMagic) return false;
  const std::uint8_t type = bytes[1];
  if (const auto minimum = signedMinimum(type)) return bytes.size() >= *minimum;
  switch (type) {
    case LinkV3::typePairCommit:
      return bytes.size() >= LinkV3::commitEnd;
    case LinkV3::typePairReveal:
      return bytes.size() >= LinkV3::revealEnd;
    case kTypeBye:
      return true;
    case kTypePing:
      return bytes.size() >= kPingNameOffset;
    case kTypeMidi:
      return bytes.size() >= kMidiOffset;
    default:
      return false;
  }
}

ByteView waitFrame() {
  // Static storage keeps the returned view valid for the whole program.
  static constexpr std::array<std::uint8_t, 2> kWait{kFrameMagic, LinkV3::typeWait};
  return kWait;
}

namespace {

// head + key id + counter + rest + the reply tag (replyDomain ahead of all that), in one pass
// into the frame.
FrameBytes signedReply(const ReplyKey& key, ByteView head, std::uint64_t counter, ByteView rest) {
  // For a pong with a 10-byte head and no rest, the body is 10 + 4 + 8 = 22 bytes, and the frame
  // is 30.
  const std::size_t body = head.size() + LinkV2::keyIdLength + LinkV2::counterLength + rest.size();
  FrameBytes frame;
  const std::span<std::uint8_t> out = frame.resize(body + LinkV2::tagLength);
  auto at = std::copy(head.begin(), head.end(), out.begin());
  // Key id, then counter, most significant byte first, in the order LinkV2::readUInt32 and
  // readUInt64 read them back.
  for (int shift = 24; shift >= 0; shift -= 8) *at++ = static_cast<std::uint8_t>(key.id >> shift);
  for (int shift = 56; shift >= 0; shift -= 8) *at++ = static_cast<std::uint8_t>(counter >> shift);
  at = std::copy(rest.begin(), rest.end(), at);
  const std::uint8_t domain = LinkV3::replyDomain;
  // The tag covers only the body. The domain byte is passed separately, so it is never written
  // into the frame.
  const LinkV2::Tag tag = key.hmac.tag(ByteView(&domain, 1), out.first(body));
  std::copy(tag.begin(), tag.end(), at);
  return frame;
}

}  // namespace

FrameBytes pongFrame(ByteView echo, std::optional<std::string_view> key) {
  FrameBytes reply;
  // The size is magic, type and echo, plus, for a hand-off, one separator byte and the key text.
  const std::span<std::uint8_t> out = reply.resize(2 + echo.size() + (key ? 1 + key->size() : 0));
  out[0] = kFrameMagic;
  out[1] = kTypePong;
  auto at = std::copy(echo.begin(), echo.end(), out.begin() + 2);
  if (key) {
    // The hand-off of a legacy phone's key: the protocol sends it in the clear, by design.
    *at++ = kKeySeparator;
    std::copy(key->begin(), key->end(), at);
  }
  return reply;
}

FrameBytes signedPongFrame(const ReplyKey& key, ByteView echo, std::uint64_t counter) {
  std::array<std::uint8_t, 2 + kEchoLength> head{kFrameMagic, LinkV3::typePongSigned};
  // An echo longer than 8 bytes is cut to 8; a shorter one makes the head shorter rather than
  // being padded.
  const std::size_t echoLength = std::min(echo.size(), kEchoLength);
  std::copy_n(echo.begin(), echoLength, head.begin() + 2);
  return signedReply(key, ByteView(head).first(2 + echoLength), counter, {});
}

FrameBytes midiFrame(std::uint16_t seq, ByteView midi) {
  FrameBytes frame;
  const std::span<std::uint8_t> out = frame.resize(kMidiOffset + midi.size());
  out[0] = kFrameMagic;
  out[1] = kTypeMidi;
  out[2] = static_cast<std::uint8_t>(seq >> 8);
  out[3] = static_cast<std::uint8_t>(seq);
  std::copy(midi.begin(), midi.end(), out.begin() + kMidiOffset);
  return frame;
}

FrameBytes midiReplyFrame(const ReplyKey& key, std::uint16_t seq, std::uint64_t counter,
                          ByteView midi) {
  // The sequence goes big-endian into bytes 2 and 3, the bytes readSeq reads.
  const std::array<std::uint8_t, 4> head = {kFrameMagic, LinkV3::typeMidiReply,
                                            static_cast<std::uint8_t>(seq >> 8),
                                            static_cast<std::uint8_t>(seq)};
  return signedReply(key, head, counter, midi);
}

FrameBytes signedPongFrame(std::string_view key, ByteView echo, std::uint64_t counter) {
  // Prepares the key for this one frame, computes its id and hands both to the ReplyKey overload,
  // so both overloads produce the same bytes.
  const HmacKey prepared(key);
  return signedPongFrame(ReplyKey{prepared, LinkV2::keyIdNumber(key)}, echo, counter);
}

FrameBytes midiReplyFrame(std::string_view key, std::uint16_t seq, std::uint64_t counter,
                          ByteView midi) {
  // Like the pong overload, this prepares the key only for this single frame.
  const HmacKey prepared(key);
  return midiReplyFrame(ReplyKey{prepared, LinkV2::keyIdNumber(key)}, seq, counter, midi);
}

}  // namespace kavren
