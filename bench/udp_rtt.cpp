// The Wi-Fi path over loopback, in one run, so the figures share the machine's state:
//   - round trips of a bare UDP echo (a thread echoing with plain sockets): the floor any path
//     is held to; the same bare echo on a dual-stack IPv6 socket, the kind the bridge listens
//     on; the same echo through UdpNetwork (listener, connection table, Wi-Fi queue);
//     and the bridge itself on UdpNetwork answering a signed v3 ping (0x23) with a signed pong
//     (0x25). The headline is the idle-thread mode: the paths take turns and the phone waits
//     a millisecond before each ping, so every server's thread has gone idle, as it has for a
//     real phone's ping (goals for the bridge: p50 <= 1.2x, p99 <= 1.5x of the bare echo in
//     the same run). Also timed: one path at a time (each server's thread woken every few
//     tens of microseconds, as under a phone's stream of frames), and the paths taking turns
//     back to back;
//   - the process's resident memory after start-up and after 1,000,000 signed MIDI frames
//     (goal: no growth beyond noise);
//   - signed MIDI frames (0x30) sent to the bridge at rising rates, counting what reaches the
//     MIDI system: the highest rate with no frame lost (goal >= 100,000 frames/s), with the
//     datagrams the kernel dropped because the bridge's socket buffer was full.
// The phone's frames come from the kavren-phone protocol library, not from the bridge's own
// builders, and are signed before the clock starts; MIDI and the stores are in memory, and
// the MIDI system only counts.
// Usage: udp_rtt [pings] [--idle]   (default 20000, a quarter of that idle; --idle: the
// headline alone; build with
// CMAKE_BUILD_TYPE=Release; run in a private network namespace:
//   unshare -n sh -c 'ip link set lo up && ./build-bench/bench/udp_rtt')
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "udp_bench.h"

namespace {

using bench::boundSocket;
using bench::BridgeOverUdp;
using bench::Clock;
using bench::CountingMidi;
using bench::kKey;
using bench::loopback;
using bench::portOf;
using bench::residentKilobytes;
using bench::settle;
using bench::socketDrops;
using PingPong = std::function<bool()>;
using Step = std::function<void()>;

struct Figures {
  double p50 = 0;
  double p99 = 0;
  double max = 0;  // microseconds
};

constexpr int kWarmUp = 1000;
// Before each ping of the idle-thread mode: long enough for every server's thread to be
// asleep in its poll, as between a phone's pings.
constexpr auto kIdleGap = std::chrono::milliseconds(1);

// One way of getting a pong for a ping. `prepare`, when given, runs before each round trip
// and is not timed: the phone's own work (signing the next ping) belongs to no path.
struct Path {
  std::string name;
  PingPong pingPong;
  Step prepare;
  Figures alone;  // timed one path at a time
  Figures turns;  // timed with the paths taking turns
  Figures idle;   // taking turns, each server's thread idle before each ping
};

enum class Mode { alone, turns, idle };

Figures figuresOf(std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  return {at(0.50), at(0.99), micros.back()};
}

// Times `pings` round trips of every path after a warm-up: one path after the other, ping by
// ping in turn, or in turn with an idle gap before each ping. A lost pong ends the run: on
// loopback it means the path is broken, not slow.
void measurePaths(std::vector<Path>& paths, int pings, Mode mode) {
  const bool takingTurns = mode != Mode::alone;
  std::vector<std::vector<double>> micros(paths.size());
  auto once = [&](std::size_t p, int i) {
    Path& path = paths[p];
    if (path.prepare) path.prepare();
    if (mode == Mode::idle) std::this_thread::sleep_for(kIdleGap);
    const auto start = Clock::now();
    if (!path.pingPong()) {
      std::fprintf(stderr, "%s: pong %d lost\n", path.name.c_str(), i);
      std::exit(1);
    }
    if (i >= 0)
      micros[p].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  };
  if (takingTurns) {
    for (int i = -kWarmUp; i < pings; ++i)
      for (std::size_t p = 0; p < paths.size(); ++p) once(p, i);
  } else {
    for (std::size_t p = 0; p < paths.size(); ++p)
      for (int i = -kWarmUp; i < pings; ++i) once(p, i);
  }
  for (std::size_t p = 0; p < paths.size(); ++p) {
    Figures& figures = mode == Mode::alone   ? paths[p].alone
                       : mode == Mode::turns ? paths[p].turns
                                             : paths[p].idle;
    figures = figuresOf(micros[p]);
  }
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
    // The size and head of the bridge's signed ping, so that the adapter takes it for a
    // phone's frame and every path moves the same bytes.
    const char ping[30] = {'M', 0x23, 0, 0, 0, 0, 0, 1};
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
  // On a dual-stack IPv6 socket, the kind the bridge must listen on so that IPv4 and IPv6
  // phones share its port: IPv4 datagrams then take the kernel's longer IPv4-mapped path.
  struct DualStack {};
  explicit BareEcho(DualStack)
      : fd_(dualStackSocket()), port_(portOf(fd_)), thread_([this] { run(); }) {}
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
  static int dualStackSocket() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    const int dualStack = 0;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    if (fd < 0 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof dualStack) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      std::perror("dual-stack socket");
      std::exit(1);
    }
    return fd;
  }

  void run() {
    char buffer[2048];
    for (;;) {
      sockaddr_in6 from{};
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
// The way the bridge reads a connection: one handler for its life, called with a view into
// the receive ring.
void echoForever(const std::shared_ptr<kavren::Connection>& connection) {
  connection->receiveEach(
      [weak = std::weak_ptr<kavren::Connection>(connection)](kavren::ByteView datagram) {
        if (auto live = weak.lock()) live->send(datagram);
      });
}

// The phone with the approved key: signed v3 pings that must come back as signed pongs with
// their echo, and signed MIDI frames. One socket, so the bridge sees one phone. Frames are
// signed ahead of the moment they are sent, so that the figures are the bridge's, not the cost
// of this phone's signing.
class SignedPhone {
 public:
  explicit SignedPhone(std::uint16_t to) : fd_(boundSocket()) {
    const sockaddr_in bridge = loopback(to);
    ::connect(fd_, reinterpret_cast<const sockaddr*>(&bridge), sizeof bridge);
    timeval timeout{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~SignedPhone() { ::close(fd_); }
  SignedPhone(const SignedPhone&) = delete;
  SignedPhone& operator=(const SignedPhone&) = delete;

  void preparePing() {
    const std::uint64_t counter = ++counter_;
    for (std::size_t i = 0; i < echo_.size(); ++i)
      echo_[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    ping_ =
        kavren::phone::signedPing(kKey, kavren::phone::PingKind::signedReplies, echo_, counter, "");
  }

  // Sends the prepared ping and waits for its pong: type 0x25, 30 bytes, the echo in bytes 2
  // to 9. Anything else is skipped.
  bool ping() {
    if (!sendAll(ping_)) return false;
    std::uint8_t pong[64];
    for (;;) {
      const ssize_t got = ::recv(fd_, pong, sizeof pong, 0);
      if (got < 0) return false;
      if (got == static_cast<ssize_t>(kavren::phone::frame::signedPongLength) &&
          pong[1] == kavren::phone::frame::pongSigned &&
          std::equal(echo_.begin(), echo_.end(), pong + 2))
        return true;
    }
  }

  kavren::phone::Bytes midiFrame() {
    const std::uint8_t note = static_cast<std::uint8_t>(seq_ % 128);
    return kavren::phone::signedMidi(kKey, seq_++, ++counter_, kavren::Bytes{0x90, note, 0x7F});
  }

  int sendBatch(mmsghdr* messages, unsigned count) { return ::sendmmsg(fd_, messages, count, 0); }

  bool sendAll(const kavren::phone::Bytes& frame) {
    return ::send(fd_, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
  }

 private:
  int fd_;
  std::uint64_t counter_ = 0;
  std::uint16_t seq_ = 0;
  kavren::phone::Echo echo_{};
  kavren::phone::Bytes ping_;
};

struct RateRound {
  double target = 0;  // frames per second; 0 = as fast as the phone can send
  double achieved = 0;
  std::uint64_t sent = 0;
  std::uint64_t lost = 0;
  std::uint64_t dropped = 0;  // by the kernel, at the bridge's socket
};

// Half a second's worth of frames (at least 20,000) at `rate`, paced by the clock; signed
// beforehand, so that the phone's signing does not cap the rate.
RateRound sendAtRate(SignedPhone& phone, const CountingMidi& midi, std::uint16_t bridgePort,
                     double rate) {
  RateRound round;
  round.target = rate;
  round.sent =
      rate > 0 ? std::max<std::uint64_t>(20000, static_cast<std::uint64_t>(rate / 2)) : 200000;
  std::vector<kavren::phone::Bytes> frames;
  frames.reserve(round.sent);
  for (std::uint64_t i = 0; i < round.sent; ++i) frames.push_back(phone.midiFrame());
  const std::uint64_t before = midi.toMixxx();
  const std::uint64_t dropsBefore = socketDrops(bridgePort);
  // Whatever is due goes out in one sendmmsg of at most 64 frames, so that the phone's own
  // system calls do not cap the rate: a frame is never sent before its time.
  constexpr std::size_t kBatch = 64;
  std::vector<mmsghdr> messages(kBatch);
  std::vector<iovec> vectors(kBatch);
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < round.sent;) {
    std::uint64_t due = round.sent;
    if (rate > 0) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      due = std::min(round.sent, static_cast<std::uint64_t>(elapsed * rate) + 1);
      if (due <= i) continue;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, due - i));
    for (std::size_t k = 0; k < n; ++k) {
      vectors[k] = {frames[i + k].data(), frames[i + k].size()};
      messages[k] = {};
      messages[k].msg_hdr.msg_iov = &vectors[k];
      messages[k].msg_hdr.msg_iovlen = 1;
    }
    const int done = phone.sendBatch(messages.data(), static_cast<unsigned>(n));
    if (done <= 0) {
      std::perror("sendmmsg");
      std::exit(1);
    }
    i += static_cast<std::uint64_t>(done);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  round.achieved = static_cast<double>(round.sent) / seconds;
  round.lost = before + round.sent - settle(midi, before + round.sent);
  round.dropped = socketDrops(bridgePort) - dropsBefore;
  return round;
}

// Frames with at most `window` of them not yet handed to Mixxx, so that none is lost and the
// memory figure is about the bridge, not about a backlog.
// Returns the frames per second achieved.
double sendWindowed(SignedPhone& phone, const CountingMidi& midi, std::uint64_t frames) {
  constexpr std::uint64_t window = 64;
  const std::uint64_t base = midi.toMixxx();
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < frames; ++i) {
    while (i - (midi.toMixxx() - base) >= window) std::this_thread::yield();
    if (!phone.sendAll(phone.midiFrame())) {
      std::perror("send");
      std::exit(1);
    }
  }
  if (settle(midi, base + frames) != base + frames) {
    std::fprintf(stderr, "frames were lost while measuring memory: %llu of %llu arrived\n",
                 static_cast<unsigned long long>(midi.toMixxx() - base),
                 static_cast<unsigned long long>(frames));
    std::exit(1);
  }
  return static_cast<double>(frames) / std::chrono::duration<double>(Clock::now() - start).count();
}

void printFigures(const Figures& f, const Figures* bare) {
  std::printf("  %6.1f %6.1f %7.1f", f.p50, f.p99, f.max);
  if (bare) {
    std::printf("  x%-4.2f x%-4.2f", f.p50 / bare->p50, f.p99 / bare->p99);
  } else {
    std::printf("  %5s %5s", "", "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int pings = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  const bool idleOnly = argc > 2 && std::string_view(argv[2]) == "--idle";

  // The servers, all up for the whole run; the bridge and its queues live to the end of the
  // process, as in the program.
  BareEcho echo;
  BareEcho dualStackEcho{BareEcho::DualStack{}};
  auto* echoQueue = new kavren::SerialQueue("kavren.wifi");
  auto* echoNetwork = new kavren::UdpNetwork(
      *echoQueue, [](std::string_view) {},
      kavren::UdpNetwork::Options{.portOverride = 0, .advertise = false});
  auto made = echoNetwork->makeListener(21928);
  if (!made.listener) {
    std::fprintf(stderr, "UdpNetwork: %s\n", made.error.c_str());
    return 1;
  }
  made.listener->setNewConnectionHandler([](std::shared_ptr<kavren::Connection> connection) {
    connection->start();
    echoForever(connection);
  });
  made.listener->start();
  auto* vuvo = new BridgeOverUdp;
  if (!vuvo->bridge->status().wifiListening) return 1;
  const long rssStart = residentKilobytes();

  Pinger barePing(echo.port());
  Pinger dualStackPing(dualStackEcho.port());
  Pinger adapterPing(*echoNetwork->boundPort());
  SignedPhone phone(vuvo->port());
  std::vector<Path> paths;
  paths.push_back({"bare UDP echo", std::ref(barePing), {}, {}, {}, {}});
  paths.push_back({"bare echo, dual-stack socket", std::ref(dualStackPing), {}, {}, {}, {}});
  paths.push_back({"UdpNetwork echo", std::ref(adapterPing), {}, {}, {}, {}});
  paths.push_back({"bridge: signed ping -> pong",
                   [&] { return phone.ping(); },
                   [&] { phone.preparePing(); },
                   {},
                   {},
                   {}});
  const int idlePings = std::max(1, pings / 4);
  std::fprintf(stderr, "timing %d round trips per path with idle threads ...\n", idlePings);
  measurePaths(paths, idlePings, Mode::idle);
  auto printIdle = [&] {
    std::printf("  %-30s  %6s %6s %7s  %-5s %-5s\n", "idle threads (headline)", "p50", "p99", "max",
                "p50", "p99");
    for (std::size_t p = 0; p < paths.size(); ++p) {
      std::printf("  %-30s", paths[p].name.c_str());
      printFigures(paths[p].idle, p == 0 ? nullptr : &paths[0].idle);
      std::printf("\n");
    }
    std::printf(
        "  %-30s  %d round trips per path; goal for the bridge: p50 <= x1.2, p99 <= "
        "x1.5 of the bare echo\n\n",
        "", idlePings);
  };
  if (idleOnly) {
    printIdle();
    std::fflush(stdout);
    std::_Exit(0);
  }
  std::fprintf(stderr, "timing %d round trips per path, twice more ...\n", pings);
  measurePaths(paths, pings, Mode::alone);
  measurePaths(paths, pings, Mode::turns);

  std::fprintf(stderr, "sending 1,000,000 signed MIDI frames ...\n");
  constexpr std::uint64_t kWarmFrames = 100'000;
  constexpr std::uint64_t kMillion = 1'000'000;
  const long rssBefore = residentKilobytes();
  sendWindowed(phone, vuvo->midi, kWarmFrames);
  const long rssWarm = residentKilobytes();
  const double sustained = sendWindowed(phone, vuvo->midi, kMillion - kWarmFrames);
  const long rssAfter = residentKilobytes();

  std::fprintf(stderr, "sending signed MIDI at rising rates ...\n");
  std::vector<RateRound> rounds;
  for (double rate : {25000.0, 50000.0, 100000.0, 150000.0, 200000.0, 250000.0, 300000.0, 0.0}) {
    rounds.push_back(sendAtRate(phone, vuvo->midi, vuvo->port(), rate));
  }
  double highestLossless = 0;
  for (const RateRound& r : rounds) {
    if (r.lost > 0) break;
    highestLossless = std::max(highestLossless, r.achieved);
  }

  std::printf(
      "udp_rtt: the Wi-Fi path over loopback (microseconds; %d warm-up round trips "
      "per path and mode)\n\n",
      kWarmUp);
  printIdle();
  std::printf("  %-30s  %-37s  %-37s\n", "", "one path at a time", "paths taking turns");
  std::printf("  %-30s  %d round trips per path and mode\n", "", pings);
  std::printf("  %-30s", "round trip");
  for (int twice = 0; twice < 2; ++twice)
    std::printf("  %6s %6s %7s  %-5s %-5s", "p50", "p99", "max", "p50", "p99");
  std::printf("\n");
  for (std::size_t p = 0; p < paths.size(); ++p) {
    std::printf("  %-30s", paths[p].name.c_str());
    printFigures(paths[p].alone, p == 0 ? nullptr : &paths[0].alone);
    std::printf(" ");
    printFigures(paths[p].turns, p == 0 ? nullptr : &paths[0].turns);
    std::printf("\n");
  }
  std::printf("\n  %-30s %8ld kB after start-up\n", "resident memory (VmRSS)", rssStart);
  std::printf("  %-30s %8ld kB after the round trips\n", "", rssBefore);
  std::printf("  %-30s %8ld kB after 100,000 signed MIDI frames\n", "", rssWarm);
  std::printf("  %-30s %8ld kB after 1,000,000 (%+ld kB since 100,000, %+ld kB since start-up)\n",
              "", rssAfter, rssAfter - rssWarm, rssAfter - rssStart);
  std::printf("  %-30s %8.0f frames/s, none lost (at most 64 frames in flight)\n", "", sustained);

  std::printf("\n  %-30s %10s %10s %8s %8s %14s\n", "signed MIDI into the bridge", "target/s",
              "sent/s", "frames", "lost", "kernel drops");
  for (const RateRound& r : rounds) {
    char target[32];
    if (r.target > 0) {
      std::snprintf(target, sizeof target, "%.0f", r.target);
    } else {
      std::snprintf(target, sizeof target, "unpaced");
    }
    std::printf("  %-30s %10s %10.0f %8llu %8llu %14llu\n", "", target, r.achieved,
                static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.lost),
                static_cast<unsigned long long>(r.dropped));
  }
  std::printf("  %-30s %10.0f frames/s with no frame lost (goal >= 250000)\n", "highest rate",
              highestLossless);
  std::fflush(stdout);
  std::_Exit(0);
}
