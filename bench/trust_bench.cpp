// The per-datagram cost of the trust engine: onDatagram of a signed MIDI frame from the active
// phone (parse, key lookup, tag, counter window, sequence check, the MIDI effect), of a legacy
// MIDI frame from an admitted connection, and of a garbage datagram from a stranger, beside one
// plain HMAC-SHA256 of the same 27 bytes (the floor every signed frame pays). Target: a signed
// frame costs at most 3x the bare HMAC. Then the replies: a signed ping answered with a signed
// pong, and a MIDI message from Mixxx signed for the phone.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fakes/fake_network.h"
#include "fakes/test_phone.h"
#include "trust/trust_engine.h"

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

// A started trust engine whose active phone is at kPhone, driven through onDatagram directly:
// the engine's own cost, without queues or sockets. The effects buffer is reused, as the Wi-Fi
// layer reuses its own.
const Endpoint kPhone = ipv4("192.168.1.20", 53012);
// Phones name themselves in every ping.
constexpr std::string_view kName = "Ana's Pixel 8 Pro";

struct ActivePhone {
  TrustEngine engine{0};
  Effects out;
  Instant now{std::chrono::seconds{1000}};
  std::uint64_t counter = 0;

  // `replies`: the phone signs and checks the bridge's replies (it pings with 0x23).
  explicit ActivePhone(bool signs, bool replies = false) {
    TrustEngine::Stored stored;
    stored.phones = nlohmann::json{{kKey, "Bench"}};
    if (signs)
      stored.phonesV2 =
          nlohmann::json{{kKey, {{"signs", true}, {"replies", replies}, {"counter", 0}}}};
    engine.start(stored, Time{}, now, out);
    const std::uint8_t type = replies ? testing::phone::kPingV3 : testing::phone::kPingSigned;
    deliver(signs ? testing::phone::signedPing(type, testing::phone::kEcho, kKey, ++counter, kName)
                  : testing::phone::legacyPing(testing::phone::kEcho, kName, kKey));
    if (!engine.isActive(1)) std::abort();
  }

  void deliver(const Bytes& frame) {
    out.clear();
    engine.onDatagram(1, kPhone, frame, now, out);
  }
};

void BM_SignedMidiDatagram(benchmark::State& state) {
  ActivePhone active(/*signs=*/true);
  std::vector<Bytes> frames;
  std::size_t next = kChunk;
  std::uint16_t seq = 0;
  for (auto _ : state) {
    if (next == kChunk) {
      // Fresh counters and sequence numbers: a repeated one would be refused, not served.
      state.PauseTiming();
      frames.clear();
      for (std::size_t i = 0; i < kChunk; ++i)
        frames.push_back(testing::phone::signedMidi(seq++, kKey, ++active.counter, kNoteOn));
      next = 0;
      state.ResumeTiming();
    }
    active.deliver(frames[next++]);
    benchmark::DoNotOptimize(active.out.data());
  }
  if (!active.engine.isActive(1)) state.SkipWithError("the phone was dropped");
  if (active.out.empty() || !std::holds_alternative<effect::ToMixxx>(active.out.back()))
    state.SkipWithError("the last frame was not served");
}
BENCHMARK(BM_SignedMidiDatagram);

void BM_LegacyMidiDatagram(benchmark::State& state) {
  ActivePhone active(/*signs=*/false);
  // Sequence numbers wrap long after they leave the engine's 256-entry ring.
  std::vector<Bytes> frames;
  for (std::uint32_t seq = 0; seq < 65536; ++seq)
    frames.push_back(testing::phone::legacyMidi(static_cast<std::uint16_t>(seq), kNoteOn));
  std::size_t next = 0;
  for (auto _ : state) {
    active.deliver(frames[next]);
    next = (next + 1) & 0xFFFF;
  }
}
BENCHMARK(BM_LegacyMidiDatagram);

// Noise from a stranger: nothing to read, and the connection is put on its 0.2-second notice.
void BM_GarbageDatagram(benchmark::State& state) {
  TrustEngine engine;
  Effects out;
  const Instant now{std::chrono::seconds{1000}};
  engine.start({}, Time{}, now, out);
  Bytes garbage(27);
  for (std::size_t i = 0; i < garbage.size(); ++i)
    garbage[i] = static_cast<std::uint8_t>(0x58 + i * 13);
  const Endpoint stranger = ipv4("192.168.1.66", 4444);
  for (auto _ : state) {
    out.clear();
    engine.onDatagram(7, stranger, garbage, now, out);
  }
}
BENCHMARK(BM_GarbageDatagram);

// Pairing commits forged with the DJ's own address (another port), one every 10 us, each with
// a new commitment: what one costs the Wi-Fi queue that also carries the DJ's MIDI. A commit
// that will not be answered must not cost a key pair.
void BM_ForgedCommitFromTheDjsAddress(benchmark::State& state) {
  ActivePhone active(/*signs=*/true);
  const Endpoint forger = ipv4("192.168.1.20", 6000);
  Bytes commit = testing::phone::commitFrame(testing::phone::kEcho, Bytes(32, 0));
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    for (std::size_t i = 0; i < 8; ++i)
      commit[commit.size() - 32 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    active.now = active.now + std::chrono::microseconds{10};
    active.out.clear();
    active.engine.onDatagram(2, forger, commit, active.now, active.out);
    benchmark::DoNotOptimize(active.out.data());
  }
}
BENCHMARK(BM_ForgedCommitFromTheDjsAddress);

// A signed ping from the active phone, which checks replies, answered with a signed pong: the
// engine's whole cost of a ping, pings signed beforehand.
void BM_SignedPingToPong(benchmark::State& state) {
  ActivePhone active(/*signs=*/true, /*replies=*/true);
  std::vector<Bytes> pings;
  std::size_t next = kChunk;
  for (auto _ : state) {
    if (next == kChunk) {
      state.PauseTiming();
      pings.clear();
      for (std::size_t i = 0; i < kChunk; ++i)
        pings.push_back(testing::phone::signedPing(testing::phone::kPingV3, testing::phone::kEcho,
                                                   kKey, ++active.counter, kName));
      next = 0;
      state.ResumeTiming();
    }
    active.deliver(pings[next++]);
    benchmark::DoNotOptimize(active.out.data());
  }
  const auto* pong = active.out.empty() ? nullptr : std::get_if<effect::Send>(&active.out[0]);
  if (!pong || pong->bytes.size() != 30 || pong->bytes[1] != testing::phone::kPongSigned)
    state.SkipWithError("the last ping got no signed pong");
}
BENCHMARK(BM_SignedPingToPong);

// A note from Mixxx to the active phone, which checks replies: the signed frame and its repeat.
void BM_MixxxMidiToSignedPhone(benchmark::State& state) {
  ActivePhone active(/*signs=*/true, /*replies=*/true);
  for (auto _ : state) {
    active.out.clear();
    active.engine.onMixxx(kNoteOn, false, active.now, active.out);
    benchmark::DoNotOptimize(active.out.data());
  }
  const auto* frame = active.out.empty() ? nullptr : std::get_if<effect::Send>(&active.out[0]);
  if (!frame || frame->bytes[1] != testing::phone::kMidiReply)
    state.SkipWithError("the note was not sent signed");
}
BENCHMARK(BM_MixxxMidiToSignedPhone);

// A signed MIDI frame, and the next deadline the Wi-Fi layer asks for after it, while
// state.range(0) pairing requests wait (each from its own address, raised at the new-session
// budget's full rate before the phone played): what waits for the user must cost the DJ's
// frames nothing that grows with it. state.range(1): 10.5 s later, once the reply limiter's
// records of those addresses are gone (they are walked per datagram, with or without requests).
void BM_SignedMidiWhileRequestsWait(benchmark::State& state) {
  TrustEngine engine{0};
  Effects out;
  Instant now{std::chrono::seconds{1000}};
  TrustEngine::Stored stored;
  stored.phones = nlohmann::json{{kKey, "Bench"}};
  stored.phonesV2 = nlohmann::json{{kKey, {{"signs", true}, {"replies", false}, {"counter", 0}}}};
  engine.start(stored, Time{}, now, out);
  const testing::phone::KeyPair blind;
  ConnectionId id = 100;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    now = now + 1.0 / TrustEngine::maxNewSessionsPerSecond;
    const std::string address = "fd00::" + std::to_string(i + 1);
    const Endpoint at{"[" + address + "]:9", address};
    engine.onDatagram(++id, at, testing::phone::commitFrame(testing::phone::kEcho, blind.commit()),
                      now, out);
    engine.onDatagram(id, at, testing::phone::revealFrame(testing::phone::kEcho, blind.publicKey()),
                      now, out);
    out.clear();
  }
  if (engine.desk().codedWaiting() != static_cast<std::size_t>(state.range(0)))
    state.SkipWithError("the requests did not all wait");
  if (state.range(1)) {
    now = now + 10.5;
    engine.onTick(now, out);
    out.clear();
  }
  std::uint64_t counter = 0;
  engine.onDatagram(1, kPhone,
                    testing::phone::signedPing(testing::phone::kPingSigned, testing::phone::kEcho,
                                               kKey, ++counter, kName),
                    now, out);
  std::vector<Bytes> frames;
  std::size_t next = kChunk;
  std::uint16_t seq = 0;
  for (auto _ : state) {
    if (next == kChunk) {
      state.PauseTiming();
      frames.clear();
      for (std::size_t i = 0; i < kChunk; ++i)
        frames.push_back(testing::phone::signedMidi(seq++, kKey, ++counter, kNoteOn));
      next = 0;
      state.ResumeTiming();
    }
    out.clear();
    engine.onDatagram(1, kPhone, frames[next++], now, out);
    benchmark::DoNotOptimize(engine.nextDeadline());
  }
  if (!engine.isActive(1)) state.SkipWithError("the phone was not served");
}
BENCHMARK(BM_SignedMidiWhileRequestsWait)->Args({0, 0})->Args({960, 0})->Args({960, 1});

}  // namespace
}  // namespace kavren
