// The per-datagram costs of signed traffic: the bare HMAC tag of a signed MIDI frame, the
// floor under the whole datagram path, and the replay-window check that follows it.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "link/counter_window.h"
#include "link/link_v2.h"

namespace kavren {
namespace {

constexpr char kKey[] = "7c3e9a1f5b2d8064c1e7a93f0b5d2c48";

// A signed MIDI frame with one message is 27 bytes; its tag covers the first 19, but the
// benchmark tags 27 so that the figure stays comparable with the whole-datagram one.
void BM_TagOf27Bytes(benchmark::State& state) {
  std::array<std::uint8_t, 27> frame{};
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(LinkV2::tag(kKey, frame));
    ++frame[10];
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 27);
}
BENCHMARK(BM_TagOf27Bytes);

// Two phones tagging in turn: every call changes the key, the worst case for the MAC context.
void BM_TagOf27BytesAlternatingKeys(benchmark::State& state) {
  const std::array<const char*, 2> keys{kKey, "0f1e2d3c4b5a69788796a5b4c3d2e1f0"};
  std::array<std::uint8_t, 27> frame{};
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(LinkV2::tag(keys[n++ & 1], frame));
}
BENCHMARK(BM_TagOf27BytesAlternatingKeys);

// In order, as a phone sends: every counter is accepted.
void BM_CounterWindowAcceptInOrder(benchmark::State& state) {
  CounterWindow window(1000);
  std::uint64_t counter = 1000;
  for (auto _ : state) benchmark::DoNotOptimize(window.accept(++counter));
}
BENCHMARK(BM_CounterWindowAcceptInOrder);

// A replayed counter: the refusal path that an attacker can drive.
void BM_CounterWindowRefuseReplay(benchmark::State& state) {
  CounterWindow window(1000);
  window.accept(1001);
  for (auto _ : state) benchmark::DoNotOptimize(window.accept(1001));
}
BENCHMARK(BM_CounterWindowRefuseReplay);

// As the bridge uses it: a copy of the window takes the counter and is stored back.
void BM_CounterWindowCopyAcceptStore(benchmark::State& state) {
  CounterWindow stored(1000);
  std::uint64_t counter = 1000;
  for (auto _ : state) {
    CounterWindow copy = stored;
    if (copy.accept(++counter)) stored = copy;
    benchmark::DoNotOptimize(stored);
  }
}
BENCHMARK(BM_CounterWindowCopyAcceptStore);

}  // namespace
}  // namespace kavren
