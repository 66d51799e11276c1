/*
 * Serves the control socket on one background thread and also sends commands to it from the client
 * side. start() checks the private folder, binds a nonblocking listener and makes two eventfds,
 * one to stop the thread and one to wake it for subscribers. State::run then polls the stop
 * eventfd, the listener, the outbox eventfd, the subscribers and the open command connections in
 * one loop. A command's first line is split into words and passed to the handler, and its encoded
 * reply is sent before the connection closes; "subscribe" moves the connection into the subscriber
 * list instead. send() fills per-subscriber outboxes under outboxMutex from any thread, and the
 * loop flushes them; the destructor signals the thread, joins it and unlinks the socket.
 */
#include "app/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "support/paths.h"
#include "support/private_file.h"
#include "support/unique_fd.h"

namespace kavren {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno when called, so it must run before any other call that could change it.
std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Returns nothing when the path and its terminating NUL do not fit sun_path; with Linux's 108
// bytes, a 107-byte path fits and a 108-byte one does not.
std::optional<sockaddr_un> socketAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The kernel's record of the connected peer's user; both ends use it to answer and believe only
// the same user.
std::optional<uid_t> peerUid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

// The same whole-second limit covers both directions, so a blocking send or recv on a stalled peer
// returns with an error instead of waiting forever.
void setTimeouts(int fd, int seconds) {
  timeval limit{};
  limit.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// A stream send may take only part of the bytes, so it loops; EINTR retries, and any other error
// or a zero-byte send gives false. MSG_NOSIGNAL makes a closed peer an EPIPE error rather than
// SIGPIPE.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Keeps a text to one printable line: line breaks and other control characters would let a
// phone's name forge lines of the reply.
std::string oneLine(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  // Bytes 0x00–0x1F and DEL become spaces; UTF-8 bytes from 0x80 up pass, because the unsigned
  // cast keeps them from reading as negative.
  for (const char c : text)
    line.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c);
  return line;
}

// Blanks, tabs and carriage returns separate words and runs of them count once, so "approve\t
// 0042\r" gives {"approve", "0042"}; an empty or all-blank line gives no words.
std::vector<std::string> splitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : line) {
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

}  // namespace

std::filesystem::path controlFolder() {
  return runtimeDir() / "kavren-vuvo";
}

std::optional<std::string> preparePrivateFolder(const std::filesystem::path& folder) {
  // Without $XDG_RUNTIME_DIR the folder lives in the home, whose state folder may not exist yet.
  (void)makePrivateFolder(folder.parent_path());
  // EEXIST is accepted, so an existing folder goes through the same checks below as a new one.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errnoText(folder.c_str());
  // O_NOFOLLOW makes a symbolic link at the path fail to open, and fstat and fchmod then act on
  // the opened folder rather than on a name that could be replaced between calls.
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errnoText(folder.c_str());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return errnoText(folder.c_str());
  // A folder of another user is refused, never changed.
  if (info.st_uid != ::getuid()) return folder.string() + " belongs to another user";
  // Whoever made it (an earlier version, a umask, a hand), only its owner may reach the socket.
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    return errnoText(folder.c_str());
  return std::nullopt;
}

// Each line becomes its tag, a space and its text with control characters blanked, so no text can
// end its line early; out("hi") with exit 2 gives "out hi\nexit 2\n".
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
    // A last line with no '\n' means the stream was cut, so the whole reply is rejected.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    // The text is everything after the first space; a tag with no space gets an empty text.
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
      // Only the single digits 0, 1 and 2 are accepted, so kExitNotRunning (3) cannot come over
      // the wire.
      if (text != "0" && text != "1" && text != "2") return std::nullopt;
      reply.exit(text[0] - '0');
      // The exit line must end the bytes; anything after it rejects the reply.
      return bytes.empty() ? std::optional(reply) : std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // Bytes that run out with no exit line, including empty input, are not a reply.
  return std::nullopt;
}

// What the server thread and send() share; the thread holds a raw pointer to it, so the destructor
// joins the thread before state_ frees it.
struct ControlServer::State {
  std::filesystem::path path;
  Handler handler;
  Subscriptions subscriptions;
  UniqueFd listener;
  UniqueFd wake;
  // Written by send() when a subscriber's outbox has something new.
  UniqueFd outboxWake;
  std::thread thread;

  // The subscribers' outgoing bytes, filled by send() from any thread.
  std::mutex outboxMutex;
  // An id missing here means the subscriber is gone or was dropped, which send() and flush() both
  // check.
  std::map<std::uint64_t, std::string> outboxes;
  // Ids start at 1 and are not reused within a run.
  std::uint64_t nextSubscriber = 1;

  struct Subscriber {
    std::uint64_t id;
    UniqueFd fd;
  };
  std::vector<Subscriber> subscribers;  // the server's thread

  struct Client {
    UniqueFd fd;
    std::string received;
    // Set once at accept; run() discards a client still open at this time, whatever it has sent.
    Clock::time_point deadline;
  };

  void answer(Client& client, const ControlReply& reply) {
    // The reply goes out blocking, bounded by the send timeout, then the connection closes.
    const int flags = ::fcntl(client.fd.get(), F_GETFL);
    ::fcntl(client.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // Two seconds bound the blocking send, so a client that does not read cannot hold the server
    // thread indefinitely.
    setTimeouts(client.fd.get(), 2);
    sendAll(client.fd.get(), encodeReply(reply));
    // Closing with unread bytes would reset the connection, and the client could lose the
    // reply (a refused client's command was never read): end the sending side, then take
    // what the client still sends, briefly, until it closes.
    ::shutdown(client.fd.get(), SHUT_WR);
    timeval brief{};
    brief.tv_usec = 200000;
    ::setsockopt(client.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
    char drained[512];
    std::size_t total = 0;
    ssize_t got = 0;
    // Reading stops at 4096 bytes, at the peer's close, or when a recv times out or fails.
    while (total < 4096 && (got = ::recv(client.fd.get(), drained, sizeof drained, 0)) > 0) {
      total += static_cast<std::size_t>(got);
    }
    // The emptied fd marks the client for removal by run().
    client.fd.reset();
  }

  // Reads what the client sent; answers once a whole line is there.
  void serve(Client& client) {
    char buffer[512];
    // The socket is nonblocking, so each poll wakeup takes one recv of what is there; EAGAIN or
    // EINTR just waits for the next wakeup.
    const ssize_t got = ::recv(client.fd.get(), buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // Zero means the client closed before a whole line; it is dropped without a reply.
    if (got <= 0) {
      client.fd.reset();
      return;
    }
    client.received.append(buffer, static_cast<std::size_t>(got));
    const std::size_t end = client.received.find('\n');
    if (end == std::string::npos) {
      // Before any newline, more than maxLine (256) buffered bytes is already too long and is
      // answered at once.
      if (client.received.size() > maxLine) {
        answer(client, ControlReply().err("The command is too long.").exit(kExitUsage));
      }
      return;
    }
    // Only the bytes before the newline are measured: a 256-byte command passes and a 257-byte one
    // is refused.
    if (end > maxLine) {
      answer(client, ControlReply().err("The command is too long.").exit(kExitUsage));
      return;
    }
    // Only the first line is used; bytes after its '\n' are ignored.
    const auto words = splitWords(std::string_view(client.received).substr(0, end));
    if (!words.empty() && words[0] == "subscribe") {
      subscribe(client, words);
      return;
    }
    // The handler is called directly here, so the loop does not poll again until it returns.
    answer(client, handler(words));
  }

  void subscribe(Client& client, const std::vector<std::string>& words) {
    // An empty opened function means this run accepts no subscribers.
    if (!subscriptions.opened) {
      answer(client, ControlReply().err("This run takes no subscriptions.").exit(kExitFailed));
      return;
    }
    if (subscribers.size() >= maxSubscribers) {
      answer(client, ControlReply().err("Kavren Vuvo is busy; try again.").exit(kExitFailed));
      return;
    }
    const std::uint64_t id = nextSubscriber++;
    {
      std::lock_guard guard(outboxMutex);
      // operator[] creates the empty outbox for the new id.
      outboxes[id];
    }
    // The outbox exists before the service hears of it: its first events go straight in.
    if (!subscriptions.opened(id, words)) {
      {
        std::lock_guard guard(outboxMutex);
        // With the outbox gone, any send() the service already made for this id does nothing.
        outboxes.erase(id);
      }
      answer(client, ControlReply().err("Refused.").exit(kExitFailed));
      return;
    }
    // Moving the fd out leaves the Client empty, so run() drops it from clients while the
    // connection lives on as a subscriber.
    subscribers.push_back({id, std::move(client.fd)});
  }

  // The outbox goes before closed runs, so sends that still arrive for this id are ignored.
  void unsubscribe(Subscriber& subscriber) {
    subscriber.fd.reset();
    {
      std::lock_guard guard(outboxMutex);
      outboxes.erase(subscriber.id);
    }
    if (subscriptions.closed) subscriptions.closed(subscriber.id);
  }

  // A missing outbox also counts, so POLLOUT wakes the loop and flush() can close a subscriber
  // that send() dropped.
  bool hasOutgoing(std::uint64_t id) {
    std::lock_guard guard(outboxMutex);
    const auto it = outboxes.find(id);
    return it == outboxes.end() || !it->second.empty();
  }

  // Sends what the subscriber's outbox holds, as far as its socket takes it now.
  void flush(Subscriber& subscriber) {
    // The lock is held across the sends, which do not block because of MSG_DONTWAIT.
    std::lock_guard guard(outboxMutex);
    const auto it = outboxes.find(subscriber.id);
    if (it == outboxes.end()) {
      // Dropped by send(): it fell too far behind.
      subscriber.fd.reset();
      return;
    }
    std::string& bytes = it->second;
    while (!bytes.empty()) {
      const ssize_t sent =
          ::send(subscriber.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) continue;
      // A full socket keeps the rest for a later turn of the loop.
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (sent <= 0) {
        subscriber.fd.reset();
        return;
      }
      // Sent bytes are erased from the front, so a partial send resumes where it stopped.
      bytes.erase(0, static_cast<std::size_t>(sent));
    }
  }

  // The subscriber only listens: anything it sends is read and dropped; its end closes it.
  void drain(Subscriber& subscriber) {
    char buffer[512];
    const ssize_t got = ::recv(subscriber.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // A zero read (peer closed) or an error empties the fd; run() then unsubscribes it.
    if (got <= 0) subscriber.fd.reset();
  }

  void accept(std::vector<Client>& clients) {
    // Called at most once per loop turn, so one connection is accepted per wakeup and others wait
    // in the listen backlog.
    UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return;
    Client client{std::move(fd), {}, Clock::now() + std::chrono::milliseconds(idleMilliseconds)};
    // The folder keeps other users out already; the credentials make sure of it.
    const auto uid = peerUid(client.fd.get());
    // Refused peers are answered and closed here and never join clients.
    if (!uid || *uid != ::getuid()) {
      answer(
          client,
          ControlReply().err("Refused: Kavren Vuvo answers only its own user.").exit(kExitFailed));
      return;
    }
    // Only command connections count; subscribers moved out of clients are limited by
    // maxSubscribers instead.
    if (clients.size() >= maxClients) {
      answer(client, ControlReply().err("Kavren Vuvo is busy; try again.").exit(kExitFailed));
      return;
    }
    clients.push_back(std::move(client));
  }

  void run() {
    std::vector<Client> clients;
    std::vector<pollfd> polled;
    for (;;) {
      polled.clear();
      // Indexes 0, 1 and 2 are the stop eventfd, the listener and the outbox eventfd; subscribers
      // follow in order from 3 and clients after them, which the loops below rely on.
      polled.push_back({wake.get(), POLLIN, 0});
      polled.push_back({listener.get(), POLLIN, 0});
      polled.push_back({outboxWake.get(), POLLIN, 0});
      for (const auto& subscriber : subscribers) {
        const short events =
            static_cast<short>(POLLIN | (hasOutgoing(subscriber.id) ? POLLOUT : 0));
        polled.push_back({subscriber.fd.get(), events, 0});
      }
      constexpr std::size_t kFixed = 3;
      const std::size_t firstClient = kFixed + subscribers.size();
      int timeout = -1;  // nothing to wait for: sleep until a connection comes
      const auto now = Clock::now();
      for (const auto& client : clients) {
        polled.push_back({client.fd.get(), POLLIN, 0});
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(client.deadline - now).count();
        // A passed deadline gives 0, so poll returns at once; deadlines 1200 ms and 300 ms ahead
        // give a timeout of 300.
        const int wait = static_cast<int>(std::max<long long>(0, left));
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
      const int ready = ::poll(polled.data(), polled.size(), timeout);
      // Any poll error but EINTR ends the thread.
      if (ready < 0 && errno != EINTR) return;
      // The stop eventfd is checked first, so a stopping server serves nothing more.
      if (polled[0].revents != 0) return;
      if (polled[2].revents & POLLIN) {
        std::uint64_t count = 0;
        // Reading resets the eventfd's counter, so later send() writes wake poll again.
        [[maybe_unused]] ssize_t drained = ::read(outboxWake.get(), &count, sizeof count);
      }
      // Counted from how polled was built, since subscribers only changes below.
      const std::size_t subscriberCount = firstClient - kFixed;
      for (std::size_t i = 0; i < subscriberCount; ++i) {
        Subscriber& subscriber = subscribers[i];
        const short revents = polled[kFixed + i].revents;
        if (revents & (POLLIN | POLLHUP | POLLERR)) drain(subscriber);
        // Every subscriber is flushed each turn, not only on POLLOUT, so lines queued by send() go
        // out after an outbox wake.
        if (subscriber.fd) flush(subscriber);
      }
      // unsubscribe runs before the erase, so closed is reported for each subscriber that goes.
      for (auto& subscriber : subscribers)
        if (!subscriber.fd) unsubscribe(subscriber);
      std::erase_if(subscribers, [](const Subscriber& subscriber) { return !subscriber.fd; });
      // Clients are served before accept adds one, so their indexes still match polled.
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (polled[firstClient + i].revents != 0) serve(clients[i]);
      }
      const auto after = Clock::now();
      // Removes clients whose fd was emptied and those past their deadline.
      std::erase_if(clients,
                    [&](const Client& client) { return !client.fd || client.deadline <= after; });
      // Accepting last keeps the new client out of this turn's index mapping.
      if (polled[1].revents & POLLIN) accept(clients);
    }
  }
};

ControlServer::ControlServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Counterpart of flush(): callers on any thread queue here, and the server thread sends.
void ControlServer::send(std::uint64_t id, std::string_view line) {
  {
    std::lock_guard guard(state_->outboxMutex);
    const auto it = state_->outboxes.find(id);
    // An unknown or dropped id queues nothing and wakes nothing.
    if (it == state_->outboxes.end()) return;
    // Overflow drops the whole outbox: with the 1048576-byte limit, 1048000 queued bytes and a
    // 600-byte line remove it, and the next flush closes the connection.
    if (it->second.size() + line.size() > maxBacklog) {
      state_->outboxes.erase(it);
    } else {
      it->second.append(line);
    }
  }
  const std::uint64_t one = 1;
  // The wake is written even after a drop, so flush() closes that subscriber promptly.
  [[maybe_unused]] ssize_t written = ::write(state_->outboxWake.get(), &one, sizeof one);
}

std::unique_ptr<ControlServer> ControlServer::start(const std::filesystem::path& socketPath,
                                                    Handler handler, std::string& error,
                                                    Subscriptions subscriptions) {
  // The folder is checked first, so the socket is only created inside a folder of this user's.
  if (auto unsafe = preparePrivateFolder(socketPath.parent_path())) {
    error = *unsafe;
    return nullptr;
  }
  const auto address = socketAddress(socketPath);
  if (!address) {
    error = socketPath.string() + ": path too long for a socket";
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->path = socketPath;
  state->handler = std::move(handler);
  state->subscriptions = std::move(subscriptions);
  // Nonblocking, so accept4 in the loop returns at once when a connection has gone away after
  // poll.
  state->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state->outboxWake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->listener || !state->wake || !state->outboxWake) {
    error = errnoText("socket");
    return nullptr;
  }
  // The caller holds the single-instance lock: a socket left here belongs to a run that died.
  ::unlink(socketPath.c_str());
  // chmod comes after bind and before listen, so no client connects before the mode is 0600.
  if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&*address),
             sizeof *address) != 0 ||
      ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(state->listener.get(), 16) != 0) {
    error = errnoText(socketPath.c_str());
    return nullptr;
  }
  // The State stays where it is when its unique_ptr moves into the ControlServer, so the raw
  // pointer stays valid.
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(state)));
}

ControlServer::~ControlServer() {
  const std::uint64_t one = 1;
  // The write makes poll report polled[0], ending run(); the join follows before the socket file
  // is unlinked.
  [[maybe_unused]] ssize_t written = ::write(state_->wake.get(), &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
  ::unlink(state_->path.c_str());
}

std::optional<ControlReply> sendControlCommand(const std::filesystem::path& socketPath,
                                               const std::vector<std::string>& words,
                                               std::string& error, bool& notRunning) {
  // Cleared first so that any later failure reads as something other than "not running" unless set
  // below.
  notRunning = false;
  const auto address = socketAddress(socketPath);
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
  const auto uid = peerUid(fd.get());
  if (!uid || *uid != ::getuid()) {
    error = socketPath.string() + " is served by another user";
    return std::nullopt;
  }
  // Forgetting phones waits for the key store, which may take the Secret Service's deadline.
  setTimeouts(fd.get(), 30);
  std::string line;
  // Words are joined with single spaces, each with control characters blanked, so no word can
  // start a second line.
  for (const auto& word : words) line += (line.empty() ? "" : " ") + oneLine(word);
  line += '\n';
  if (!sendAll(fd.get(), line)) {
    error = errnoText("send");
    return std::nullopt;
  }
  std::string received;
  char buffer[4096];
  // Reads until the server closes the connection, which ends every reply.
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errnoText("receive");
      return std::nullopt;
    }
    if (got == 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
    // Stops after more than 1 MiB (1 << 20 bytes), and decodeReply judges what arrived.
    if (received.size() > (1u << 20)) break;
  }
  auto reply = decodeReply(received);
  // A cut or malformed reply comes back as nothing, with this error.
  if (!reply) error = "Kavren Vuvo sent no complete answer";
  return reply;
}

}  // namespace kavren
