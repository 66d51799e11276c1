/*
 * Sends one datagram to the socket named by $NOTIFY_SOCKET, which is a path or an abstract name
 * written with a leading "@". The name is copied into a sockaddr_un, the text goes out from a
 * fresh nonblocking socket, and that socket is closed straight after; the result is true only when
 * the whole text was sent.
 */
#include "service/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kavren {

bool notifyService(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  // A value that starts with neither '/' nor '@' counts as no socket.
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return false;
  const std::size_t length = std::strlen(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A name as long as sun_path or longer is refused, whether it is a path or an abstract name.
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name, length);
  // "@name" is an abstract socket: its address starts with a zero byte and is not terminated.
  if (name[0] == '@') address.sun_path[0] = '\0';
  // For a path, the length counts its terminating zero, which the brace init already wrote. An
  // abstract name is not terminated: "@x" gives the offset plus 2.
  const auto size =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), size);
  ::close(fd);
  // A short send counts as failure.
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace kavren
