// Phone-to-ALSA latency as Mixxx meets it: a phone that sends one signed note at a time after
// an idle pause (5 to 20 ms, like a DJ's taps, so the bridge's thread is asleep when each
// arrives), and a sequencer client subscribed to the bridge's port that notes when the note
// comes out. Both ends live in this process and read CLOCK_MONOTONIC, so a latency is one
// clock's difference: from just before sendto to just after snd_seq_event_input.
// Several bridges are measured note by note in turn, so that each sees the same machine: under
// emulation on a shared host the floor drifts by tens of percent within a minute.
// The phone is the kavren-phone protocol library. A target given --ping (kavren-vuvo) is
// pinged first to take the phone as its active one and gets a goodbye at the end; a bare relay
// takes notes without a ping.
//
// Usage: vm_latency KEY_FILE [--count N] [--flood RATE SOURCES]
//                   --target NAME SEQ_PORT UDP_PORT [--ping] [--target ...]
//   SEQ_PORT: the port to read, as aconnect names it ("Kavren Vuvo:0", "Kavren Relay:0");
//   N: notes per target (default 1000), after 20 of warm-up;
//   --flood: while the notes play, legacy pings without a key (a phone asking to be approved)
//   from SOURCES addresses on 127.0.0.0/8, RATE a second to every target's port.
// Prints one line per target: "NAME: p50 U us p99 U us max U us lost N of N".
#include <alsa/asoundlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <sys/resource.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "phone_protocol.h"

namespace {

using namespace kavren::phone;

std::int64_t nowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Counters the bridge has never seen: the Unix time in microseconds, as kavren-phone's are,
// kept strictly increasing within the run.
std::uint64_t nextCounter() {
  static std::uint64_t last = 0;
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  last = std::max(now, last + 1);
  return last;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "vm_latency: %s\n", what.c_str());
  return 1;
}

struct Target {
  std::string name;
  std::string seqPort;
  int udpPort = 0;
  bool ping = false;
  snd_seq_addr_t source{};
  int fd = -1;
  std::vector<double> micros;
  int lost = 0;
};

bool sendFrame(const Target& target, const Bytes& frame) {
  return send(target.fd, frame.data(), frame.size(), 0) >= 0;
}

// Forged senders: one socket per address, each sending in turn, paced on a 1 ms grid.
class Flood {
 public:
  Flood(double rate, int sources, const std::vector<int>& ports) : rate_(rate), ports_(ports) {
    rlimit files{static_cast<rlim_t>(sources + 256), static_cast<rlim_t>(sources + 256)};
    setrlimit(RLIMIT_NOFILE, &files);
    for (int i = 0; i < sources; ++i) {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr =
          htonl(0x7F000000u | static_cast<std::uint32_t>((2 + i / 200) << 8 | (1 + i % 200)));
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::fprintf(stderr, "vm_latency: flood socket %d: %s\n", i, std::strerror(errno));
        std::exit(1);
      }
      fds_.push_back(fd);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop();
    for (int fd : fds_) close(fd);
  }
  // Stops sending; returns the datagrams sent a second to each target.
  double stop() {
    if (thread_.joinable()) {
      stop_.store(true);
      thread_.join();
    }
    return seconds_ > 0 ? static_cast<double>(sent_) / seconds_ : 0;
  }

 private:
  void run() {
    const Bytes ping = legacyPing(Echo{9, 9, 9, 9, 9, 9, 9, 9}, "Phone", "");
    const std::int64_t start = nowNanos();
    std::uint64_t next = 0;
    std::size_t source = 0;
    while (!stop_.load()) {
      const double elapsed = static_cast<double>(nowNanos() - start) / 1e9;
      const auto due = static_cast<std::uint64_t>(elapsed * rate_);
      if (next >= due) {
        timespec pause{0, 200'000};
        nanosleep(&pause, nullptr);
        continue;
      }
      for (; next < due && !stop_.load(); ++next) {
        for (const int port : ports_) {
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(static_cast<std::uint16_t>(port));
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (sendto(fds_[source], ping.data(), ping.size(), MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0)
            ++sent_;
        }
        source = (source + 1) % fds_.size();
      }
    }
    seconds_ = static_cast<double>(nowNanos() - start) / 1e9 * static_cast<double>(ports_.size());
  }

  double rate_;
  std::vector<int> ports_;
  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::uint64_t sent_ = 0;
  double seconds_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: vm_latency KEY_FILE [--count N] --target NAME SEQ_PORT UDP_PORT "
                 "[--ping] [--target ...]\n");
    return 2;
  }
  std::string key;
  std::ifstream(argv[1]) >> key;
  int count = 1000;
  double floodRate = 0;
  int floodSources = 0;
  std::vector<Target> targets;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--count" && i + 1 < argc) {
      count = std::atoi(argv[++i]);
    } else if (arg == "--flood" && i + 2 < argc) {
      floodRate = std::atof(argv[++i]);
      floodSources = std::atoi(argv[++i]);
    } else if (arg == "--target" && i + 3 < argc) {
      Target target;
      target.name = argv[i + 1];
      target.seqPort = argv[i + 2];
      target.udpPort = std::atoi(argv[i + 3]);
      targets.push_back(std::move(target));
      i += 3;
    } else if (arg == "--ping" && !targets.empty()) {
      targets.back().ping = true;
    } else {
      return fail("unknown argument " + arg);
    }
  }
  if (!isKeyText(key)) return fail(std::string(argv[1]) + " holds no key text");
  if (count < 1 || targets.empty()) return fail("nothing to measure");

  // --- The reader, standing in for Mixxx ---------------------------------------------------
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0)
    return fail("no sequencer");
  snd_seq_set_client_name(seq, "Kavren latency reader");
  const int inPort =
      snd_seq_create_simple_port(seq, "in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                 SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (inPort < 0) return fail("cannot create the reader's port");
  for (Target& target : targets) {
    if (snd_seq_parse_address(seq, &target.source, target.seqPort.c_str()) < 0 ||
        snd_seq_connect_from(seq, inPort, target.source.client, target.source.port) < 0)
      return fail("cannot subscribe to \"" + target.seqPort + "\"");
  }
  pollfd seqPoll{};
  if (snd_seq_poll_descriptors(seq, &seqPoll, 1, POLLIN) != 1) return fail("no poll descriptor");

  // --- The phone: one socket per bridge ------------------------------------------------------
  for (Target& target : targets) {
    target.fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in bridge{};
    bridge.sin_family = AF_INET;
    bridge.sin_port = htons(static_cast<std::uint16_t>(target.udpPort));
    bridge.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (target.fd < 0 ||
        connect(target.fd, reinterpret_cast<sockaddr*>(&bridge), sizeof bridge) != 0)
      return fail(std::string("socket: ") + std::strerror(errno));
    if (!target.ping) continue;
    const Echo echo{1, 2, 3, 4, 5, 6, 7, 8};
    if (!sendFrame(target,
                   signedPing(key, PingKind::signedOnly, echo, nextCounter(), "Latency phone")))
      return fail(std::string("send: ") + std::strerror(errno));
    pollfd udpPoll{target.fd, POLLIN, 0};
    std::array<std::uint8_t, 2048> reply{};
    if (poll(&udpPoll, 1, 10'000) != 1 || recv(target.fd, reply.data(), reply.size(), 0) < 2)
      return fail(target.name + ": no answer to the ping");
    if (reply[0] != frame::magic || reply[1] == frame::wait)
      return fail(target.name + ": the phone was not taken (is the key approved?)");
  }

  // Drains whatever the port still holds, so that a late note cannot pass for the next one.
  auto drain = [&] {
    snd_seq_event_t* ev = nullptr;
    while (snd_seq_event_input(seq, &ev) >= 0) {
    }
  };
  // Waits up to 1 s for note `note` on channel 1 from `target`; returns its arrival, or 0.
  auto awaitNote = [&](const Target& target, int note) -> std::int64_t {
    const std::int64_t deadline = nowNanos() + 1'000'000'000;
    for (;;) {
      snd_seq_event_t* ev = nullptr;
      while (snd_seq_event_input(seq, &ev) >= 0) {
        const std::int64_t at = nowNanos();
        if (ev != nullptr && ev->type == SND_SEQ_EVENT_NOTEON &&
            ev->source.client == target.source.client && ev->data.note.channel == 0 &&
            ev->data.note.note == note)
          return at;
      }
      const std::int64_t left = deadline - nowNanos();
      if (left <= 0) return 0;
      seqPoll.revents = 0;
      poll(&seqPoll, 1, static_cast<int>(left / 1'000'000 + 1));
    }
  };

  // The same pauses on every run: a fixed-seed generator.
  std::uint32_t state = 12345;
  auto idleMicros = [&] {
    state = state * 1664525u + 1013904223u;
    return 5'000 + static_cast<long>((state >> 8) % 15'001);
  };

  constexpr int kWarmUp = 20;
  for (Target& target : targets) target.micros.reserve(static_cast<std::size_t>(count));
  std::unique_ptr<Flood> flood;
  if (floodRate > 0 && floodSources > 0) {
    std::vector<int> ports;
    for (const Target& target : targets) ports.push_back(target.udpPort);
    flood = std::make_unique<Flood>(floodRate, floodSources, ports);
  }
  std::uint16_t seqNumber = 0;
  for (int i = 0; i < kWarmUp + count; ++i) {
    const int note = i % 128;
    const std::array<std::uint8_t, 3> midi{0x90, static_cast<std::uint8_t>(note), 0x7F};
    // Turn by turn, each target goes first every other note.
    for (std::size_t k = 0; k < targets.size(); ++k) {
      Target& target = targets[i % 2 == 0 ? k : targets.size() - 1 - k];
      const long idle = idleMicros();
      timespec pause{0, idle * 1000};
      while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
      }
      drain();
      const Bytes datagram = signedMidi(key, seqNumber++, nextCounter(), midi);
      const std::int64_t sent = nowNanos();
      if (!sendFrame(target, datagram)) return fail(std::string("send: ") + std::strerror(errno));
      const std::int64_t arrived = awaitNote(target, note);
      if (i < kWarmUp) continue;
      if (arrived == 0) {
        ++target.lost;
      } else {
        target.micros.push_back(static_cast<double>(arrived - sent) / 1000.0);
      }
    }
  }

  if (flood) {
    const double rate = flood->stop();
    flood.reset();
    std::printf("flood: legacy pings from %d addresses, %.0f a second to each target\n",
                floodSources, rate);
  }
  bool allArrived = true;
  for (Target& target : targets) {
    if (target.ping) sendFrame(target, signedBye(key, nextCounter()));
    std::vector<double>& micros = target.micros;
    if (micros.empty()) {
      std::printf("%s: no note arrived\n", target.name.c_str());
      allArrived = false;
      continue;
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) {
      const auto index = static_cast<std::size_t>(q * static_cast<double>(micros.size()));
      return micros[std::min(index, micros.size() - 1)];
    };
    std::printf("%s: p50 %.1f us p99 %.1f us max %.1f us lost %d of %d\n", target.name.c_str(),
                at(0.50), at(0.99), micros.back(), target.lost, count);
    allArrived = allArrived && target.lost == 0;
    close(target.fd);
  }
  snd_seq_close(seq);
  return allArrived ? 0 : 1;
}
