// One remote endpoint of the Wi-Fi port as the bridge sees it (a Connection): its datagrams
// handed over in order, the budget of a connection not yet proven, and its sends through the
// shared socket. Only the UDP adapter (udp_*.cpp) includes this.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "support/serial_queue.h"
#include "wifi/network.h"
#include "wifi/udp_network.h"
#include "wifi/udp_socket.h"

namespace kavren::udp {

// A connection younger than this has not yet shown that the bridge serves it: the bridge
// cancels an unserved one 0.2 s after its first datagram. Until then its datagrams come after
// those of older connections in each batch and are held to a budget, so that one source
// cannot flood the Wi-Fi queue; a phone's own stream (a few hundred datagrams a second) stays
// far below it.
constexpr auto kProvenAge = std::chrono::seconds(1);
constexpr double kNewConnectionBurst = 512;
constexpr double kNewConnectionRate = 4000;  // datagrams per second

class ListenerCore;

class UdpConnection final : public Connection, public std::enable_shared_from_this<UdpConnection> {
 public:
  UdpConnection(std::weak_ptr<ListenerCore> core, SerialQueue& queue, const Remote& remote)
      : core_(std::move(core)),
        queue_(queue),
        remote_(remote),
        endpoint_(describeEndpoint(reinterpret_cast<const sockaddr*>(&remote.address))) {}

  const Endpoint& endpoint() const override { return endpoint_; }
  void setStateHandler(StateHandler handler) override;
  void start() override;
  void receive(ReceiveCompletion completion) override;
  void receiveEach(DatagramHandler handler) override;
  void send(ByteView frame) override;
  void cancel() override;

  // From the listener, on the queue.
  // Whether the bridge has kept this connection long enough to be serving it.
  bool proven(SteadyClock::time_point now) {
    if (!proven_) proven_ = now - born_ >= kProvenAge;
    return proven_;
  }
  // Once proven, for good: the clock need not be read for it again.
  bool knownProven() const { return proven_; }
  // Takes one datagram's worth of the budget of a connection not yet proven; false when it
  // is spent and the datagram is to be dropped.
  bool admit(SteadyClock::time_point now);
  void arrive(ByteView datagram);
  void failReceives(const std::string& error);
  // The listener closed: drop everything without telling anyone.
  void detach();

 private:
  // The bridge calls in on the Wi-Fi queue; a call from anywhere else is moved there.
  template <class F>
  void onQueue(F&& work) {
    if (queue_.isCurrent()) {
      work();
    } else {
      queue_.async([self = shared_from_this(), work = std::forward<F>(work)]() mutable { work(); });
    }
  }
  bool reportable() const;
  void report(State state);
  void pump();
  // Hands one datagram to the handler of receiveEach. The handler is held outside the member
  // during the call, so that a cancel() from inside it does not destroy it while it runs.
  void handOver(ByteView datagram);

  std::weak_ptr<ListenerCore> core_;
  SerialQueue& queue_;
  const Remote remote_;
  const Endpoint endpoint_;
  StateHandler stateHandler_;
  ReceiveCompletion armed_;
  DatagramHandler each_;
  std::deque<Bytes> inbox_;
  std::optional<std::string> receiveError_;
  const SteadyClock::time_point born_ = SteadyClock::now();
  SteadyClock::time_point refilled_ = born_;
  double tokens_ = kNewConnectionBurst;
  bool proven_ = false;
  bool started_ = false;
  bool cancelled_ = false;
  bool detached_ = false;
};

}  // namespace kavren::udp
