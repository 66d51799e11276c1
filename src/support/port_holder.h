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
  // Its login session (the kernel's audit session id), when known: another copy of this
  // program in another session is told apart from one in this session by it.
  std::optional<std::string> session;
};

// How a log line names the holder: "“rtpmidid” (process 4242)", or for another copy of this
// program "another copy of Kavren Vuvo (process 4242, login session 3)". `ownSession` is this
// process's session, when known.
std::string portHolderText(const PortHolder& holder, const std::optional<std::string>& ownSession);
// This process's login session, as PortHolder::session gives it.
std::optional<std::string> ownLoginSession(const std::filesystem::path& proc = "/proc");

std::optional<PortHolder> udpPortHolder(std::uint16_t port,
                                        const std::filesystem::path& proc = "/proc");

}  // namespace kavren
