// The running program's control socket, $XDG_RUNTIME_DIR/kavren-vuvo/control (a private
// folder, 0700, owned by the user), and the small line protocol spoken over it.
//
// A client sends one line: a command and its arguments separated by blanks, e.g.
// "approve 0042". The program answers with lines of its own and closes the connection, except
// for "subscribe …", whose connection stays open and carries the service's events, one line
// each (service_wire.h), until either side closes it. Other commands answer:
//   out TEXT      a line for standard output
//   err TEXT      a line for standard error
//   file PATH     a file for the client to print (the log)
//   exit N        the last line: the command's exit status (0 done, 1 refused or failed, 2 usage)
// Only processes of the same user are served (the peer's credentials are checked on both
// sides). The server never trusts the socket file it finds: the single-instance lock says that
// no other run is alive, so whatever is left at the path is a dead run's and is replaced.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavren {

struct ControlReply {
  enum class Kind { out, err, file };
  struct Line {
    Kind kind;
    std::string text;
  };
  std::vector<Line> lines;
  int exitCode = 0;

  ControlReply& out(std::string text) { return add(Kind::out, std::move(text)); }
  ControlReply& err(std::string text) { return add(Kind::err, std::move(text)); }
  ControlReply& file(std::string path) { return add(Kind::file, std::move(path)); }
  ControlReply& exit(int code) {
    exitCode = code;
    return *this;
  }

 private:
  ControlReply& add(Kind kind, std::string text) {
    lines.push_back({kind, std::move(text)});
    return *this;
  }
};

// Exit statuses of the command-line client.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotRunning = 3;

// $XDG_RUNTIME_DIR/kavren-vuvo, else $XDG_STATE_HOME/kavren-vuvo (never the shared temporary
// folder, where another user could take the name first).
std::filesystem::path controlFolder();
inline std::filesystem::path controlSocketPath() {
  return controlFolder() / "control";
}

// Creates `folder` (0700) or makes an existing one 0700. Fails when it is not a real folder
// owned by this user (a link, a file, someone else's), since the socket would then be reachable
// by others. The error text says what is wrong.
std::optional<std::string> preparePrivateFolder(const std::filesystem::path& folder);

// The wire form of a reply and back; text is kept to one line each.
std::string encodeReply(const ControlReply& reply);
// Nothing when the bytes are not a whole reply (a server that died half way).
std::optional<ControlReply> decodeReply(std::string_view bytes);

// How long a control connection may take (ControlServer), for tests to shorten.
struct ControlLimits {
  // A command's connection: to send its line, and again to take its reply once the command
  // has run. A client that trickles bytes or does not read is closed when it runs out.
  int exchangeMilliseconds = 5000;
  // A subscriber whose socket takes nothing of what waits for it this long is dropped; it
  // attaches again and starts from a fresh snapshot.
  int stallMilliseconds = 5000;
};

class ControlServer {
 public:
  // Runs on one of the server's workers, several commands at once; may block (on the main
  // queue), never on the Wi-Fi queue.
  using Handler = std::function<ControlReply(const std::vector<std::string>& words)>;

  // Front ends in other processes. `opened` runs on the server's thread when a client sends
  // "subscribe …" (false refuses it); `closed` once its connection is gone.
  struct Subscriptions {
    std::function<bool(std::uint64_t id, const std::vector<std::string>& words)> opened;
    std::function<void(std::uint64_t id)> closed;
  };

  using Limits = ControlLimits;

  // Listens at `socketPath`, replacing a dead run's socket, on a thread of its own; commands
  // run on workers of its own. Nothing, with `error` set, when the folder is unsafe or the
  // socket cannot be made.
  static std::unique_ptr<ControlServer> start(const std::filesystem::path& socketPath,
                                              Handler handler, std::string& error,
                                              Subscriptions subscriptions = {}, Limits limits = {});

  // Any thread: queues `line` (with its '\n') for subscriber `id`. One that falls further than
  // maxBacklog behind is dropped, as is one that stops reading (Limits).
  void send(std::uint64_t id, std::string_view line);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Longest command line accepted; connections that send more are answered with a usage error.
  static constexpr std::size_t maxLine = 256;
  // Connections served at once; more are told that the program is busy.
  static constexpr std::size_t maxClients = 64;
  // Commands run at once; more wait for a worker (their connections are still served).
  static constexpr std::size_t workerCount = 4;
  // What a client may still send after its reply before it is closed.
  static constexpr std::size_t maxDrain = 4096;
  // Subscribers served at once, apart from the commands above.
  static constexpr std::size_t maxSubscribers = 16;
  static constexpr std::size_t maxBacklog = 1 << 20;

 private:
  struct State;
  explicit ControlServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The client: sends `words` to the program at `socketPath` and returns its reply. Nothing when
// no program listens there (not running); `error` then or on other failures says why.
std::optional<ControlReply> sendControlCommand(const std::filesystem::path& socketPath,
                                               const std::vector<std::string>& words,
                                               std::string& error, bool& notRunning);

}  // namespace kavren
