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
#include "fakes/test_phone.h"

namespace {

std::atomic<std::uint64_t> gAllocations{0};

}  // namespace

// GCC 12 takes the replaced operators below for a new/free mismatch wherever it inlines a
// library container's destructor into this file (nlohmann::json's here); they do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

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
    Bytes bytes = midiBytes(list);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_BytesOfAFullPacket);

// A 3-byte frame from the active phone through the whole bridge on fakes: the fake network's
// delivery, the engine (sequence check), packing on the receiving queue (virtual time here),
// and the MIDI fake recording the list.
void BM_ServeMidiToMixxx(benchmark::State& state) {
  testing::BridgeHarness h;
  const std::string key = "7c3e9a1f5b2d8064c1e7a93f0b5d2c48";
  h.secrets.items["approvedPhones"] = {{key, "Bench"}};
  h.bridge->start();
  h.time.runReady();
  const Endpoint phoneAt = testing::ipv4("192.168.1.20", 53012);
  h.network.send(phoneAt, testing::phone::legacyPing(testing::phone::kEcho, "", key));
  h.time.runReady();
  std::vector<Bytes> frames;
  for (std::uint32_t seq = 0; seq < 65536; ++seq)
    frames.push_back(
        testing::phone::legacyMidi(static_cast<std::uint16_t>(seq), {0x90, 0x3C, 0x7F}));
  std::size_t next = 0;
  AllocationCounter counter(state);
  for (auto _ : state) {
    h.network.send(phoneAt, frames[next]);
    next = (next + 1) & 0xFFFF;
    h.time.runReady();
    h.midi.toMixxx.clear();
    h.midi.toMixxxTimeStamps.clear();
    h.network.sentTo.clear();
  }
}
BENCHMARK(BM_ServeMidiToMixxx);

}  // namespace
}  // namespace kavren
