// The Wi-Fi port's socket and what reading it needs: the socket itself (dual-stack, with the
// interface each datagram arrived on), the sizes of the receive ring, the table key of a
// remote endpoint, and the errors that concern one datagram rather than the socket. Only the
// UDP adapter (udp_*.cpp) includes this.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "support/unique_fd.h"

namespace kavren::udp {

using SteadyClock = std::chrono::steady_clock;

// The largest UDP payload is 65,527 bytes (IPv6 without jumbograms), so a datagram that
// fills this whole buffer is one the kernel cut short.
constexpr std::size_t kReceiveBufferSize = 65536;
// Datagrams read by one system call. The ring is allocated once and never written but by
// the kernel, so only the pages datagrams actually reach become resident (a phone's frames
// are far below a page).
constexpr unsigned kBatch = 32;

// What the socket asks the kernel for: a few tens of milliseconds of a flood at full rate,
// where Debian's default holds 256 small datagrams.
constexpr int kSocketReceiveBuffer = 4 * 1024 * 1024;

// errno as an error code.
std::error_code lastError();

// Errors a UDP socket reports for one datagram or one peer (an ICMP answer to an earlier
// send, a full buffer) rather than for itself; the receive loop goes on after them.
bool isTransient(int error);

// A remote endpoint as the table orders it: IPv4 as IPv4-mapped IPv6, so that one phone has one
// key whichever socket family reported it.
struct RemoteKey {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  std::uint32_t scope = 0;
  auto operator<=>(const RemoteKey&) const = default;
};

RemoteKey keyOf(const sockaddr_storage& address);

struct Remote {
  sockaddr_storage address{};
  socklen_t length = 0;

  RemoteKey key() const { return keyOf(address); }
};

// Dual-stack first, so IPv4 and IPv6 phones share one port and one table; plain IPv4 when
// the machine has no IPv6. "In use" is final: the IPv4 wildcard would collide as well. The
// socket blocks, since the thread sleeps in its receive; sends never do (MSG_DONTWAIT): a full
// send buffer drops the frame rather than stalling every other phone's datagrams.
UniqueFd openSocket(std::uint16_t port, std::error_code& error);

// The receive buffer the kernel granted. Linux reports twice what it grants, for its own
// bookkeeping.
int grantedReceiveBuffer(int socket);

// The port the socket is bound to; 0 when it cannot be told.
std::uint16_t localPort(int socket);

// The log line for a receive buffer smaller than asked.
std::string receiveBufferNotice(int granted);

// The interface a datagram arrived on, from its control message; -1 when it has none.
int arrivalInterface(const msghdr& header);

// The loopback interface's index.
int loopbackInterface();

}  // namespace kavren::udp
