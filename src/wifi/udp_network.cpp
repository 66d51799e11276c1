#include "wifi/udp_network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "link/phone_datagram.h"
#include "support/serial_queue.h"
#include "support/unique_fd.h"
#include "wifi/avahi_advertiser.h"

namespace kavren {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The largest UDP payload is 65,527 bytes (IPv6 without jumbograms), so a datagram that
// fills this whole buffer is one the kernel cut short.
constexpr std::size_t kReceiveBufferSize = 65536;
// Datagrams read by one system call. The ring is allocated once and never written but by
// the kernel, so only the pages datagrams actually reach become resident (a phone's frames
// are far below a page).
constexpr unsigned kBatch = 32;

// What the socket asks the kernel for: a few tens of milliseconds of a flood at full rate,
// where Debian's default holds 256 small datagrams.
constexpr int kSocketReceiveBuffer = 4 * 1024 * 1024;

// A connection younger than this has not yet shown that the bridge serves it: the bridge
// cancels an unserved one 0.2 s after its first datagram. Until then its datagrams come after
// those of older connections in each batch and are held to a budget, so that one source
// cannot flood the Wi-Fi queue; a phone's own stream (a few hundred datagrams a second) stays
// far below it.
constexpr auto kProvenAge = std::chrono::seconds(1);
constexpr double kNewConnectionBurst = 512;
constexpr double kNewConnectionRate = 4000;  // datagrams per second

// A receive timeout counts in kernel ticks (4 ms on Debian's kernels) and can only end late,
// so the thread sleeps in the socket's receive only until shortly before a timer is due, and
// waits for the rest in ppoll, which keeps time to the microsecond.
constexpr auto kWakeEarly = std::chrono::milliseconds(10);
constexpr auto kPreciseWithin = std::chrono::milliseconds(20);

constexpr std::string_view kAdvertiserUnavailable =
    "Wi-Fi: DNS-SD unavailable (no Avahi daemon); phones must be given this computer's address";

std::error_code lastError() {
  return {errno, std::system_category()};
}

class ListenerCore;

// Where the Wi-Fi queue's thread waits when nothing is due. With one listener, and once a
// wake-up datagram has been seen to arrive, it waits in the socket's own receive, as a bare
// blocking socket does: a phone's datagram wakes the thread straight into its handling, with
// two system calls per ping and pong. Work posted from other threads ends the wait with an
// empty datagram from a loopback socket of its own, which the listener recognises by its
// source and drops. Otherwise (several listeners, a timer due within a few milliseconds, or
// before the first wake-up datagram came back) it waits in ppoll on the sockets and an eventfd.
class Receiving final : public SerialQueue::Sleeper,
                        public std::enable_shared_from_this<Receiving> {
 public:
  explicit Receiving(SerialQueue& queue);

  // On the queue.
  void add(ListenerCore* core);
  void remove(ListenerCore* core);
  // Whether a datagram came from our own wake-up socket; the first one says they get through.
  bool isWake(const sockaddr_storage& source, socklen_t length);

  void sleep(std::optional<SteadyClock::time_point> until) override;
  void wake() override;

 private:
  void aimAt(const ListenerCore* core);
  void pollAll(std::optional<SteadyClock::time_point> until);

  SerialQueue& queue_;
  std::vector<ListenerCore*> cores_;
  std::vector<pollfd> polled_;  // the eventfd, then each core's socket
  UniqueFd event_;
  UniqueFd waker_;
  in_port_t wakerPort_ = 0;           // network order; 0 without a waker
  std::atomic<in_port_t> target_{0};  // the listener the waker sends to
  std::atomic<bool> datagramsWake_{false};
};

// What every listener of one network shares: where log lines go, whether the network still
// exists, and the thread's wait. `alive` is read and written on the Wi-Fi queue only.
struct NetworkShared {
  NetworkShared(SerialQueue& q, UdpNetwork::Log l)
      : queue(q), log(std::move(l)), receiving(std::make_shared<Receiving>(q)) {}
  SerialQueue& queue;
  UdpNetwork::Log log;
  std::shared_ptr<Receiving> receiving;
  bool alive = true;

  // Safe from any thread: the line is written on the queue, and dropped once the network
  // is gone.
  static void post(const std::shared_ptr<NetworkShared>& shared, std::string line) {
    shared->queue.async([shared, line = std::move(line)] {
      if (shared->alive && shared->log) shared->log(line);
    });
  }
};

// Errors a UDP socket reports for one datagram or one peer (an ICMP answer to an earlier
// send, a full buffer) rather than for itself; the receive loop goes on after them.
bool isTransient(int error) {
  switch (error) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EAGAIN:
    case EINTR:
    case ENOBUFS:
    case EMSGSIZE:
      return true;
    default:
      return false;
  }
}

// A remote endpoint as the table orders it: IPv4 as IPv4-mapped IPv6, so that one phone has one
// key whichever socket family reported it.
struct RemoteKey {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  std::uint32_t scope = 0;
  auto operator<=>(const RemoteKey&) const = default;
};

RemoteKey keyOf(const sockaddr_storage& address) {
  RemoteKey k;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    k.address[10] = k.address[11] = 0xff;
    std::memcpy(&k.address[12], &v4->sin_addr, 4);
    k.port = v4->sin_port;
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    std::memcpy(k.address.data(), &v6->sin6_addr, 16);
    k.port = v6->sin6_port;
    k.scope = v6->sin6_scope_id;
  }
  return k;
}

struct Remote {
  sockaddr_storage address{};
  socklen_t length = 0;

  RemoteKey key() const { return keyOf(address); }
};

// Dual-stack first, so IPv4 and IPv6 phones share one port and one table; plain IPv4 when
// the machine has no IPv6. "In use" is final: the IPv4 wildcard would collide as well. The
// socket blocks, since the thread sleeps in its receive; sends never do (MSG_DONTWAIT): a full
// send buffer drops the frame rather than stalling every other phone's datagrams.
UniqueFd openSocket(std::uint16_t port, std::error_code& error) {
  error.clear();
  UniqueFd socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket) {
    const int dualStack = 0;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(port);
    if (::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof dualStack) != 0 ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      error = lastError();
      if (error == std::errc::address_in_use || error == std::errc::permission_denied)
        return UniqueFd();
      socket.reset();
    }
  }
  if (!socket) {
    error.clear();
    socket = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    if (!socket || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      error = lastError();
      return UniqueFd();
    }
  }
  // Best effort: the kernel caps it at net.core.rmem_max, and the caller says so in the log.
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &kSocketReceiveBuffer,
               sizeof kSocketReceiveBuffer);
  return socket;
}

// The receive buffer the kernel granted. Linux reports twice what it grants, for its own
// bookkeeping.
int grantedReceiveBuffer(int socket) {
  int size = 0;
  socklen_t length = sizeof size;
  if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) return 0;
  return size / 2;
}

std::uint16_t localPort(int socket) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  return 0;
}

std::string receiveBufferNotice(int granted) {
  return "Wi-Fi: the system granted a " + std::to_string(granted / 1024) +
         " KB receive buffer of the " + std::to_string(kSocketReceiveBuffer / 1024) +
         " KB asked, so a burst of traffic can drop the phone's datagrams; raise the limit with "
         "\"sudo sysctl -w net.core.rmem_max=" +
         std::to_string(kSocketReceiveBuffer) + "\"";
}

class UdpConnection final : public Connection, public std::enable_shared_from_this<UdpConnection> {
 public:
  UdpConnection(std::weak_ptr<ListenerCore> core, SerialQueue& queue, const Remote& remote)
      : core_(std::move(core)),
        queue_(queue),
        remote_(remote),
        endpoint_(describeEndpoint(reinterpret_cast<const sockaddr*>(&remote.address))) {}

  const Endpoint& endpoint() const override { return endpoint_; }
  void setStateHandler(StateHandler handler) override;
  void start() override;
  void receive(ReceiveCompletion completion) override;
  void receiveEach(DatagramHandler handler) override;
  void send(ByteView frame) override;
  void cancel() override;

  // From the listener, on the queue.
  // Whether the bridge has kept this connection long enough to be serving it.
  bool proven(SteadyClock::time_point now) {
    if (!proven_) proven_ = now - born_ >= kProvenAge;
    return proven_;
  }
  // Once proven, for good: the clock need not be read for it again.
  bool knownProven() const { return proven_; }
  // Takes one datagram's worth of the budget of a connection not yet proven; false when it
  // is spent and the datagram is to be dropped.
  bool admit(SteadyClock::time_point now);
  void arrive(ByteView datagram);
  void failReceives(const std::string& error);
  // The listener closed: drop everything without telling anyone.
  void detach();

 private:
  // The bridge calls in on the Wi-Fi queue; a call from anywhere else is moved there.
  template <class F>
  void onQueue(F&& work) {
    if (queue_.isCurrent()) {
      work();
    } else {
      queue_.async([self = shared_from_this(), work = std::forward<F>(work)]() mutable { work(); });
    }
  }
  bool reportable() const;
  void report(State state);
  void pump();
  // Hands one datagram to the handler of receiveEach. The handler is held outside the member
  // during the call, so that a cancel() from inside it does not destroy it while it runs.
  void handOver(ByteView datagram);

  std::weak_ptr<ListenerCore> core_;
  SerialQueue& queue_;
  const Remote remote_;
  const Endpoint endpoint_;
  StateHandler stateHandler_;
  ReceiveCompletion armed_;
  DatagramHandler each_;
  std::deque<Bytes> inbox_;
  std::optional<std::string> receiveError_;
  const SteadyClock::time_point born_ = SteadyClock::now();
  SteadyClock::time_point refilled_ = born_;
  double tokens_ = kNewConnectionBurst;
  bool proven_ = false;
  bool started_ = false;
  bool cancelled_ = false;
  bool detached_ = false;
};

class ListenerCore : public std::enable_shared_from_this<ListenerCore> {
 public:
  ListenerCore(std::shared_ptr<NetworkShared> shared, UniqueFd socket, std::uint16_t port,
               bool advertise)
      : shared_(std::move(shared)),
        socket_(std::move(socket)),
        port_(port),
        advertise_(advertise),
        ring_(new std::uint8_t[kBatch * kReceiveBufferSize]) {
    for (unsigned i = 0; i < kBatch; ++i) {
      vectors_[i] = {ring_.get() + i * kReceiveBufferSize, kReceiveBufferSize};
      messages_[i] = {};
      messages_[i].msg_hdr.msg_name = &sources_[i];
      messages_[i].msg_hdr.msg_namelen = sizeof sources_[i];
      messages_[i].msg_hdr.msg_iov = &vectors_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
  }

  SerialQueue& queue() const { return shared_->queue; }
  bool closed() const { return closed_; }
  int fd() const { return socket_.get(); }
  std::uint16_t port() const { return port_; }

  // Everything below runs on the queue.
  void setService(ServiceAdvertisement service) { service_ = std::move(service); }
  void setStateHandler(Listener::StateHandler handler) { stateHandler_ = std::move(handler); }
  void setNewConnectionHandler(Listener::NewConnectionHandler handler) {
    newConnection_ = std::move(handler);
  }
  void setStrangerScreen(Listener::StrangerScreen screen) { screen_ = std::move(screen); }

  void begin() {
    if (closed_ || started_) return;
    started_ = true;
    report(Listener::State::ready, "");
    if (closed_) return;
    if (service_ && advertise_) {
      advertiser_ =
          AvahiAdvertiser::start(*service_, port_, [shared = shared_](std::string_view line) {
            NetworkShared::post(shared, std::string(line));
          });
      if (!advertiser_) NetworkShared::post(shared_, std::string(kAdvertiserUnavailable));
    }
    shared_->receiving->add(this);
    receiving_ = true;
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    stopReceiving();
    advertiser_.reset();
    stateHandler_ = nullptr;
    newConnection_ = nullptr;
    screen_ = nullptr;
    for (auto& [remote, connection] : table_) connection->detach();
    table_.clear();
    socket_.reset();
  }

  void send(const Remote& to, ByteView frame) {
    if (closed_) return;
    ::sendto(socket_.get(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&to.address), to.length);
  }

  void forget(const Remote& remote, const UdpConnection* connection) {
    auto it = table_.find(remote.key());
    if (it != table_.end() && it->second.get() == connection) table_.erase(it);
  }

  // Reads what is there, one batch at most, without waiting.
  void drain() { readBatch(MSG_DONTWAIT); }

  // Waits in the socket for the first datagram, at most about `limit` (none: for ever), and
  // reads it with whatever came with it, one batch at most.
  void receive(std::optional<SteadyClock::duration> limit) {
    if (!limit) {
      if (timeout_ != SteadyClock::duration::zero()) setTimeout(SteadyClock::duration::zero());
    } else if (timeout_ == SteadyClock::duration::zero() || timeout_ > *limit ||
               timeout_ < *limit / 4) {
      // Set with room to spare: each datagram shortens the time left, and a timeout that
      // still fits needs no system call. It follows the deadline back out as well: a short
      // timeout left from a near timer (a pairing's) would otherwise wake the thread every
      // few milliseconds on the way to a far one.
      setTimeout(*limit * 3 / 4);
    }
    // A phone's datagrams come one at a time, and a plain receive of one costs the least; a
    // batch read now and then tells whether datagrams have started to queue up, and batches
    // go on while they do.
    if (!batching_ && sinceBatch_ < kSingleReceives) {
      ++sinceBatch_;
      readOne();
    } else {
      sinceBatch_ = 0;
      readBatch(MSG_WAITFORONE);
    }
  }

 private:
  static constexpr unsigned kSingleReceives = 7;

  void readOne() {
    socklen_t length = sizeof sources_[0];
    const ssize_t got = ::recvfrom(socket_.get(), vectors_[0].iov_base, kReceiveBufferSize, 0,
                                   reinterpret_cast<sockaddr*>(&sources_[0]), &length);
    if (got < 0) {
      if (errno != EWOULDBLOCK && !isTransient(errno)) fail(lastError());
      return;
    }
    messages_[0].msg_hdr.msg_namelen = length;
    messages_[0].msg_hdr.msg_flags = 0;
    messages_[0].msg_len = static_cast<unsigned>(got);
    used_ = 1;
    const auto self = shared_from_this();  // a handler may close the listener
    dispatch(1);
  }

  void setTimeout(SteadyClock::duration timeout) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    const timeval value{static_cast<time_t>(micros / 1000000),
                        static_cast<suseconds_t>(micros % 1000000)};
    if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0)
      timeout_ = timeout;
  }

  void stopReceiving() {
    if (!receiving_) return;
    receiving_ = false;
    shared_->receiving->remove(this);
  }

  void readBatch(int flags) {
    // The kernel writes back each read entry's address length and flags, so only the entries
    // the last batch used need resetting.
    for (unsigned i = 0; i < used_; ++i) {
      messages_[i].msg_hdr.msg_namelen = sizeof sources_[i];
      messages_[i].msg_hdr.msg_flags = 0;
    }
    const int got = ::recvmmsg(socket_.get(), messages_.data(), kBatch, flags, nullptr);
    if (got < 0) {
      used_ = 0;
      // Nothing came in time, or a transient error: the queue calls again.
      if (errno != EWOULDBLOCK && !isTransient(errno)) fail(lastError());
      return;
    }
    used_ = static_cast<unsigned>(got);
    batching_ = used_ > 1;
    const auto self = shared_from_this();  // a handler may close the listener
    dispatch(used_);
  }

  // Datagrams of connections the bridge is serving go first; each endpoint's datagrams keep
  // their order, since an endpoint's connection is either proven or not for the whole batch.
  void dispatch(unsigned count) {
    ++reads_;
    std::optional<SteadyClock::time_point> now;  // read once, and only if needed
    std::array<bool, kBatch> later{};
    for (unsigned i = 0; i < count; ++i) {
      if (messages_[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      if (shared_->receiving->isWake(sources_[i], messages_[i].msg_hdr.msg_namelen)) continue;
      if (auto it = table_.find(keyOf(sources_[i])); it != table_.end()) {
        UdpConnection& connection = *it->second;
        if (!connection.knownProven() && !now) now = SteadyClock::now();
        later[i] = !connection.knownProven() && !connection.proven(*now);
        if (!later[i]) {
          // Held for the call: the handler may cancel the connection and so drop the table's.
          const std::shared_ptr<UdpConnection> held = it->second;
          held->arrive(datagramAt(i));
        }
        if (closed_) return;
      } else {
        later[i] = true;
      }
    }
    for (unsigned i = 0; i < count; ++i) {
      if (!later[i]) continue;
      deliver(i, remoteOf(i));
      if (closed_) return;
    }
  }

  Remote remoteOf(unsigned i) const {
    Remote from;
    from.length = std::min<socklen_t>(messages_[i].msg_hdr.msg_namelen, sizeof from.address);
    std::memcpy(&from.address, &sources_[i], from.length);
    return from;
  }

  ByteView datagramAt(unsigned i) const {
    return {static_cast<const std::uint8_t*>(vectors_[i].iov_base), messages_[i].msg_len};
  }

  void deliver(unsigned i, const Remote& from) {
    const ByteView datagram = datagramAt(i);
    // Looked up per datagram: the bridge cancels connections from its handlers, and an
    // earlier datagram of the batch may have made this endpoint's connection.
    std::shared_ptr<UdpConnection> connection;
    const RemoteKey key = from.key();
    if (auto it = table_.find(key); it != table_.end()) connection = it->second;
    if (!connection) {
      // Nothing that cannot be a phone's frame gets a connection, a timer or a log line, and
      // nothing the bridge would not act on either: a flood from forged addresses is read and
      // dropped here.
      if (!newConnection_ || !mayBePhoneFrame(datagram)) return;
      if (screen_) {
        describeEndpointInto(reinterpret_cast<const sockaddr*>(&from.address), stranger_);
        if (!screen_(stranger_, datagram, reads_)) return;
        if (closed_) return;
      }
      connection = std::make_shared<UdpConnection>(weak_from_this(), queue(), from);
      table_.emplace(key, connection);
      auto handler = newConnection_;
      handler(connection);
      if (closed_) return;
    }
    if (!connection->knownProven() && !connection->admit(SteadyClock::now())) return;
    connection->arrive(datagram);
  }

  void fail(const std::error_code& error) {
    // No datagram will come any more: stop waiting in this socket.
    stopReceiving();
    const std::string text = error.message();
    report(Listener::State::failed, text);
    if (closed_) return;
    // Receive loops end instead of waiting for ever.
    for (auto& [remote, connection] : table_) connection->failReceives(text);
  }

  void report(Listener::State state, const std::string& error) {
    if (auto handler = stateHandler_) handler(state, error);
  }

  std::shared_ptr<NetworkShared> shared_;
  UniqueFd socket_;
  const std::uint16_t port_;
  const bool advertise_;
  std::unique_ptr<std::uint8_t[]> ring_;
  std::array<iovec, kBatch> vectors_{};
  std::array<sockaddr_storage, kBatch> sources_{};
  std::array<mmsghdr, kBatch> messages_{};
  unsigned used_ = 0;        // entries the last batch filled
  bool batching_ = false;    // the last batch found more than one datagram waiting
  unsigned sinceBatch_ = 0;  // single receives since the last batch
  // The receive timeout the socket has; zero: none.
  SteadyClock::duration timeout_ = SteadyClock::duration::zero();
  std::optional<ServiceAdvertisement> service_;
  Listener::StateHandler stateHandler_;
  Listener::NewConnectionHandler newConnection_;
  Listener::StrangerScreen screen_;
  Endpoint stranger_;        // the sender the screen is asked about, its storage reused
  std::uint64_t reads_ = 0;  // receives so far, for the screen
  std::map<RemoteKey, std::shared_ptr<UdpConnection>> table_;
  std::unique_ptr<AvahiAdvertiser> advertiser_;
  bool started_ = false;
  bool receiving_ = false;
  bool closed_ = false;
};

Receiving::Receiving(SerialQueue& queue) : queue_(queue) {
  event_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  polled_.push_back({event_.get(), POLLIN, 0});
  // The waker is bound to IPv4 loopback, which reaches a listener on either socket family; a
  // datagram with a loopback source cannot come from the network (the kernel drops those as
  // martians), and an empty one would open no connection anyway.
  UniqueFd waker(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof loopback;
  if (waker &&
      ::bind(waker.get(), reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) == 0 &&
      ::getsockname(waker.get(), reinterpret_cast<sockaddr*>(&loopback), &length) == 0) {
    waker_ = std::move(waker);
    wakerPort_ = loopback.sin_port;
  }
}

void Receiving::add(ListenerCore* core) {
  cores_.push_back(core);
  polled_.push_back({core->fd(), POLLIN, 0});
  if (cores_.size() == 1) {
    queue_.setSleeper(shared_from_this());
    aimAt(core);
  }
}

void Receiving::remove(ListenerCore* core) {
  const auto it = std::find(cores_.begin(), cores_.end(), core);
  if (it == cores_.end()) return;
  const bool wasTarget = it == cores_.begin();
  polled_.erase(polled_.begin() + 1 + (it - cores_.begin()));
  cores_.erase(it);
  if (cores_.empty()) {
    aimAt(nullptr);
    queue_.setSleeper(nullptr);
  } else if (wasTarget) {
    aimAt(cores_.front());
  }
}

void Receiving::aimAt(const ListenerCore* core) {
  datagramsWake_ = false;
  target_ = core && waker_ ? htons(core->port()) : 0;
  // The first wake-up doubles as the proof that they arrive: until it has come back, the
  // thread waits where the eventfd can wake it too.
  if (target_) wake();
}

bool Receiving::isWake(const sockaddr_storage& source, socklen_t length) {
  if (!wakerPort_) return false;
  bool fromWaker = false;
  if (source.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(source);
    fromWaker = v4.sin_port == wakerPort_ && v4.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  } else if (source.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(source);
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    fromWaker = v6.sin6_port == wakerPort_ && IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) &&
                std::memcmp(&v6.sin6_addr.s6_addr[12], &loopback, 4) == 0;
  }
  if (fromWaker && !datagramsWake_.load(std::memory_order_relaxed)) datagramsWake_ = true;
  return fromWaker;
}

void Receiving::sleep(std::optional<SteadyClock::time_point> until) {
  const auto now = SteadyClock::now();
  if (until && *until <= now) {
    // Work is waiting: take what came meanwhile, without waiting.
    for (std::size_t i = 0; i < cores_.size(); ++i) cores_[i]->drain();
    return;
  }
  if (cores_.size() == 1 && datagramsWake_.load(std::memory_order_relaxed) &&
      (!until || *until - now >= kPreciseWithin)) {
    std::optional<SteadyClock::duration> limit;
    if (until) limit = *until - now - kWakeEarly;
    cores_.front()->receive(limit);
    return;
  }
  pollAll(until);
}

void Receiving::pollAll(std::optional<SteadyClock::time_point> until) {
  timespec timeout{};
  if (until) {
    const auto left = std::max(*until - SteadyClock::now(), SteadyClock::duration::zero());
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timeout = {static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
  }
  for (auto& entry : polled_) entry.revents = 0;
  if (::ppoll(polled_.data(), polled_.size(), until ? &timeout : nullptr, nullptr) <= 0) return;
  if (polled_[0].revents) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto ignored = ::read(event_.get(), &count, sizeof count);
  }
  // A handler may close a listener and so change both lists: each socket is matched again.
  for (std::size_t i = 1; i < polled_.size(); ++i) {
    if (!polled_[i].revents || i - 1 >= cores_.size() || cores_[i - 1]->fd() != polled_[i].fd)
      continue;
    cores_[i - 1]->drain();
  }
}

void Receiving::wake() {
  if (const in_port_t port = target_.load()) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = port;
    ::sendto(waker_.get(), nullptr, 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
  }
  if (!datagramsWake_.load()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(event_.get(), &one, sizeof one);
  }
}

void UdpConnection::setStateHandler(StateHandler handler) {
  onQueue([this, handler = std::move(handler)]() mutable { stateHandler_ = std::move(handler); });
}

void UdpConnection::start() {
  onQueue([this] {
    if (started_ || cancelled_ || detached_) return;
    started_ = true;
    queue_.async([self = shared_from_this()] {
      if (!self->cancelled_) self->report(State::ready);
    });
  });
}

void UdpConnection::receive(ReceiveCompletion completion) {
  onQueue([this, completion = std::move(completion)]() mutable {
    // A cancelled connection drops the receive, as a closed socket would.
    if (cancelled_ || detached_) return;
    armed_ = std::move(completion);
    // Never inside the caller: the bridge re-arms from within its completion, and a long
    // backlog must not turn into a deep recursion.
    if (!inbox_.empty() || receiveError_)
      queue_.async([self = shared_from_this()] { self->pump(); });
  });
}

void UdpConnection::receiveEach(DatagramHandler handler) {
  onQueue([this, handler = std::move(handler)]() mutable {
    if (cancelled_ || detached_ || receiveError_) return;
    armed_ = nullptr;
    each_ = std::move(handler);
    // What came before the handler: later on the queue, never inside the caller.
    if (!inbox_.empty()) queue_.async([self = shared_from_this()] { self->pump(); });
  });
}

void UdpConnection::handOver(ByteView datagram) {
  DatagramHandler handler = std::move(each_);
  each_ = nullptr;
  handler(datagram);
  // Unless the handler replaced itself, or the connection ended meanwhile.
  if (!each_ && !cancelled_ && !detached_ && !receiveError_) each_ = std::move(handler);
}

void UdpConnection::send(ByteView frame) {
  // Sends after cancel() still go out: the socket is shared, and the endpoint is the same
  // phone, which is what the in-memory network used in tests does too.
  if (queue_.isCurrent()) {
    if (auto core = core_.lock()) core->send(remote_, frame);
    return;
  }
  onQueue([this, copy = Bytes(frame.begin(), frame.end())] {
    if (auto core = core_.lock()) core->send(remote_, copy);
  });
}

void UdpConnection::cancel() {
  onQueue([this, self = shared_from_this()] {
    if (cancelled_) return;
    cancelled_ = true;
    armed_ = nullptr;
    each_ = nullptr;
    inbox_.clear();
    if (auto core = core_.lock()) core->forget(remote_, this);
    // Reported later, on the queue, never inside cancel(): the bridge's handler may look at
    // the state cancel() was called from.
    queue_.async([self] { self->report(State::cancelled); });
  });
}

bool UdpConnection::admit(SteadyClock::time_point now) {
  if (proven(now)) return true;
  const double elapsed = std::chrono::duration<double>(now - refilled_).count();
  refilled_ = now;
  tokens_ = std::min(kNewConnectionBurst, tokens_ + elapsed * kNewConnectionRate);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

void UdpConnection::arrive(ByteView datagram) {
  if (cancelled_ || detached_) return;
  // The usual case: read in place from the ring, with no copy.
  if (each_ && inbox_.empty()) {
    handOver(datagram);
    return;
  }
  inbox_.emplace_back(datagram.begin(), datagram.end());
  if (inbox_.size() > UdpNetwork::kMaxQueuedDatagrams) inbox_.pop_front();
  pump();
}

void UdpConnection::failReceives(const std::string& error) {
  receiveError_ = error;
  each_ = nullptr;
  pump();
}

void UdpConnection::detach() {
  detached_ = true;
  armed_ = nullptr;
  each_ = nullptr;
  inbox_.clear();
  stateHandler_ = nullptr;
}

bool UdpConnection::reportable() const {
  if (detached_) return false;
  auto core = core_.lock();
  return core && !core->closed();
}

void UdpConnection::report(State state) {
  if (!reportable() || !stateHandler_) return;
  if (state == State::cancelled || state == State::failed) {
    // The last state: let go of the handler so nothing it holds outlives the connection.
    auto handler = std::move(stateHandler_);
    stateHandler_ = nullptr;
    handler(state, "");
  } else {
    auto handler = stateHandler_;
    handler(state, "");
  }
}

void UdpConnection::pump() {
  if (cancelled_ || detached_) return;
  if (each_) {
    const auto self = shared_from_this();  // the handler may let go of the last owner
    while (each_ && !inbox_.empty() && !cancelled_ && !detached_) {
      const Bytes datagram = std::move(inbox_.front());
      inbox_.pop_front();
      handOver(datagram);
    }
    return;
  }
  if (!armed_) return;
  if (!inbox_.empty()) {
    auto done = std::move(armed_);
    armed_ = nullptr;
    Bytes datagram = std::move(inbox_.front());
    inbox_.pop_front();
    done(std::move(datagram), std::nullopt);
  } else if (receiveError_) {
    auto done = std::move(armed_);
    armed_ = nullptr;
    done(std::nullopt, *receiveError_);
  }
}

// What the bridge holds. Every call is handed to the queue in order, so handlers set before
// start() are in place when the first datagram comes, and nothing runs inside the caller.
class UdpListener final : public Listener {
 public:
  explicit UdpListener(std::shared_ptr<ListenerCore> core) : core_(std::move(core)) {}
  ~UdpListener() override {
    core_->queue().async([core = core_] { core->close(); });
  }

  void setService(ServiceAdvertisement service) override {
    post([service = std::move(service)](ListenerCore& core) mutable {
      core.setService(std::move(service));
    });
  }
  void setStateHandler(StateHandler handler) override {
    post([handler = std::move(handler)](ListenerCore& core) mutable {
      core.setStateHandler(std::move(handler));
    });
  }
  void setNewConnectionHandler(NewConnectionHandler handler) override {
    post([handler = std::move(handler)](ListenerCore& core) mutable {
      core.setNewConnectionHandler(std::move(handler));
    });
  }
  void setStrangerScreen(StrangerScreen screen) override {
    post([screen = std::move(screen)](ListenerCore& core) mutable {
      core.setStrangerScreen(std::move(screen));
    });
  }
  void start() override {
    post([](ListenerCore& core) { core.begin(); });
  }

 private:
  template <class F>
  void post(F&& work) {
    core_->queue().async([core = core_, work = std::forward<F>(work)]() mutable { work(*core); });
  }

  std::shared_ptr<ListenerCore> core_;
};

}  // namespace

namespace {

// Decimal digits of `value` at `out`; returns the end. inet_ntop and snprintf cost
// microseconds each on an emulated CPU, and every datagram from a stranger is described.
char* appendDecimal(char* out, unsigned value) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

// "a.b.c.d" from four bytes in network order; returns the end.
char* appendIpv4(char* out, const std::uint8_t* address) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *out++ = '.';
    out = appendDecimal(out, address[i]);
  }
  return out;
}

}  // namespace

void describeEndpointInto(const sockaddr* address, Endpoint& endpoint) {
  // Written into the strings' own storage: a sender the bridge drops costs no allocation.
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 16] = {};
  auto setHost = [&endpoint](std::string_view host) {
    if (endpoint.host) {
      endpoint.host->assign(host);
    } else {
      endpoint.host.emplace(host);
    }
  };
  // The host, then ":" and the port after it: the text is the whole, the host its start.
  auto setIpv4 = [&](const std::uint8_t* bytes, in_port_t port) {
    char* end = appendIpv4(text, bytes);
    setHost(std::string_view(text, static_cast<std::size_t>(end - text)));
    *end++ = ':';
    end = appendDecimal(end, ntohs(port));
    endpoint.text.assign(text, static_cast<std::size_t>(end - text));
  };
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    setIpv4(reinterpret_cast<const std::uint8_t*>(&v4->sin_addr), v4->sin_port);
    return;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    // An IPv4 sender on the dual-stack socket: the same host as over an IPv4 socket, so that
    // every rule keyed on the host holds whichever family the kernel reported it in.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      setIpv4(&v6->sin6_addr.s6_addr[12], v6->sin6_port);
      return;
    }
    text[0] = '[';
    inet_ntop(AF_INET6, &v6->sin6_addr, text + 1, INET6_ADDRSTRLEN);
    char* end = text + 1 + std::strlen(text + 1);
    if (v6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      *end++ = '%';
      if (if_indextoname(v6->sin6_scope_id, name)) {
        const std::size_t length = std::strlen(name);
        std::memcpy(end, name, length);
        end += length;
      } else {
        end = appendDecimal(end, v6->sin6_scope_id);
      }
    }
    setHost(std::string_view(text + 1, static_cast<std::size_t>(end - text - 1)));
    *end++ = ']';
    *end++ = ':';
    end = appendDecimal(end, ntohs(v6->sin6_port));
    endpoint.text.assign(text, static_cast<std::size_t>(end - text));
    return;
  }
  endpoint.text.assign("unknown endpoint");
  endpoint.host.reset();
}

Endpoint describeEndpoint(const sockaddr* address) {
  Endpoint endpoint;
  describeEndpointInto(address, endpoint);
  return endpoint;
}

struct UdpNetwork::Impl {
  Impl(SerialQueue& q, Log log, Options o)
      : queue(q), shared(std::make_shared<NetworkShared>(q, std::move(log))), options(o) {}
  SerialQueue& queue;
  std::shared_ptr<NetworkShared> shared;
  Options options;
  mutable std::mutex mutex;
  std::vector<std::weak_ptr<ListenerCore>> cores;
  std::optional<std::uint16_t> boundPort;
};

UdpNetwork::UdpNetwork(SerialQueue& wifiQueue, Log log, Options options)
    : impl_(std::make_unique<Impl>(wifiQueue, std::move(log), options)) {}

UdpNetwork::~UdpNetwork() {
  std::vector<std::weak_ptr<ListenerCore>> cores;
  {
    std::lock_guard guard(impl_->mutex);
    cores.swap(impl_->cores);
  }
  // On the queue, where every socket and handler lives; once this returns, nothing of ours
  // calls out any more, even if tasks for it are still queued.
  auto shutdown = [&] {
    for (auto& weak : cores)
      if (auto core = weak.lock()) core->close();
    impl_->shared->alive = false;
  };
  if (impl_->queue.isCurrent()) {
    shutdown();
  } else {
    impl_->queue.sync(shutdown);
  }
}

Network::ListenerOrError UdpNetwork::makeListener(std::uint16_t port) {
  std::error_code error;
  const std::uint16_t wanted = impl_->options.portOverride.value_or(port);
  auto socket = openSocket(wanted, error);
  if (!socket) {
    ListenerOrError refused{nullptr, error.message(), std::nullopt};
    if (error == std::errc::address_in_use) refused.holder = udpPortHolder(wanted);
    return refused;
  }
  const std::uint16_t bound = localPort(socket.get());
  if (const int granted = grantedReceiveBuffer(socket.get()); granted < kSocketReceiveBuffer)
    NetworkShared::post(impl_->shared, receiveBufferNotice(granted));
  auto core = std::make_shared<ListenerCore>(impl_->shared, std::move(socket), bound,
                                             impl_->options.advertise);
  {
    std::lock_guard guard(impl_->mutex);
    std::erase_if(impl_->cores, [](const auto& weak) { return weak.expired(); });
    impl_->cores.push_back(core);
    impl_->boundPort = bound;
  }
  return {std::make_shared<UdpListener>(std::move(core)), "", std::nullopt};
}

std::optional<std::uint16_t> UdpNetwork::boundPort() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->boundPort;
}

}  // namespace kavren
