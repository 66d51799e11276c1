/*
 * Checks notifyService against a receiving socket bound as systemd's would be, once at a path in
 * the temp directory and once at an abstract name, and then checks that it reports false with
 * $NOTIFY_SOCKET unset. Both names carry the process id, so runs in parallel don't bind the same
 * name.
 */
#include "service/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace kavren {
namespace {

// systemd's side: a datagram socket named by $NOTIFY_SOCKET, a path or an abstract name.
TEST(ServiceNotify, SendsOneDatagramToThePathOrAbstractSocket) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("kavren-notify-" + std::to_string(::getpid())))
          .string();
  const std::string abstractName = "@kavren-notify-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstractName}) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.c_str(), name.size());
    // The length is worked out as notifyService does it: the name's bytes, plus one for a path's
    // terminator (added below).
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    // An abstract name's '@' becomes the leading zero byte. A path is unlinked first, because a
    // file left by an earlier run would make bind fail.
    if (name[0] == '@') {
      address.sun_path[0] = '\0';
    } else {
      ::unlink(name.c_str());
      size += 1;
    }
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0) << name;
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(notifyService("READY=1\nSTATUS=up"));
    char buffer[64] = {};
    // MSG_DONTWAIT means the datagram must already be queued when notifyService returns. A failed
    // recv gives an empty string and a plain mismatch rather than a hang.
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0),
              "READY=1\nSTATUS=up")
        << name;
    ::close(fd);
    // Only a path leaves a file behind to remove.
    if (name[0] == '/') ::unlink(name.c_str());
  }
  ::unsetenv("NOTIFY_SOCKET");
  // With no variable set there is no socket, so nothing is sent.
  EXPECT_FALSE(notifyService("READY=1"));
}

}  // namespace
}  // namespace kavren
