// What the service tells its front ends, as plain data: the one vocabulary the service, the
// tray and the command line share, and the types the owners below fill in (the bridge its
// status, the trust engine its requests, the mapping installer its outcome). Nothing here
// does anything: the tray reads these without linking any of the code that makes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/time.h"

namespace kavren {

// How long the mapping's installation may take before front ends say that it is still busy.
inline constexpr double kMappingSlowSeconds = 3.0;

// The UDP port phones send to.
inline constexpr std::uint16_t kWifiUdpPort = 21928;

// A phone asking to be approved.
struct ApprovalRequest {
  std::int64_t id = 0;
  std::string name;
  std::string host;
  std::optional<std::string> code;  // four digits, for pairing requests only

  bool operator==(const ApprovalRequest&) const = default;
};

// How a request left the desk.
enum class RequestClosed { allowed, refused, withdrawn, replaced };

// The bridge's status: the phones, Mixxx, Wi-Fi.
struct BridgeStatus {
  std::optional<std::string> wifiPhone;
  std::optional<std::string> bluetoothPhone;
  std::optional<Time> lastFromMixxx;
  // Until the listener reports, Wi-Fi is starting: neither listening nor failed.
  bool wifiListening = false;
  bool wifiFailed = false;
  // The program holding the Wi-Fi port when that is why Wi-Fi failed, if it can be told.
  std::optional<std::string> wifiPortHolder;

  bool operator==(const BridgeStatus&) const = default;
};

// What installing the Mixxx mapping did.
struct MappingOutcome {
  // Labels of the folders that got at least one file written.
  std::vector<std::string> updated;
  // Labels of the folders that needed no write (same files, or a newer mapping installed).
  std::vector<std::string> current;
  // The message of the last folder that failed.
  std::optional<std::string> error;

  bool mixxxFound() const { return !updated.empty() || !current.empty() || error; }
  bool operator==(const MappingOutcome&) const = default;
};

// What the sequencer device says about a failed MIDI start: the usual two causes have a fix
// the user can type.
enum class SequencerAccess { usable, missing, denied };

// What every front end shows, copied whole. The request carries its code: front ends that
// show the code beside the question (the alert, the notification, the terminal's prompt) need
// it; the command line never prints it.
struct ServiceSnapshot {
  BridgeStatus status;
  // The request front ends show: one at a time, those with a code first, each in the order
  // asked.
  std::optional<ApprovalRequest> request;
  // How many more wait behind it. A typed code may answer any of them.
  std::size_t moreRequests = 0;
  // The request's desktop notification is up: front ends need no balloon of their own.
  bool requestNotified = false;
  std::optional<std::string> startError;
  SequencerAccess sequencer = SequencerAccess::usable;
  Time startedAt;
  bool mappingInstalling = false;
  MappingOutcome mapping;
  // Approved phones by the name they were approved under, sorted.
  std::vector<std::string> approvedPhones;
  bool phonesKeptInFile = false;
  bool welcomed = false;
  // Started for the desktop, by the tray's start: it ends with the tray's "Quit". A service
  // started otherwise (systemd, a terminal) outlives the tray.
  bool desktopRun = false;

  bool operator==(const ServiceSnapshot&) const = default;
};

}  // namespace kavren
