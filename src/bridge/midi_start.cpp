// Bringing the bridge up: the MIDI client, the "Kavren Vuvo" port Mixxx opens, the two private
// ports for the Bluetooth phone, then the first Bluetooth scan and Wi-Fi. A MIDI step that
// fails stops everything after it, so the menu can say exactly which step broke; a later start
// goes on from that step, keeping what was made (the sequencer refuses a second client).
#include <string>

#include "bridge/bridge.h"
#include "bridge/reader_memory.h"

namespace kavren {

void Bridge::start() {
  // Every block handed to the MIDI system holds the bridge weakly: the system may call it
  // from its own thread at any time, also while the bridge is going away.
  const std::weak_ptr<Bridge> weak = weak_from_this();

  if (!client_) {
    check(midi_.createClient(
              portName,
              [weak](int messageId) {
                if (auto self = weak.lock()) self->midiNotification(messageId);
              },
              client_),
          "client");
  }
  if (!virtualSource_)
    check(midi_.createSource(client_, portName, virtualSource_), "virtual source");
  if (!inPort_) {
    check(midi_.createInputPort(
              client_, "from phone",
              [weak](const EventList& list) {
                if (auto self = weak.lock()) self->fromBluetooth(list);
              },
              inPort_),
          "input port");
  }
  if (!outPort_) check(midi_.createOutputPort(client_, "to phone", outPort_), "output port");
  if (!virtualDest_) {
    check(midi_.createDestination(
              client_, portName,
              [weak](const EventList& list) {
                if (auto self = weak.lock()) self->fromMixxx(list);
              },
              virtualDest_),
          "virtual destination");
  }
  if (readers_) return;  // up already

  log_("\"" + std::string(portName) + "\" MIDI port is up");
  // Mixxx, running on from before a restart of ours, reads from the new port only if we
  // connect it again.
  readers_ = ReaderMemory::create(midi_, settings_, mainQueue_, log_, std::string(portName));
  readers_->start(virtualSource_);
  // PipeWire tells of its phones, ports and links on its own thread, from whenever its daemon
  // is there: each change is one rescan, as the sequencer's notifications are.
  if (graph_) {
    graph_->watch([weak] {
      if (auto self = weak.lock()) {
        self->mainQueue_.async([weak] {
          if (auto bridge = weak.lock()) bridge->reattachBluetooth();
        });
      }
    });
  }
  reattachBluetooth();
  link_.start(events_ && events_->canAsk());
}

void Bridge::check(int status, std::string_view label) {
  if (status == 0) return;
  throw StartError(midi_.errorDomain(), status,
                   std::string(label) + ": " + midi_.describeStatus(status));
}

void Bridge::midiNotification(int messageId) {
  switch (messageId) {
    case kMidiSetupChanged:
    case kMidiObjectAdded:
    case kMidiObjectRemoved:
    case kMidiPropertyChanged:
      // One rescan per notification, no coalescing: a rescan only logs what changed.
      mainQueue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->reattachBluetooth();
          if (self->readers_) self->readers_->portsAdded();
        }
      });
      break;
    default:
      break;
  }
}

}  // namespace kavren
