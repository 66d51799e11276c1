// Finding the phone among the MIDI system's endpoints when it is paired over Bluetooth MIDI,
// and keeping its source connected to our input port. Runs on the main thread only; the MIDI
// receive thread reads `phoneDest`, which is written here whole, in one atomic store.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "bridge/bridge.h"

namespace kavren {

namespace {

// Our own port, and anything else carrying the product word, is never the phone.
constexpr std::string_view kOwnWord = "Kavren";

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

bool isPhone(std::string_view name, std::string_view deviceMatch) {
  return name.find(kOwnWord) == std::string_view::npos && containsIgnoringCase(name, deviceMatch);
}

}  // namespace

std::string Bridge::displayName(MidiRef object) {
  return midi.displayName(object).value_or("?");
}

void Bridge::reattachBluetooth() {
  MidiRef source = 0;
  std::string sourceName;
  for (std::size_t i = 0, n = midi.sourceCount(); i < n; ++i) {
    const MidiRef candidate = midi.source(i);
    std::string name = displayName(candidate);
    if (isPhone(name, deviceMatch)) {
      source = candidate;
      sourceName = std::move(name);
      break;
    }
  }
  // The destination is chosen on its own: a phone may show one side before the other.
  MidiRef destination = 0;
  for (std::size_t i = 0, n = midi.destinationCount(); i < n; ++i) {
    const MidiRef candidate = midi.destination(i);
    if (isPhone(displayName(candidate), deviceMatch)) {
      destination = candidate;
      break;
    }
  }

  if (source != phoneSource.load()) {
    if (const MidiRef old = phoneSource.load(); old != 0) (void)midi.disconnectSource(inPort, old);
    phoneSource.store(source);
    if (source != 0) (void)midi.connectSource(inPort, source);
  }
  phoneDest.store(destination);

  std::string message;
  std::optional<std::string> statusName;
  if (source == 0) {
    message = "Bluetooth: no phone";
  } else if (const auto offline = midi.offline(source); offline && *offline != 0) {
    // An offline phone stays connected; only what we show changes. A failed read counts
    // as online.
    message = "Bluetooth: \"" + sourceName + "\" offline, waiting";
  } else {
    message = "Bluetooth: attached to \"" + sourceName + "\"";
    statusName = sourceName;
  }
  if (message != lastBtState) {
    log(message);
    lastBtState = std::move(message);
  }
  // Every rescan notifies the menu, changed or not.
  update([&statusName](Status& s) { s.bluetoothPhone = statusName; });
}

}  // namespace kavren
