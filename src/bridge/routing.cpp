// MIDI between Mixxx and the phone, both ways. Mixxx's lists go unchanged to the Bluetooth
// phone and, as bytes, to the active Wi-Fi phone; the Bluetooth phone's lists go unchanged to
// Mixxx; the Wi-Fi phone's bytes are packed into lists and handed to the port on wifiQueue,
// where the link read them (wifi/wifi_link.cpp).
//
// The two blocks run on the MIDI system's receive thread: they never wait, never touch Wi-Fi
// state and hold `lock_` only to stamp `lastFromMixxx`. Network work goes to the link, which
// does it on wifiQueue.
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
  const MidiRef dest = phoneDest_.load();
  if (dest != 0 && dest == sharedPort_.load())
    (void)midi_.publish(dest, list);  // the phone PipeWire holds reads our shared port
  else if (dest != 0)
    (void)midi_.send(outPort_, dest, list);

  Bytes b = midiBytes(list);

  bool news = false;
  {
    std::lock_guard guard(lock_);
    const Time t = now();
    news = !state_.lastFromMixxx || secondsBetween(*state_.lastFromMixxx, t) > kMixxxNewsSeconds;
    state_.lastFromMixxx = t;
  }
  if (news) {
    mainQueue_.async([weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->events_) self->events_->onChange();
    });
  }

  // The list is only valid during this call; the Wi-Fi step gets its own copy of the bytes.
  link_.sendToPhone(std::move(b), dest != 0);
}

void Bridge::fromBluetooth(const EventList& list) {
  if (verbose) {
    const std::string description = describeMidi(list);
    if (!description.empty()) log_("phone \u2192 Mixxx  " + description + "  (Bluetooth)");
  }
  (void)midi_.received(virtualSource_, list);
}

void Bridge::phoneMidi(ByteView b) {
  packEventLists(b, *eventList_,
                 [this](const EventList& list) { (void)midi_.received(virtualSource_, list); });
}

}  // namespace kavren
