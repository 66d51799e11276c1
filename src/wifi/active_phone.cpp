// The one Wi-Fi phone that drives Mixxx: who it is (takeOver), when another phone is kept
// waiting (lockedOut), how it ends (dropPeer), and the one-second watchdog that ends a silent
// phone, expires idle authorisations, prunes the trust maps and saves counters.
//
// Everything rests on liveness: the active phone is alive while its last accepted datagram is
// less than 3 s old. Exactly 3.0 s counts as silent. While it is alive no other host can take
// over; once it is silent anyone authorised may. All of this runs on `wifiQueue`.
#include <iterator>
#include <string>

#include "bridge/bridge.h"

namespace kavren {

std::optional<std::string> Bridge::host(const Endpoint& endpoint) {
  return endpoint.host;
}

std::string Bridge::hostKey(const Connection& connection) {
  const Endpoint& endpoint = connection.endpoint();
  return host(endpoint).value_or(endpoint.text);
}

bool Bridge::alive() const {
  return wifiPeer != nullptr && secondsBetween(wifiPeerSeen, now()) < aliveSeconds;
}

bool Bridge::takeOver(const std::shared_ptr<Connection>& connection) {
  if (connection == wifiPeer) {
    wifiPeerSeen = now();
    return true;
  }
  if (wifiPeer && alive()) {
    // The same host on a new connection (the phone's app came back on a new port) replaces
    // its own connection; another host waits until the active phone falls silent.
    if (host(wifiPeer->endpoint()) != host(connection->endpoint())) {
      const Time t = now();
      if (secondsBetween(lastRefusedLog, t) > refusedLogInterval) {
        lastRefusedLog = t;
        log("Wi-Fi: ignored packets from " + connection->endpoint().text + " while " +
            wifiPeerName + " is connected");
      }
      connection->cancel();
      return false;
    }
  }
  // Its cancellation reaches the state handler later; by then it is no longer `wifiPeer`,
  // so it does not drop the new phone.
  if (wifiPeer) wifiPeer->cancel();
  wifiPeer = connection;
  seenSeqs.fill(-1);
  seenNext = 0;
  wifiPeerName = connection->endpoint().text;
  log("Wi-Fi: phone connected (" + wifiPeerName + ")");
  wifiPeerSeen = now();
  return true;
}

bool Bridge::lockedOut(const Connection& connection, const std::string& hostText) {
  if (!wifiPeer || !alive()) return false;
  if (const auto active = host(wifiPeer->endpoint()); active && *active == hostText) return false;
  const Time t = now();
  if (secondsBetween(lastRefusedLog, t) > refusedLogInterval) {
    lastRefusedLog = t;
    log("Wi-Fi: ignored " + connection.endpoint().text + " while " + wifiPeerName +
        " is connected");
  }
  return true;
}

void Bridge::dropPeer(std::string_view reason) {
  if (!wifiPeer) return;
  log(reason);
  const std::shared_ptr<Connection> old = std::move(wifiPeer);
  wifiPeer = nullptr;
  wifiPeerKey.reset();
  wifiPeerSigned = false;
  wifiPeerReplies = false;
  old->cancel();
  update([](Status& s) { s.wifiPhone.reset(); });
}

void Bridge::watchdog() {
  if (wifiPeer && !alive()) {
    dropPeer("Wi-Fi: phone went quiet");
    saveKeyStates();
  }

  const Time t = now();
  // The active phone's own authorisation never expires here: it is alive or about to be
  // dropped above.
  for (auto it = legacyAuthed.begin(); it != legacyAuthed.end();) {
    if (it->second.conn != wifiPeer && secondsBetween(it->second.seen, t) > legacyIdleSeconds) {
      const std::shared_ptr<Connection> idle = std::move(it->second.conn);
      it = legacyAuthed.erase(it);
      idle->cancel();
    } else {
      ++it;
    }
  }
  std::erase_if(deniedUntil, [t](const auto& entry) { return entry.second <= t; });
  std::erase_if(handoff, [t](const auto& entry) { return entry.second.until <= t; });
  std::erase_if(sessions, [t](const auto& entry) {
    const PairSession& s = entry.second;
    if (s.approvedUntil) return *s.approvedUntil <= t;
    if (s.requestId) return false;  // the user has not answered yet
    return secondsBetween(s.lastSeen, t) >= sessionIdleSeconds;
  });
  std::erase_if(lastWaitReply, [t](const auto& entry) {
    return secondsBetween(entry.second, t) >= waitReplyKeepSeconds;
  });

  if (secondsBetween(lastCounterSave, t) >= counterSaveInterval) saveKeyStates();
}

}  // namespace kavren
