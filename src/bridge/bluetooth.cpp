// Finding the phone among the MIDI system's endpoints when it is paired over Bluetooth MIDI,
// and keeping its source connected to our input port; where BlueZ made no port for a phone,
// the phone PipeWire holds (pipewire_phone.cpp). Runs on the main thread only; the MIDI
// receive thread reads `phoneDest`, which is written here whole, in one atomic store.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "bridge/reader_memory.h"

namespace kavren {

namespace {

// Another program's endpoint carrying the product word is never the phone, unless BlueZ made
// it for a device (a phone may well call itself "Kavren DJ"). Our own port needs no word: the
// MIDI system never lists our own client's endpoints.
constexpr std::string_view kOwnWord = "Kavren";

// BlueZ's MIDI plugin gives each connected device a client named after the device (or its
// address while the name is unknown) with one port named so, followed by this.
constexpr std::string_view kBlueZSuffix = " Bluetooth";
constexpr std::string_view kBlueZProcess = "bluetoothd";
// bluetoothd is the system's: it runs as root, or, where a distribution gives it one, as the
// Bluetooth service account. Any user may name a program of theirs "bluetoothd".
constexpr std::string_view kBlueZUsers[] = {"root", "bluetooth"};
// The sequencer keeps at most this many bytes of a client's or port's name, so a device name
// of 54 bytes or more loses some or all of the suffix.
constexpr std::size_t kSequencerNameBytes = 63;

bool containsIgnoringCase(std::string_view text, std::string_view part) {
  // Case folding is ASCII only: the word searched for is "Bluetooth", and a device name
  // with other letters still matches on the ASCII part.
  const auto it =
      std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
      });
  return it != text.end() || part.empty();
}

bool isSystemBlueZ(const MidiEndpointOwner& owner) {
  if (owner.process != kBlueZProcess || !owner.processUser) return false;
  return std::find(std::begin(kBlueZUsers), std::end(kBlueZUsers), *owner.processUser) !=
         std::end(kBlueZUsers);
}

// Whether BlueZ made the port for a device. The process tells when the system names it;
// otherwise (an old kernel, bluetoothd outside our PID namespace) the names do: the client's
// name followed by the suffix, cut where the sequencer cuts it.
bool isBlueZDevicePort(std::string_view portName, const MidiEndpointOwner& owner) {
  if (owner.process) return isSystemBlueZ(owner);
  if (owner.client.empty() || !portName.starts_with(owner.client)) return false;
  const std::string_view rest = portName.substr(owner.client.size());
  if (rest == kBlueZSuffix) return true;
  return portName.size() == kSequencerNameBytes && kBlueZSuffix.starts_with(rest);
}

// The phone's endpoints: the name rule, and what it misses.
bool isPhone(MidiSystem& midi, MidiRef endpoint, std::string_view name,
             std::string_view deviceMatch) {
  if (name.find(kOwnWord) == std::string_view::npos && containsIgnoringCase(name, deviceMatch))
    return true;
  // A device port of BlueZ with the product word in its name, or one whose suffix the
  // sequencer cut, is matched by its name as BlueZ meant it.
  const auto owner = midi.owner(endpoint);
  if (!owner || !isBlueZDevicePort(name, *owner)) return false;
  return containsIgnoringCase(std::string(owner->client).append(kBlueZSuffix), deviceMatch);
}

}  // namespace

std::string Bridge::displayName(MidiRef object) {
  return midi_.displayName(object).value_or("?");
}

void Bridge::reattachBluetooth() {
  MidiRef source = 0;
  std::string sourceName;
  for (std::size_t i = 0, n = midi_.sourceCount(); i < n; ++i) {
    const MidiRef candidate = midi_.source(i);
    std::string name = displayName(candidate);
    if (isPhone(midi_, candidate, name, deviceMatch_)) {
      source = candidate;
      sourceName = std::move(name);
      break;
    }
  }
  // The destination is chosen on its own: a phone may show one side before the other.
  MidiRef destination = 0;
  for (std::size_t i = 0, n = midi_.destinationCount(); i < n; ++i) {
    const MidiRef candidate = midi_.destination(i);
    if (isPhone(midi_, candidate, displayName(candidate), deviceMatch_)) {
      destination = candidate;
      break;
    }
  }

  // PipeWire's node of a phone only where BlueZ made no port for one: with both on, the same
  // phone can be both, and taking both would double every note. The PipeWire path ends before
  // BlueZ's source is connected, so that no note comes twice meanwhile.
  std::optional<std::string> pipeWireName;
  if (source == 0)
    pipeWireName = attachThroughPipeWire();
  else
    dropPipeWire();

  if (source != phoneSource_.load()) {
    if (const MidiRef old = phoneSource_.load(); old != 0)
      (void)midi_.disconnectSource(inPort_, old);
    phoneSource_.store(source);
    if (source != 0) (void)midi_.connectSource(inPort_, source);
  }
  phoneDest_.store(pipeWireName ? sharedPort_.load() : destination);

  std::string message;
  std::optional<std::string> statusName;
  if (pipeWireName) {
    message = "Bluetooth: attached to \"" + *pipeWireName + "\" through PipeWire";
    statusName = *pipeWireName + " through PipeWire";
  } else if (source == 0) {
    message = "Bluetooth: no phone";
  } else if (const auto offline = midi_.offline(source); offline && *offline != 0) {
    // An offline phone stays connected; only what we show changes. A failed read counts
    // as online.
    message = "Bluetooth: \"" + sourceName + "\" offline, waiting";
  } else {
    message = "Bluetooth: attached to \"" + sourceName + "\"";
    statusName = sourceName;
  }
  if (message != lastBtState_) {
    log_(message);
    lastBtState_ = std::move(message);
    // The PipeWire path asks once its links carry data: asked now, the answer would be lost.
    if (statusName && !pipeWireName) askMixxxForLights();
  }
  if (pipeWireName) lightPipeWirePhone();
  // Every rescan notifies the menu, changed or not.
  update([&statusName](Status& s) { s.bluetoothPhone = statusName; });
}

void Bridge::askMixxxForLights() {
  if (readers_) readers_->askForState();
}

}  // namespace kavren
