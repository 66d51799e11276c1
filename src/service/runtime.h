// The program's real parts, wired once: the bridge's queues, the ALSA sequencer, PipeWire's
// graph, the UDP network, the settings file, the protected store, the counter file, and the
// service that owns the bridge and the mapping installation. Everything here lives until the
// process ends.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "bridge/alsa_midi_system.h"
#include "bridge/pipewire_graph.h"
#include "service/service.h"
#include "service/sound_devices.h"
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
  // `quit`: ends the process's loop when the service is told to quit.
  Runtime(Queue& mainQueue, Service::Notifier* notifier, std::function<void()> quit,
          bool desktopRun);

  SystemClock clock;
  SerialQueue wifiQueue{"kavren.wifi"};
  SerialQueue mappingQueue{"kavren.mapping-install"};
  AlsaMidiSystem midi;
  // The Bluetooth phone where PipeWire holds it; outlives the service that links it.
  PipeWireGraph graph;
  UdpNetwork network;
  JsonSettingsFile settings;
  std::unique_ptr<ProtectedStore> secrets;
  SerialQueue countersQueue{"kavren.counters"};  // the counter file's syncs to disk
  CounterFile counters;
  std::unique_ptr<SoundDeviceWatch> soundDevices = makeSoundDeviceWatch();
  Service service;
};

}  // namespace kavren
