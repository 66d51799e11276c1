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

#include <chrono>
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

  // The peer has everything on its way at once: the login's OK, a long run of signals, and
  // then the answers the probe waits for ("owned"). A probe that keeps reading while
  // messages keep coming reaches the answers, however long that takes; one that keeps its
  // deadline gives up among the signals.
  std::thread peer([&] {
    UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    std::string stream = "OK 0123456789abcdef0123456789abcdef\r\n";
    dbus::Header signal;
    signal.type = dbus::Type::signal;
    signal.sender = "org.freedesktop.DBus";
    signal.path = "/org/freedesktop/DBus";
    signal.interface = "org.freedesktop.DBus";
    signal.member = "NameAcquired";
    for (std::uint32_t i = 1; i <= 1000; ++i) {
      signal.serial = i;
      stream += dbus::encode(signal);
    }
    dbus::Header reply;
    reply.type = dbus::Type::methodReturn;
    reply.sender = "org.freedesktop.DBus";
    dbus::Writer owned;
    owned.u32(1);
    reply.serial = 2000;
    reply.replySerial = 2;  // NameHasOwner
    reply.signature = "b";
    stream += dbus::encode(reply, owned.bytes());
    dbus::Writer none;
    none.stringArray({});
    reply.serial = 2001;
    reply.replySerial = 3;  // ListActivatableNames
    reply.signature = "as";
    stream += dbus::encode(reply, none.bytes());
    ::send(client.get(), stream.data(), stream.size(), MSG_NOSIGNAL);
    char sink[4096];
    while (::recv(client.get(), sink, sizeof sink, 0) > 0) {
    }
  });
  // Each step the probe takes costs a tenth of its deadline; the signals alone take more
  // than ten reads.
  const SteppingClock clock(200ms);
  EXPECT_EQ(busOffers(path, "org.freedesktop.Notifications", 2s, clock), BusAnswer::unknown);
  peer.join();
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
    // Waiting for the daemon to answer, not for a time rule: its socket's file is there
    // before it listens, and a test that stops it then would find no bus at all.
    bool answers = false;
    for (int i = 0; i < 500 && !answers; ++i) {
      answers = busOffers(socket_, "org.freedesktop.DBus", 5s) == BusAnswer::yes;
      if (!answers) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(answers);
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
