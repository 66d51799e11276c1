// The Bluetooth phone where PipeWire holds it: BlueZ without its MIDI plugin (or started
// without it) leaves the phone to WirePlumber, which makes it a node and no sequencer port.
// PipeWire's sequencer bridge mirrors our shared port into its graph; linking the phone's node
// to that mirror both ways carries its MIDI to our port and ours to it, in order. Main thread
// only, like every Bluetooth rescan.
#include <optional>
#include <string>

#include "bridge/bridge.h"

namespace kavren {

namespace {

// The name Mixxx and `aconnect -l` show for the shared port, beside "Kavren Vuvo".
constexpr std::string_view kSharedPortName = "phone through PipeWire";

// How PipeWire's sequencer bridge names the mirror of a sequencer port, after the device
// ("alsa:seq:default:"): "client_130:playback_1" for the side that writes into port 130:1,
// "client_130:capture_1" for the side that reads from it.
std::string mirrorPathEnd(std::pair<int, int> address, bool capture) {
  return ":client_" + std::to_string(address.first) + (capture ? ":capture_" : ":playback_") +
         std::to_string(address.second);
}

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

std::optional<std::string> Bridge::attachThroughPipeWire() {
  if (!graph_) return std::nullopt;
  const MidiGraph::View view = graph_->view();
  if (!view.connected || view.phones.empty()) {
    dropPipeWire();
    return std::nullopt;
  }
  // As with BlueZ's ports, one phone at a time: the first PipeWire announced.
  const GraphPhone& phone = view.phones.front();

  if (sharedPort_.load() == 0 && !sharedPortFailed_) {
    const std::weak_ptr<Bridge> weak = weak_from_this();
    MidiRef port = 0;
    const int status = midi_.createSharedPort(
        client_, kSharedPortName,
        [weak](const EventList& list) {
          if (auto self = weak.lock()) self->fromBluetooth(list);
        },
        port);
    if (status != 0) {
      // Tried once: a port that could not be made will not be made on the next rescan.
      sharedPortFailed_ = true;
      log_("Bluetooth: no port for \"" + phone.name +
           "\", which PipeWire holds: " + midi_.describeStatus(status));
    } else {
      sharedPort_.store(port);
    }
  }
  const auto address =
      sharedPort_.load() ? midi_.sequencerAddress(sharedPort_.load()) : std::nullopt;
  if (!address) {
    dropPipeWire();
    return std::nullopt;
  }

  PipeWirePath wanted{.connection = view.connection, .phone = phone};
  const std::string writes = mirrorPathEnd(*address, false);
  const std::string reads = mirrorPathEnd(*address, true);
  for (const GraphPort& port : view.ports) {
    if (port.node == phone.node) {
      GraphId& slot = port.output ? wanted.phoneOut : wanted.phoneIn;
      if (slot == 0) slot = port.id;
    } else if (!port.output && endsWith(port.path, writes)) {
      wanted.mirrorIn = port.id;
    } else if (port.output && endsWith(port.path, reads)) {
      wanted.mirrorOut = port.id;
    }
  }
  // Until the phone's ports and our port's mirror are all there, nothing is linked: PipeWire
  // announces them one by one, and each brings another rescan.
  if (!wanted.phoneOut || !wanted.phoneIn || !wanted.mirrorIn || !wanted.mirrorOut) {
    dropPipeWire();
    return std::nullopt;
  }
  if (!pipeWire_ || !pipeWire_->sameLinks(wanted)) {
    dropPipeWire();
    wanted.fromPhone = graph_->link(wanted.phoneOut, wanted.mirrorIn);
    wanted.toPhone = graph_->link(wanted.mirrorOut, wanted.phoneIn);
    if (!wanted.fromPhone || !wanted.toPhone) {
      if (wanted.fromPhone) graph_->unlink(wanted.fromPhone);
      if (wanted.toPhone) graph_->unlink(wanted.toPhone);
      return std::nullopt;
    }
    pipeWire_ = std::move(wanted);
  }
  return pipeWire_->phone.name;
}

void Bridge::dropPipeWire() {
  if (!pipeWire_) return;
  graph_->unlink(pipeWire_->fromPhone);
  graph_->unlink(pipeWire_->toPhone);
  pipeWire_.reset();
}

void Bridge::lightPipeWirePhone() {
  if (!pipeWire_ || pipeWire_->lit) return;
  const GraphLinkState from = graph_->linkState(pipeWire_->fromPhone);
  const GraphLinkState to = graph_->linkState(pipeWire_->toPhone);
  if (from == GraphLinkState::kActive && to == GraphLinkState::kActive) {
    pipeWire_->lit = true;
    askMixxxForLights();
  } else if ((from == GraphLinkState::kFailed || to == GraphLinkState::kFailed) &&
             !pipeWire_->refusalLogged) {
    // Not linked again on its own: a refusal would come back with every rescan. The next
    // connection of the phone, or of the daemon, tries anew.
    pipeWire_->refusalLogged = true;
    log_("Bluetooth: PipeWire did not link \"" + pipeWire_->phone.name + "\"");
  }
}

}  // namespace kavren
