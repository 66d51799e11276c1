#include "wifi/udp_receiving.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "wifi/udp_listener_core.h"

namespace kavren::udp {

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

}  // namespace kavren::udp
