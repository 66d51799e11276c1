// The real network: one UDP socket on the Wi-Fi port, shared by every phone, with a table that
// gives each remote endpoint its own Connection, plus the DNS-SD advertisement of the
// listener. Every handler, completion and log line runs on the Wi-Fi queue the network was
// made with.
//
// The queue's thread waits for datagrams inside the socket's receive when it has nothing else
// to do (SerialQueue::Sleeper), and work posted from other threads wakes it there. Nothing
// else may block that thread (sends are non-blocking and best effort, Avahi runs on its own
// thread), and no second copy may share the port: no SO_REUSEADDR or SO_REUSEPORT, since on
// Linux either would let two copies bind the same UDP port and split the phone's datagrams
// between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "support/log_function.h"
#include "wifi/network.h"

struct sockaddr;

namespace kavren {

class SerialQueue;

class UdpNetwork final : public Network {
 public:
  using Log = LogFunction;

  struct Options {
    // Replaces the port the bridge asks for; 0 binds an ephemeral port. Tests run in
    // parallel, so they never use the real Wi-Fi port.
    std::optional<std::uint16_t> portOverride;
    // Off in tests, so that a developer's machine does not announce test listeners to the
    // phones on its network.
    bool advertise = true;
  };

  // A connection keeps at most this many datagrams while no receive is armed on it; past
  // that the oldest one is dropped. A backlog means the handler fell behind or stopped
  // reading, and the newest datagrams carry the current control positions.
  static constexpr std::size_t kMaxQueuedDatagrams = 64;

  // `wifiQueue` and whatever `log` refers to must outlive the network. `log` is only ever
  // called on `wifiQueue`.
  UdpNetwork(SerialQueue& wifiQueue, Log log, Options options);
  UdpNetwork(SerialQueue& wifiQueue, Log log) : UdpNetwork(wifiQueue, std::move(log), Options{}) {}
  // Closes every listener this network made and stops its advertisement; no handler or log
  // call runs once it returns.
  ~UdpNetwork() override;
  UdpNetwork(const UdpNetwork&) = delete;
  UdpNetwork& operator=(const UdpNetwork&) = delete;

  ListenerOrError makeListener(std::uint16_t port) override;

  // The port the most recent listener is bound to; none before one was made.
  std::optional<std::uint16_t> boundPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The endpoint text and host of an IPv4 or IPv6 socket address: "192.168.1.20:53012",
// "[fe80::1%wlan0]:53012" (scope by interface name). IPv4-mapped IPv6 addresses read as
// IPv4, since a dual-stack socket reports every IPv4 phone that way.
Endpoint describeEndpoint(const sockaddr* address);
// The same, written into `endpoint`'s strings, whose storage it reuses.
void describeEndpointInto(const sockaddr* address, Endpoint& endpoint);

// 127.0.0.0/8, ::1, or IPv4-mapped 127.0.0.0/8.
bool isLoopbackSource(const sockaddr* address);
// Whether a datagram's source may be believed given the interface it arrived on (-1: unknown):
// a loopback source only from the loopback interface, so that a forged one through another
// interface is never taken for this machine. Every other source from anywhere.
bool sourceFitsInterface(const sockaddr* source, int arrivedOn, int loopbackIndex);

}  // namespace kavren
