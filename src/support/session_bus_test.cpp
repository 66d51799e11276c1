#include "support/session_bus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/temp_dir.h"
#include "support/dbus_wire.h"
#include "support/unique_fd.h"

extern char** environ;

namespace kavren {
namespace {

using namespace std::chrono_literals;

TEST(SessionBus, SocketsComeFromTheAddressElseTheRuntimeFolder) {
  const std::string abstract = std::string(1, '\0') + "/tmp/dbus-X";
  struct Case {
    const char* address;
    const char* runtimeDir;
    std::vector<std::string> sockets;
  } cases[] = {
      {"unix:path=/run/user/1000/bus", "/elsewhere", {"/run/user/1000/bus"}},
      {"unix:abstract=/tmp/dbus-X,guid=0123", nullptr, {abstract}},
      {"tcp:host=localhost,port=1;unix:path=/a%20b/bus", nullptr, {"/a b/bus"}},
      {"unix:path=/broken%2", nullptr, {}},
      {"", "/run/user/1000", {"/run/user/1000/bus"}},
      {nullptr, nullptr, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sessionBusSockets(c.address, c.runtimeDir), c.sockets)
        << (c.address ? c.address : "(unset)");
  }
}

TEST(SessionBus, NoBusListeningIsNoAnswer) {
  EXPECT_FALSE(busOffers("/nonexistent/kavren-bus", "org.freedesktop.secrets", 1s));
}

// A clock that moves on by a step each time it is read: time passes with every step the probe
// takes, however fast or slow the machine.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::chrono::nanoseconds step) : step_(step) {}
  Time now() const override { return Time{} + (now_ += step_); }
  Instant monotonicNow() const override { return Instant{} + (now_ += step_); }

 private:
  std::chrono::nanoseconds step_;
  mutable std::chrono::nanoseconds now_{};
};

TEST(SessionBus, APeerThatKeepsSendingDoesNotHoldTheProbePastItsDeadline) {
  testing::TempDir dir("bus");
  const std::string path = (dir / "bus").string();
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);

  // Logs the probe in, then sends signals, never a reply, until the probe hangs up or the
  // limit is reached (far more than a probe reads within its deadline).
  constexpr int kLimit = 200000;
  std::atomic<int> sent = 0;
  std::thread peer([&] {
    UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    std::string line;
    char c;
    while (line.find("\r\n") == std::string::npos && ::recv(client.get(), &c, 1, 0) == 1) line += c;
    const std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
    ::send(client.get(), ok.data(), ok.size(), MSG_NOSIGNAL);
    dbus::Header header;
    header.type = dbus::Type::signal;
    header.sender = "org.freedesktop.DBus";
    header.path = "/org/freedesktop/DBus";
    header.interface = "org.freedesktop.DBus";
    header.member = "NameAcquired";
    for (int i = 0; i < kLimit; ++i) {
      header.serial = static_cast<std::uint32_t>(i + 1);
      const std::string message = dbus::encode(header);
      if (::send(client.get(), message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
        return;
      }
      sent = i + 1;
    }
  });
  const SteppingClock clock(10ms);
  EXPECT_EQ(busOffers(path, "org.freedesktop.Notifications", 2s, clock), BusAnswer::unknown);
  peer.join();
  EXPECT_LT(sent.load(), kLimit) << "the probe read on after its deadline";
}

// A private dbus-daemon with one startable name, "org.kavren.Startable": the probe's questions
// against the real thing.
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
    char name[] = "/tmp/kavren-bus.XXXXXX";
    ASSERT_TRUE(::mkdtemp(name));
    folder_ = name;
    std::filesystem::create_directory(folder_ / "services");
    std::ofstream(folder_ / "services" / "org.kavren.Startable.service")
        << "[D-BUS Service]\nName=org.kavren.Startable\nExec=/bin/false\n";
    socket_ = (folder_ / "bus").string();
    std::ofstream(folder_ / "bus.conf")
        << "<busconfig><type>session</type><listen>unix:path=" << socket_ << "</listen>"
        << "<auth>EXTERNAL</auth><servicedir>" << (folder_ / "services").string() << "</servicedir>"
        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::string config = "--config-file=" + (folder_ / "bus.conf").string();
    const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawn(&daemon_, "/usr/bin/dbus-daemon", &quiet, nullptr,
                                      const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);
    // Waiting for the daemon's socket, not for a time rule.
    for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(socket_));
  }
  void TearDown() override {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  std::filesystem::path folder_;
  std::string socket_;
  pid_t daemon_ = 0;
};

TEST_F(PrivateBus, AnswersWhetherANameIsOwnedOrStartable) {
  EXPECT_EQ(busOffers(socket_, "org.kavren.Startable", 5s), BusAnswer::yes);
  EXPECT_EQ(busOffers(socket_, "org.freedesktop.DBus", 5s), BusAnswer::yes);
  EXPECT_EQ(busOffers(socket_, "org.freedesktop.secrets", 5s), BusAnswer::no);
}

TEST_F(PrivateBus, ADaemonThatNeverAnswersIsUnknownAtTheDeadline) {
  ::kill(daemon_, SIGSTOP);
  EXPECT_EQ(busOffers(socket_, "org.freedesktop.secrets", 100ms), BusAnswer::unknown);
  ::kill(daemon_, SIGCONT);
}

}  // namespace
}  // namespace kavren
