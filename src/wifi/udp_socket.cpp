/*
 * Opens and reads the Wi-Fi port's UDP socket. openSocket tries a dual-stack IPv6 socket, falls
 * back to plain IPv4, asks for a large receive buffer and turns on per-datagram arrival-interface
 * information, refusing the socket when that cannot be turned on. grantedReceiveBuffer and
 * receiveBufferNotice let the caller log a smaller buffer than asked. arrivalInterface and
 * loopbackInterface let the receive path compare a datagram's interface with loopback's. keyOf
 * gives one table key per endpoint, and isTransient separates per-datagram errors from socket
 * errors.
 */
#include "wifi/udp_socket.h"

#include <net/if.h>

#include <cerrno>
#include <cstring>

namespace kavren::udp {

std::error_code lastError() {
  return {errno, std::system_category()};
}

bool isTransient(int error) {
  switch (error) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EAGAIN:
    case EINTR:
    case ENOBUFS:
    case EMSGSIZE:
      return true;
    default:
      return false;
  }
}

RemoteKey keyOf(const sockaddr_storage& address) {
  RemoteKey k;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    k.address[10] = k.address[11] = 0xff;
    std::memcpy(&k.address[12], &v4->sin_addr, 4);
    k.port = v4->sin_port;
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    std::memcpy(k.address.data(), &v6->sin6_addr, 16);
    k.port = v6->sin6_port;
    k.scope = v6->sin6_scope_id;
  }
  return k;
}

UniqueFd openSocket(std::uint16_t port, std::error_code& error) {
  error.clear();
  UniqueFd socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket) {
    // Zero turns IPV6_V6ONLY off, so IPv4 senders arrive on this socket as mapped addresses.
    const int dualStack = 0;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(port);
    if (::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof dualStack) != 0 ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      error = lastError();
      // These two end the attempt with the error kept, since an IPv4 wildcard bind on the same
      // port would fail the same way; any other failure drops the socket and tries plain IPv4.
      if (error == std::errc::address_in_use || error == std::errc::permission_denied)
        return UniqueFd();
      socket.reset();
    }
  }
  if (!socket) {
    // Clears the IPv6 error, so a fallback that succeeds reports none.
    error.clear();
    socket = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    if (!socket || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      error = lastError();
      return UniqueFd();
    }
  }
  // Best effort: the kernel caps it at net.core.rmem_max, and the caller says so in the log.
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &kSocketReceiveBuffer,
               sizeof kSocketReceiveBuffer);
  // The interface each datagram arrived on: a loopback source is believed only from the
  // loopback interface. (On the dual-stack socket IPV6_PKTINFO covers IPv4 datagrams too.)
  const int on = 1;
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
  // Read back because the IPv4 fallback needs IP_PKTINFO instead of the IPv6 option.
  const bool v6 = bound.ss_family == AF_INET6;
  if ((v6 ? ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on)
          : ::setsockopt(socket.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on)) != 0) {
    // Without it no datagram could show where it came in: refuse rather than believe every
    // loopback source.
    error = lastError();
    return UniqueFd();
  }
  return socket;
}

int grantedReceiveBuffer(int socket) {
  int size = 0;
  socklen_t length = sizeof size;
  if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) return 0;
  // Example: asking 4 MiB with rmem_max at 212992, the kernel reports 425984, and halving gives
  // 212992.
  return size / 2;
}

std::uint16_t localPort(int socket) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  return 0;
}

std::string receiveBufferNotice(int granted) {
  // Sizes are whole KB, truncated: 212992 bytes reads "208 KB of the 4096 KB asked".
  return "Wi-Fi: the system granted a " + std::to_string(granted / 1024) +
         " KB receive buffer of the " + std::to_string(kSocketReceiveBuffer / 1024) +
         " KB asked, so a burst of traffic can drop the phone's datagrams; raise the limit with "
         "\"sudo sysctl -w net.core.rmem_max=" +
         std::to_string(kSocketReceiveBuffer) + "\"";
}

int arrivalInterface(const msghdr& header) {
  // The first pktinfo message found decides; within one message the IPv6 form is checked before
  // the IPv4 one.
  for (const cmsghdr* c = CMSG_FIRSTHDR(&header); c;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      return static_cast<int>(info.ipi6_ifindex);
    }
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      return info.ipi_ifindex;
    }
  }
  return -1;
}

int loopbackInterface() {
  const unsigned index = ::if_nametoindex("lo");
  // if_nametoindex returns 0 when no interface is named "lo"; index 1 is used then.
  return index == 0 ? 1 : static_cast<int>(index);
}

}  // namespace kavren::udp
