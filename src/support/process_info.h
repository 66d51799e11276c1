// What /proc tells about another process: its name and the account it runs as. Used to tell
// who runs a MIDI port (bluetoothd, run by the system, makes the Bluetooth phone's).
#pragma once

#include <optional>
#include <string>

namespace kavren {

// The process's name as /proc/PID/comm gives it (15 bytes at most), or nothing when it is
// gone or hidden from us (another PID namespace, /proc mounted with hidepid).
std::optional<std::string> processName(int pid, const std::string& procRoot = "/proc");

// The account name of the process's real user ("root"), or nothing when the process cannot
// be seen or its user has no account.
std::optional<std::string> processUser(int pid, const std::string& procRoot = "/proc");

}  // namespace kavren
