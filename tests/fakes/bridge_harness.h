// A bridge wired to fakes and virtual time, with its log captured. The starting point of every
// bridge test: build one, optionally start() it, let phones talk through `network`, advance
// `time`, and read `lines`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "fakes/fake_midi_graph.h"
#include "fakes/fake_midi_system.h"
#include "fakes/fake_network.h"
#include "fakes/hook_events.h"
#include "fakes/memory_stores.h"
#include "fakes/virtual_time.h"

namespace kavren::testing {

struct BridgeHarness {
  VirtualTime time;
  std::unique_ptr<Queue> mainQueue = time.makeQueue("main");
  std::unique_ptr<Queue> wifiQueue = time.makeQueue("kavren.wifi");
  FakeMidiSystem midi;
  // No daemon until a test starts one: as on a box without PipeWire.
  FakeMidiGraph graph;
  FakeNetwork network{*wifiQueue};
  MemorySettings settings;
  MemorySecretStore secrets;
  MemoryCounterFloors counters;
  std::vector<std::string> lines;
  // Called with each line as it is logged, for what a test reads at that moment.
  std::function<void(std::string_view)> onLine;
  int changes = 0;
  // Declared before the bridge, which keeps a pointer to it.
  HookEvents events;
  std::shared_ptr<Bridge> bridge;

  BridgeHarness() {
    events.change = [this] { ++changes; };
    bridge = Bridge::create(
        {time, *mainQueue, *wifiQueue, midi, network, settings, secrets, counters, &graph}, &events,
        [this](std::string_view line) {
          lines.emplace_back(line);
          if (onLine) onLine(line);
        });
  }

  // The whole log, one line per row, for tests that look for a line or check none leaked.
  std::string logText() const {
    std::string text;
    for (const auto& line : lines) text.append(line).push_back('\n');
    return text;
  }
  bool logged(const std::string& line) const {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }

  // The trust engine, read-only (everything runs on the test's thread).
  const TrustEngine& engine() const { return bridge->wifi().TEST_engine(); }
  // Whether the live connection of `at` is the active phone's.
  bool isActive(const Endpoint& at) const {
    auto connection = network.connectionOf(at);
    if (!connection) return false;
    auto id = bridge->wifi().TEST_connectionId(*connection);
    return id && engine().isActive(*id);
  }
  bool hasPhone() const { return engine().activePhone().present(); }
};

}  // namespace kavren::testing
