/*
 * Client side of a local control channel over a Unix stream socket, plus the helpers both ends
 * share. sendControlCommand builds the address, connects, refuses a peer running as another user,
 * writes the words as one line and reads until the peer closes. The reply is a series of lines,
 * each tagged out, err or file, and it must end with an exit line. decodeReply accepts it only if
 * that exit line comes last. preparePrivateFolder gives the socket a folder that belongs to this
 * user and has mode 0700.
 */
#include "wire/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "support/paths.h"
#include "support/printable.h"
#include "support/private_file.h"
#include "support/unique_fd.h"

namespace kavren {

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::optional<sockaddr_un> controlSocketAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path and its terminating NUL must both fit, so a path exactly as long as sun_path is
  // refused.
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

std::optional<uid_t> controlPeerUid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // SO_PEERCRED reports the credentials the peer process had when the connection was made, not
  // what it claims in its bytes.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

namespace {

void setTimeouts(int fd, int seconds) {
  timeval limit{};
  limit.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
    // which would end the process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // A zero-byte send counts as failure, so the loop cannot spin without making progress.
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Keeps a text to one printable line: line breaks and other control characters would let a
// phone's or another program's name forge lines of the reply or work the client's terminal.
std::string oneLine(std::string_view text) {
  return printable(text);
}

}  // namespace

std::vector<std::string> splitControlWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : line) {
    // Runs of separators produce no empty words, and a trailing \r from a CRLF line is dropped;
    // for example "stop  now\r" splits into {"stop", "now"}.
    if (c == ' ' || c == '\t' || c == '\r') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::filesystem::path controlFolder() {
  return runtimeDir() / "kavren-vuvo";
}

std::optional<std::string> preparePrivateFolder(const std::filesystem::path& folder) {
  // Without $XDG_RUNTIME_DIR the folder lives in the home, whose state folder may not exist yet.
  (void)makePrivateFolder(folder.parent_path());
  // An existing folder is accepted here; the checks below then decide whether it may be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errnoText(folder.c_str());
  // O_NOFOLLOW refuses a symlink in the folder's place, and fstat and fchmod then act on this same
  // open descriptor rather than looking the path up again.
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errnoText(folder.c_str());
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return errnoText(folder.c_str());
  if (info.st_uid != ::getuid()) return folder.string() + " belongs to another user";
  // Whoever made it (an earlier version, a umask, a hand), only its owner may reach the socket.
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    return errnoText(folder.c_str());
  return std::nullopt;
}

std::string encodeReply(const ControlReply& reply) {
  std::string bytes;
  for (const auto& line : reply.lines) {
    switch (line.kind) {
      case ControlReply::Kind::out:
        bytes += "out ";
        break;
      case ControlReply::Kind::err:
        bytes += "err ";
        break;
      case ControlReply::Kind::file:
        bytes += "file ";
        break;
    }
    // The text is filtered through printable, so an embedded newline cannot start a forged tagged
    // line.
    bytes += oneLine(line.text);
    bytes += '\n';
  }
  bytes += "exit " + std::to_string(reply.exitCode) + "\n";
  return bytes;
}

std::optional<ControlReply> decodeReply(std::string_view bytes) {
  ControlReply reply;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    // The tag is everything before the first space; a line with no space has an empty text.
    const std::size_t blank = line.find(' ');
    const std::string_view tag = line.substr(0, blank);
    const std::string text(blank == std::string_view::npos ? std::string_view()
                                                           : line.substr(blank + 1));
    if (tag == "out") {
      reply.out(text);
    } else if (tag == "err") {
      reply.err(text);
    } else if (tag == "file") {
      reply.file(text);
    } else if (tag == "exit") {
      // Only the exit codes 0, 1 and 2 are accepted, so text[0] - '0' below yields exactly that
      // number.
      if (text != "0" && text != "1" && text != "2") return std::nullopt;
      reply.exit(text[0] - '0');
      // Any bytes after the exit line make the whole reply invalid.
      return bytes.empty() ? std::optional(reply) : std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // Input that runs out before an exit line, including empty input, is rejected.
  return std::nullopt;
}

std::optional<ControlReply> sendControlCommand(const std::filesystem::path& socketPath,
                                               const std::vector<std::string>& words,
                                               std::string& error, bool& notRunning) {
  notRunning = false;
  const auto address = controlSocketAddress(socketPath);
  if (!address) {
    error = socketPath.string() + ": path too long for a socket";
    return std::nullopt;
  }
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = errnoText("socket");
    return std::nullopt;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    // No socket, or one that nobody listens on (a run that was killed).
    notRunning = errno == ENOENT || errno == ECONNREFUSED;
    error = errnoText(socketPath.c_str());
    return std::nullopt;
  }
  // Only this user's own program is believed.
  const auto uid = controlPeerUid(fd.get());
  if (!uid || *uid != ::getuid()) {
    error = socketPath.string() + " is served by another user";
    return std::nullopt;
  }
  // Forgetting phones waits for the key store, which may take the Secret Service's deadline.
  setTimeouts(fd.get(), 30);
  std::string line;
  // Words are joined by single spaces, and each is made printable so that none can end the command
  // line early.
  for (const auto& word : words) line += (line.empty() ? "" : " ") + oneLine(word);
  line += '\n';
  if (!sendAll(fd.get(), line)) {
    error = errnoText("send");
    return std::nullopt;
  }
  std::string received;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errnoText("receive");
      return std::nullopt;
    }
    // The server closing its end marks the end of the reply; a timeout surfaces as a receive
    // error.
    if (got == 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
    // Reading stops once more than 1 MiB (1,048,576 bytes) has arrived, and whatever arrived is
    // decoded.
    if (received.size() > (1u << 20)) break;
  }
  auto reply = decodeReply(received);
  if (!reply) error = "Kavren Vuvo sent no complete answer";
  return reply;
}

}  // namespace kavren
