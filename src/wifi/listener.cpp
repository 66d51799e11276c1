// Bringing Wi-Fi up: the key store is loaded, the UDP listener opened on the Wi-Fi port and
// advertised over DNS-SD with the protocol generations it speaks, every new connection is
// accepted onto wifiQueue with its receive loop, and the one-second watchdog starts. Never
// retries a listener that failed, and never stops the watchdog.

#include <string>

#include "bridge/bridge.h"
#include "link/link_v2.h"
#include "link/link_v3.h"

namespace kavren {

namespace {

constexpr std::string_view kServiceType = "_kavren._udp";
constexpr double kWatchdogPeriod = 1;

}  // namespace

void Bridge::startWifi() {
  // The listener must not deliver a datagram before the keys it is checked against exist.
  wifiQueue.sync([this] { loadKeys(); });

  const std::weak_ptr<Bridge> weak = weak_from_this();
  auto made = network.makeListener(wifiPort);
  if (!made.listener) {
    log("Wi-Fi: could not start — " + made.error);
  } else {
    made.listener->setService({std::string(kServiceType),
                               {{std::string(LinkV2::txtKey), std::string(LinkV2::txtVersion)},
                                {std::string(LinkV3::txtKey), std::string(LinkV3::txtVersion)}}});
    made.listener->setNewConnectionHandler([weak](std::shared_ptr<Connection> connection) {
      if (auto self = weak.lock()) self->accept(connection);
    });
    made.listener->setStateHandler([weak](Listener::State newState, const std::string& error) {
      if (auto self = weak.lock()) self->listenerStateChanged(newState, error);
    });
    made.listener->start();
    listener = made.listener;
  }

  // Runs whether or not the listener exists: without Wi-Fi it only prunes and saves.
  wifiWatchdog = wifiQueue.every(kWatchdogPeriod, kWatchdogPeriod, [weak] {
    if (auto self = weak.lock()) self->watchdog();
  });
}

void Bridge::listenerStateChanged(Listener::State listenerState, const std::string& error) {
  switch (listenerState) {
    case Listener::State::ready:
      log("Wi-Fi: listening on UDP " + std::to_string(wifiPort) + " (" + std::string(kServiceType) +
          ", protocol v" + std::string(LinkV3::txtVersion) + ", v2 and legacy phones too)");
      update([](Status& status) { status.wifiListening = true; });
      break;
    case Listener::State::failed:
      log("Wi-Fi: listener failed — " + error);
      update([](Status& status) { status.wifiListening = false; });
      break;
    default:
      break;
  }
}

void Bridge::accept(const std::shared_ptr<Connection>& connection) {
  connection->setStateHandler(
      [weak = weak_from_this(), weakConnection = std::weak_ptr<Connection>(connection)](
          Connection::State connectionState, const std::string&) {
        auto self = weak.lock();
        auto c = weakConnection.lock();
        if (self && c) self->connectionStateChanged(c, connectionState);
      });
  connection->start();
  receive(connection);
}

void Bridge::connectionStateChanged(const std::shared_ptr<Connection>& connection,
                                    Connection::State connectionState) {
  if (connectionState != Connection::State::failed &&
      connectionState != Connection::State::cancelled)
    return;
  legacyAuthed.erase(connection.get());
  if (wifiPeer == connection) dropPeer("Wi-Fi: phone's connection closed");
}

}  // namespace kavren
