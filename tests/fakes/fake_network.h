// An in-memory network: test phones send datagrams from chosen endpoints and read what the
// bridge sent back to each endpoint. It keeps the guarantees the bridge relies on: one
// connection per endpoint, each endpoint's datagrams whole, once and in order, a cancelled
// endpoint's next datagram bringing a new connection, and every handler run on the Wi-Fi queue.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/queue.h"
#include "wifi/network.h"

namespace kavren::testing {

// "192.168.1.20:53012" style endpoints for test phones.
Endpoint ipv4(const std::string& address, int port);

class FakeNetwork;

class FakeConnection final : public Connection,
                             public std::enable_shared_from_this<FakeConnection> {
 public:
  FakeConnection(FakeNetwork& network, Endpoint endpoint)
      : network_(network), endpoint_(std::move(endpoint)) {}
  const Endpoint& endpoint() const override { return endpoint_; }
  void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
  void start() override {}
  void receive(ReceiveCompletion completion) override;
  void receiveEach(DatagramHandler handler) override;
  void send(ByteView frame) override;
  void cancel() override;

  bool cancelled() const { return cancelled_; }
  // Makes the armed receive (and later ones) fail, as a socket error would.
  void failReceive(std::string error);
  void deliver(Bytes datagram);

 private:
  void pump();
  FakeNetwork& network_;
  Endpoint endpoint_;
  StateHandler stateHandler_;
  ReceiveCompletion completion_;
  DatagramHandler each_;
  std::deque<Bytes> inbox_;
  std::optional<std::string> receiveError_;
  bool cancelled_ = false;
};

class FakeListener final : public Listener {
 public:
  explicit FakeListener(FakeNetwork& network) : network_(network) {}
  void setService(ServiceAdvertisement advertised) override { service = std::move(advertised); }
  void setStateHandler(StateHandler handler) override { stateHandler = std::move(handler); }
  void setNewConnectionHandler(NewConnectionHandler handler) override {
    newConnection = std::move(handler);
  }
  void setStrangerScreen(StrangerScreen screen) override { strangerScreen = std::move(screen); }
  void start() override;

  ServiceAdvertisement service;
  StateHandler stateHandler;
  NewConnectionHandler newConnection;
  StrangerScreen strangerScreen;
  bool started = false;

 private:
  FakeNetwork& network_;
};

class FakeNetwork final : public Network {
 public:
  explicit FakeNetwork(Queue& queue) : wifiQueue(queue) {}

  // --- What the test controls.
  void refuseListener(std::string error, std::optional<PortHolder> holder = std::nullopt) {
    refusal_ = std::move(error);
    refusalHolder_ = std::move(holder);
  }
  // The port is free again.
  void allowListener() { refusal_.reset(); }
  // A phone at `from` sends one datagram; it reaches the bridge when the Wi-Fi queue runs.
  void send(const Endpoint& from, Bytes datagram);
  // Reports a listener state (ready by default once started, see `readyOnStart`).
  void listenerState(Listener::State state, const std::string& error = "");
  bool readyOnStart = true;

  // --- What the test reads.
  // Every datagram the bridge sent to an endpoint text, in order.
  std::map<std::string, std::vector<Bytes>> sentTo;
  std::vector<Bytes> takeSent(const Endpoint& to);
  // The live connection of an endpoint, if any.
  std::shared_ptr<FakeConnection> connectionOf(const Endpoint& endpoint) const;
  int connectionsMade = 0;
  // Datagrams the listener's stranger screen dropped before any connection existed.
  int strangersDropped = 0;
  std::shared_ptr<FakeListener> listener;

  // --- Network.
  ListenerOrError makeListener(std::uint16_t port) override;

  Queue& wifiQueue;

 private:
  friend class FakeConnection;
  std::optional<std::string> refusal_;
  std::optional<PortHolder> refusalHolder_;
  std::map<std::string, std::shared_ptr<FakeConnection>> live_;
  std::uint64_t reads_ = 0;  // each datagram is a receive of its own
};

}  // namespace kavren::testing
