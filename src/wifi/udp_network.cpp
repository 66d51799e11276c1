#include "wifi/udp_network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/serial_queue.h"
#include "wifi/udp_listener_core.h"
#include "wifi/udp_receiving.h"
#include "wifi/udp_socket.h"

namespace kavren {

using namespace udp;

namespace {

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

bool isLoopbackSource(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

bool sourceFitsInterface(const sockaddr* source, int arrivedOn, int loopbackIndex) {
  return !isLoopbackSource(source) || arrivedOn == loopbackIndex;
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
