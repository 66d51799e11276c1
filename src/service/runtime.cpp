#include "service/runtime.h"

#include "mapping/mapping_installer.h"
#include "mapping/mapping_resources.h"
#include "trust/protected_store.h"
#include "wire/diagnostics.h"
#include "wire/log.h"

namespace kavren {

namespace {

void logLine(std::string_view line) {
  log(line);
}

}  // namespace

Runtime::Runtime(Queue& mainQueue, Service::Notifier* notifier, std::function<void()> quit,
                 bool desktopRun)
    : graph(logLine),
      network(wifiQueue, logLine),
      settings(JsonSettingsFile::defaultPath(), logLine),
      secrets(openProtectedStore(logLine)),
      counters(CounterFile::defaultPath(), logLine, countersQueue),
      service(Service::Parts{
          .platform = {clock, mainQueue, wifiQueue, midi, network, settings, *secrets, counters,
                       &graph},
          .mappingQueue = mappingQueue,
          .installMapping =
              [] {
                const auto source = mappingSourceFolder();
                MappingInstaller::Outcome outcome = MappingInstaller::install(source);
                // The terminal and the tray alike can say where the files are; "Show mapping
                // files" is only in the tray.
                if (outcome.error) outcome.error = withoutMenu(*outcome.error, source);
                return outcome;
              },
          .log = logLine,
          .sequencer = [] { return sequencerAccess(); },
          .phonesKeptInFile = [this] { return secrets->keptInFile(); },
          .controlSocket = false,
          .notifier = notifier,
          .soundDevices = soundDevices.get(),
          .quit = std::move(quit),
          .desktopRun = desktopRun,
      }) {
  // Mixxx writes to the client number our port had when Mixxx started: each run takes the
  // last run's where it is free, and leaves its own for the next.
  const auto last = settings.value(kMidiClientKey);
  midi.preferClientNumber(last && last->is_number_integer() ? last->get<int>() : 0,
                          [this](int number) { settings.setValue(kMidiClientKey, number); });
}

}  // namespace kavren
