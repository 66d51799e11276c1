// What the loopback benchmarks (udp_rtt, flood) share: loopback sockets, a MIDI system that
// only counts, the bridge on the real UDP adapter and real queues with one phone approved
// beforehand, a signed phone written from the wire format, and the process's and the
// socket's own figures (resident memory, kernel drops). Loopback only: nothing here ever
// addresses another host.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "bridge/bridge.h"
#include "fakes/memory_stores.h"
#include "phone_protocol.h"
#include "support/clock.h"
#include "support/serial_queue.h"
#include "wifi/udp_network.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

inline sockaddr_in loopback(std::uint16_t port, std::uint32_t address = INADDR_LOOPBACK) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address);
  return to;
}

// The port of a socket of either family.
inline std::uint16_t portOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(address).sin_port);
}

// A UDP socket bound to an ephemeral port of `address` (127.0.0.0/8 only).
inline int boundSocket(std::uint32_t address = INADDR_LOOPBACK) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in local = loopback(0, address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    std::perror("socket");
    std::exit(1);
  }
  return fd;
}

// A MIDI system that only counts the messages handed to Mixxx, so that a million frames cost
// it no memory of its own, and through which the benchmark can play Mixxx sending MIDI.
class CountingMidi final : public kavren::MidiSystem {
 public:
  std::uint64_t toMixxx() const { return messages_.load(std::memory_order_acquire); }

  int createClient(std::string_view, NotifyBlock, kavren::MidiRef& out) override {
    return made(out);
  }
  int createSource(kavren::MidiRef, std::string_view, kavren::MidiRef& out) override {
    return made(out);
  }
  int createInputPort(kavren::MidiRef, std::string_view, ReceiveBlock,
                      kavren::MidiRef& out) override {
    return made(out);
  }
  int createOutputPort(kavren::MidiRef, std::string_view, kavren::MidiRef& out) override {
    return made(out);
  }
  int createDestination(kavren::MidiRef, std::string_view, ReceiveBlock block,
                        kavren::MidiRef& out) override {
    fromMixxx_ = std::move(block);
    return made(out);
  }
  // Mixxx writes `list` to the bridge's port: the bridge's block runs on the calling thread, as
  // it runs on the sequencer's reader thread in the program.
  void mixxxSends(const kavren::EventList& list) {
    if (fromMixxx_) fromMixxx_(list);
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
  void watchReaders(kavren::MidiRef, ReaderBlock) override {}
  std::vector<std::pair<kavren::MidiRef, kavren::MidiPortName>> readerPorts() override {
    return {};
  }
  int connectReader(kavren::MidiRef, kavren::MidiRef) override { return 0; }
  std::string errorDomain() const override { return "counting"; }
  std::string describeStatus(int status) const override { return std::to_string(status); }

 private:
  int made(kavren::MidiRef& out) {
    out = ++next_;
    return 0;
  }
  kavren::MidiRef next_ = 0;
  std::atomic<std::uint64_t> messages_{0};
  ReceiveBlock fromMixxx_;
};

// The bridge on the real UDP adapter and real queues, with the phone of `kKey` approved
// beforehand through the protected store, as a phone approved in an earlier run is.
struct BridgeOverUdp {
  BridgeOverUdp() {
    secrets.items["approvedPhones"][std::string(kKey)] = "Bench phone";
    bridge = kavren::Bridge::create(
        {clock, mainQueue, wifiQueue, midi, network, settings, secrets, counters}, nullptr,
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
  CountingMidi midi;
  kavren::UdpNetwork network{wifiQueue, [](std::string_view) {},
                             kavren::UdpNetwork::Options{.portOverride = 0, .advertise = false}};
  kavren::testing::MemorySettings settings;
  kavren::testing::MemorySecretStore secrets;
  kavren::testing::MemoryCounterFloors counters;
  std::shared_ptr<kavren::Bridge> bridge;
};

// Waits until the MIDI system has seen `expected` messages, or until nothing more arrived for
// half a second; returns how many it has seen.
inline std::uint64_t settle(const CountingMidi& midi, std::uint64_t expected) {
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
inline std::uint64_t socketDrops(std::uint16_t port) {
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

// VmRSS of this process, in kB.
inline long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace bench
