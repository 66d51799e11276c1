#include "support/session_bus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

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
    // Waiting for the daemon's socket, not for a time rule: the bound only stops a hang.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(socket_) && std::chrono::steady_clock::now() < end)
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
  // Deadlines far past what a live daemon takes, however busy the machine.
  EXPECT_EQ(busOffers(socket_, "org.kavren.Startable", 60s), BusAnswer::yes);
  EXPECT_EQ(busOffers(socket_, "org.freedesktop.DBus", 60s), BusAnswer::yes);
  EXPECT_EQ(busOffers(socket_, "org.freedesktop.secrets", 60s), BusAnswer::no);
}

TEST_F(PrivateBus, ADaemonThatNeverAnswersIsUnknownAtTheDeadline) {
  ::kill(daemon_, SIGSTOP);
  EXPECT_EQ(busOffers(socket_, "org.freedesktop.secrets", 100ms), BusAnswer::unknown);
  ::kill(daemon_, SIGCONT);
}

}  // namespace
}  // namespace kavren
