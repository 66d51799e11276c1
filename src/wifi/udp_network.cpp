#include "wifi/udp_network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/serial_queue.h"
#include "wifi/avahi_advertiser.h"

namespace kavren {

namespace {

using asio::ip::udp;

// The largest UDP payload is 65,527 bytes (IPv6 without jumbograms), so a datagram that
// fills this whole buffer is one the kernel cut short.
constexpr std::size_t kReceiveBufferSize = 65536;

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
  return socket;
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
  void send(ByteView frame) override;
  void cancel() override;

  // From the listener, on the queue.
  void arrive(Bytes datagram);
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

  std::weak_ptr<ListenerCore> core_;
  SerialQueue& queue_;
  const udp::endpoint remote_;
  const Endpoint endpoint_;
  StateHandler stateHandler_;
  ReceiveCompletion armed_;
  std::deque<Bytes> inbox_;
  std::optional<std::string> receiveError_;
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
        buffer_(kReceiveBufferSize) {}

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
  void arm() {
    socket_.async_receive_from(
        asio::buffer(buffer_), from_,
        [self = shared_from_this()](const std::error_code& error, std::size_t size) {
          self->received(error, size);
        });
  }

  void received(const std::error_code& error, std::size_t size) {
    if (closed_ || error == asio::error::operation_aborted) return;
    if (error) {
      if (isTransient(error)) {
        arm();
      } else {
        fail(error);
      }
      return;
    }
    if (size >= buffer_.size()) {
      // Cut short by the kernel: it cannot be delivered whole, so it is not delivered.
      arm();
      return;
    }
    Bytes datagram(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
    const udp::endpoint from = from_;
    arm();
    deliver(from, std::move(datagram));
  }

  void deliver(const udp::endpoint& from, Bytes datagram) {
    std::shared_ptr<UdpConnection> connection;
    if (auto it = table_.find(from); it != table_.end()) {
      connection = it->second;
    } else {
      if (!newConnection_) return;
      connection = std::make_shared<UdpConnection>(weak_from_this(), queue(), from);
      table_.emplace(from, connection);
      auto handler = newConnection_;
      handler(connection);
      if (closed_) return;
    }
    connection->arrive(std::move(datagram));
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
  std::vector<std::uint8_t> buffer_;
  udp::endpoint from_;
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
    inbox_.clear();
    if (auto core = core_.lock()) core->forget(remote_, this);
    // Reported later, on the queue, never inside cancel(): the bridge's handler may look at
    // the state cancel() was called from.
    queue_.async([self] { self->report(State::cancelled); });
  });
}

void UdpConnection::arrive(Bytes datagram) {
  if (cancelled_ || detached_) return;
  inbox_.push_back(std::move(datagram));
  if (inbox_.size() > UdpNetwork::kMaxQueuedDatagrams) inbox_.pop_front();
  pump();
}

void UdpConnection::failReceives(const std::string& error) {
  receiveError_ = error;
  pump();
}

void UdpConnection::detach() {
  detached_ = true;
  armed_ = nullptr;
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
  if (!armed_ || cancelled_ || detached_) return;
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
