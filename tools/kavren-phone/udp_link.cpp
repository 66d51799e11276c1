/*
 * Opens, writes to and reads from a single connected UDP socket, and turns socket failures into
 * text and status values. open tries each resolved address in turn and hands the first connected
 * descriptor to a UdpLink. That UdpLink owns the descriptor and closes it when destroyed. A
 * moved-from link holds -1, so only one object ever closes the descriptor. send and receive store
 * failure text in error_, and each later failure overwrites it.
 */
#include "udp_link.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kavren::phone {

namespace {

// This leaves room for a UDP payload of up to 65535 bytes, so recv does not cut one short.
constexpr std::size_t kLargestDatagram = 65536;

// The resolver list is freed on every return path of open.
struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// IPv6 addresses go in brackets so the port colon stays unambiguous. The buffer holds the longest
// address plus "%" and an interface name.
std::string endpointText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (address->sa_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  std::string host = text;
  char interface[IF_NAMESIZE] = {};
  // A zero scope id, or an index with no interface name, leaves the host without a "%" suffix.
  if (v6->sin6_scope_id != 0 && ::if_indextoname(v6->sin6_scope_id, interface) != nullptr) {
    host += std::string("%") + interface;
  }
  return "[" + host + "]:" + std::to_string(ntohs(v6->sin6_port));
}

}  // namespace

UdpLink::Opened UdpLink::open(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* raw = nullptr;
  // The port is passed as a decimal service string, for example 21928 becomes "21928".
  int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw);
  if (status != 0) {
    // EAI_SYSTEM means the real reason is in errno rather than in the resolver's code.
    std::string why = status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status);
    return {std::nullopt, "cannot resolve host \"" + host + "\": " + why};
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  // This keeps the error from the last address tried. It stays "no address" only when the list is
  // empty.
  std::string lastError = "no address";
  // The first address the resolver prefers that we can connect to wins.
  for (addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    // SOCK_CLOEXEC keeps the descriptor out of any program started with exec.
    int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    // Connecting a UDP socket sends no packet, so this fails only for local reasons such as no
    // route.
    if (::connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
      lastError = std::strerror(errno);
      ::close(fd);
      continue;
    }
    return {UdpLink(fd, endpointText(entry->ai_addr)), {}};
  }
  return {std::nullopt, "cannot open a UDP socket to \"" + host + "\": " + lastError};
}

UdpLink::UdpLink(UdpLink&& other) noexcept
    : fd_(other.fd_), peer_(std::move(other.peer_)), error_(std::move(other.error_)) {
  // With -1 here, the moved-from object's destructor leaves the descriptor open for its new owner.
  other.fd_ = -1;
}

UdpLink::~UdpLink() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdpLink::send(ByteView datagram) {
  for (;;) {
    ssize_t sent = ::send(fd_, datagram.data(), datagram.size(), 0);
    if (sent == static_cast<ssize_t>(datagram.size())) return true;
    if (sent < 0 && errno == EINTR) continue;
    // A refusal left over from an earlier datagram is reported on the next call; this one
    // is worth a second try.
    if (sent < 0 && errno == ECONNREFUSED) {
      sent = ::send(fd_, datagram.data(), datagram.size(), 0);
      if (sent == static_cast<ssize_t>(datagram.size())) return true;
    }
    // A send that wrote fewer bytes than asked leaves errno meaningless, so fixed text is stored
    // instead.
    error_ = sent < 0 ? std::strerror(errno) : "datagram cut short";
    return false;
  }
}

UdpLink::Received UdpLink::receive(Bytes& into, double timeoutSeconds) {
  pollfd entry{fd_, POLLIN, 0};
  // ppoll, not poll: load runs space frames closer than poll's milliseconds.
  double wait = std::clamp(timeoutSeconds, 0.0, 3600.0);
  timespec timeout{};
  // The clamped wait is split into seconds and nanoseconds. For example, 0.0025 gives tv_sec 0 and
  // a tv_nsec of about 2500000. A negative timeout becomes 0, which checks once without waiting.
  timeout.tv_sec = static_cast<time_t>(wait);
  timeout.tv_nsec = static_cast<long>((wait - static_cast<double>(timeout.tv_sec)) * 1e9);
  int ready = ::ppoll(&entry, 1, &timeout, nullptr);
  if (ready < 0) {
    if (errno == EINTR) return Received::interrupted;
    error_ = std::strerror(errno);
    return Received::failed;
  }
  if (ready == 0) return Received::timedOut;
  // The buffer is grown to the largest size first and then shrunk to the received length.
  into.resize(kLargestDatagram);
  // MSG_DONTWAIT makes the read return EAGAIN instead of blocking if the ready datagram is gone,
  // and that case is reported as timedOut.
  ssize_t length = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
  if (length < 0) {
    into.clear();
    if (errno == EINTR) return Received::interrupted;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Received::timedOut;
    if (errno == ECONNREFUSED) return Received::refused;
    error_ = std::strerror(errno);
    return Received::failed;
  }
  // A zero-length datagram still counts as a datagram and leaves into empty.
  into.resize(static_cast<std::size_t>(length));
  return Received::datagram;
}

}  // namespace kavren::phone
