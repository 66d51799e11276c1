// Tells systemd how the service is doing (sd_notify's protocol: one datagram of
// "KEY=value" lines to the socket named by $NOTIFY_SOCKET). Does nothing when the program was
// not started by systemd with Type=notify. Any thread; never blocks.
#pragma once

#include <string_view>

namespace kavren {

// For example "READY=1\nSTATUS=MIDI port up". False when there is no socket or sending failed.
bool notifyService(std::string_view state);

}  // namespace kavren
