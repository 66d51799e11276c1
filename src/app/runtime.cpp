#include "app/runtime.h"

#include "app/log.h"
#include "mapping/mapping_installer.h"
#include "mapping/mapping_resources.h"
#include "trust/protected_store.h"

namespace kavren {

namespace {

void logLine(std::string_view line) { log(line); }

}  // namespace

Runtime::Runtime(Queue& mainQueue, bool terminal)
    : network(wifiQueue, logLine),
      settings(JsonSettingsFile::defaultPath(), logLine),
      secrets(openProtectedStore(logLine)),
      counters(CounterFile::defaultPath(), logLine, countersQueue),
      bridge(Bridge::create({clock, mainQueue, wifiQueue, midi, network, settings,
                             *secrets, counters},
                            logLine)),
      mapping(std::make_shared<MappingJob>(
          mainQueue, mappingQueue,
          [terminal] {
            const auto source = mappingSourceFolder();
            MappingInstaller::Outcome outcome = MappingInstaller::install(source);
            if (terminal && outcome.error) outcome.error = withoutMenu(*outcome.error, source);
            return outcome;
          },
          logLine)) {
  // Mixxx writes to the client number our port had when Mixxx started: each run takes the
  // last run's where it is free, and leaves its own for the next.
  const auto last = settings.value(kMidiClientKey);
  midi.preferClientNumber(last && last->is_number_integer() ? last->get<int>() : 0,
                          [this](int number) { settings.setValue(kMidiClientKey, number); });
}


std::optional<std::string> startBridge(Bridge& bridge) {
  try {
    bridge.start();
  } catch (const Bridge::StartError& error) {
    log(std::string("ERROR ") + error.what());
    return std::string(error.what());
  }
  return std::nullopt;
}

}  // namespace kavren
