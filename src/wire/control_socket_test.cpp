/*
 * Exercises the control socket end to end: where its folder lives, a real ControlServer answering
 * sendControlCommand, the peer check and the wire form of replies. Each test makes its own
 * temporary folder and starts a server whose handler records or fixes its answer. It talks to that
 * server through ask or through raw sockets from connectTo. In the slow-client test, the
 * subscription callbacks share state with the test thread only under a mutex, and the test waits
 * for it on a condition variable with bounded waits. Dropping the server's handle stops the
 * server.
 */
#include "service/control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <utility>

#include "fakes/temp_dir.h"
#include "support/paths.h"

namespace kavren {
namespace {

namespace fs = std::filesystem;

// A failed send is recorded with the client's error text, and a reply with exit code 99, which no
// handler here returns, comes back so that later checks fail on the code instead of throwing on an
// empty optional.
ControlReply ask(const fs::path& socket, std::vector<std::string> words) {
  std::string error;
  bool notRunning = false;
  auto reply = sendControlCommand(socket, words, error, notRunning);
  EXPECT_TRUE(reply) << error;
  return reply.value_or(ControlReply().exit(99));
}

// Without XDG_RUNTIME_DIR the folder is one only this user can create: in the home's state
// folder, never a name in the shared temporary folder that another user could take first.
TEST(ControlSocket, WithoutARuntimeFolderTheSocketLivesInTheUsersStateFolder) {
  testing::TempDir dir("control-home");
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  // Both variables are saved, unset ones included, so the loop at the end can put the environment
  // back exactly as it was.
  const auto runtime = saved("XDG_RUNTIME_DIR"), state = saved("XDG_STATE_HOME");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
  // (Where this user is logged in, the session's own folder comes first: paths.h.)
  if (runtimeDir() == dir.path() / "state") {
    // Only checked when runtimeDir falls back to XDG_STATE_HOME; where a session folder wins,
    // these expectations would not apply.
    const fs::path folder = controlFolder();
    EXPECT_EQ(folder, dir.path() / "state" / "kavren-vuvo");
    // Success is nullopt: the whole missing state path must be created and the last folder given
    // 0700.
    EXPECT_EQ(preparePrivateFolder(folder), std::nullopt) << "the state folder did not exist yet";
    struct stat info{};
    EXPECT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
  ::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
  // Once XDG_RUNTIME_DIR is set again, it takes precedence over the state folder.
  EXPECT_EQ(controlFolder(), dir.path() / "run" / "kavren-vuvo");
  for (const auto& [name, value] :
       {std::pair{"XDG_RUNTIME_DIR", runtime}, {"XDG_STATE_HOME", state}}) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
}

TEST(ControlSocket, ServesItsUserAndFixesTheFoldersMode) {
  testing::TempDir dir("control");
  const fs::path folder = dir.path() / "kavren-vuvo";
  // Made 0755 on purpose, so the check at the next stat proves start tightened an existing folder
  // to 0700.
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // A dead run's socket: bound once, nobody listening.
  const fs::path socketPath = folder / "control";
  {
    // Binding without listening and then closing leaves a socket file that refuses connections, as
    // a dead run's would.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
  }
  std::string error;
  bool notRunning = false;
  // A refused connect is reported through notRunning, which the client maps apart from other
  // errors.
  EXPECT_FALSE(sendControlCommand(socketPath, {"status"}, error, notRunning));
  EXPECT_TRUE(notRunning) << error;

  std::vector<std::vector<std::string>> heard;
  // start has to succeed although the stale socket file already sits at the path.
  auto server = ControlServer::start(
      socketPath,
      [&](const std::vector<std::string>& words) {
        heard.push_back(words);
        // A name with a line break must not forge a line of the reply.
        return ControlReply().out("phone\nexit 0").err("second").exit(words.size() == 1 ? 0 : 1);
      },
      error);
  ASSERT_TRUE(server) << error;
  struct stat info{};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(socketPath.c_str(), &info), 0);
  // Group and other bits must be clear on the socket itself; the owner's bits are not pinned.
  EXPECT_EQ(info.st_mode & 0077, 0u);

  const ControlReply one = ask(socketPath, {"status"});
  ASSERT_EQ(one.lines.size(), 2u);
  // The name's line break cannot forge a line of the reply.
  EXPECT_EQ(one.lines[0].text, "phone\uFFFDexit 0");
  // The err line is still second, so the forged "exit 0" text did not split the first line.
  EXPECT_EQ(one.lines[1].kind, ControlReply::Kind::err);
  EXPECT_EQ(one.exitCode, 0);
  // Two words make the handler answer 1, and that status comes back intact.
  EXPECT_EQ(ask(socketPath, {"approve", "0042"}).exitCode, 1);
  // A line longer than maxLine gets the usage status 2 and never reaches the handler, as the heard
  // list below shows.
  EXPECT_EQ(ask(socketPath, {std::string(ControlServer::maxLine + 10, 'x')}).exitCode, 2);
  const std::vector<std::vector<std::string>> expected = {{"status"}, {"approve", "0042"}};
  EXPECT_EQ(heard, expected);

  // Destroying the handle stops the server, and the socket file is gone afterwards.
  server.reset();
  EXPECT_FALSE(fs::exists(socketPath));
}

// Another user who reaches the socket (here through a folder opened up after the start) is
// refused by the check of the peer's credentials. Needs root to become another user.
int connectTo(const fs::path& socketPath) {
  // Returns -1 when nothing accepts, closing the socket first, so callers check only the result.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Clients that send half a line and hold on, or subscribe and never read, hold nobody: a
// command is answered meanwhile, the half lines are closed at their deadline and the deaf
// subscriber is dropped once its socket takes nothing more. (The waits below only bound a hang.)
TEST(ControlSocket, SlowClientsAndDeafSubscribersHoldNobody) {
  testing::TempDir dir("control-slow");
  const fs::path socketPath = dir.path() / "kavren-vuvo" / "control";
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint64_t> opened, closed;
  std::string error;
  auto server = ControlServer::start(
      socketPath, [](const std::vector<std::string>&) { return ControlReply().out("ok"); }, error,
      {.opened =
           [&](std::uint64_t id, const std::vector<std::string>&) {
             std::lock_guard guard(mutex);
             opened.push_back(id);
             changed.notify_all();
             return true;
           },
       .closed =
           [&](std::uint64_t id) {
             std::lock_guard guard(mutex);
             closed.push_back(id);
             changed.notify_all();
           }},
      {.exchangeMilliseconds = 300, .stallMilliseconds = 300});
  ASSERT_TRUE(server) << error;

  std::vector<int> halfLines;
  // Twenty connections each send "sta" with no line end and stay open while the server must still
  // answer others.
  for (int i = 0; i < 20; ++i) {
    const int fd = connectTo(socketPath);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "sta", 3, MSG_NOSIGNAL), 3);
    halfLines.push_back(fd);
  }
  const int deaf = connectTo(socketPath);
  ASSERT_EQ(::send(deaf, "subscribe tray\n", 15, MSG_NOSIGNAL), 15);
  std::uint64_t id = 0;
  {
    std::unique_lock guard(mutex);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return !opened.empty(); }));
    id = opened[0];
  }
  // More than its socket takes: the rest waits in its outbox, and it reads nothing.
  const std::string line(64 * 1024, 'x');
  // Sixteen lines of 65,536 bytes each, about 1 MiB in all, are queued for one subscriber that
  // never reads.
  for (int i = 0; i < 16; ++i) server->send(id, line + "\n");

  // Answered while twenty half lines and the stalled subscriber are still connected.
  const ControlReply reply = ask(socketPath, {"status"});
  EXPECT_EQ(reply.lines.at(0).text, "ok");

  {
    std::unique_lock guard(mutex);
    EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return !closed.empty(); }))
        << "the deaf subscriber was never dropped";
  }
  for (const int fd : halfLines) {
    // The 20-second receive timeout only bounds the wait: recv returns 0 once the server has
    // closed the half line, while a timeout returns -1 and fails the check.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[64];
    EXPECT_EQ(::recv(fd, buffer, sizeof buffer, 0), 0) << "a half line was never closed";
    ::close(fd);
  }
  ::close(deaf);
}

TEST(ControlSocket, RefusesAnotherUsersConnection) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  testing::TempDir dir("control");
  const fs::path socketPath = dir.path() / "kavren-vuvo" / "control";
  bool served = false;
  std::string error;
  auto server = ControlServer::start(
      socketPath,
      [&](const std::vector<std::string>&) {
        served = true;
        return ControlReply();
      },
      error);
  ASSERT_TRUE(server) << error;
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(socketPath.parent_path().c_str(), 0755);
  ::chmod(socketPath.c_str(), 0777);
  // The child copies every byte it reads from the socket into this pipe, so the parent can compare
  // the server's exact answer.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    // Exit statuses 10 and 11 tell a failed change of user or a failed connect apart from the 0
    // checked in the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    [[maybe_unused]] auto sent = ::write(fd, "phones\n", 7);
    char buffer[256];
    ssize_t got;
    // The loop reads until the server closes, so the whole reply is collected.
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
      [[maybe_unused]] auto copied = ::write(pipeFds[1], buffer, static_cast<std::size_t>(got));
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string answer;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
    answer.append(buffer, static_cast<std::size_t>(got));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The refusal arrives as a complete reply in wire form: one err line and then the exit line.
  EXPECT_EQ(answer, "err Refused: Kavren Vuvo answers only its own user.\nexit 1\n");
  // The handler never ran for the refused peer.
  EXPECT_FALSE(served);
}

TEST(ControlSocket, RefusesAFolderItCannotTrust) {
  testing::TempDir dir("control");
  const fs::path link = dir.path() / "link";
  // A link to a real folder is still refused: a non-empty result is error text, and nullopt, as
  // for "new", is success.
  fs::create_directory_symlink(dir.path(), link);
  EXPECT_TRUE(preparePrivateFolder(link));
  const fs::path file = dir.path() / "file";
  std::ofstream(file.string()) << "x";
  EXPECT_TRUE(preparePrivateFolder(file));
  EXPECT_FALSE(preparePrivateFolder(dir.path() / "new"));
}

TEST(ControlSocket, RepliesDecodeOnlyWhenWhole) {
  ControlReply reply;
  reply.out("a b").err("c").file("/x/y z").exit(2);
  // A reply with every line kind survives a round trip, including a path that contains a blank.
  const auto back = decodeReply(encodeReply(reply));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->lines.size(), 3u);
  EXPECT_EQ(back->lines[2].text, "/x/y z");
  EXPECT_EQ(back->exitCode, 2);
  // These fail to decode: empty input, a reply with no exit line, an exit line without its line
  // end, "exit 7", an unknown kind, and a line after exit.
  for (const char* broken :
       {"", "out a\n", "out a\nexit 0", "exit 7\n", "what a\nexit 0\n", "exit 0\nout a\n"}) {
    EXPECT_FALSE(decodeReply(broken)) << broken;
  }
}

}  // namespace
}  // namespace kavren
