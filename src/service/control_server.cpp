#include "service/control_server.h"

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
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "support/unique_fd.h"

namespace kavren {

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

struct ControlServer::State {
  std::filesystem::path path;
  Handler handler;
  Subscriptions subscriptions;
  Limits limits;
  UniqueFd listener;
  UniqueFd wake;
  // Written by send() when a subscriber's outbox has something new, and by a worker when a
  // command's reply is ready.
  UniqueFd outboxWake;
  std::thread thread;

  // The subscribers' outgoing bytes, filled by send() from any thread.
  std::mutex outboxMutex;
  std::map<std::uint64_t, std::string> outboxes;
  std::uint64_t nextSubscriber = 1;

  struct Subscriber {
    std::uint64_t id;
    UniqueFd fd;
    // Since when bytes wait that its socket does not take: a subscriber that stops reading is
    // dropped after stallMilliseconds, whatever the size of its backlog.
    std::optional<Clock::time_point> stalledSince;
  };
  std::vector<Subscriber> subscribers;  // the server's thread

  // A command's connection, from its first byte to its close; the server's thread. Every
  // phase is non-blocking and has a deadline, so that no client holds another.
  struct Client {
    enum class Phase { reading, running, replying, draining };
    UniqueFd fd;
    Phase phase = Phase::reading;
    std::string received;
    std::string reply;  // still to send
    std::size_t drained = 0;
    Clock::time_point deadline;
  };
  std::map<std::uint64_t, Client> clients;
  std::uint64_t nextClient = 1;

  // Commands run on workers, so that one that waits (forgetting phones waits for the key
  // store) holds neither the connections nor other commands.
  struct Job {
    std::uint64_t client;
    std::vector<std::string> words;
  };
  std::mutex jobsMutex;
  std::condition_variable jobsReady;
  std::deque<Job> jobs;
  std::vector<std::pair<std::uint64_t, ControlReply>> done;
  bool stopping = false;
  std::vector<std::thread> workers;

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock guard(jobsMutex);
        jobsReady.wait(guard, [&] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      ControlReply reply = handler(job.words);
      {
        std::lock_guard guard(jobsMutex);
        done.emplace_back(job.client, std::move(reply));
      }
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t written = ::write(outboxWake.get(), &one, sizeof one);
    }
  }

  static Clock::time_point after(int milliseconds) {
    return Clock::now() + std::chrono::milliseconds(milliseconds);
  }

  // Starts sending `reply`; the connection closes once it is out (or its deadline passes).
  void answer(Client& client, const ControlReply& reply) {
    client.phase = Client::Phase::replying;
    client.reply = encodeReply(reply);
    client.deadline = after(limits.exchangeMilliseconds);
    write(client);
  }

  // A connection refused at once: the short answer fits the socket's buffer, or is lost.
  static void refuse(UniqueFd fd, const ControlReply& reply) {
    const std::string bytes = encodeReply(reply);
    [[maybe_unused]] ssize_t sent =
        ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd.get(), SHUT_WR);
  }

  void write(Client& client) {
    while (!client.reply.empty()) {
      const ssize_t sent = ::send(client.fd.get(), client.reply.data(), client.reply.size(),
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (sent <= 0) {
        client.fd.reset();
        return;
      }
      client.reply.erase(0, static_cast<std::size_t>(sent));
    }
    // Closing with unread bytes would reset the connection, and the client could lose the
    // reply (a refused client's command was never read): end the sending side, then take what
    // the client still sends until it closes, a little of it and within the deadline.
    ::shutdown(client.fd.get(), SHUT_WR);
    client.phase = Client::Phase::draining;
  }

  void drain(Client& client) {
    char buffer[512];
    for (;;) {
      const ssize_t got = ::recv(client.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      client.drained += got > 0 ? static_cast<std::size_t>(got) : 0;
      if (got <= 0 || client.drained > maxDrain) {
        client.fd.reset();
        return;
      }
    }
  }

  // Reads what the client sent; once a whole line is there, the command goes to a worker.
  void read(std::uint64_t key, Client& client) {
    char buffer[512];
    const ssize_t got = ::recv(client.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      client.fd.reset();
      return;
    }
    client.received.append(buffer, static_cast<std::size_t>(got));
    const std::size_t end = client.received.find('\n');
    if (end == std::string::npos) {
      if (client.received.size() > maxLine)
        answer(client, ControlReply().err("The command is too long.").exit(kExitUsage));
      return;
    }
    if (end > maxLine) {
      answer(client, ControlReply().err("The command is too long.").exit(kExitUsage));
      return;
    }
    auto words = splitControlWords(std::string_view(client.received).substr(0, end));
    if (!words.empty() && words[0] == "subscribe") {
      subscribe(client, words);
      return;
    }
    client.phase = Client::Phase::running;
    {
      std::lock_guard guard(jobsMutex);
      jobs.push_back({key, std::move(words)});
    }
    jobsReady.notify_one();
  }

  void subscribe(Client& client, const std::vector<std::string>& words) {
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
      outboxes[id];
    }
    // The outbox exists before the service hears of it: its first events go straight in.
    if (!subscriptions.opened(id, words)) {
      {
        std::lock_guard guard(outboxMutex);
        outboxes.erase(id);
      }
      answer(client, ControlReply().err("Refused.").exit(kExitFailed));
      return;
    }
    subscribers.push_back({id, std::move(client.fd), std::nullopt});
  }

  void unsubscribe(Subscriber& subscriber) {
    subscriber.fd.reset();
    {
      std::lock_guard guard(outboxMutex);
      outboxes.erase(subscriber.id);
    }
    if (subscriptions.closed) subscriptions.closed(subscriber.id);
  }

  bool hasOutgoing(std::uint64_t id) {
    std::lock_guard guard(outboxMutex);
    const auto it = outboxes.find(id);
    return it == outboxes.end() || !it->second.empty();
  }

  // Sends what the subscriber's outbox holds, as far as its socket takes it now.
  void flush(Subscriber& subscriber) {
    std::lock_guard guard(outboxMutex);
    const auto it = outboxes.find(subscriber.id);
    if (it == outboxes.end()) {
      // Dropped by send(): it fell too far behind.
      subscriber.fd.reset();
      return;
    }
    std::string& bytes = it->second;
    bool moved = false;
    while (!bytes.empty()) {
      const ssize_t sent =
          ::send(subscriber.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (sent <= 0) {
        subscriber.fd.reset();
        return;
      }
      moved = true;
      bytes.erase(0, static_cast<std::size_t>(sent));
    }
    if (bytes.empty() || moved) {
      subscriber.stalledSince.reset();
      if (!bytes.empty()) subscriber.stalledSince = Clock::now();
    } else if (!subscriber.stalledSince) {
      subscriber.stalledSince = Clock::now();
    }
  }

  // The subscriber only listens: anything it sends is read and dropped; its end closes it.
  void drain(Subscriber& subscriber) {
    char buffer[512];
    const ssize_t got = ::recv(subscriber.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) subscriber.fd.reset();
  }

  void accept() {
    for (;;) {
      UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) return;
      if (clients.size() >= maxClients) {
        refuse(std::move(fd),
               ControlReply().err("Kavren Vuvo is busy; try again.").exit(kExitFailed));
        continue;
      }
      Client& client = clients[nextClient++];
      client.fd = std::move(fd);
      client.deadline = after(limits.exchangeMilliseconds);
      // The folder keeps other users out already; the credentials make sure of it.
      const auto uid = controlPeerUid(client.fd.get());
      if (!uid || *uid != ::getuid()) {
        answer(client, ControlReply()
                           .err("Refused: Kavren Vuvo answers only its own user.")
                           .exit(kExitFailed));
      }
    }
  }

  void takeReplies() {
    std::vector<std::pair<std::uint64_t, ControlReply>> replies;
    {
      std::lock_guard guard(jobsMutex);
      replies.swap(done);
    }
    for (auto& [key, reply] : replies) {
      const auto it = clients.find(key);
      if (it != clients.end() && it->second.fd) answer(it->second, reply);
    }
  }

  void run() {
    std::vector<pollfd> polled;
    std::vector<std::uint64_t> polledClients;
    for (;;) {
      polled.clear();
      polledClients.clear();
      polled.push_back({wake.get(), POLLIN, 0});
      polled.push_back({listener.get(), POLLIN, 0});
      polled.push_back({outboxWake.get(), POLLIN, 0});
      constexpr std::size_t kFixed = 3;
      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      auto until = [&](Clock::time_point at) { next = next ? std::min(*next, at) : at; };
      for (const auto& subscriber : subscribers) {
        const short events =
            static_cast<short>(POLLIN | (hasOutgoing(subscriber.id) ? POLLOUT : 0));
        polled.push_back({subscriber.fd.get(), events, 0});
        if (subscriber.stalledSince)
          until(*subscriber.stalledSince + std::chrono::milliseconds(limits.stallMilliseconds));
      }
      const std::size_t firstClient = polled.size();
      for (const auto& [key, client] : clients) {
        // A running command's connection waits for its worker; its deadline starts after.
        if (client.phase == Client::Phase::running) continue;
        const short events =
            client.phase == Client::Phase::replying ? short(POLLOUT) : short(POLLIN);
        polled.push_back({client.fd.get(), events, 0});
        polledClients.push_back(key);
        until(client.deadline);
      }
      int timeout = -1;  // nothing to wait for: sleep until something comes
      if (next) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
      }
      const int ready = ::poll(polled.data(), polled.size(), timeout);
      if (ready < 0 && errno != EINTR) return;
      if (polled[0].revents != 0) return;
      if (polled[2].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t drained = ::read(outboxWake.get(), &count, sizeof count);
      }
      takeReplies();
      const auto later = Clock::now();
      for (std::size_t i = 0; i < subscribers.size(); ++i) {
        Subscriber& subscriber = subscribers[i];
        const short revents = polled[kFixed + i].revents;
        if (revents & (POLLIN | POLLHUP | POLLERR)) drain(subscriber);
        if (subscriber.fd) flush(subscriber);
        if (subscriber.fd && subscriber.stalledSince &&
            later - *subscriber.stalledSince >= std::chrono::milliseconds(limits.stallMilliseconds))
          subscriber.fd.reset();
      }
      for (auto& subscriber : subscribers)
        if (!subscriber.fd) unsubscribe(subscriber);
      std::erase_if(subscribers, [](const Subscriber& subscriber) { return !subscriber.fd; });
      for (std::size_t i = 0; i < polledClients.size(); ++i) {
        const auto it = clients.find(polledClients[i]);
        if (it == clients.end() || !it->second.fd) continue;
        Client& client = it->second;
        if (polled[firstClient + i].revents == 0) continue;
        switch (client.phase) {
          case Client::Phase::reading:
            read(it->first, client);
            break;
          case Client::Phase::replying:
            write(client);
            break;
          case Client::Phase::draining:
            drain(client);
            break;
          case Client::Phase::running:
            break;
        }
      }
      std::erase_if(clients, [&](const auto& entry) {
        const Client& client = entry.second;
        return !client.fd || (client.phase != Client::Phase::running && client.deadline <= later);
      });
      if (polled[1].revents & POLLIN) accept();
    }
  }

  void stopWorkers() {
    {
      std::lock_guard guard(jobsMutex);
      stopping = true;
    }
    jobsReady.notify_all();
    for (auto& worker : workers)
      if (worker.joinable()) worker.join();
  }
};

ControlServer::ControlServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

void ControlServer::send(std::uint64_t id, std::string_view line) {
  {
    std::lock_guard guard(state_->outboxMutex);
    const auto it = state_->outboxes.find(id);
    if (it == state_->outboxes.end()) return;
    if (it->second.size() + line.size() > maxBacklog) {
      state_->outboxes.erase(it);
    } else {
      it->second.append(line);
    }
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(state_->outboxWake.get(), &one, sizeof one);
}

std::unique_ptr<ControlServer> ControlServer::start(const std::filesystem::path& socketPath,
                                                    Handler handler, std::string& error,
                                                    Subscriptions subscriptions, Limits limits) {
  if (auto unsafe = preparePrivateFolder(socketPath.parent_path())) {
    error = *unsafe;
    return nullptr;
  }
  const auto address = controlSocketAddress(socketPath);
  if (!address) {
    error = socketPath.string() + ": path too long for a socket";
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->path = socketPath;
  state->handler = std::move(handler);
  state->subscriptions = std::move(subscriptions);
  state->limits = limits;
  state->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state->outboxWake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->listener || !state->wake || !state->outboxWake) {
    error = errnoText("socket");
    return nullptr;
  }
  // The caller holds the single-instance lock: a socket left here belongs to a run that died.
  ::unlink(socketPath.c_str());
  if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&*address),
             sizeof *address) != 0 ||
      ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(state->listener.get(), 16) != 0) {
    error = errnoText(socketPath.c_str());
    return nullptr;
  }
  State* raw = state.get();
  for (std::size_t i = 0; i < workerCount; ++i) state->workers.emplace_back([raw] { raw->work(); });
  state->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(state)));
}

ControlServer::~ControlServer() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(state_->wake.get(), &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
  state_->stopWorkers();
  ::unlink(state_->path.c_str());
}

}  // namespace kavren
