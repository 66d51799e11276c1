/*
 * Builds the bridge and relays what the Wi-Fi link reports. Status changes go through update(),
 * which edits state_ under lock_ and then posts onChange to the main queue. Every call to the
 * owner is posted holding only a weak pointer, so a bridge destroyed before the task runs tells
 * nobody.
 */
#include "bridge/bridge.h"

namespace kavren {

// The private Made tag lets only create() construct, so the bridge is always owned by a shared_ptr
// before weak_from_this() or setSelf() are used.
std::shared_ptr<Bridge> Bridge::create(Platform platform, Events* events, LogFunction log,
                                       std::string deviceMatch) {
  auto bridge =
      std::make_shared<Bridge>(Made{}, platform, events, std::move(log), std::move(deviceMatch));
  // The link's tasks hold the bridge itself: the link, its owner, goes away with it.
  bridge->link_.setSelf(std::shared_ptr<WifiLink>(bridge, &bridge->link_));
  return bridge;
}

// link_ is built last from log_ and verbose, both declared before it and so already initialized.
Bridge::Bridge(Made, Platform platform, Events* events, LogFunction logFunction, std::string match)
    : clock_(platform.clock),
      mainQueue_(platform.mainQueue),
      midi_(platform.midi),
      settings_(platform.settings),
      deviceMatch_(std::move(match)),
      log_(std::move(logFunction)),
      events_(events),
      graph_(platform.graph),
      eventList_(std::make_unique<EventListBuffer>()),
      link_({platform.clock, platform.wifiQueue, platform.network, platform.settings,
             platform.secrets, platform.counters},
            *this, verbose, log_) {}

Bridge::Status Bridge::status() const {
  std::lock_guard guard(lock_);
  // Copied whole under the lock, so a reader never sees half an update.
  return state_;
}

// Takes no lock: the atomics are loaded, and the plain refs are main-thread state. Without a
// PipeWire path, both links read 0.
Bridge::TEST_MidiView Bridge::TEST_midi() const {
  return {client_,
          virtualSource_,
          inPort_,
          outPort_,
          virtualDest_,
          phoneSource_.load(),
          phoneDest_.load(),
          sharedPort_.load(),
          pipeWire_ ? pipeWire_->fromPhone : 0,
          pipeWire_ ? pipeWire_->toPhone : 0};
}

void Bridge::update(const std::function<void(Status&)>& change) {
  {
    std::lock_guard guard(lock_);
    // `change` runs under lock_, so it must not call out or read status().
    change(state_);
  }
  // Posted after the lock is released, so onChange never runs while lock_ is held.
  mainQueue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock(); self && self->events_) self->events_->onChange();
  });
}

// ---- What the Wi-Fi link tells (wifiQueue; a failed start: main thread) ----------------------

void Bridge::wifiListening(bool listening, const std::optional<std::string>& portHolder) {
  // A failure keeps the last port holder unless a new one is given. Listening clears the failure
  // and the holder: (false, "x") leaves failed with holder "x", and a later (true) resets both.
  update([&](Status& status) {
    status.wifiListening = listening;
    status.wifiFailed = !listening;
    if (portHolder) status.wifiPortHolder = portHolder;
    if (listening) status.wifiPortHolder.reset();
  });
}

void Bridge::wifiPhone(const std::optional<std::string>& name, bool joined) {
  update([&name](Status& s) { s.wifiPhone = name; });
  // Only a phone that just joined makes Mixxx resend its lights, and that is done on the main
  // queue.
  if (joined) {
    mainQueue_.async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->askMixxxForLights();
    });
  }
}

void Bridge::askApproval(ApprovalRequest request, ApprovalReply reply) {
  // Without an owner, the reply is dropped and never called.
  if (!events_) return;
  mainQueue_.async(
      [weak = weak_from_this(), request = std::move(request), reply = std::move(reply)]() mutable {
        if (auto self = weak.lock())
          self->events_->askApproval(std::move(request), std::move(reply));
      });
}

void Bridge::approvedPhonesChanged() {
  // The owner reads the list again from the store, as its status.
  mainQueue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock(); self && self->events_) self->events_->onChange();
  });
}

void Bridge::withdrawApproval(std::int64_t id) {
  if (!events_) return;
  mainQueue_.async([weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->events_->withdrawApproval(id);
  });
}

}  // namespace kavren
