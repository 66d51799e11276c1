// The program's real parts, wired once for both runs (the tray and the headless terminal): the
// bridge's queues, the ALSA sequencer, the UDP network, the settings file, the protected store, the counter file,
// the bridge itself and the mapping installation job. Only the main queue differs between the
// runs, so it is handed in. Everything here lives until the process ends; nothing is torn down.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/mapping_job.h"
#include "bridge/alsa_midi_system.h"
#include "bridge/bridge.h"
#include "support/clock.h"
#include "support/json_settings_file.h"
#include "support/serial_queue.h"
#include "trust/counter_file.h"
#include "trust/protected_store.h"
#include "wifi/udp_network.h"

namespace kavren {

// The settings key of the last run's sequencer client number.
inline constexpr std::string_view kMidiClientKey = "midiClient";

struct Runtime {
  // May take up to the protected store's deadline (3 s) when no Secret Service answers.
  // `terminal`: the run has no menu, so the mapping's error names the folders instead of the
  // menu's "Show mapping files".
  explicit Runtime(Queue& mainQueue, bool terminal = false);

  SystemClock clock;
  SerialQueue wifiQueue{"kavren.wifi"};
  SerialQueue mappingQueue{"kavren.mapping-install"};
  AlsaMidiSystem midi;
  UdpNetwork network;
  JsonSettingsFile settings;
  std::unique_ptr<ProtectedStore> secrets;
  SerialQueue countersQueue{"kavren.counters"};  // the counter file's syncs to disk
  CounterFile counters;
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<MappingJob> mapping;
};

// Starts the bridge. On failure logs "ERROR " + the description and returns the description.
// Main thread.
std::optional<std::string> startBridge(Bridge& bridge);

}  // namespace kavren
