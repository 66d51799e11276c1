// What the trust engine asks the world to do. The engine does no I/O: every entry point
// appends records of this kind to a caller-owned buffer, and the Wi-Fi layer (wifi/) carries
// them out on the network, the MIDI port, the main queue and the stores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/bytes.h"
#include "support/time.h"
#include "wire/service_state.h"

namespace kavren {

// Names one connection for as long as it lives; never reused.
using ConnectionId = std::uint64_t;

// A phone asking to be approved (ApprovalRequest) is the front ends' own type, in
// wire/service_state.h.

// How a request was answered. `unanswerable`: nobody could be asked (no terminal, no desktop),
// which is no refusal and must not lock the phone out.
enum class ApprovalAnswer { allow, deny, unanswerable };

namespace effect {

// One datagram to a connection, now. A pong or a MIDI frame is held inline: replying to the
// phone allocates nothing.
struct Send {
  ConnectionId connection = 0;
  FrameBytes bytes;
};
// The same datagram once more at `at`, but only if `connection` is still the active phone's
// then (TrustEngine::isActive): a phone that took over meanwhile must not get it.
struct SendAgain {
  ConnectionId connection = 0;
  FrameBytes bytes;
  Instant at;
};
struct Cancel {
  ConnectionId connection = 0;
};
// Cancel the connection at `at` unless the engine keeps it by then (TrustEngine::keeps).
struct CancelUnlessKept {
  ConnectionId connection = 0;
  Instant at;
};
// MIDI bytes for Mixxx: a view into the datagram handed to onDatagram, valid only until the
// effects of that call have been applied.
struct ToMixxx {
  ByteView midi;
};
struct Log {
  std::string line;
};
struct Ask {
  ApprovalRequest request;
};
struct Withdraw {
  std::int64_t id = 0;
};
// The Wi-Fi phone the menu shows changed (none: no phone).
struct WifiPhone {
  std::optional<std::string> name;
  // A connection became the active phone with this ping: Mixxx is asked for its lights.
  bool joined = false;
};
// A value for the protected store (key texts: never anywhere else).
struct SaveSecret {
  std::string_view name;
  nlohmann::json value;
};
// A value for the plain settings.
struct SaveSetting {
  std::string_view name;
  nlohmann::json value;
};
// Remove `name` from both stores.
struct RemoveStored {
  std::string_view name;
};
// A signed frame moved this key's replay window: its new floor goes to the counter file before
// the frame's MIDI or reply leaves, so that a restart after a crash still refuses the frames
// accepted before.
struct RecordFloor {
  std::uint32_t keyId = 0;
  std::uint64_t floor = 0;
};
// Every phone was forgotten: so are the counter file's floors.
struct ForgetFloors {};

}  // namespace effect

using Effect =
    std::variant<effect::Send, effect::SendAgain, effect::Cancel, effect::CancelUnlessKept,
                 effect::ToMixxx, effect::Log, effect::Ask, effect::Withdraw, effect::WifiPhone,
                 effect::SaveSecret, effect::SaveSetting, effect::RemoveStored, effect::RecordFloor,
                 effect::ForgetFloors>;

// Reused by its owner across calls, so that the hot path does not allocate once it has grown.
using Effects = std::vector<Effect>;

}  // namespace kavren
