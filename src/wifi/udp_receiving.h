// Where the Wi-Fi queue's thread waits when nothing is due (SerialQueue::Sleeper): inside the
// listening socket's own receive, and what every listener of one network shares. Only the UDP
// adapter (udp_*.cpp) includes this.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/serial_queue.h"
#include "support/unique_fd.h"
#include "wifi/udp_network.h"
#include "wifi/udp_socket.h"

namespace kavren::udp {

// A receive timeout counts in kernel ticks (4 ms on Debian's kernels) and can only end late,
// so the thread sleeps in the socket's receive only until shortly before a timer is due, and
// waits for the rest in ppoll, which keeps time to the microsecond.
constexpr auto kWakeEarly = std::chrono::milliseconds(10);
constexpr auto kPreciseWithin = std::chrono::milliseconds(20);

class ListenerCore;

// Where the Wi-Fi queue's thread waits when nothing is due. With one listener, and once a
// wake-up datagram has been seen to arrive, it waits in the socket's own receive, as a bare
// blocking socket does: a phone's datagram wakes the thread straight into its handling, with
// two system calls per ping and pong. Work posted from other threads ends the wait with an
// empty datagram from a loopback socket of its own, which the listener recognises by its
// source and drops. Otherwise (several listeners, a timer due within a few milliseconds, or
// before the first wake-up datagram came back) it waits in ppoll on the sockets and an eventfd.
class Receiving final : public SerialQueue::Sleeper,
                        public std::enable_shared_from_this<Receiving> {
 public:
  explicit Receiving(SerialQueue& queue);

  // On the queue.
  void add(ListenerCore* core);
  void remove(ListenerCore* core);
  // Whether a datagram came from our own wake-up socket; the first one says they get through.
  bool isWake(const sockaddr_storage& source, socklen_t length);

  void sleep(std::optional<SteadyClock::time_point> until) override;
  void wake() override;

 private:
  void aimAt(const ListenerCore* core);
  void pollAll(std::optional<SteadyClock::time_point> until);

  SerialQueue& queue_;
  std::vector<ListenerCore*> cores_;
  std::vector<pollfd> polled_;  // the eventfd, then each core's socket
  UniqueFd event_;
  UniqueFd waker_;
  in_port_t wakerPort_ = 0;           // network order; 0 without a waker
  std::atomic<in_port_t> target_{0};  // the listener the waker sends to
  std::atomic<bool> datagramsWake_{false};
};

// What every listener of one network shares: where log lines go, whether the network still
// exists, and the thread's wait. `alive` is read and written on the Wi-Fi queue only.
struct NetworkShared {
  NetworkShared(SerialQueue& q, UdpNetwork::Log l)
      : queue(q), log(std::move(l)), receiving(std::make_shared<Receiving>(q)) {}
  SerialQueue& queue;
  UdpNetwork::Log log;
  std::shared_ptr<Receiving> receiving;
  bool alive = true;

  // Safe from any thread: the line is written on the queue, and dropped once the network
  // is gone.
  static void post(const std::shared_ptr<NetworkShared>& shared, std::string line) {
    shared->queue.async([shared, line = std::move(line)] {
      if (shared->alive && shared->log) shared->log(line);
    });
  }
};

}  // namespace kavren::udp
