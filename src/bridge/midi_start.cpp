// Bringing the bridge up: the MIDI client, the "Kavren Vuvo" port Mixxx opens, the two private
// ports for the Bluetooth phone, then the first Bluetooth scan and Wi-Fi. A MIDI step that
// fails stops everything after it, so the menu can say exactly which step broke.
#include <string>

#include "bridge/bridge.h"
#include "bridge/reader_memory.h"

namespace kavren {

void Bridge::start() {
  // Every block handed to the MIDI system holds the bridge weakly: the system may call it
  // from its own thread at any time, also while the bridge is going away.
  const std::weak_ptr<Bridge> weak = weak_from_this();

  check(midi.createClient(
            portName,
            [weak](int messageId) {
              if (auto self = weak.lock()) self->midiNotification(messageId);
            },
            client),
        "client");
  check(midi.createSource(client, portName, virtualSource), "virtual source");
  check(midi.createInputPort(
            client, "from phone",
            [weak](const EventList& list) {
              if (auto self = weak.lock()) self->fromBluetooth(list);
            },
            inPort),
        "input port");
  check(midi.createOutputPort(client, "to phone", outPort), "output port");
  check(midi.createDestination(
            client, portName,
            [weak](const EventList& list) {
              if (auto self = weak.lock()) self->fromMixxx(list);
            },
            virtualDest),
        "virtual destination");

  log("\"" + std::string(portName) + "\" MIDI port is up");
  // Mixxx, running on from before a restart of ours, reads from the new port only if we
  // connect it again.
  readers = ReaderMemory::create(midi, settings, mainQueue, log, std::string(portName));
  readers->start(virtualSource);
  reattachBluetooth();
  startWifi();
}

void Bridge::check(int status, std::string_view label) {
  if (status == 0) return;
  throw StartError(midi.errorDomain(), status,
                   std::string(label) + ": " + midi.describeStatus(status));
}

void Bridge::midiNotification(int messageId) {
  switch (messageId) {
    case kMidiSetupChanged:
    case kMidiObjectAdded:
    case kMidiObjectRemoved:
    case kMidiPropertyChanged:
      // One rescan per notification, no coalescing: a rescan only logs what changed.
      mainQueue.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->reattachBluetooth();
          if (self->readers) self->readers->portsAdded();
        }
      });
      break;
    default:
      break;
  }
}

}  // namespace kavren
