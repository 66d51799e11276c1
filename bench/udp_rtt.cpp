// Round-trip times over loopback, in one run, so the figures share the machine's state:
//   - a bare UDP echo (a thread echoing with plain sockets): the floor any path is held to;
//   - the same echo through UdpNetwork (listener, connection table, Wi-Fi queue): what the
//     adapter adds.
// Each path is a callable "send a ping and wait for the pong"; measurePath() times N of them
// and prints p50, p99 and max with the ratio to the bare echo. A further path (the bridge's
// signed ping → pong) plugs in the same way, see the end of main().
// Usage: udp_rtt [pings]   (default 20000; build with CMAKE_BUILD_TYPE=Release)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/serial_queue.h"
#include "wifi/udp_network.h"

namespace {

using Clock = std::chrono::steady_clock;
using PingPong = std::function<bool()>;

struct Figures {
  double p50 = 0;
  double p99 = 0;
  double max = 0;  // microseconds
};

constexpr int kWarmUp = 1000;

// Times `pings` round trips of `pingPong`, after a warm-up. A lost pong ends the run: on
// loopback it means the path is broken, not slow.
Figures measurePath(std::string_view name, const PingPong& pingPong, int pings,
                    const Figures* baseline) {
  for (int i = 0; i < kWarmUp; ++i) {
    if (!pingPong()) {
      std::fprintf(stderr, "%.*s: pong lost during warm-up\n", static_cast<int>(name.size()),
                   name.data());
      std::exit(1);
    }
  }
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(pings));
  for (int i = 0; i < pings; ++i) {
    const auto start = Clock::now();
    if (!pingPong()) {
      std::fprintf(stderr, "%.*s: pong %d lost\n", static_cast<int>(name.size()), name.data(), i);
      std::exit(1);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  const Figures figures{at(0.50), at(0.99), micros.back()};
  std::printf("%-22.*s p50 %8.1f us   p99 %8.1f us   max %9.1f us", static_cast<int>(name.size()),
              name.data(), figures.p50, figures.p99, figures.max);
  if (baseline) {
    std::printf("   (x%.2f p50, x%.2f p99 of the bare echo)", figures.p50 / baseline->p50,
                figures.p99 / baseline->p99);
  }
  std::printf("\n");
  std::fflush(stdout);
  return figures;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::uint16_t portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

int boundSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in local = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    std::perror("socket");
    std::exit(1);
  }
  return fd;
}

// The phone's side: one socket that pings a port and waits (at most a second) for the pong.
class Pinger {
 public:
  explicit Pinger(std::uint16_t to) : fd_(boundSocket()), to_(loopback(to)) {
    timeval timeout{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Pinger() { ::close(fd_); }
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  bool operator()() {
    const char ping[8] = {'M', 0x30, 0, 0, 0, 0, 0, 1};
    if (::sendto(fd_, ping, sizeof ping, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) <
        0)
      return false;
    char pong[64];
    return ::recv(fd_, pong, sizeof pong, 0) > 0;
  }

 private:
  int fd_;
  sockaddr_in to_;
};

// A thread that sends every datagram straight back, until it gets an empty one.
class BareEcho {
 public:
  BareEcho() : fd_(boundSocket()), port_(portOf(fd_)), thread_([this] { run(); }) {}
  ~BareEcho() {
    const int stopper = boundSocket();
    const sockaddr_in to = loopback(port_);
    ::sendto(stopper, "", 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    thread_.join();
    ::close(stopper);
    ::close(fd_);
  }
  BareEcho(const BareEcho&) = delete;
  BareEcho& operator=(const BareEcho&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    char buffer[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got <= 0) return;
      ::sendto(fd_, buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&from),
               length);
    }
  }

  int fd_;
  std::uint16_t port_;
  std::thread thread_;
};

// Every connection's datagrams are sent back from the Wi-Fi queue, as the bridge's replies are.
void echoForever(const std::shared_ptr<kavren::Connection>& connection) {
  connection->receive(
      [connection](std::optional<kavren::Bytes> data, std::optional<std::string> error) {
        if (data) connection->send(*data);
        if (!error) echoForever(connection);
      });
}

}  // namespace

int main(int argc, char** argv) {
  const int pings = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  std::printf("udp_rtt: %d pings over loopback per path, 8-byte datagrams\n", pings);

  Figures bare;
  {
    BareEcho echo;
    Pinger ping(echo.port());
    bare = measurePath("bare UDP echo", std::ref(ping), pings, nullptr);
  }

  {
    kavren::SerialQueue wifiQueue("kavren.wifi");
    kavren::UdpNetwork network(
        wifiQueue, [](std::string_view) {},
        kavren::UdpNetwork::Options{.portOverride = 0, .advertise = false});
    auto made = network.makeListener(21928);
    if (!made.listener) {
      std::fprintf(stderr, "UdpNetwork: %s\n", made.error.c_str());
      return 1;
    }
    made.listener->setNewConnectionHandler([](std::shared_ptr<kavren::Connection> connection) {
      connection->start();
      echoForever(connection);
    });
    made.listener->start();
    Pinger ping(*network.boundPort());
    measurePath("UdpNetwork echo", std::ref(ping), pings, &bare);
  }

  // The bridge's signed ping → pong path goes here once the bridge runs over UdpNetwork:
  //   measurePath("bridge signed ping", sendSignedPingAndWaitForPong, pings, &bare);
  return 0;
}
