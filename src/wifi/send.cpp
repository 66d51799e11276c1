// MIDI from Mixxx to the active Wi-Fi phone: one datagram per event list, signed when the
// phone checks our replies, and sent a second time 8 ms later because a single lost UDP
// datagram would be a lost note. Runs on `wifiQueue`, serialised with every change of the
// active phone, so a frame is always built from one consistent set of peer fields.
#include <array>

#include "bridge/bridge.h"
#include "link/frames.h"
#include "link/link_v3.h"

namespace kavren {

void Bridge::sendMidiToWifi(const Bytes& midiBytes) {
  if (!wifiPeer) return;
  // Counts frames, not datagrams: the repeat carries the same number.
  wifiSeq = static_cast<std::uint16_t>(wifiSeq + 1);
  const auto seqHigh = static_cast<std::uint8_t>(wifiSeq >> 8);
  const auto seqLow = static_cast<std::uint8_t>(wifiSeq);

  Bytes frame;
  if (wifiPeerReplies && wifiPeerKey) {
    ++replyCounter;
    const std::array<std::uint8_t, 4> head = {kFrameMagic, LinkV3::typeMidiReply, seqHigh, seqLow};
    frame = LinkV3::signedReply(*wifiPeerKey, head, replyCounter, midiBytes);
  } else {
    frame.reserve(4 + midiBytes.size());
    frame = {kFrameMagic, kTypeMidi, seqHigh, seqLow};
    frame.insert(frame.end(), midiBytes.begin(), midiBytes.end());
  }
  wifiPeer->send(frame);

  // The repeat goes only to the phone the frame was built for; a phone that took over in
  // the meantime must not get another phone's sequence number or counter.
  wifiQueue.asyncAfter(repeatDelaySeconds,
                       [weak = weak_from_this(), connection = wifiPeer, frame = std::move(frame)] {
                         auto self = weak.lock();
                         if (self && self->wifiPeer == connection) connection->send(frame);
                       });
}

}  // namespace kavren
