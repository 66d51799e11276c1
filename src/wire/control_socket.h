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

#include <sys/types.h>
#include <sys/un.h>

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

// Shared with the server (control_server.h): the socket's address (nothing when the path is
// too long), the peer's user, a command line's words.
std::optional<sockaddr_un> controlSocketAddress(const std::filesystem::path& path);
std::optional<uid_t> controlPeerUid(int fd);
std::vector<std::string> splitControlWords(std::string_view line);

// The wire form of a reply and back; text is kept to one line each.
std::string encodeReply(const ControlReply& reply);
// Nothing when the bytes are not a whole reply (a server that died half way).
std::optional<ControlReply> decodeReply(std::string_view bytes);

// The client: sends `words` to the program at `socketPath` and returns its reply. Nothing when
// no program listens there (not running); `error` then or on other failures says why.
std::optional<ControlReply> sendControlCommand(const std::filesystem::path& socketPath,
                                               const std::vector<std::string>& words,
                                               std::string& error, bool& notRunning);

}  // namespace kavren
