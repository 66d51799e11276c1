// The Wi-Fi path over loopback, in one run, so the figures share the machine's state:
//   - round trips of a bare UDP echo (a thread echoing with plain sockets): the floor any path
//     is held to; the same echo through UdpNetwork (listener, connection table, Wi-Fi queue);
//     and the bridge itself on UdpNetwork answering a signed v3 ping (0x23) with a signed pong
//     (0x25). Timed twice: one path at a time (each server's thread is woken every few tens
//     of microseconds, as under a phone's stream of frames), and the paths taking turns ping
//     by ping (each server's thread has gone idle in between, as for a phone's single ping;
//     a busier moment of the machine also weighs on all three alike). p50, p99 and max, with
//     the ratio to the bare echo (goals for the bridge: p50 <= 1.3x, p99 <= 1.5x);
//   - the process's resident memory after start-up and after 1,000,000 signed MIDI frames
//     (goal: no growth beyond noise);
//   - signed MIDI frames (0x30) sent to the bridge at rising rates, counting what reaches the
//     MIDI system: the highest rate with no frame lost (goal >= 100,000 frames/s), with the
//     datagrams the kernel dropped because the bridge's socket buffer was full.
// The phone's frames come from the kavren-phone protocol library, not from the bridge's own
// builders, and are signed before the clock starts; MIDI and the stores are in memory, and
// the MIDI system only counts.
// Usage: udp_rtt [pings]   (default 20000; build with CMAKE_BUILD_TYPE=Release)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "fakes/memory_stores.h"
#include "phone_protocol.h"
#include "support/clock.h"
#include "support/serial_queue.h"
#include "wifi/udp_network.h"

namespace {

using Clock = std::chrono::steady_clock;
using PingPong = std::function<bool()>;
using Step = std::function<void()>;

struct Figures {
  double p50 = 0;
  double p99 = 0;
  double max = 0;  // microseconds
};

constexpr int kWarmUp = 1000;
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// One way of getting a pong for a ping. `prepare`, when given, runs before each round trip
// and is not timed: the phone's own work (signing the next ping) belongs to no path.
struct Path {
  std::string name;
  PingPong pingPong;
  Step prepare;
  Figures alone;  // timed one path at a time
  Figures turns;  // timed with the paths taking turns
};

Figures figuresOf(std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  return {at(0.50), at(0.99), micros.back()};
}

// Times `pings` round trips of every path after a warm-up, one path after the other when
// `takingTurns` is false, else ping by ping in turn. A lost pong ends the run: on loopback it
// means the path is broken, not slow.
void measurePaths(std::vector<Path>& paths, int pings, bool takingTurns) {
  std::vector<std::vector<double>> micros(paths.size());
  auto once = [&](std::size_t p, int i) {
    Path& path = paths[p];
    if (path.prepare) path.prepare();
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
  for (std::size_t p = 0; p < paths.size(); ++p)
    (takingTurns ? paths[p].turns : paths[p].alone) = figuresOf(micros[p]);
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

// A MIDI system that only counts the messages handed to Mixxx, so that a million frames cost
// it no memory of its own.
class CountingMidi final : public kavren::MidiSystem {
 public:
  std::uint64_t toMixxx() const { return messages_.load(std::memory_order_acquire); }

  int createClient(std::string_view, NotifyBlock, kavren::MidiRef& out) override { return made(out); }
  int createSource(kavren::MidiRef, std::string_view, kavren::MidiRef& out) override { return made(out); }
  int createInputPort(kavren::MidiRef, std::string_view, ReceiveBlock, kavren::MidiRef& out) override {
    return made(out);
  }
  int createOutputPort(kavren::MidiRef, std::string_view, kavren::MidiRef& out) override { return made(out); }
  int createDestination(kavren::MidiRef, std::string_view, ReceiveBlock, kavren::MidiRef& out) override {
    return made(out);
  }
  std::size_t sourceCount() override { return 0; }
  kavren::MidiRef source(std::size_t) override { return 0; }
  std::size_t destinationCount() override { return 0; }
  kavren::MidiRef destination(std::size_t) override { return 0; }
  std::optional<std::string> displayName(kavren::MidiRef) override { return std::nullopt; }
  std::optional<std::int64_t> offline(kavren::MidiRef) override { return std::nullopt; }
  int connectSource(kavren::MidiRef, kavren::MidiRef) override { return 0; }
  int disconnectSource(kavren::MidiRef, kavren::MidiRef) override { return 0; }
  int send(kavren::MidiRef, kavren::MidiRef, const kavren::EventList&) override { return 0; }
  int received(kavren::MidiRef, const kavren::EventList& list) override {
    std::uint64_t words = 0;
    for (const auto& packet : list.packets) words += std::min<std::uint32_t>(packet.wordCount, 64);
    messages_.fetch_add(words, std::memory_order_release);
    return 0;
  }
  std::string errorDomain() const override { return "counting"; }
  std::string describeStatus(int status) const override { return std::to_string(status); }

 private:
  int made(kavren::MidiRef& out) {
    out = ++next_;
    return 0;
  }
  kavren::MidiRef next_ = 0;
  std::atomic<std::uint64_t> messages_{0};
};

// The bridge on the real UDP adapter and real queues, with one phone approved beforehand.
struct BridgeOverUdp {
  BridgeOverUdp() {
    secrets.items["approvedPhones"][std::string(kKey)] = "Bench phone";
    bridge = kavren::Bridge::create(
        {clock, mainQueue, wifiQueue, injectQueue, midi, network, settings, secrets},
        [](std::string_view line) {
          if (line.starts_with("Wi-Fi: could not start"))
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        });
    mainQueue.sync([this] { bridge->start(); });
    wifiQueue.sync([] {});
  }
  std::uint16_t port() const { return *network.boundPort(); }

  kavren::SystemClock clock;
  kavren::SerialQueue mainQueue{"main"};
  kavren::SerialQueue wifiQueue{"kavren.wifi"};
  kavren::SerialQueue injectQueue{"kavren.inject"};
  CountingMidi midi;
  kavren::UdpNetwork network{wifiQueue, [](std::string_view) {},
                             kavren::UdpNetwork::Options{.portOverride = 0, .advertise = false}};
  kavren::testing::MemorySettings settings;
  kavren::testing::MemorySecretStore secrets;
  std::shared_ptr<kavren::Bridge> bridge;
};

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
    ping_ = kavren::phone::signedPing(kKey, kavren::phone::PingKind::signedReplies, echo_, counter, "");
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

// Waits until the bridge has handed `expected` messages to the MIDI system, or until nothing
// more arrived for half a second; returns how many arrived.
std::uint64_t settle(const CountingMidi& midi, std::uint64_t expected) {
  std::uint64_t seen = midi.toMixxx();
  auto lastProgress = Clock::now();
  while (seen < expected && Clock::now() - lastProgress < std::chrono::milliseconds(500)) {
    std::this_thread::yield();
    if (const std::uint64_t now = midi.toMixxx(); now != seen) {
      seen = now;
      lastProgress = Clock::now();
    }
  }
  return seen;
}

// Datagrams the kernel dropped for the UDP socket bound to `port` (IPv4 or IPv6) because its
// receive buffer was full: the "drops" column of /proc/net/udp and /proc/net/udp6.
std::uint64_t socketDrops(std::uint16_t port) {
  std::uint64_t drops = 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the column names
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, field, last;
      fields >> slot >> local;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos ||
          std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port)
        continue;
      while (fields >> field) last = field;
      drops += std::strtoull(last.c_str(), nullptr, 10);
    }
  }
  return drops;
}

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
  round.sent = rate > 0 ? std::max<std::uint64_t>(20000, static_cast<std::uint64_t>(rate / 2)) : 200000;
  std::vector<kavren::phone::Bytes> frames;
  frames.reserve(round.sent);
  for (std::uint64_t i = 0; i < round.sent; ++i) frames.push_back(phone.midiFrame());
  const std::uint64_t before = midi.toMixxx();
  const std::uint64_t dropsBefore = socketDrops(bridgePort);
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < round.sent; ++i) {
    if (rate > 0) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(i) / rate));
      while (Clock::now() < due) {
      }
    }
    if (!phone.sendAll(frames[i])) {
      std::perror("send");
      std::exit(1);
    }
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

// VmRSS of this process, in kB.
long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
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

  // The three servers, all up for the whole run; the bridge and its queues live to the end of
  // the process, as in the program.
  BareEcho echo;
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
  Pinger adapterPing(*echoNetwork->boundPort());
  SignedPhone phone(vuvo->port());
  std::vector<Path> paths;
  paths.push_back({"bare UDP echo", std::ref(barePing), {}, {}, {}});
  paths.push_back({"UdpNetwork echo", std::ref(adapterPing), {}, {}, {}});
  paths.push_back({"bridge: signed ping -> pong", [&] { return phone.ping(); },
                   [&] { phone.preparePing(); }, {}, {}});
  std::fprintf(stderr, "timing %d round trips per path, twice ...\n", pings);
  measurePaths(paths, pings, false);
  measurePaths(paths, pings, true);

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
  for (double rate : {25000.0, 50000.0, 100000.0, 150000.0, 200000.0, 300000.0, 0.0}) {
    rounds.push_back(sendAtRate(phone, vuvo->midi, vuvo->port(), rate));
  }
  double highestLossless = 0;
  for (const RateRound& r : rounds) {
    if (r.lost > 0) break;
    highestLossless = std::max(highestLossless, r.achieved);
  }

  std::printf("udp_rtt: the Wi-Fi path over loopback (%d round trips per path, after %d "
              "warm-up; microseconds)\n\n",
              pings, kWarmUp);
  std::printf("  %-30s  %-37s  %-37s\n", "", "one path at a time", "paths taking turns");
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
  std::printf("  %-30s  goal for the bridge: p50 <= x1.3, p99 <= x1.5 of the bare echo\n", "");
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
  std::printf("  %-30s %10.0f frames/s with no frame lost (goal >= 100000)\n", "highest rate",
              highestLossless);
  std::fflush(stdout);
  std::_Exit(0);
}
