// Speed and allocations of the bridge's MIDI path: packing phone MIDI into event lists (which
// must never allocate: it runs for every datagram while a DJ plays), converting Mixxx's lists
// to bytes, and a phone's MIDI frame from serveMidi through to the MIDI system.
//
// Allocations are counted by replacing the global operator new of this executable and are
// reported per iteration as the counter "allocs".
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "bridge/event_list.h"
#include "fakes/bridge_harness.h"

namespace {

std::atomic<std::uint64_t> gAllocations{0};

}  // namespace

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace kavren {
namespace {

// Counts the allocations made while the benchmark loop runs.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state)
      : state_(state), start_(gAllocations.load()) {}
  ~AllocationCounter() {
    state_.counters["allocs"] = benchmark::Counter(
        static_cast<double>(gAllocations.load() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

Bytes noteOns(std::size_t messages) {
  Bytes bytes;
  for (std::size_t i = 0; i < messages; ++i)
    bytes.insert(bytes.end(), {0x90, static_cast<std::uint8_t>(i % 128), 0x7F});
  return bytes;
}

void packing(benchmark::State& state, std::size_t messages) {
  const Bytes bytes = noteOns(messages);
  EventListBuffer buffer;
  std::uint32_t words = 0;
  {
    AllocationCounter counter(state);
    for (auto _ : state) {
      packEventLists(bytes, buffer, [&](const EventList& list) {
        words += list.packets[0].wordCount;
        benchmark::DoNotOptimize(&buffer);
      });
      benchmark::ClobberMemory();
    }
  }
  benchmark::DoNotOptimize(words);
}

void BM_Pack3Bytes(benchmark::State& state) {
  packing(state, 1);
}
void BM_Pack180Bytes(benchmark::State& state) {
  packing(state, 60);
}
BENCHMARK(BM_Pack3Bytes);
BENCHMARK(BM_Pack180Bytes);

void BM_BytesOfAFullPacket(benchmark::State& state) {
  EventListBuffer buffer;
  buffer.numPackets = 1;
  buffer.packet.wordCount = static_cast<std::uint32_t>(kPacketWords);
  for (std::size_t i = 0; i < kPacketWords; ++i)
    buffer.packet.words[i] = channelVoiceWord(0x90, static_cast<std::uint8_t>(i), 0x7F);
  const EventList list = EventList::of(buffer);
  AllocationCounter counter(state);
  for (auto _ : state) {
    Bytes bytes = Bridge::bytes(list);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_BytesOfAFullPacket);

// A 3-byte frame from the active phone: sequence check, copy, the hop to the inject queue
// (virtual time here), packing, and the MIDI fake recording the list.
void BM_ServeMidiToMixxx(benchmark::State& state) {
  testing::BridgeHarness h;
  const Bytes midi = {0x90, 0x3C, 0x7F};
  std::int64_t seq = 0;
  AllocationCounter counter(state);
  for (auto _ : state) {
    h.bridge->serveMidi(seq, midi);
    seq = (seq + 1) & 0xFFFF;
    h.time.runReady();
    h.midi.toMixxx.clear();
    h.midi.toMixxxTimeStamps.clear();
  }
}
BENCHMARK(BM_ServeMidiToMixxx);

}  // namespace
}  // namespace kavren
