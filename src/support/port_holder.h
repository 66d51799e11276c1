// Which program holds a local UDP port, for the message of a port that could not be opened.
// Read from /proc: the port's sockets in /proc/net/udp and udp6, then the process whose open
// files include one of them. Only this user's processes can be looked into (and every one as
// root); a port held by someone else's program gives nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kavren {

struct PortHolder {
  std::string program;  // the process's name (its comm)
  int pid = 0;
};

std::optional<PortHolder> udpPortHolder(std::uint16_t port,
                                        const std::filesystem::path& proc = "/proc");

}  // namespace kavren
