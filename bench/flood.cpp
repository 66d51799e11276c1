// The bridge under a flood, over loopback: the real UDP adapter and bridge with a counting MIDI
// system, while the approved phone sends 1,000 signed MIDI frames a second for 10 s and pings
// every 20 ms, beside each of these loads:
//   - nothing (the baseline);
//   - 200,000 garbage datagrams a second from one source;
//   - the same from 10,000 source address/port pairs on 127.0.0.0/8;
//   - 200,000 signed MIDI frames a second with the phone's key id and a wrong tag;
//   - 20,000 distinct pair commits a second from the phone's own address (another port).
// Then the phone as it plays a set (300 signed notes at 50 a second, a ping every half second)
// beside legacy pings from 4,000 forged sources at 20,000 a second, and a bare socket's count of
// the same notes under the same flood as the floor.
// Per case: the phone's frames lost, its ping round trip (p50, p99, pongs lost), the load
// actually sent, the datagrams the kernel dropped at the bridge's socket, and resident memory
// before, at the end of the load and a moment after it.
// Then, on a quiet bridge, the heap allocations per signed MIDI frame from the socket to the
// MIDI system, per signed ping -> pong round trip, and per Mixxx MIDI message to the phone
// (signed, sent twice), counted by this program's own malloc.
// Every load is bounded in count and time and goes to 127.0.0.0/8 only; run it in a private
// network namespace:
//   unshare -n sh -c 'ip link set lo up && ./build-bench/bench/flood'
// or in the sequencer VM (two emulated CPUs, the distribution's receive buffer limit), where a
// sender's cost shows most:
//   scripts/vm/run.sh build-bench/bench/flood "forged sources"
#include <poll.h>
#include <sys/resource.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "bridge/event_list.h"
#include "link/hmac_key.h"
#include "link/link_v2.h"
#include "udp_bench.h"

// ---- Counting allocator ------------------------------------------------------------------
// Every allocation of the process (operator new, OpenSSL's, the C library's) goes through
// malloc, calloc or realloc; glibc's own entry points do the work.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {
std::atomic<std::uint64_t> gAllocations{0};
}

extern "C" {
void* malloc(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  if (pointer == nullptr) gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, size);
}
void free(void* pointer) {
  __libc_free(pointer);
}
}

namespace {

using bench::Clock;
using namespace std::chrono_literals;

constexpr auto kPhoneDuration = 10s;
constexpr int kFramesPerSecond = 1000;
constexpr int kPhoneFrames = 10'000;
constexpr int kPingEvery = 20;       // frames, so a ping every 20 ms: 500 per case
constexpr auto kLoadLead = 200ms;    // the load runs alone this long before the phone starts
constexpr auto kAfterLoad = 1500ms;  // past the bridge's 0.2 s grace for unserved senders
constexpr int kSources = 10'000;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The approved phone: one socket on 127.0.0.1, signed MIDI frames on a 1 ms grid and a signed
// v3 ping every kPingEvery frames; a second thread reads the pongs. Every frame is signed
// before the case starts.
class Phone {
 public:
  explicit Phone(std::uint16_t bridgePort) : fd_(bench::boundSocket()) {
    const sockaddr_in to = bench::loopback(bridgePort);
    ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  ~Phone() { ::close(fd_); }
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  struct Result {
    std::uint64_t framesSent = 0;
    std::vector<double> rtts;  // microseconds, one per pong received
    int pings = 0;
  };

  // One ping, waiting up to a second for its pong; makes the phone the active one.
  bool wake() {
    const auto ping = signedPing(++counter_, 0xFFFFFFFF);
    ::send(fd_, ping.data(), ping.size(), 0);
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 1000) > 0) {
      std::uint8_t pong[64];
      const ssize_t got = ::recv(fd_, pong, sizeof pong, 0);
      if (got == 30 && pong[1] == kavren::phone::frame::pongSigned) return true;
    }
    return false;
  }

  // How the phone plays: `frames` signed notes at `perSecond`, a signed ping every `pingEvery`.
  struct Tune {
    int frames = kPhoneFrames;
    int perSecond = kFramesPerSecond;
    int pingEvery = kPingEvery;
  };

  Result run() { return run(Tune{kPhoneFrames, kFramesPerSecond, kPingEvery}); }
  Result run(Tune tune) {
    struct Item {
      kavren::phone::Bytes bytes;
      int ping = -1;
    };
    std::vector<Item> plan;
    int pings = 0;
    for (int i = 0; i < tune.frames; ++i) {
      plan.push_back({midi(), -1});
      if (i % tune.pingEvery == tune.pingEvery / 2) {
        plan.push_back({signedPing(++counter_, static_cast<std::uint32_t>(pings)), pings});
        ++pings;
      }
    }
    std::vector<Clock::time_point> sentAt(static_cast<std::size_t>(pings));
    std::vector<Clock::time_point> pongAt(static_cast<std::size_t>(pings));
    std::vector<std::atomic<bool>> answered(static_cast<std::size_t>(pings));
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      std::uint8_t pong[64];
      pollfd p{fd_, POLLIN, 0};
      while (!stop.load()) {
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t got = ::recv(fd_, pong, sizeof pong, MSG_DONTWAIT);
        if (got != 30 || pong[1] != kavren::phone::frame::pongSigned) continue;
        std::uint32_t index = 0;
        std::memcpy(&index, pong + 2, sizeof index);
        if (index < answered.size() && !answered[index].load()) {
          pongAt[index] = Clock::now();
          answered[index].store(true);
        }
      }
    });
    Result result;
    result.pings = pings;
    const auto start = Clock::now();
    int frame = 0;
    for (const Item& item : plan) {
      if (item.ping < 0) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(frame) / tune.perSecond);
        while (Clock::now() < due) std::this_thread::sleep_until(due);
        ++frame;
      } else {
        sentAt[static_cast<std::size_t>(item.ping)] = Clock::now();
      }
      if (::send(fd_, item.bytes.data(), item.bytes.size(), 0) > 0 && item.ping < 0)
        ++result.framesSent;
    }
    std::this_thread::sleep_for(1s);  // the last pongs
    stop.store(true);
    reader.join();
    for (int i = 0; i < pings; ++i)
      if (answered[static_cast<std::size_t>(i)].load())
        result.rtts.push_back(
            micros(pongAt[static_cast<std::size_t>(i)] - sentAt[static_cast<std::size_t>(i)]));
    return result;
  }

  kavren::phone::Bytes midi() {
    const std::uint8_t note = static_cast<std::uint8_t>(seq_ % 128);
    return kavren::phone::signedMidi(bench::kKey, seq_++, ++counter_,
                                     kavren::Bytes{0x90, note, 0x7F});
  }
  kavren::phone::Bytes signedPing(std::uint64_t counter, std::uint32_t index,
                                  std::string_view name = "") {
    kavren::phone::Echo echo{};
    std::memcpy(echo.data(), &index, sizeof index);
    return kavren::phone::signedPing(bench::kKey, kavren::phone::PingKind::signedReplies, echo,
                                     counter, name);
  }
  // A ping named as a phone names its pings, with the next counter.
  kavren::phone::Bytes namedPing(std::uint32_t index) {
    return signedPing(++counter_, index, "Ana's Pixel 8 Pro");
  }
  std::uint16_t port() const { return bench::portOf(fd_); }
  bool sendRaw(const kavren::phone::Bytes& frame) {
    return ::send(fd_, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
  }
  // The next datagram from the bridge, within `timeout`; its length, or 0.
  std::size_t receive(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return 0;
    const ssize_t got = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

 private:
  int fd_;
  std::uint64_t counter_ = 0;
  std::uint16_t seq_ = 0;
};

// A load: `rate` datagrams a second for `duration`, from `sockets` in turn, each datagram made
// by `make` into a buffer. Paced on a 1 ms grid; the count is bounded by rate x duration.
struct LoadPlan {
  std::string name;
  double rate = 0;
  std::function<std::vector<int>()> sockets;
  std::function<std::size_t(std::uint64_t index, std::uint8_t* buffer)> make;
};

class Load {
 public:
  Load(const LoadPlan& plan, std::uint16_t bridgePort, Clock::duration duration)
      : plan_(plan), to_(bench::loopback(bridgePort)), duration_(duration) {
    if (plan_.rate > 0) fds_ = plan_.sockets();
  }
  ~Load() {
    for (int fd : fds_) ::close(fd);
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  // Many sources take two threads: one socket per datagram leaves no batching.
  void start() {
    if (fds_.empty()) return;
    const std::size_t threads = fds_.size() > 1 ? 2 : 1;
    for (std::size_t i = 0; i < threads; ++i)
      threads_.emplace_back([this, i, threads] { run(i, threads); });
  }
  void join() {
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }
  double achieved() const {
    return seconds_ > 0 ? static_cast<double>(sent_.load()) / seconds_ : 0;
  }

 private:
  void run(std::size_t part, std::size_t parts) {
    constexpr std::size_t kBatch = 64;
    const double rate = plan_.rate / static_cast<double>(parts);
    const std::uint64_t total =
        static_cast<std::uint64_t>(rate * std::chrono::duration<double>(duration_).count());
    std::vector<std::array<std::uint8_t, 128>> buffers(kBatch);
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> vectors{};
    const auto start = Clock::now();
    std::uint64_t next = 0;
    while (next < total) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const auto due = std::min<std::uint64_t>(total, static_cast<std::uint64_t>(rate * elapsed));
      if (next >= due) {
        std::this_thread::sleep_for(200us);
        continue;
      }
      if (fds_.size() == 1) {
        // One source: batches of one system call each.
        const std::size_t n = std::min<std::uint64_t>(kBatch, due - next);
        for (std::size_t i = 0; i < n; ++i) {
          vectors[i] = {buffers[i].data(), plan_.make(next + i, buffers[i].data())};
          messages[i] = {};
          messages[i].msg_hdr.msg_name = &to_;
          messages[i].msg_hdr.msg_namelen = sizeof to_;
          messages[i].msg_hdr.msg_iov = &vectors[i];
          messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int done = ::sendmmsg(fds_[0], messages.data(), static_cast<unsigned>(n), 0);
        next += n;
        if (done > 0) sent_.fetch_add(static_cast<std::uint64_t>(done), std::memory_order_relaxed);
      } else {
        // Thread `part` sends from every parts-th socket.
        for (; next < due; ++next) {
          const std::uint64_t index = next * parts + part;
          const std::size_t size = plan_.make(index, buffers[0].data());
          if (::sendto(fds_[index % fds_.size()], buffers[0].data(), size, MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&to_), sizeof to_) >= 0)
            sent_.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
    if (part == 0) seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
  }

  const LoadPlan& plan_;
  sockaddr_in to_;
  Clock::duration duration_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> sent_{0};
  double seconds_ = 0;
};

struct CaseResult {
  std::string name;
  std::uint64_t lost = 0;
  double p50 = 0, p99 = 0;
  int pongsLost = 0, pings = 0;
  double loadRate = 0;
  std::uint64_t kernelDrops = 0;
  long rssBefore = 0, rssLoaded = 0, rssAfter = 0;
};

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

CaseResult runCase(bench::BridgeOverUdp& vuvo, Phone& phone, const LoadPlan& plan) {
  CaseResult result;
  result.name = plan.name;
  if (!phone.wake()) {
    std::fprintf(stderr, "%s: the phone's first ping got no pong\n", plan.name.c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(300ms);
  result.rssBefore = bench::residentKilobytes();
  const std::uint64_t dropsBefore = bench::socketDrops(vuvo.port());
  const std::uint64_t before = vuvo.midi.toMixxx();
  Load load(plan, vuvo.port(), kLoadLead + kPhoneDuration + 200ms);
  load.start();
  std::this_thread::sleep_for(kLoadLead);
  Phone::Result sent = phone.run();
  load.join();
  result.rssLoaded = bench::residentKilobytes();
  const std::uint64_t arrived = bench::settle(vuvo.midi, before + sent.framesSent) - before;
  result.lost = kPhoneFrames - std::min<std::uint64_t>(arrived, kPhoneFrames);
  result.kernelDrops = bench::socketDrops(vuvo.port()) - dropsBefore;
  result.pings = sent.pings;
  result.pongsLost = sent.pings - static_cast<int>(sent.rtts.size());
  result.p50 = quantile(sent.rtts, 0.50);
  result.p99 = quantile(sent.rtts, 0.99);
  result.loadRate = load.achieved();
  std::this_thread::sleep_for(kAfterLoad);
  result.rssAfter = bench::residentKilobytes();
  return result;
}

std::vector<int> sockets(int count, std::function<std::uint32_t(int)> address) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = bench::boundSocket(address(i));
    int small = 1 << 16;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fds.push_back(fd);
  }
  return fds;
}

// ---- Forged sources -------------------------------------------------------------------------
// Legacy pings without a key, as a phone that wants to be approved sends them, from 4,000
// source addresses at 20,000 a second, while the phone plays 300 signed notes at 50 a second
// with a ping every half second. The floor: a bare socket with the receive buffer the bridge
// asks for, on a thread that does nothing but read and count the phone's notes, under the same
// flood in the same run.
constexpr int kForgedSources = 4'000;
constexpr double kForgedRate = 20'000;
constexpr Phone::Tune kSetTune{300, 50, 25};

// The floor: reads every datagram as soon as it can and counts the phone's signed notes.
class BareSocket {
 public:
  BareSocket() : fd_(bench::boundSocket()) {
    const int asked = 4 * 1024 * 1024;  // what the bridge's socket asks for
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    const timeval tick{0, 50'000};  // to look at `stop_` now and then
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    thread_ = std::thread([this] { read(); });
  }
  ~BareSocket() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }
  BareSocket(const BareSocket&) = delete;
  BareSocket& operator=(const BareSocket&) = delete;

  std::uint16_t port() const { return bench::portOf(fd_); }
  void countFrom(std::uint16_t phonePort) { phonePort_.store(htons(phonePort)); }
  std::uint64_t notes() const { return notes_.load(); }

 private:
  void read() {
    constexpr unsigned kBatch = 32;
    std::array<std::array<std::uint8_t, 256>, kBatch> buffers{};
    std::array<sockaddr_in, kBatch> sources{};
    std::array<iovec, kBatch> vectors{};
    std::array<mmsghdr, kBatch> messages{};
    while (!stop_.load()) {
      for (unsigned i = 0; i < kBatch; ++i) {
        vectors[i] = {buffers[i].data(), buffers[i].size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &sources[i];
        messages[i].msg_hdr.msg_namelen = sizeof sources[i];
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(fd_, messages.data(), kBatch, MSG_WAITFORONE, nullptr);
      for (int i = 0; i < got; ++i)
        if (sources[i].sin_port == phonePort_.load(std::memory_order_relaxed) &&
            messages[i].msg_len >= 2 && buffers[i][1] == kavren::phone::frame::midiSigned)
          notes_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  int fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<in_port_t> phonePort_{0};
  std::atomic<std::uint64_t> notes_{0};
};

struct ForgedResult {
  std::uint64_t floorKept = 0, floorDrops = 0;
  double floorLoad = 0;
  std::uint64_t kept = 0, drops = 0;
  double load = 0, p50 = 0, max = 0;
  int pongsLost = 0, pings = 0;
};

// Sources spread over 127.0.0.0/8, one socket each.
std::vector<int> forgedSockets() {
  std::vector<int> fds;
  for (int i = 0; i < kForgedSources; ++i) {
    const int fd = bench::boundSocket(
        0x7F000000u | static_cast<std::uint32_t>((2 + i / 200) << 8 | (1 + i % 200)));
    const int small = 1 << 16;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fds.push_back(fd);
  }
  return fds;
}

std::size_t forgedPingAt(std::uint64_t index, std::uint8_t* buffer) {
  kavren::phone::Echo echo{};
  std::memcpy(echo.data(), &index, sizeof index);
  const auto ping = kavren::phone::legacyPing(echo, "Phone", "");
  std::memcpy(buffer, ping.data(), ping.size());
  return ping.size();
}

ForgedResult forgedSources(bench::BridgeOverUdp& vuvo, Phone& phone) {
  ForgedResult result;
  const LoadPlan plan{"forged sources", kForgedRate, forgedSockets, forgedPingAt};
  const auto loadTime =
      kLoadLead + std::chrono::milliseconds(1000 * kSetTune.frames / kSetTune.perSecond) + 1200ms;
  {
    BareSocket floor;
    Phone player(floor.port());
    floor.countFrom(player.port());
    const std::uint64_t dropsBefore = bench::socketDrops(floor.port());
    Load load(plan, floor.port(), loadTime);
    load.start();
    std::this_thread::sleep_for(kLoadLead);
    player.run(kSetTune);
    load.join();
    std::this_thread::sleep_for(300ms);
    result.floorKept = floor.notes();
    result.floorDrops = bench::socketDrops(floor.port()) - dropsBefore;
    result.floorLoad = load.achieved();
  }
  if (!phone.wake()) {
    std::fprintf(stderr, "forged sources: the phone's first ping got no pong\n");
    std::exit(1);
  }
  std::this_thread::sleep_for(300ms);
  const std::uint64_t dropsBefore = bench::socketDrops(vuvo.port());
  const std::uint64_t before = vuvo.midi.toMixxx();
  Load load(plan, vuvo.port(), loadTime);
  load.start();
  std::this_thread::sleep_for(kLoadLead);
  const Phone::Result sent = phone.run(kSetTune);
  load.join();
  result.kept = bench::settle(vuvo.midi, before + sent.framesSent) - before;
  result.drops = bench::socketDrops(vuvo.port()) - dropsBefore;
  result.load = load.achieved();
  result.pings = sent.pings;
  result.pongsLost = sent.pings - static_cast<int>(sent.rtts.size());
  result.p50 = quantile(sent.rtts, 0.5);
  result.max = quantile(sent.rtts, 1.0);
  std::this_thread::sleep_for(kAfterLoad);
  return result;
}

// Allocations per signed MIDI frame on a quiet bridge: frames signed beforehand, at most 64 in
// flight, and nothing else in this program allocating while they travel.
double allocationsPerFrame(bench::BridgeOverUdp& vuvo, Phone& phone, int frames) {
  // First, since its counter must not overtake the frames'. The adapter holds a connection
  // younger than a second to a budget far above a phone's rate but below this stream's, so
  // the phone's connection is given that second, as a phone's is long before a set ends.
  phone.wake();
  std::this_thread::sleep_for(1200ms);
  phone.wake();
  std::vector<kavren::phone::Bytes> planned;
  planned.reserve(static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) planned.push_back(phone.midi());
  const std::uint64_t base = vuvo.midi.toMixxx();
  const std::uint64_t allocationsBefore = gAllocations.load();
  for (int i = 0; i < frames; ++i) {
    const auto waitingSince = Clock::now();
    while (static_cast<std::uint64_t>(i) - (vuvo.midi.toMixxx() - base) >= 64) {
      if (Clock::now() - waitingSince > 5s) {
        std::fprintf(stderr, "allocation count: the bridge stopped taking frames\n");
        return -1;
      }
      std::this_thread::yield();
    }
    phone.sendRaw(planned[static_cast<std::size_t>(i)]);
  }
  const std::uint64_t arrived =
      bench::settle(vuvo.midi, base + static_cast<std::uint64_t>(frames)) - base;
  const std::uint64_t allocations = gAllocations.load() - allocationsBefore;
  if (arrived != static_cast<std::uint64_t>(frames))
    std::fprintf(stderr, "allocation count: only %llu of %d frames arrived\n",
                 static_cast<unsigned long long>(arrived), frames);
  return static_cast<double>(allocations) /
         static_cast<double>(std::max<std::uint64_t>(arrived, 1));
}

// Allocations per signed ping -> pong round trip on a quiet bridge: the pings signed beforehand
// and named as a phone names them, one in flight at a time, nothing else in this program
// allocating meanwhile.
double allocationsPerPing(Phone& phone, int pings) {
  phone.wake();
  std::vector<kavren::phone::Bytes> planned;
  planned.reserve(static_cast<std::size_t>(pings) + 1);
  for (int i = 0; i <= pings; ++i)
    planned.push_back(phone.namedPing(static_cast<std::uint32_t>(i)));
  auto roundTrip = [&](int i) {
    phone.sendRaw(planned[static_cast<std::size_t>(i)]);
    std::uint8_t pong[64];
    for (;;) {
      const std::size_t got = phone.receive(pong, sizeof pong, 1000);
      if (got == 0) return false;
      std::uint32_t index = 0;
      std::memcpy(&index, pong + 2, sizeof index);
      if (got == 30 && pong[1] == kavren::phone::frame::pongSigned &&
          index == static_cast<std::uint32_t>(i))
        return true;
    }
  };
  if (!roundTrip(0)) return -1;  // the name is new to the bridge once
  const std::uint64_t before = gAllocations.load();
  int answered = 0;
  for (int i = 1; i <= pings; ++i) answered += roundTrip(i);
  const std::uint64_t allocations = gAllocations.load() - before;
  if (answered != pings)
    std::fprintf(stderr, "allocation count: %d of %d pongs\n", answered, pings);
  return static_cast<double>(allocations) / std::max(answered, 1);
}

// Allocations per MIDI message from Mixxx to the phone that checks replies: the message reaches
// the bridge's port from this thread (the sequencer reader's role), leaves as a signed frame and
// again 8 ms later. One message in flight; the count ends once every repeat arrived.
double allocationsPerMixxxMessage(bench::BridgeOverUdp& vuvo, Phone& phone, int messages) {
  phone.wake();  // a v3 ping: the phone checks replies
  std::vector<bool> seen(1 << 16);
  kavren::EventListBuffer buffer;
  int frames = 0;
  auto receiveOne = [&](int timeoutMs) {
    std::uint8_t frame[64];
    const std::size_t got = phone.receive(frame, sizeof frame, timeoutMs);
    if (got < 4 || frame[1] != kavren::phone::frame::midiReply) return -1;
    ++frames;
    const int seq = frame[2] << 8 | frame[3];
    if (seen[static_cast<std::size_t>(seq)]) return -1;
    seen[static_cast<std::size_t>(seq)] = true;
    return seq;
  };
  auto send = [&](int i) {
    const std::array<std::uint8_t, 3> noteOn{0x90, static_cast<std::uint8_t>(i % 128), 0x7F};
    kavren::packEventLists(noteOn, buffer,
                           [&](const kavren::EventList& list) { vuvo.midi.mixxxSends(list); });
    // Its first copy; repeats of earlier messages may come in between.
    const auto since = Clock::now();
    while (Clock::now() - since < 1s)
      if (receiveOne(100) >= 0) return true;
    return false;
  };
  // Once before counting: the menu hears that Mixxx plays after a pause.
  if (!send(0)) return -1;
  const auto warm = Clock::now();
  while (frames < 2 && Clock::now() - warm < 1s) receiveOne(50);
  frames = 0;
  const std::uint64_t before = gAllocations.load();
  int delivered = 0;
  for (int i = 1; i <= messages; ++i) delivered += send(i);
  const auto since = Clock::now();
  while (frames < 2 * messages && Clock::now() - since < 1s) receiveOne(50);
  const std::uint64_t allocations = gAllocations.load() - before;
  if (delivered != messages || frames != 2 * messages)
    std::fprintf(stderr, "allocation count: %d of %d messages, %d of %d frames\n", delivered,
                 messages, frames, 2 * messages);
  return static_cast<double>(allocations) / std::max(delivered, 1);
}

// Heap allocations per tag of a 27-byte frame, counted on this thread alone (nothing else
// runs in between worth counting).
template <class Tag>
double allocationsPerTag(Tag tag) {
  std::array<std::uint8_t, 27> frame{};
  tag(frame);  // the thread's context is made on first use
  constexpr int kTags = 10'000;
  const std::uint64_t before = gAllocations.load();
  for (int i = 0; i < kTags; ++i) {
    frame[10] = static_cast<std::uint8_t>(i);
    tag(frame);
  }
  return static_cast<double>(gAllocations.load() - before) / kTags;
}

}  // namespace

int main(int argc, char** argv) {
  // `flood WORDS` runs only the cases whose name contains WORDS, for a profile of one load
  // (`flood "forged sources"` the forged sources beside their floor); `flood allocations` only
  // the allocation counts.
  const std::string only = argc > 1 ? argv[1] : "";
  const kavren::HmacKey prepared(bench::kKey);
  const double hmacKeyAllocations =
      allocationsPerTag([&](kavren::ByteView frame) { return prepared.tag(frame); });
  const double linkV2Allocations = allocationsPerTag(
      [](kavren::ByteView frame) { return kavren::LinkV2::tag(bench::kKey, frame); });

  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  // Root (as in the VM, whose hard limit is the kernel's 4,096) may raise the hard limit too.
  if (files.rlim_max < kSources + 200) {
    const rlimit raised{kSources + 200, kSources + 200};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < kSources + 100) {
    std::fprintf(stderr, "flood: needs %d open files, the limit is %llu\n", kSources + 100,
                 static_cast<unsigned long long>(files.rlim_cur));
    return 1;
  }

  auto* vuvo = new bench::BridgeOverUdp;  // lives to the end of the process, as in the program
  if (!vuvo->bridge->status().wifiListening) return 1;
  Phone phone(vuvo->port());
  if (!phone.wake()) {
    std::fprintf(stderr, "flood: the approved phone got no pong\n");
    return 1;
  }

  std::mt19937 random(12345);
  std::vector<std::vector<std::uint8_t>> garbage(4096);
  for (auto& datagram : garbage) {
    datagram.resize(8 + random() % 112);
    for (auto& byte : datagram) byte = static_cast<std::uint8_t>(random());
  }
  auto garbageAt = [&](std::uint64_t index, std::uint8_t* buffer) {
    const auto& datagram = garbage[index % garbage.size()];
    std::memcpy(buffer, datagram.data(), datagram.size());
    return datagram.size();
  };
  // The phone's own key id, counters ahead of the phone's, and a tag that is not the key's.
  std::vector<kavren::phone::Bytes> forged;
  for (std::uint64_t i = 0; i < 4096; ++i) {
    auto frame =
        kavren::phone::signedMidi(bench::kKey, 0, 1'000'000'000 + i, kavren::Bytes{0x90, 1, 2});
    frame.back() ^= 0x5A;
    forged.push_back(std::move(frame));
  }
  auto forgedAt = [&](std::uint64_t index, std::uint8_t* buffer) {
    const auto& frame = forged[index % forged.size()];
    std::memcpy(buffer, frame.data(), frame.size());
    return frame.size();
  };
  auto commitAt = [](std::uint64_t index, std::uint8_t* buffer) {
    kavren::phone::Commit commit{};
    for (std::size_t i = 0; i < 8; ++i) commit[i] = static_cast<std::uint8_t>(index >> (8 * i));
    const auto frame = kavren::phone::pairCommit({}, commit, "Flood");
    std::memcpy(buffer, frame.data(), frame.size());
    return frame.size();
  };
  auto one = [](std::uint32_t address) {
    return [address] { return sockets(1, [address](int) { return address; }); };
  };
  const std::vector<LoadPlan> cases = {
      {"no load", 0, {}, {}},
      {"garbage, 1 source", 200'000, one(0x7F000002), garbageAt},
      {"garbage, 10,000 sources", 200'000,
       [] {
         return sockets(kSources, [](int i) {
           return 0x7F000000u | static_cast<std::uint32_t>((1 + i / 200) << 8 | (1 + i % 200));
         });
       },
       garbageAt},
      {"bad-signature frames", 200'000, one(0x7F000003), forgedAt},
      {"pair commits, phone's host", 20'000, one(0x7F000001), commitAt},
  };

  // Counted unless one load was asked for (an emulated machine takes minutes for them).
  const bool countAllocations = only.empty() || only == "allocations";
  double allocations = -1, pingAllocations = -1, mixxxAllocations = -1;
  if (countAllocations) {
    std::fprintf(stderr, "flood: counting allocations on the quiet bridge ...\n");
    allocations = allocationsPerFrame(*vuvo, phone, 20'000);
    pingAllocations = allocationsPerPing(phone, 5'000);
    mixxxAllocations = allocationsPerMixxxMessage(*vuvo, phone, 2'000);
  }

  std::vector<CaseResult> results;
  for (const LoadPlan& plan : cases) {
    if (plan.name.find(only) == std::string::npos) continue;
    std::fprintf(stderr, "flood: %s ...\n", plan.name.c_str());
    results.push_back(runCase(*vuvo, phone, plan));
    const CaseResult& r = results.back();
    std::fprintf(stderr, "  lost %llu, p50 %.1f us, p99 %.1f us, pongs lost %d, load %.0f/s\n",
                 static_cast<unsigned long long>(r.lost), r.p50, r.p99, r.pongsLost, r.loadRate);
  }

  std::optional<ForgedResult> forgedResult;
  if (std::string("forged sources").find(only) != std::string::npos) {
    std::fprintf(stderr, "flood: forged sources, beside a bare socket ...\n");
    forgedResult = forgedSources(*vuvo, phone);
  }

  std::printf(
      "flood: the approved phone (1,000 signed MIDI frames/s for 10 s, a ping every "
      "20 ms) beside a load, over loopback\n\n");
  std::printf("  %-28s %9s %6s %8s %8s %6s %10s %8s %9s %9s %9s\n", "load", "sent/s", "lost",
              "p50 us", "p99 us", "pongs", "kern.drop", "p99 x", "RSS kB", "loaded", "after");
  const double baseP99 =
      !results.empty() && results.front().name == "no load" ? results.front().p99 : 0;
  for (const CaseResult& r : results) {
    char pongs[32];
    std::snprintf(pongs, sizeof pongs, "-%d", r.pongsLost);
    std::printf("  %-28s %9.0f %6llu %8.1f %8.1f %6s %10llu %8.2f %9ld %+9ld %+9ld\n",
                r.name.c_str(), r.loadRate, static_cast<unsigned long long>(r.lost), r.p50, r.p99,
                pongs, static_cast<unsigned long long>(r.kernelDrops),
                baseP99 > 0 ? r.p99 / baseP99 : 0, r.rssBefore, r.rssLoaded - r.rssBefore,
                r.rssAfter - r.rssBefore);
  }
  std::printf(
      "  goals: 0 of 10,000 frames lost, p99 within x2 of the no-load p99, memory back "
      "within 1 MB\n");
  if (forgedResult) {
    const ForgedResult& f = *forgedResult;
    std::printf(
        "\n  forged sources: legacy pings from %d addresses at %.0f/s (sent %.0f/s, %.0f/s "
        "to the floor) beside the phone's %d signed notes at %d/s\n",
        kForgedSources, kForgedRate, f.load, f.floorLoad, kSetTune.frames, kSetTune.perSecond);
    std::printf("    bare socket (floor): kept %llu of %d notes, kernel drops %llu\n",
                static_cast<unsigned long long>(f.floorKept), kSetTune.frames,
                static_cast<unsigned long long>(f.floorDrops));
    std::printf(
        "    bridge:              kept %llu of %d notes, kernel drops %llu, ping p50 %.1f "
        "us, max %.1f us, pongs lost %d of %d\n",
        static_cast<unsigned long long>(f.kept), kSetTune.frames,
        static_cast<unsigned long long>(f.drops), f.p50, f.max, f.pongsLost, f.pings);
    std::printf("    goal: the bridge keeps every note the bare socket keeps\n");
  }
  if (!countAllocations) {
    std::fflush(stdout);
    std::_Exit(0);
  }
  std::printf("\n  heap allocations per signed MIDI frame, socket to MIDI system: %.2f (goal 0)\n",
              allocations);
  std::printf("  heap allocations per signed ping -> pong round trip: %.2f\n", pingAllocations);
  std::printf("  heap allocations per Mixxx MIDI message to the phone (signed, sent twice): %.2f\n",
              mixxxAllocations);
  std::printf("  heap allocations per tag: LinkV2::tag %.2f, HmacKey %.2f\n", linkV2Allocations,
              hmacKeyAllocations);
  std::fflush(stdout);
  std::_Exit(0);
}
