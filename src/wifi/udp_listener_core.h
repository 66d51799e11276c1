// One listening socket: the receive ring it reads into (one datagram, or a batch once they
// queue up), the table of connections by remote endpoint, the stranger screen, and the DNS-SD
// advertisement while it listens. Everything runs on the Wi-Fi queue. Only the UDP adapter
// (udp_*.cpp) includes this.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "link/phone_datagram.h"
#include "wifi/avahi_advertiser.h"
#include "wifi/network.h"
#include "wifi/udp_connection.h"
#include "wifi/udp_network.h"
#include "wifi/udp_receiving.h"
#include "wifi/udp_socket.h"

namespace kavren::udp {

constexpr std::string_view kAdvertiserUnavailable =
    "Wi-Fi: DNS-SD unavailable (no Avahi daemon); phones must be given this computer's address";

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
      messages_[i].msg_hdr.msg_control = controls_[i].data();
      messages_[i].msg_hdr.msg_controllen = controls_[i].size();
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
               timeout_ * 8 < *limit) {
      // A timeout only has to end the wait no later than the deadline: one that ends it
      // sooner costs an empty receive, while a change costs a system call. So it is taken from
      // a ladder of powers of two and kept while it fits: a deadline that the phone's
      // datagrams keep moving within a few seconds then never changes it, and a short one
      // left from a near timer (a pairing's) still follows the deadline back out.
      setTimeout(ladderStep(*limit));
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

  // The largest power of two milliseconds within `limit`, at least one.
  static SteadyClock::duration ladderStep(SteadyClock::duration limit) {
    std::chrono::milliseconds step{1};
    while (step * 2 <= limit) step *= 2;
    return step;
  }

  void readOne() {
    msghdr& header = messages_[0].msg_hdr;
    header.msg_namelen = sizeof sources_[0];
    header.msg_controllen = controls_[0].size();
    header.msg_flags = 0;
    const ssize_t got = ::recvmsg(socket_.get(), &header, 0);
    if (got < 0) {
      if (errno != EWOULDBLOCK && !isTransient(errno)) fail(lastError());
      return;
    }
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
      messages_[i].msg_hdr.msg_controllen = controls_[i].size();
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
      // A loopback source from any other interface is forged (the kernel lets some through,
      // on some settings): neither our wake-up nor a phone on this machine.
      if (!sourceFitsInterface(reinterpret_cast<const sockaddr*>(&sources_[i]),
                               arrivalInterface(messages_[i].msg_hdr), loopbackIndex_))
        continue;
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
  // Room for the one control message asked for (IPV6_PKTINFO is the larger).
  std::array<std::array<char, CMSG_SPACE(sizeof(in6_pktinfo))>, kBatch> controls_{};
  const int loopbackIndex_ = loopbackInterface();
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

}  // namespace kavren::udp
