// The network as the bridge uses it: one UDP listener on the Wi-Fi port, advertised over
// DNS-SD, that hands the bridge one Connection per remote endpoint. Every handler and
// completion runs on the Wi-Fi queue the adapter was made with. The UDP adapter
// (udp_network.cpp and its udp_*.cpp parts) is the only code that touches sockets; tests use
// tests/fakes/fake_network.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/bytes.h"
#include "link/endpoint.h"
#include "support/port_holder.h"

namespace kavren {

class Connection {
 public:
  enum class State { setup, ready, failed, cancelled };
  using StateHandler = std::function<void(State, const std::string& error)>;
  // Exactly one of `data` (one whole datagram, possibly empty) and `error` is present.
  using ReceiveCompletion =
      std::function<void(std::optional<Bytes> data, std::optional<std::string> error)>;
  // One whole datagram (possibly empty), readable only during the call.
  using DatagramHandler = std::function<void(ByteView datagram)>;

  virtual ~Connection() = default;
  virtual const Endpoint& endpoint() const = 0;
  virtual void setStateHandler(StateHandler handler) = 0;
  virtual void start() = 0;
  // Arms one receive; the completion runs later on the Wi-Fi queue.
  virtual void receive(ReceiveCompletion completion) = 0;
  // Every datagram from now on goes to `handler`, in order, on the Wi-Fi queue, until the
  // connection is cancelled or its receives fail (the state handler hears of that). Instead of
  // receive(): nothing is armed, copied or allocated per datagram.
  virtual void receiveEach(DatagramHandler handler) = 0;
  // One datagram; the outcome is not reported.
  virtual void send(ByteView frame) = 0;
  // Stops the connection; its state handler sees `cancelled` later. The endpoint's next
  // datagram brings a new connection.
  virtual void cancel() = 0;
};

struct ServiceAdvertisement {
  std::string type;                                      // "_kavren._udp"
  std::vector<std::pair<std::string, std::string>> txt;  // in record order
};

class Listener {
 public:
  enum class State { setup, waiting, ready, failed, cancelled };
  using StateHandler = std::function<void(State, const std::string& error)>;
  using NewConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;
  // Asked, on the Wi-Fi queue, about a datagram from an endpoint that has no connection: true
  // when it earns one. A datagram it refuses is dropped before any connection, timer or
  // handler exists for it. The endpoint and the bytes are readable only during the call.
  // `read` numbers the receive that brought the datagram: datagrams read at once share it, so
  // the screen may read the clock once for all of them (in a virtual machine a reading costs
  // as much as the rest of the question).
  using StrangerScreen =
      std::function<bool(const Endpoint& from, ByteView datagram, std::uint64_t read)>;

  virtual ~Listener() = default;
  virtual void setService(ServiceAdvertisement service) = 0;
  virtual void setStateHandler(StateHandler handler) = 0;
  virtual void setNewConnectionHandler(NewConnectionHandler handler) = 0;
  // Without one, every datagram that may be a phone's frame opens a connection.
  virtual void setStrangerScreen(StrangerScreen screen) = 0;
  virtual void start() = 0;
};

class Network {
 public:
  struct ListenerOrError {
    std::shared_ptr<Listener> listener;
    std::string error;  // set when `listener` is null
    // The program that holds the port, when it is in use and that can be told.
    std::optional<PortHolder> holder;
  };

  virtual ~Network() = default;
  // Opens the port now, so that "in use" is known at once.
  virtual ListenerOrError makeListener(std::uint16_t port) = 0;
};

}  // namespace kavren
