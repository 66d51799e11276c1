/*
 * Simulates UDP traffic for the bridge: FakeNetwork::send queues each datagram on the Wi-Fi queue.
 * When the queue runs, the datagram is screened if its endpoint has no live connection, a
 * FakeConnection is created for it if needed, and the datagram goes into that connection's inbox.
 * pump then drains the inbox into either the receiveEach handler or a one-shot receive completion.
 * cancel removes the connection from the network's live map, so the endpoint's next datagram
 * creates a fresh connection.
 */
#include "fakes/fake_network.h"

namespace kavren::testing {

Endpoint ipv4(const std::string& address, int port) {
  // The text "address:port" is the key of both live_ and sentTo.
  return {address + ":" + std::to_string(port), address};
}

void FakeConnection::receive(ReceiveCompletion completion) {
  completion_ = std::move(completion);
  pump();
}

void FakeConnection::receiveEach(DatagramHandler handler) {
  // Switching to continuous delivery disarms any one-shot completion.
  completion_ = nullptr;
  each_ = std::move(handler);
  pump();
}

void FakeConnection::pump() {
  if (each_) {
    // An error ends continuous delivery without calling the handler.
    if (receiveError_) {
      each_ = nullptr;
      return;
    }
    // Held outside the member while it runs: the handler may cancel this connection.
    const auto self = shared_from_this();
    while (each_ && !inbox_.empty()) {
      const Bytes datagram = std::move(inbox_.front());
      inbox_.pop_front();
      // The handler is moved out while it runs so that a receive or receiveEach call made inside
      // it installs its own. It is restored only if nothing replaced it and the connection was
      // neither cancelled nor failed.
      DatagramHandler handler = std::move(each_);
      each_ = nullptr;
      handler(datagram);
      if (!each_ && !cancelled_ && !receiveError_) each_ = std::move(handler);
    }
    return;
  }
  if (!completion_) return;
  // The error is posted to the queue and consumes the completion; since receiveError_ stays set,
  // later receive calls fail the same way.
  if (receiveError_) {
    auto done = std::move(completion_);
    completion_ = nullptr;
    network_.wifiQueue.async([done, error = *receiveError_] { done(std::nullopt, error); });
    return;
  }
  // With no datagram waiting, the completion stays armed until deliver is called.
  if (inbox_.empty()) return;
  auto done = std::move(completion_);
  completion_ = nullptr;
  Bytes datagram = std::move(inbox_.front());
  inbox_.pop_front();
  done(std::move(datagram), std::nullopt);
}

void FakeConnection::deliver(Bytes datagram) {
  inbox_.push_back(std::move(datagram));
  pump();
}

void FakeConnection::failReceive(std::string error) {
  receiveError_ = std::move(error);
  pump();
}

void FakeConnection::send(ByteView frame) {
  // Recorded whether or not the connection has been cancelled.
  network_.sentTo[endpoint_.text].emplace_back(frame.begin(), frame.end());
}

void FakeConnection::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  // The entry is erased only while it still points to this connection, so a newer connection for
  // the same endpoint stays.
  if (auto it = network_.live_.find(endpoint_.text);
      it != network_.live_.end() && it->second.get() == this)
    network_.live_.erase(it);
  // The armed receive is dropped with the connection, as a closed socket's would be.
  completion_ = nullptr;
  each_ = nullptr;
  inbox_.clear();
  // The cancelled state is reported later on the queue, and the captured pointer keeps the
  // connection alive until then.
  network_.wifiQueue.async([self = shared_from_this()] {
    if (self->stateHandler_) self->stateHandler_(State::cancelled, "");
  });
}

void FakeListener::start() {
  started = true;
  if (network_.readyOnStart) network_.listenerState(State::ready);
}

Network::ListenerOrError FakeNetwork::makeListener(std::uint16_t) {
  // A refusal returns no listener, only the error and the optional holder.
  if (refusal_) return {nullptr, *refusal_, refusalHolder_};
  listener = std::make_shared<FakeListener>(*this);
  return {listener, "", std::nullopt};
}

void FakeNetwork::listenerState(Listener::State state, const std::string& error) {
  wifiQueue.async([this, state, error] {
    if (listener && listener->stateHandler) listener->stateHandler(state, error);
  });
}

void FakeNetwork::send(const Endpoint& from, Bytes datagram) {
  wifiQueue.async([this, from, datagram = std::move(datagram)]() mutable {
    // Checked when the queue runs, not when the test sends; until then a datagram can be dropped
    // silently.
    if (!listener || !listener->started || !listener->newConnection) return;
    auto it = live_.find(from.text);
    if (it == live_.end()) {
      // Only datagrams from endpoints without a live connection are screened; reads_ counts each
      // screened datagram, starting at 1.
      if (listener->strangerScreen && !listener->strangerScreen(from, datagram, ++reads_)) {
        ++strangersDropped;
        return;
      }
      auto connection = std::make_shared<FakeConnection>(*this, from);
      it = live_.emplace(from.text, connection).first;
      ++connectionsMade;
      // The bridge gets the connection before its first datagram arrives, and the datagram waits
      // in the inbox until a receive is armed.
      listener->newConnection(connection);
    }
    it->second->deliver(std::move(datagram));
  });
}

std::vector<Bytes> FakeNetwork::takeSent(const Endpoint& to) {
  auto it = sentTo.find(to.text);
  if (it == sentTo.end()) return {};
  // Taking empties the endpoint's record, so a second call returns only what was sent since.
  std::vector<Bytes> out = std::move(it->second);
  sentTo.erase(it);
  return out;
}

std::shared_ptr<FakeConnection> FakeNetwork::connectionOf(const Endpoint& endpoint) const {
  auto it = live_.find(endpoint.text);
  return it == live_.end() ? nullptr : it->second;
}

}  // namespace kavren::testing
