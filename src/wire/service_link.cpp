/*
 * Connects to the service over a Unix stream socket and subscribes to it. A reader thread then
 * turns newline-ended lines into events and posts them onto the front end's queue. Commands run
 * one after another on the link's own worker, each through sendControlCommand, and their replies
 * are posted back onto the same queue. Every posted task first checks a shared alive flag. The
 * destructor clears that flag, shuts the socket down and joins the reader, so callbacks stop once
 * the link is gone.
 */
#include "wire/service_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "support/serial_queue.h"
#include "support/unique_fd.h"

namespace kavren {

struct ServiceLink::State {
  std::filesystem::path socket;
  Queue& queue;
  UniqueFd fd;
  std::thread reader;
  SerialQueue commands{"kavren.commands"};
  // Cleared by the destructor: tasks already on the front end's queue then do nothing.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  explicit State(Queue& q) : queue(q) {}
};

namespace {

UniqueFd connectTo(const std::filesystem::path& socket, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path as long as the array itself is refused.
  if (socket.native().size() >= sizeof address.sun_path) {
    error = socket.string() + ": path too long for a socket";
    return UniqueFd();
  }
  // The size plus one copies the NUL as well.
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
  // SOCK_CLOEXEC keeps this descriptor out of programs the process later starts with exec.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = socket.string() + ": " + std::strerror(errno);
    return UniqueFd();
  }
  // Only this user's own service is believed.
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // SO_PEERCRED gives the user of the process on the other end. If the query fails or the user
  // differs, no descriptor is returned.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      credentials.uid != ::getuid()) {
    error = socket.string() + " is served by another user";
    return UniqueFd();
  }
  return fd;
}

}  // namespace

// The connection only serves as a probe, so the error text is dropped.
bool serviceAnswers(const std::filesystem::path& socket) {
  std::string error;
  return static_cast<bool>(connectTo(socket, error));
}

ServiceLink::ServiceLink(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<ServiceLink> ServiceLink::open(const std::filesystem::path& socket,
                                               const std::string& who, Queue& queue,
                                               OnEvent onEvent, std::function<void()> onLost,
                                               std::string& error) {
  auto state = std::make_shared<State>(queue);
  state->socket = socket;
  state->fd = connectTo(socket, error);
  if (!state->fd) return nullptr;
  // With who "tray", the line sent is "subscribe tray\n".
  const std::string line = "subscribe " + who + "\n";
  // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of SIGPIPE. A
  // partial send also counts as a failure.
  if (::send(state->fd.get(), line.data(), line.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(line.size())) {
    error = std::string("send: ") + std::strerror(errno);
    return nullptr;
  }
  // The reader holds the socket and the alive flag, not the link: it ends when the socket does.
  const int fd = state->fd.get();
  state->reader = std::thread(
      [fd, &queue, alive = state->alive, onEvent = std::move(onEvent), onLost = std::move(onLost)] {
        std::string pending;
        char buffer[8192];
        for (;;) {
          // A read may end in the middle of a line. pending keeps the bytes after the last newline
          // until more arrive: "a\nb" decodes "a" and keeps "b".
          const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
          if (got < 0 && errno == EINTR) continue;
          // Zero means the peer closed, or the destructor's shutdown. Any error other than EINTR
          // also ends the loop.
          if (got <= 0) break;
          pending.append(buffer, static_cast<std::size_t>(got));
          std::size_t end = 0;
          while ((end = pending.find('\n')) != std::string::npos) {
            auto event = wire::decode(std::string_view(pending).substr(0, end));
            pending.erase(0, end + 1);
            // A line this front end does not understand (an error reply, a newer service's event)
            // is skipped; an error reply is followed by the end of the connection anyway.
            if (!event) continue;
            queue.async([alive, onEvent, event = std::move(*event)] {
              if (*alive) onEvent(event);
            });
          }
        }
        // Posted once, after the loop ends. When the link's own destructor ended it, alive is
        // already false, so onLost is not called.
        queue.async([alive, onLost] {
          if (*alive && onLost) onLost();
        });
      });
  return std::unique_ptr<ServiceLink>(new ServiceLink(std::move(state)));
}

// Clearing alive before the shutdown means any task the reader posts while ending finds the flag
// false. The shutdown unblocks recv, so the join below returns.
ServiceLink::~ServiceLink() {
  *state_->alive = false;
  ::shutdown(state_->fd.get(), SHUT_RDWR);
  if (state_->reader.joinable()) state_->reader.join();
  // Commands still queued finish on the worker, which the state's destruction joins.
}

void ServiceLink::command(std::vector<std::string> words,
                          std::function<void(const std::optional<ControlReply>&)> done) {
  // The socket path is copied, but the queue is captured by reference, so it must outlive any
  // command still waiting on the worker.
  state_->commands.async([socket = state_->socket, &queue = state_->queue, alive = state_->alive,
                          words = std::move(words), done = std::move(done)] {
    std::string error;
    bool notRunning = false;
    // Every command opens its own connection. The error text and the not-running flag are not
    // passed on; done gets only the reply.
    auto reply = sendControlCommand(socket, words, error, notRunning);
    // Without done, the command is still sent and nothing is posted back.
    if (!done) return;
    queue.async([alive, done, reply = std::move(reply)] {
      if (*alive) done(reply);
    });
  });
}

}  // namespace kavren
