// What the status snapshot means to the user, computed the same way for the tray menu and
// the headless terminal: which phone to show and whether Mixxx is answering.
#pragma once

#include <optional>
#include <string>

#include "wire/service_state.h"

namespace kavren {

// A Wi-Fi phone wins over a Bluetooth one: "name · Wi-Fi", else "name · Bluetooth", else none.
std::optional<std::string> phoneLabel(const BridgeStatus& status);

// Mixxx sent MIDI less than 6.0 s ago (a time stamp in the future counts as answering).
bool mixxxAnswering(const BridgeStatus& status, Time now);

inline constexpr double kMixxxAnsweringSeconds = 6.0;

}  // namespace kavren
