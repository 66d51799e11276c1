// Phone-to-ALSA latency as Mixxx meets it: a phone that sends one signed note at a time after
// an idle pause (5 to 20 ms, like a DJ's taps, so the bridge's thread is asleep when each
// arrives), and a sequencer client subscribed to the bridge's port that notes when the note
// comes out. Both ends live in this process and read CLOCK_MONOTONIC, so a latency is one
// clock's difference: from just before sendto to just after snd_seq_event_input.
// The phone is the kavren-phone protocol library. Against kavren-vuvo it pings first to become
// the active phone and says goodbye at the end; a bare relay takes notes without a ping.
//
// Usage: vm_latency SEQ_PORT UDP_PORT KEY_FILE [--count N] [--no-ping]
//   SEQ_PORT: the port to read, as aconnect names it ("Kavren Vuvo" or "Kavren Relay:0").
// Prints one line: "p50 U us p99 U us max U us lost N of N".
#include <alsa/asoundlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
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
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  last = std::max(now, last + 1);
  return last;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "vm_latency: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: vm_latency SEQ_PORT UDP_PORT KEY_FILE [--count N] [--no-ping]\n");
    return 2;
  }
  const std::string seqPortName = argv[1];
  const int udpPort = std::atoi(argv[2]);
  std::string key;
  std::ifstream(argv[3]) >> key;
  int count = 1000;
  bool ping = true;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--count" && i + 1 < argc) {
      count = std::atoi(argv[++i]);
    } else if (arg == "--no-ping") {
      ping = false;
    } else {
      return fail("unknown argument " + arg);
    }
  }
  if (!isKeyText(key)) return fail(std::string(argv[3]) + " holds no key text");
  if (count < 1) return fail("--count must be at least 1");

  // --- The reader, standing in for Mixxx ---------------------------------------------------
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0)
    return fail("no sequencer");
  snd_seq_set_client_name(seq, "Kavren latency reader");
  const int inPort = snd_seq_create_simple_port(
      seq, "in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  snd_seq_addr_t source{};
  if (inPort < 0 || snd_seq_parse_address(seq, &source, seqPortName.c_str()) < 0 ||
      snd_seq_connect_from(seq, inPort, source.client, source.port) < 0)
    return fail("cannot subscribe to \"" + seqPortName + "\"");
  pollfd seqPoll{};
  if (snd_seq_poll_descriptors(seq, &seqPoll, 1, POLLIN) != 1) return fail("no poll descriptor");

  // --- The phone ----------------------------------------------------------------------------
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in bridge{};
  bridge.sin_family = AF_INET;
  bridge.sin_port = htons(static_cast<std::uint16_t>(udpPort));
  bridge.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&bridge), sizeof bridge) != 0)
    return fail(std::string("socket: ") + std::strerror(errno));
  auto sendFrame = [&](const Bytes& frame) { return send(fd, frame.data(), frame.size(), 0) >= 0; };

  if (ping) {
    const Echo echo{1, 2, 3, 4, 5, 6, 7, 8};
    if (!sendFrame(signedPing(key, PingKind::signedOnly, echo, nextCounter(), "Latency phone")))
      return fail(std::string("send: ") + std::strerror(errno));
    pollfd udpPoll{fd, POLLIN, 0};
    std::array<std::uint8_t, 2048> reply{};
    if (poll(&udpPoll, 1, 10'000) != 1 || recv(fd, reply.data(), reply.size(), 0) <= 0)
      return fail("no answer to the ping");
    if (reply[0] != frame::magic || reply[1] == frame::wait)
      return fail("the bridge did not take the phone (is the key approved?)");
  }

  // Drains whatever the port still holds, so that a late note cannot pass for the next one.
  auto drain = [&] {
    snd_seq_event_t* ev = nullptr;
    while (snd_seq_event_input(seq, &ev) >= 0) {
    }
  };
  // Waits up to 1 s for note `note` on channel 1; returns its arrival time, or 0.
  auto awaitNote = [&](int note) -> std::int64_t {
    const std::int64_t deadline = nowNanos() + 1'000'000'000;
    for (;;) {
      snd_seq_event_t* ev = nullptr;
      while (snd_seq_event_input(seq, &ev) >= 0) {
        const std::int64_t at = nowNanos();
        if (ev != nullptr && ev->type == SND_SEQ_EVENT_NOTEON && ev->data.note.channel == 0 &&
            ev->data.note.note == note)
          return at;
      }
      const std::int64_t left = deadline - nowNanos();
      if (left <= 0) return 0;
      seqPoll.revents = 0;
      poll(&seqPoll, 1, static_cast<int>(left / 1'000'000 + 1));
    }
  };

  // The same pauses for every target: a fixed-seed generator.
  std::uint32_t state = 12345;
  auto idleMicros = [&] {
    state = state * 1664525u + 1013904223u;
    return 5'000 + static_cast<long>((state >> 8) % 15'001);
  };

  constexpr int kWarmUp = 20;
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  int lost = 0;
  std::uint16_t seqNumber = 0;
  for (int i = 0; i < kWarmUp + count; ++i) {
    const long idle = idleMicros();
    timespec pause{0, idle * 1000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    drain();
    const int note = i % 128;
    const std::array<std::uint8_t, 3> midi{0x90, static_cast<std::uint8_t>(note), 0x7F};
    const Bytes datagram = signedMidi(key, seqNumber++, nextCounter(), midi);
    const std::int64_t sent = nowNanos();
    if (!sendFrame(datagram)) return fail(std::string("send: ") + std::strerror(errno));
    const std::int64_t arrived = awaitNote(note);
    if (i < kWarmUp) continue;
    if (arrived == 0) {
      ++lost;
    } else {
      micros.push_back(static_cast<double>(arrived - sent) / 1000.0);
    }
  }
  if (ping) sendFrame(signedBye(key, nextCounter()));

  if (micros.empty()) return fail("no note arrived");
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    std::size_t index = static_cast<std::size_t>(q * static_cast<double>(micros.size()));
    return micros[std::min(index, micros.size() - 1)];
  };
  std::printf("p50 %.1f us p99 %.1f us max %.1f us lost %d of %d\n", at(0.50), at(0.99),
              micros.back(), lost, count);
  snd_seq_close(seq);
  close(fd);
  return lost == 0 ? 0 : 1;
}
