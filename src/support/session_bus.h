// A few words with the user's D-Bus session bus, without a D-Bus library: whether a name is
// served there (owned now, or startable by the bus). Asked before libraries that would talk to
// that name are even loaded, so that a run without the service maps none of them.
// Speaks only the handful of messages it needs (the EXTERNAL login, Hello, NameHasOwner,
// ListActivatableNames) over the bus's Unix socket, within a deadline; never blocks longer,
// however much the bus sends.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.h"

namespace kavren {

enum class BusAnswer {
  no,       // the bus answered that nobody serves the name and nobody can start it, or no bus
  yes,      // owned now or activatable
  unknown,  // a bus is there but did not answer in time or in a way understood
};

// The Unix sockets a session bus may be reached on, in order: each "unix:path=" or
// "unix:abstract=" entry of `address` (DBUS_SESSION_BUS_ADDRESS), else `runtimeDir`/bus. An
// abstract socket's name starts with '\0'. Null arguments count as unset.
std::vector<std::string> sessionBusSockets(const char* address, const char* runtimeDir);

// Whether the session bus of this process's environment serves `name`.
BusAnswer sessionBusOffers(std::string_view name, std::chrono::milliseconds deadline);

// The same against the bus on `socket` (as sessionBusSockets gives it); nothing when it
// cannot be reached at all.
std::optional<BusAnswer> busOffers(const std::string& socket, std::string_view name,
                                   std::chrono::milliseconds deadline);
// The same with the deadline counted on `clock`'s monotonic timeline.
std::optional<BusAnswer> busOffers(const std::string& socket, std::string_view name,
                                   std::chrono::milliseconds deadline, const Clock& clock);

}  // namespace kavren
