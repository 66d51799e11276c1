/*
 * Tests the port-holder lookup against a socket this process binds itself and against a proc
 * folder that does not exist. Also checks how portHolderText names a foreign program, another copy
 * in another or the same session, and a copy whose session is unknown.
 */
#include "support/port_holder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/unique_fd.h"

namespace kavren {
namespace {

std::string ownName() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(UdpPortHolder, NamesThisProcessForAPortItHoldsAndNothingForAFreePort) {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socket);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  socklen_t length = sizeof any;
  // The zeroed address has port 0, so the kernel picks a free port, and getsockname then reads
  // back which one it chose.
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&any), length), 0);
  ASSERT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&any), &length), 0);
  const std::uint16_t port = ntohs(any.sin_port);
  const auto holder = udpPortHolder(port);
  ASSERT_TRUE(holder.has_value());
  EXPECT_EQ(holder->pid, ::getpid());
  EXPECT_EQ(holder->program, ownName());

  // Closing the socket removes its line from /proc/net/udp, so the same port must then give
  // nothing.
  socket.reset();
  EXPECT_FALSE(udpPortHolder(port).has_value());
}

TEST(UdpPortHolder, AMissingProcFolderGivesNothing) {
  EXPECT_FALSE(udpPortHolder(21928, "/nonexistent-proc").has_value());
}

// Another copy of this program is named as such, with the login session it runs in.
TEST(UdpPortHolder, AnotherCopyOfThisProgramIsToldAsSuch) {
  EXPECT_EQ(portHolderText({"rtpmidid", 4242, "3"}, "3"), "\u201Crtpmidid\u201D (process 4242)");
  EXPECT_EQ(portHolderText({"kavren-vuvo", 4242, "7"}, "3"),
            "another copy of Kavren Vuvo (process 4242, login session 7)");
  EXPECT_EQ(portHolderText({"kavren-vuvo", 4242, "3"}, "3"),
            "another copy of Kavren Vuvo (process 4242, this login session)");
  // With no session on either side, the text has no session part.
  EXPECT_EQ(portHolderText({"kavren-vuvo", 4242, std::nullopt}, std::nullopt),
            "another copy of Kavren Vuvo (process 4242)");
}

}  // namespace
}  // namespace kavren
