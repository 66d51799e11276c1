/*
 * Finds the session bus sockets and asks each one whether a D-Bus name is owned now or can be
 * activated. sessionBusSockets reads the sockets from a bus address, or from the runtime folder
 * when no address is set. busOffers logs in, sends its three bus calls in one write, and then
 * reads messages until the owner reply and the activatable reply have both arrived. An unreachable
 * socket gives nothing, so sessionBusOffers goes on to the next one under a single shared
 * deadline. A failed login, a broken message or an error reply gives unknown.
 */
#include "support/session_bus.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "support/dbus_wire.h"

namespace kavren {
namespace {

using dbus::Deadline;
using dbus::Message;
using dbus::Reader;

// Fixed serials let the reply loop match each reply by its replySerial, and Hello goes first
// because a new connection must send it first.
enum : std::uint32_t { kHelloSerial = 1, kOwnerSerial = 2, kActivatableSerial = 3 };

// A D-Bus address value with its %xx escapes undone; nothing when an escape is broken.
std::optional<std::string> unescaped(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    // Two characters must follow the '%': "a%2" fails, while "a%2f" gives "a/".
    if (i + 2 >= value.size()) return std::nullopt;
    const std::string hex(value.substr(i + 1, 2));
    char* end = nullptr;
    const long byte = std::strtol(hex.c_str(), &end, 16);
    // Both characters must be hex digits, so "%g1" and "%1g" fail.
    if (end != hex.c_str() + 2) return std::nullopt;
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

// A call to the bus itself, with at most one string argument.
std::string busCall(std::uint32_t serial, std::string_view member,
                    std::optional<std::string_view> argument = std::nullopt) {
  dbus::Writer body;
  if (argument) body.string(*argument);
  dbus::Header header;
  header.serial = serial;
  header.path = dbus::kBusPath;
  header.interface = dbus::kBusName;
  header.member = member;
  header.destination = dbus::kBusName;
  if (argument) header.signature = "s";
  return dbus::encode(header, body.bytes());
}

bool listHolds(const Message& reply, std::string_view name) {
  // A body that does not read as a string array counts as not listing the name.
  const auto names = Reader(reply).stringArray();
  return names && std::find(names->begin(), names->end(), name) != names->end();
}

}  // namespace

std::vector<std::string> sessionBusSockets(const char* address, const char* runtimeDir) {
  std::vector<std::string> sockets;
  // A non-empty address is used on its own, even when none of its entries yields a socket. The
  // runtime folder is used only when the address is unset or empty.
  if (address && *address) {
    std::string_view rest(address);
    while (!rest.empty()) {
      const std::string_view entry = rest.substr(0, rest.find(';'));
      // The min keeps remove_prefix in range for a last entry with no ';' after it.
      rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
      // Entries for other transports, such as "tcp:", are skipped.
      if (entry.rfind("unix:", 0) != 0) continue;
      std::string_view keys = entry.substr(5);
      while (!keys.empty()) {
        const std::string_view pair = keys.substr(0, keys.find(','));
        keys.remove_prefix(std::min(keys.size(), pair.size() + 1));
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = pair.substr(0, equals);
        const auto value = unescaped(pair.substr(equals + 1));
        // A value with a broken escape, or an empty value, is skipped.
        if (!value || value->empty()) continue;
        if (key == "path") sockets.push_back(*value);
        // An abstract socket is named by a leading NUL byte followed by its name.
        if (key == "abstract") sockets.push_back(std::string(1, '\0') + *value);
      }
    }
    return sockets;
  }
  if (runtimeDir && *runtimeDir) sockets.push_back(std::string(runtimeDir) + "/bus");
  return sockets;
}

std::optional<BusAnswer> busOffers(const std::string& socket, std::string_view name,
                                   std::chrono::milliseconds deadline) {
  // One SystemClock is shared by every call.
  static const SystemClock clock;
  return busOffers(socket, name, deadline, clock);
}

std::optional<BusAnswer> busOffers(const std::string& socket, std::string_view name,
                                   std::chrono::milliseconds within, const Clock& clock) {
  const Deadline deadline(clock, within);
  dbus::Login login = dbus::login(socket, deadline);
  // Only an unreachable socket gives nothing, which lets the caller try the next socket.
  if (login.outcome == dbus::Login::Outcome::unreachable) return std::nullopt;
  if (login.outcome == dbus::Login::Outcome::failed) return BusAnswer::unknown;
  const int fd = login.fd.get();
  std::string& buffer = login.buffer;

  const std::string calls = busCall(kHelloSerial, "Hello") +
                            busCall(kOwnerSerial, "NameHasOwner", name) +
                            busCall(kActivatableSerial, "ListActivatableNames");
  if (!dbus::sendAll(fd, calls, deadline)) return BusAnswer::unknown;

  std::optional<bool> owned;
  std::optional<bool> activatable;
  // Hello's reply matches neither serial and is passed over. The loop ends only once both of the
  // other replies have come.
  while (!owned || !activatable) {
    bool broken = false;
    std::optional<Message> message = dbus::takeMessage(buffer, broken);
    if (broken) return BusAnswer::unknown;
    if (!message) {
      // Running out of time or a failed receive both give unknown.
      if (!dbus::receiveSome(fd, buffer, deadline)) return BusAnswer::unknown;
      continue;
    }
    if (!message->replySerial) continue;  // a signal (NameAcquired)
    const bool answered = message->type == dbus::Type::methodReturn;
    if (*message->replySerial == kOwnerSerial) {
      if (!answered) return BusAnswer::unknown;
      const auto value = Reader(*message).u32();
      if (!value) return BusAnswer::unknown;
      owned = *value != 0;
    } else if (*message->replySerial == kActivatableSerial) {
      if (!answered) return BusAnswer::unknown;
      activatable = listHolds(*message, name);
    }
  }
  // Yes when the name has an owner now or the bus can start one.
  return *owned || *activatable ? BusAnswer::yes : BusAnswer::no;
}

BusAnswer sessionBusOffers(std::string_view name, std::chrono::milliseconds deadline) {
  // One deadline covers all the sockets, and each attempt gets what is left of it.
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (const std::string& socket :
       sessionBusSockets(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR"))) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // For example, when the first socket uses the whole budget, the second is never tried and the
    // answer is unknown.
    if (left.count() <= 0) return BusAnswer::unknown;
    if (const auto answer = busOffers(socket, name, left)) return *answer;
  }
  // Reached with no sockets at all, or when every socket was unreachable.
  return BusAnswer::no;
}

}  // namespace kavren
