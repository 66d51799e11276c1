// Legacy phones: unsigned pings, MIDI and goodbyes. A legacy phone proves it was approved by
// sending its key text in its ping; the connection is then admitted and its later unsigned
// frames are served without the key. Once a key has signed a frame, unsigned packets for it
// are refused. Runs on wifiQueue only. Never log a key text, and never admit a connection
// for a key that signs.

#include <algorithm>
#include <string>

#include "bridge/bridge.h"
#include "link/frames.h"

namespace kavren {

namespace {

constexpr std::size_t kEchoOffset = 2;
constexpr std::size_t kEchoLength = 8;
constexpr std::size_t kNameOffset = kEchoOffset + kEchoLength;  // 10: a ping's minimum length
constexpr std::size_t kMidiOffset = 4;                          // legacy MIDI: 'M' 0x10 seq

}  // namespace

void Bridge::handleLegacy(ByteView data, const std::shared_ptr<Connection>& connection) {
  const std::size_t n = data.size();
  const std::uint8_t type = data[1];

  if (type == kTypeBye) {
    // A phone that signs says goodbye with a signed frame; an unsigned one cannot end it.
    if (wifiPeer == connection && !wifiPeerSigned) dropPeer("Wi-Fi: phone left");
    return;
  }

  std::string key;
  bool admitted = false;
  if (auto entry = legacyAuthed.find(connection.get()); entry != legacyAuthed.end()) {
    auto known = keyStates.find(entry->second.key);
    if (known != keyStates.end() && known->second.signs) {
      legacyAuthed.erase(entry);  // the key signs now: this connection is no longer admitted
    } else {
      key = entry->second.key;
      entry->second.seen = now();
      admitted = true;
    }
  }

  if (!admitted) {
    if (type != kTypePing || n < kNameOffset) return;
    ParsedPing ping = parsePing(data);
    if (isKey(ping.key) && phones.contains(*ping.key)) {
      auto known = keyStates.find(*ping.key);
      if (known != keyStates.end() && known->second.signs) {
        logRejected("Wi-Fi: refused an unsigned ping from " + connection->endpoint().text +
                    ": that phone's key signs its packets");
        return;
      }
      key = *ping.key;
    } else {
      auto handed = pairingPing(ping.name, connection);
      if (!handed) return;
      key = std::move(*handed);
    }
    authorizeLegacy(connection, key);
  }

  if (!takeOver(connection)) return;
  wifiPeerKey = key;
  wifiPeerSigned = false;
  wifiPeerReplies = false;
  if (type == kTypeMidi && n >= kMidiOffset) {
    const auto seq = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
    serveMidi(seq, data.subspan(kMidiOffset));
  } else if (type == kTypePing && n >= kNameOffset) {
    // An admitted legacy phone gets its key back in every pong: that is how the hand-off
    // reaches it, and it already holds the key otherwise.
    servePing(*connection, data.subspan(kEchoOffset, kEchoLength), parsePing(data).name, key,
              std::nullopt);
  }
}

void Bridge::authorizeLegacy(const std::shared_ptr<Connection>& connection,
                             const std::string& key) {
  if (!legacyAuthed.contains(connection.get()) && legacyAuthed.size() >= maxLegacyConnections) {
    auto oldest = legacyAuthed.end();
    for (auto it = legacyAuthed.begin(); it != legacyAuthed.end(); ++it) {
      if (it->second.conn == wifiPeer) continue;
      if (oldest == legacyAuthed.end() || it->second.seen < oldest->second.seen) oldest = it;
    }
    if (oldest != legacyAuthed.end()) {
      auto evicted = oldest->second.conn;
      legacyAuthed.erase(oldest);
      evicted->cancel();
    }
  }
  legacyAuthed.insert_or_assign(connection.get(), LegacyAuth{connection, key, now()});
}

Bridge::ParsedPing Bridge::parsePing(ByteView data) {
  const std::size_t n = data.size();
  if (n <= kNameOffset) return {};
  const auto begin = data.begin() + static_cast<std::ptrdiff_t>(kNameOffset);
  const auto separator = std::find(begin, data.end(), kKeySeparator);
  ParsedPing ping;
  ping.name = ByteView(begin, separator);
  if (separator == data.end()) return ping;
  const ByteView keyBytes(separator + 1, data.end());
  // Key texts are ASCII; anything else cannot be one.
  if (std::any_of(keyBytes.begin(), keyBytes.end(), [](std::uint8_t b) { return b >= 0x80; }))
    return ping;
  ping.key = std::string(keyBytes.begin(), keyBytes.end());
  return ping;
}

bool Bridge::isKey(const std::optional<std::string>& text) {
  static constexpr std::size_t kKeyLength = 32;
  if (!text || text->size() != kKeyLength) return false;
  // Lower case only: the same key in upper case would be a different HMAC key.
  return std::all_of(text->begin(), text->end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace kavren
