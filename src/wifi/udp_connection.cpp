#include "wifi/udp_connection.h"

#include <algorithm>

#include "wifi/udp_listener_core.h"
#include "wifi/udp_network.h"

namespace kavren::udp {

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

}  // namespace kavren::udp
