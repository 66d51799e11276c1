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
constexpr std::size_t kPairKeyOffset = kEchoOffset + kEchoLength;  // commit or public key

std::uint16_t readSeq(ByteView bytes) {
  return static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]);
}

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
  LegacyPing ping{bytes.subspan(kEchoOffset, kEchoLength), {}, std::nullopt};
  const ByteView rest = bytes.subspan(kPingNameOffset);
  const auto separator = std::find(rest.begin(), rest.end(), kKeySeparator);
  ping.name = ByteView(rest.begin(), separator);
  if (separator == rest.end()) return ping;
  const ByteView key(separator + 1, rest.end());
  // Key texts are ASCII; anything else cannot be one.
  if (std::any_of(key.begin(), key.end(), [](std::uint8_t b) { return b >= 0x80; })) return ping;
  ping.key = std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
  return ping;
}

SignedFrame readSigned(ByteView bytes) {
  const std::uint8_t type = bytes[1];
  const std::size_t k = LinkV2::keyIdOffset(type);
  SignedFrame frame;
  frame.type = type;
  frame.keyId = LinkV2::readUInt32(bytes, k);
  frame.counter = LinkV2::readUInt64(bytes, k + LinkV2::keyIdLength);
  frame.signedBytes = bytes.first(bytes.size() - LinkV2::tagLength);
  frame.tag = bytes.last(LinkV2::tagLength);
  const std::size_t fieldsEnd = k + LinkV2::keyIdLength + LinkV2::counterLength;
  switch (type) {
    case LinkV2::typePingSigned:
    case LinkV3::typePingV3:
      frame.kind = type == LinkV3::typePingV3 ? SignedFrame::Kind::pingV3 : SignedFrame::Kind::ping;
      frame.echo = bytes.subspan(kEchoOffset, kEchoLength);
      frame.name = frame.signedBytes.subspan(fieldsEnd);
      break;
    case LinkV2::typeMidiSigned:
      frame.kind = SignedFrame::Kind::midi;
      frame.seq = readSeq(bytes);
      frame.midi = frame.signedBytes.subspan(fieldsEnd);
      break;
    default:
      frame.kind = SignedFrame::Kind::bye;
      break;
  }
  return frame;
}

}  // namespace

std::optional<PhoneDatagram> parsePhoneDatagram(ByteView bytes) {
  if (bytes.size() < 2 || bytes[0] != kFrameMagic) return std::nullopt;
  const std::uint8_t type = bytes[1];
  const std::size_t n = bytes.size();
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
    case kTypeBye:
      return LegacyBye{};
    case kTypePing:
      if (n >= kPingNameOffset) return readLegacyPing(bytes);
      break;
    case kTypeMidi:
      if (n >= kMidiOffset) return LegacyMidi{readSeq(bytes), bytes.subspan(kMidiOffset)};
      break;
    default:
      break;
  }
  return LegacyOther{type};
}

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
  static constexpr std::array<std::uint8_t, 2> kWait{kFrameMagic, LinkV3::typeWait};
  return kWait;
}

Bytes pongFrame(ByteView echo, std::optional<std::string_view> key) {
  Bytes reply;
  reply.reserve(2 + echo.size() + (key ? 1 + key->size() : 0));
  reply = {kFrameMagic, kTypePong};
  reply.insert(reply.end(), echo.begin(), echo.end());
  if (key) {
    // The hand-off of a legacy phone's key: the protocol sends it in the clear, by design.
    reply.push_back(kKeySeparator);
    reply.insert(reply.end(), key->begin(), key->end());
  }
  return reply;
}

Bytes signedPongFrame(std::string_view key, ByteView echo, std::uint64_t counter) {
  std::array<std::uint8_t, 2 + kEchoLength> head{kFrameMagic, LinkV3::typePongSigned};
  std::copy_n(echo.begin(), std::min(echo.size(), kEchoLength), head.begin() + 2);
  return LinkV3::signedReply(key, ByteView(head).first(2 + std::min(echo.size(), kEchoLength)),
                             counter, {});
}

Bytes midiFrame(std::uint16_t seq, ByteView midi) {
  Bytes frame;
  frame.reserve(kMidiOffset + midi.size());
  frame = {kFrameMagic, kTypeMidi, static_cast<std::uint8_t>(seq >> 8),
           static_cast<std::uint8_t>(seq)};
  frame.insert(frame.end(), midi.begin(), midi.end());
  return frame;
}

Bytes midiReplyFrame(std::string_view key, std::uint16_t seq, std::uint64_t counter,
                     ByteView midi) {
  const std::array<std::uint8_t, 4> head = {kFrameMagic, LinkV3::typeMidiReply,
                                            static_cast<std::uint8_t>(seq >> 8),
                                            static_cast<std::uint8_t>(seq)};
  return LinkV3::signedReply(key, head, counter, midi);
}

}  // namespace kavren
