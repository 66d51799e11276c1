// The receiving end of signed frames: signed and v3 pings, signed MIDI and signed goodbyes.
// Each frame is checked in a fixed order (length, key id, tag, counter window) and changes
// nothing until every check has passed; then the key's state is recorded, the weaker ways the
// same phone used before are retired, and the frame is served. Runs on wifiQueue only.
// Never read a field before the length check, never look at the counter before the tag,
// and never hand out a key that signs.

#include <array>
#include <vector>

#include "bridge/bridge.h"
#include "link/frames.h"
#include "link/link_v2.h"
#include "link/link_v3.h"

namespace kavren {

namespace {

constexpr std::size_t kEchoOffset = 2;
constexpr std::size_t kEchoLength = 8;
constexpr std::size_t kPingNameOffset = 22;  // after t, key id and counter
constexpr std::size_t kMidiOffset = 16;      // after seq, key id and counter
// Key id, counter and tag: what every signed frame carries beyond its head.
constexpr std::size_t kSignedOverhead =
    LinkV2::keyIdLength + LinkV2::counterLength + LinkV2::tagLength;

}  // namespace

void Bridge::handleSigned(ByteView data, const std::shared_ptr<Connection>& connection) {
  const std::size_t n = data.size();
  const std::uint8_t type = data[1];
  const std::size_t k = LinkV2::keyIdOffset(type);
  if (n < k + kSignedOverhead) return;
  const bool isPing = type == LinkV2::typePingSigned || type == LinkV3::typePingV3;
  const ByteView body = data.first(n - LinkV2::tagLength);

  auto known = keyById.find(LinkV2::readUInt32(data, k));
  if (known == keyById.end()) {
    // Not an error: a v2 phone without a key pings in the signed format to ask for one, and
    // a v3 phone whose key was forgotten is told to wait.
    if (type == LinkV2::typePingSigned) {
      const ByteView name = body.subspan(kPingNameOffset);
      auto key = pairingPing(name, connection);
      if (!key) return;
      authorizeLegacy(connection, *key);
      if (!takeOver(connection)) return;
      wifiPeerKey = *key;
      wifiPeerSigned = false;
      wifiPeerReplies = false;
      servePing(*connection, data.subspan(kEchoOffset, kEchoLength), name, *key, std::nullopt);
    } else if (type == LinkV3::typePingV3) {
      const std::string host = hostKey(*connection);
      if (sessions.contains(host)) return;  // the pairing in progress answers that phone
      if (lockedOut(*connection, host)) return;
      if (mayReply(host)) sendWait(*connection);
    }
    return;
  }
  const std::string key = known->second;

  const LinkV2::Tag expected = LinkV2::tag(key, body);
  if (!LinkV2::equal(expected, data.last(LinkV2::tagLength))) {
    logRejected("Wi-Fi: dropped a packet with a wrong signature from " +
                connection->endpoint().text);
    return;
  }

  // The window is offered the counter in place only when a state exists: a refused counter
  // changes nothing, and a key without a state gets one only once its frame is accepted.
  const std::uint64_t counter = LinkV2::readUInt64(data, k + LinkV2::keyIdLength);
  auto stateIt = keyStates.find(key);
  bool oldSigns = false;
  bool oldReplies = false;
  if (stateIt != keyStates.end()) {
    oldSigns = stateIt->second.signs;
    oldReplies = stateIt->second.replies;
    if (!stateIt->second.window.accept(counter)) return;
  } else {
    KeyState fresh;
    if (!fresh.window.accept(counter)) return;
    stateIt = keyStates.emplace(key, std::move(fresh)).first;
  }

  auto phoneName = [&] {
    auto it = phones.find(key);
    return it == phones.end() ? std::string("?") : it->second;
  };
  bool replies = oldReplies;
  if (type == LinkV3::typePingV3) {
    replies = true;
    if (!oldReplies)
      log("Wi-Fi: \"" + phoneName() +
          "\" checks Vuvo's replies now: pongs and feedback are signed");
  } else if (type == LinkV2::typePingSigned) {
    replies = false;
  }
  KeyState& accepted = stateIt->second;
  accepted.signs = true;
  accepted.replies = replies;
  accepted.dirty = true;

  if (!sessions.empty()) {
    std::erase_if(sessions, [&](const auto& entry) { return entry.second.key == key; });
    // A signed frame from an address ends a pairing there that was never approved: that
    // phone already holds a working key.
    if (auto address = host(connection->endpoint())) {
      if (auto it = sessions.find(*address); it != sessions.end() && !it->second.approvedUntil)
        endSession(*address, it->second);
    }
  }

  if (!oldSigns) {
    saveKeyStates();
    std::erase_if(handoff, [&](const auto& entry) { return entry.second.key == key; });
    std::vector<std::shared_ptr<Connection>> cut;
    std::erase_if(legacyAuthed, [&](const auto& entry) {
      if (entry.second.key != key) return false;
      if (entry.second.conn != connection && entry.second.conn != wifiPeer)
        cut.push_back(entry.second.conn);
      return true;
    });
    for (const auto& old : cut) old->cancel();
    log("Wi-Fi: \"" + phoneName() +
        "\" signs its packets now: its key is no longer sent, unsigned packets for it are refused");
  }

  if (type == LinkV2::typeByeSigned) {
    if (wifiPeer && wifiPeerKey == key &&
        host(wifiPeer->endpoint()) == host(connection->endpoint()))
      dropPeer("Wi-Fi: phone left");
    return;  // a goodbye never takes over the link
  }

  if (!takeOver(connection)) return;
  wifiPeerKey = key;
  wifiPeerSigned = true;
  wifiPeerReplies = replies;
  if (isPing) {
    servePing(*connection, data.subspan(kEchoOffset, kEchoLength), body.subspan(kPingNameOffset),
              std::nullopt, replies ? std::optional<std::string>(key) : std::nullopt);
  } else if (type == LinkV2::typeMidiSigned) {
    const auto seq = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
    serveMidi(seq, body.subspan(kMidiOffset));
  }
}

}  // namespace kavren
