// The per-datagram cost of the Wi-Fi trust path: handleDatagram of a signed MIDI frame from
// the active phone through to the MIDI fake, of a legacy MIDI frame from an admitted
// connection, and of a garbage datagram from a stranger, beside one plain HMAC-SHA256 of the
// same 27 bytes (the floor every signed frame pays). Target: a signed frame costs at most 3x
// the bare HMAC.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <vector>

#include "fakes/test_phone.h"
#include "fakes/trust_harness.h"

namespace kavren {
namespace {

using namespace testing;

const std::string kKey = "7c3e9a1f5b2d8064c1e7a93f0b5d2c48";
const Bytes kNoteOn{0x90, 0x3C, 0x7F};
constexpr std::size_t kChunk = 4096;

// One HMAC-SHA256 over 27 bytes, keyed with a 32-character key text, as OpenSSL's one-shot
// HMAC computes it: the cost every signed frame pays at least once.
void BM_BareHmacOf27Bytes(benchmark::State& state) {
  std::array<std::uint8_t, 27> frame{};
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
                                  frame.data(), frame.size(), mac, &length));
    ++frame[10];
  }
}
BENCHMARK(BM_BareHmacOf27Bytes);

// A started bridge whose active phone is at `at`, driven through handleDatagram directly.
struct ActivePhone {
  TrustHarness h;
  phone::Phone phone;
  std::shared_ptr<Connection> connection;

  explicit ActivePhone(bool signs) : phone(h.phoneAt("192.168.1.20", 53012, kKey)) {
    h.approve(kKey, "Bench", signs, false, 0);
    h.start();
    if (signs)
      phone.signedPing(phone::kPingSigned);
    else
      phone.ping();
    h.time.runReady();
    connection = h.network.connectionOf(phone.at);
    if (!connection || h.bridge->wifiPeer != connection) std::abort();
    phone.replies();
  }

  void deliver(const Bytes& frame) {
    h.bridge->handleDatagram(frame, connection);
    h.time.runReady();  // the injection into the MIDI fake
    h.midi.toMixxx.clear();
    h.midi.toMixxxTimeStamps.clear();
  }
};

void BM_SignedMidiDatagram(benchmark::State& state) {
  ActivePhone active(/*signs=*/true);
  std::vector<Bytes> frames;
  std::size_t next = kChunk;
  std::uint64_t counter = active.phone.counter;
  std::uint16_t seq = 0;
  for (auto _ : state) {
    if (next == kChunk) {
      // Fresh counters and sequence numbers: a repeated one would be refused, not served.
      state.PauseTiming();
      frames.clear();
      for (std::size_t i = 0; i < kChunk; ++i)
        frames.push_back(phone::signedMidi(seq++, kKey, ++counter, kNoteOn));
      next = 0;
      state.ResumeTiming();
    }
    active.deliver(frames[next++]);
  }
  if (active.h.bridge->wifiPeer != active.connection) state.SkipWithError("the phone was dropped");
}
BENCHMARK(BM_SignedMidiDatagram);

void BM_LegacyMidiDatagram(benchmark::State& state) {
  ActivePhone active(/*signs=*/false);
  // Sequence numbers wrap long after they leave the bridge's 256-entry ring.
  std::vector<Bytes> frames;
  for (std::uint32_t seq = 0; seq < 65536; ++seq)
    frames.push_back(phone::legacyMidi(static_cast<std::uint16_t>(seq), kNoteOn));
  std::size_t next = 0;
  for (auto _ : state) {
    active.deliver(frames[next]);
    next = (next + 1) & 0xFFFF;
  }
}
BENCHMARK(BM_LegacyMidiDatagram);

// Noise from a stranger: no handler, and the connection is put on its 0.2-second notice.
void BM_GarbageDatagram(benchmark::State& state) {
  TrustHarness h;
  h.start();
  auto stranger = h.phoneAt("192.168.1.66", 4444);
  stranger.send({0x00});
  h.time.runReady();
  const std::shared_ptr<Connection> connection = h.network.connectionOf(stranger.at);
  Bytes garbage(27);
  for (std::size_t i = 0; i < garbage.size(); ++i)
    garbage[i] = static_cast<std::uint8_t>(0x58 + i * 13);
  std::size_t n = 0;
  for (auto _ : state) {
    h.bridge->handleDatagram(garbage, connection);
    if (++n == kChunk) {
      // Let the pending notices run out, outside the measurement.
      state.PauseTiming();
      h.time.advance(Bridge::unservedGraceSeconds);
      n = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_GarbageDatagram);

}  // namespace
}  // namespace kavren
