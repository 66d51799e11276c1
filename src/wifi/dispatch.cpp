// The receive loop of each connection and the dispatch of every datagram to its protocol
// family by its type byte. A connection that a datagram leaves neither active nor admitted
// for legacy traffic is cancelled shortly after, so that unserved senders never pile up.
// Runs on wifiQueue only. Never look past byte 1 here: the handlers own the formats.

#include "bridge/bridge.h"
#include "link/frames.h"
#include "link/link_v2.h"
#include "link/link_v3.h"

namespace kavren {

void Bridge::receive(const std::shared_ptr<Connection>& connection) {
  // The completion holds the connection weakly: an armed receive must not keep a cancelled
  // connection alive. While the connection is live the network's table holds it.
  connection->receive(
      [weak = weak_from_this(), weakConnection = std::weak_ptr<Connection>(connection)](
          std::optional<Bytes> data, std::optional<std::string> error) {
        auto self = weak.lock();
        auto live = weakConnection.lock();
        if (!self || !live) return;
        if (data) self->handleDatagram(*data, live);
        // After an error the loop ends quietly; the connection's state handler deals with
        // closing and failures.
        if (!error) self->receive(live);
      });
}

void Bridge::handleDatagram(ByteView bytes, const std::shared_ptr<Connection>& connection) {
  if (bytes.size() >= 2 && bytes[0] == kFrameMagic) {
    switch (bytes[1]) {
      case LinkV2::typePingSigned:
      case LinkV3::typePingV3:
      case LinkV2::typeMidiSigned:
      case LinkV2::typeByeSigned:
        handleSigned(bytes, connection);
        break;
      case LinkV3::typePairCommit:
      case LinkV3::typePairReveal:
        handlePairing(bytes, connection);
        break;
      default:
        handleLegacy(bytes, connection);
        break;
    }
  }

  if (wifiPeer == connection) return;
  if (legacyAuthed.contains(connection.get())) return;
  // Replies the handler sent have already left; the connection itself goes shortly.
  wifiQueue.asyncAfter(unservedGraceSeconds, [weak = weak_from_this(), connection] {
    auto self = weak.lock();
    if (!self) return;
    if (self->wifiPeer == connection || self->legacyAuthed.contains(connection.get())) return;
    connection->cancel();
  });
}

}  // namespace kavren
