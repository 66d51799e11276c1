/*
 * Turns a bridge status into the phone label and the Mixxx-answering flag that front ends display.
 */
#include "wire/status_summary.h"

namespace kavren {

std::optional<std::string> phoneLabel(const BridgeStatus& status) {
  // Blank, middle dot, blank.
  if (status.wifiPhone) return *status.wifiPhone + " \u00B7 Wi-Fi";
  if (status.bluetoothPhone) return *status.bluetoothPhone + " \u00B7 Bluetooth";
  return std::nullopt;
}

bool mixxxAnswering(const BridgeStatus& status, Time now) {
  // Example: a stamp 5.9 s before now answers, but one exactly 6.0 s before does not.
  return status.lastFromMixxx &&
         secondsBetween(*status.lastFromMixxx, now) < kMixxxAnsweringSeconds;
}

}  // namespace kavren
