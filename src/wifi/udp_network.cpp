#include "wifi/udp_network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <array>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "link/phone_datagram.h"
#include "support/serial_queue.h"
#include "wifi/avahi_advertiser.h"

namespace kavren {

namespace {

using asio::ip::udp;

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

constexpr std::string_view kAdvertiserUnavailable =
    "Wi-Fi: DNS-SD unavailable (no Avahi daemon); phones must be given this computer's address";

// What every listener of one network shares: where log lines go, and whether the network
// still exists. `alive` is read and written on the Wi-Fi queue only.
struct NetworkShared {
  NetworkShared(SerialQueue& q, UdpNetwork::Log l) : queue(q), log(std::move(l)) {}
  SerialQueue& queue;
  UdpNetwork::Log log;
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
bool isTransient(const std::error_code& error) {
  return error == asio::error::connection_refused || error == asio::error::connection_reset ||
         error == asio::error::network_unreachable || error == asio::error::host_unreachable ||
         error == asio::error::would_block || error == asio::error::try_again ||
         error == asio::error::interrupted || error == asio::error::no_buffer_space ||
         error == asio::error::message_size;
}

// Dual-stack first, so IPv4 and IPv6 phones share one port and one table; plain IPv4 when
// the machine has no IPv6. "In use" is final: the IPv4 wildcard would collide as well.
std::optional<udp::socket> openSocket(asio::io_context& io, std::uint16_t port,
                                      std::error_code& error) {
  udp::socket socket(io);
  std::error_code ignored;
  socket.open(udp::v6(), error);
  if (!error) socket.set_option(asio::ip::v6_only(false), error);
  if (!error) socket.bind(udp::endpoint(asio::ip::address_v6::any(), port), error);
  if (error == asio::error::address_in_use || error == asio::error::access_denied)
    return std::nullopt;
  if (error) {
    socket.close(ignored);
    error.clear();
    socket.open(udp::v4(), error);
    if (!error) socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), error);
  }
  // Sends are fire and forget: a full send buffer drops the frame rather than stalling
  // every other phone's datagrams on the queue.
  if (!error) socket.non_blocking(true, error);
  if (error) return std::nullopt;
  // Best effort: the kernel caps it at net.core.rmem_max, and the caller says so in the log.
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketReceiveBuffer), ignored);
  return socket;
}

// The receive buffer the kernel granted. Linux reports twice what it grants, for its own
// bookkeeping; Asio halves the figure back on Linux.
int grantedReceiveBuffer(udp::socket& socket) {
  asio::socket_base::receive_buffer_size size;
  std::error_code ignored;
  socket.get_option(size, ignored);
  return size.value();
}

std::string receiveBufferNotice(int granted) {
  return "Wi-Fi: the system granted a " + std::to_string(granted / 1024) +
         " KB receive buffer of the " + std::to_string(kSocketReceiveBuffer / 1024) +
         " KB asked, so a burst of traffic can drop the phone's datagrams; raise the limit with "
         "\"sudo sysctl -w net.core.rmem_max=" +
         std::to_string(kSocketReceiveBuffer) + "\"";
}

class ListenerCore;

class UdpConnection final : public Connection, public std::enable_shared_from_this<UdpConnection> {
 public:
  UdpConnection(std::weak_ptr<ListenerCore> core, SerialQueue& queue, const udp::endpoint& remote)
      : core_(std::move(core)),
        queue_(queue),
        remote_(remote),
        endpoint_(describeEndpoint(remote.data())) {}

  const Endpoint& endpoint() const override { return endpoint_; }
  void setStateHandler(StateHandler handler) override;
  void start() override;
  void receive(ReceiveCompletion completion) override;
  void receiveEach(DatagramHandler handler) override;
  void send(ByteView frame) override;
  void cancel() override;

  // From the listener, on the queue.
  // Whether the bridge has kept this connection long enough to be serving it.
  bool proven(SteadyClock::time_point now) const { return now - born_ >= kProvenAge; }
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
  const udp::endpoint remote_;
  const Endpoint endpoint_;
  StateHandler stateHandler_;
  ReceiveCompletion armed_;
  DatagramHandler each_;
  std::deque<Bytes> inbox_;
  std::optional<std::string> receiveError_;
  const SteadyClock::time_point born_ = SteadyClock::now();
  SteadyClock::time_point refilled_ = born_;
  double tokens_ = kNewConnectionBurst;
  bool started_ = false;
  bool cancelled_ = false;
  bool detached_ = false;
};

class ListenerCore : public std::enable_shared_from_this<ListenerCore> {
 public:
  ListenerCore(std::shared_ptr<NetworkShared> shared, udp::socket socket, std::uint16_t port,
               bool advertise)
      : shared_(std::move(shared)),
        socket_(std::move(socket)),
        port_(port),
        advertise_(advertise),
        ring_(new std::uint8_t[kBatch * kReceiveBufferSize]) {
    for (unsigned i = 0; i < kBatch; ++i) {
      vectors_[i] = {ring_.get() + i * kReceiveBufferSize, kReceiveBufferSize};
      messages_[i] = {};
    }
  }

  SerialQueue& queue() const { return shared_->queue; }
  bool closed() const { return closed_; }

  // Everything below runs on the queue.
  void setService(ServiceAdvertisement service) { service_ = std::move(service); }
  void setStateHandler(Listener::StateHandler handler) { stateHandler_ = std::move(handler); }
  void setNewConnectionHandler(Listener::NewConnectionHandler handler) {
    newConnection_ = std::move(handler);
  }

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
    arm();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    advertiser_.reset();
    stateHandler_ = nullptr;
    newConnection_ = nullptr;
    for (auto& [remote, connection] : table_) connection->detach();
    table_.clear();
    std::error_code ignored;
    socket_.close(ignored);
  }

  void send(const udp::endpoint& to, ByteView frame) {
    if (closed_) return;
    std::error_code ignored;
    socket_.send_to(asio::buffer(frame.data(), frame.size()), to, 0, ignored);
  }

  void forget(const udp::endpoint& remote, const UdpConnection* connection) {
    auto it = table_.find(remote);
    if (it != table_.end() && it->second.get() == connection) table_.erase(it);
  }

 private:
  // Waits for the socket to become readable. Edge-triggered underneath: called only once the
  // socket was read empty, and on the queue's own thread, so no datagram's wake-up is missed.
  void arm() {
    socket_.async_wait(udp::socket::wait_read,
                       [self = shared_from_this()](const std::error_code& error) {
                         if (self->closed_ || error == asio::error::operation_aborted) return;
                         if (error) {
                           self->fail(error);
                           return;
                         }
                         self->drain();
                       });
  }

  // Reads one batch and hands it out; the next batch waits behind whatever else is queued,
  // so timers and the bridge's own work keep their turn under a flood.
  void drain() {
    for (unsigned i = 0; i < kBatch; ++i) {
      messages_[i].msg_hdr = {};
      messages_[i].msg_hdr.msg_name = &sources_[i];
      messages_[i].msg_hdr.msg_namelen = sizeof sources_[i];
      messages_[i].msg_hdr.msg_iov = &vectors_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
      messages_[i].msg_len = 0;
    }
    const int got = ::recvmmsg(socket_.native_handle(), messages_.data(), kBatch, MSG_DONTWAIT,
                               nullptr);
    if (got < 0) {
      const std::error_code error(errno, asio::error::get_system_category());
      if (error == asio::error::would_block || error == asio::error::try_again) {
        arm();
      } else if (isTransient(error)) {
        again();
      } else {
        fail(error);
      }
      return;
    }
    const auto self = shared_from_this();  // a handler may close the listener
    dispatch(static_cast<unsigned>(got));
    if (closed_) return;
    // A short batch means the kernel ran out of datagrams while filling it.
    if (static_cast<unsigned>(got) < kBatch) {
      arm();
    } else {
      again();
    }
  }

  void again() {
    asio::post(queue().context(), [self = shared_from_this()] {
      if (!self->closed_) self->drain();
    });
  }

  // Datagrams of connections the bridge is serving go first; each endpoint's datagrams keep
  // their order, since an endpoint's connection is either proven or not for the whole batch.
  void dispatch(unsigned count) {
    const auto now = SteadyClock::now();
    std::array<bool, kBatch> later{};
    for (unsigned i = 0; i < count; ++i) {
      if (messages_[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      const udp::endpoint from = endpointOf(i);
      if (auto it = table_.find(from); it != table_.end()) {
        later[i] = !it->second->proven(now);
        if (!later[i]) deliver(i, from);
        if (closed_) return;
      } else {
        later[i] = true;
      }
    }
    for (unsigned i = 0; i < count; ++i) {
      if (!later[i]) continue;
      deliver(i, endpointOf(i));
      if (closed_) return;
    }
  }

  udp::endpoint endpointOf(unsigned i) const {
    udp::endpoint from;
    const auto length = std::min<std::size_t>(messages_[i].msg_hdr.msg_namelen, from.capacity());
    std::memcpy(from.data(), &sources_[i], length);
    from.resize(length);
    return from;
  }

  void deliver(unsigned i, const udp::endpoint& from) {
    const ByteView datagram(static_cast<const std::uint8_t*>(vectors_[i].iov_base),
                            messages_[i].msg_len);
    // Looked up per datagram: the bridge cancels connections from its handlers, and an
    // earlier datagram of the batch may have made this endpoint's connection.
    std::shared_ptr<UdpConnection> connection;
    if (auto it = table_.find(from); it != table_.end()) connection = it->second;
    if (!connection) {
      // Nothing that cannot be a phone's frame gets a connection, a timer or a log line.
      if (!newConnection_ || !mayBePhoneFrame(datagram)) return;
      connection = std::make_shared<UdpConnection>(weak_from_this(), queue(), from);
      table_.emplace(from, connection);
      auto handler = newConnection_;
      handler(connection);
      if (closed_) return;
    }
    if (!connection->admit(SteadyClock::now())) return;
    connection->arrive(datagram);
  }

  void fail(const std::error_code& error) {
    const std::string text = error.message();
    report(Listener::State::failed, text);
    if (closed_) return;
    // No datagram will come any more; receive loops end instead of waiting for ever.
    for (auto& [remote, connection] : table_) connection->failReceives(text);
  }

  void report(Listener::State state, const std::string& error) {
    if (auto handler = stateHandler_) handler(state, error);
  }

  std::shared_ptr<NetworkShared> shared_;
  udp::socket socket_;
  const std::uint16_t port_;
  const bool advertise_;
  std::unique_ptr<std::uint8_t[]> ring_;
  std::array<iovec, kBatch> vectors_{};
  std::array<sockaddr_storage, kBatch> sources_{};
  std::array<mmsghdr, kBatch> messages_{};
  std::optional<ServiceAdvertisement> service_;
  Listener::StateHandler stateHandler_;
  Listener::NewConnectionHandler newConnection_;
  std::map<udp::endpoint, std::shared_ptr<UdpConnection>> table_;
  std::unique_ptr<AvahiAdvertiser> advertiser_;
  bool started_ = false;
  bool closed_ = false;
};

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

std::string formatPort(std::uint16_t networkOrderPort) {
  return std::to_string(ntohs(networkOrderPort));
}

}  // namespace

Endpoint describeEndpoint(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return {std::string(text) + ":" + formatPort(v4->sin_port), std::string(text)};
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
      return {std::string(text) + ":" + formatPort(v6->sin6_port), std::string(text)};
    }
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    std::string host = text;
    if (v6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      host += "%";
      host += if_indextoname(v6->sin6_scope_id, name) ? std::string(name)
                                                      : std::to_string(v6->sin6_scope_id);
    }
    return {"[" + host + "]:" + formatPort(v6->sin6_port), host};
  }
  return {"unknown endpoint", std::nullopt};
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
  auto socket =
      openSocket(impl_->queue.context(), impl_->options.portOverride.value_or(port), error);
  if (!socket) return {nullptr, error.message()};
  std::error_code ignored;
  const std::uint16_t bound = socket->local_endpoint(ignored).port();
  if (const int granted = grantedReceiveBuffer(*socket); granted < kSocketReceiveBuffer)
    NetworkShared::post(impl_->shared, receiveBufferNotice(granted));
  auto core = std::make_shared<ListenerCore>(impl_->shared, std::move(*socket), bound,
                                             impl_->options.advertise);
  {
    std::lock_guard guard(impl_->mutex);
    std::erase_if(impl_->cores, [](const auto& weak) { return weak.expired(); });
    impl_->cores.push_back(core);
    impl_->boundPort = bound;
  }
  return {std::make_shared<UdpListener>(std::move(core)), ""};
}

std::optional<std::uint16_t> UdpNetwork::boundPort() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->boundPort;
}

}  // namespace kavren
