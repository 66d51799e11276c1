#include "bridge/bridge.h"

#include <openssl/rand.h>

namespace kavren {

std::shared_ptr<Bridge> Bridge::create(Platform platform, Events* events, LogFunction log,
                                       std::string deviceMatch) {
  return std::make_shared<Bridge>(platform, events, std::move(log), std::move(deviceMatch));
}

namespace {

std::uint16_t randomSequence() {
  std::uint8_t bytes[2] = {0, 0};
  // A failing random source only makes the first sequence number predictable, which the
  // phone does not rely on; keep going with what we have.
  (void)RAND_bytes(bytes, sizeof bytes);
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

}  // namespace

Bridge::Bridge(Platform platform, Events* events, LogFunction logFunction, std::string match)
    : clock(platform.clock),
      mainQueue(platform.mainQueue),
      midi(platform.midi),
      deviceMatch(std::move(match)),
      log(std::move(logFunction)),
      eventList(std::make_unique<EventListBuffer>()),
      events_(events),
      wifiQueue(platform.wifiQueue),
      network(platform.network),
      settings(platform.settings),
      secrets(platform.secrets),
      counters(platform.counters),
      engine_(randomSequence()) {
  // Room for what one datagram asks for, so that the hot path never grows it.
  effects_.reserve(32);
}

Bridge::Status Bridge::status() const {
  std::lock_guard guard(lock);
  return state;
}

void Bridge::update(const std::function<void(Status&)>& change) {
  {
    std::lock_guard guard(lock);
    change(state);
  }
  mainQueue.async([weak = weak_from_this()] {
    if (auto self = weak.lock(); self && self->events_) self->events_->onChange();
  });
}

}  // namespace kavren
