// MIDI between Mixxx and the phone, both ways. Mixxx's lists go unchanged to the Bluetooth
// phone and, as bytes, to the active Wi-Fi phone; the Bluetooth phone's lists go unchanged to
// Mixxx; the Wi-Fi phone's bytes are packed into lists and handed to the port on wifiQueue,
// where they arrived (wifi/wifi_side.cpp).
//
// The two blocks run on the MIDI system's receive thread: they never wait, never touch Wi-Fi
// state and hold `lock` only to stamp `lastFromMixxx`. Network work goes to `wifiQueue`
// (wifi/wifi_side.cpp).
#include <algorithm>
#include <string>

#include "bridge/bridge.h"
#include "bridge/event_list.h"

namespace kavren {

namespace {

// A steady flow from Mixxx refreshes the menu only when it starts again after this pause.
constexpr double kMixxxNewsSeconds = 3;

}  // namespace

void Bridge::fromMixxx(const EventList& list) {
  // Read once: a rescan on the main thread may change it while we work.
  const MidiRef dest = phoneDest.load();
  if (dest != 0) (void)midi.send(outPort, dest, list);

  Bytes b = bytes(list);

  bool news = false;
  {
    std::lock_guard guard(lock);
    const Time t = now();
    news = !state.lastFromMixxx || secondsBetween(*state.lastFromMixxx, t) > kMixxxNewsSeconds;
    state.lastFromMixxx = t;
  }
  if (news) {
    mainQueue.async([weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->events_) self->events_->onChange();
    });
  }

  // The list is only valid during this call; the Wi-Fi step gets its own copy of the bytes.
  wifiQueue.async([weak = weak_from_this(), b = std::move(b), dest]() mutable {
    if (auto self = weak.lock()) self->toWifi(std::move(b), dest);
  });
}

void Bridge::fromBluetooth(const EventList& list) {
  if (verbose) {
    const std::string description = describe(list);
    if (!description.empty()) log("phone \u2192 Mixxx  " + description + "  (Bluetooth)");
  }
  (void)midi.received(virtualSource, list);
}

void Bridge::inject(ByteView b) {
  packEventLists(b, *eventList,
                 [this](const EventList& list) { (void)midi.received(virtualSource, list); });
}

}  // namespace kavren
