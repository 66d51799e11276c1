// What the service tells a front end in another process (the tray), as the lines of a
// subscription on the control socket: one event a line, each a word and a JSON object.
//   snapshot {...}   everything the front end shows (ServiceSnapshot)
//   asked {...}      a phone asks to be approved (the request, its code included)
//   closed {...}     the request left the desk: {"id": N, "how": "allowed"|...}
//   show {}          bring the window up; {"review": true}: the open request's review
// The JSON writer escapes every control character, so a phone's name cannot break a line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wire/service_state.h"

namespace kavren {

namespace wire {

struct SnapshotEvent {
  ServiceSnapshot snapshot;
};
struct AskedEvent {
  ApprovalRequest request;
};
struct ClosedEvent {
  ApprovalRequest request;
  RequestClosed how;
};
struct ShowEvent {
  bool review = false;
};

using Event = std::variant<SnapshotEvent, AskedEvent, ClosedEvent, ShowEvent>;

// One line, with its '\n'.
std::string encode(const Event& event);
// Nothing for a line that is not a well-formed event (a newer service's event included).
std::optional<Event> decode(std::string_view line);

}  // namespace wire

}  // namespace kavren
