// Sequencer events and the bridge's event lists (UMP MIDI 1.0 words), one into the other: what
// the ALSA adapter does to every message that crosses its client, and nothing else. Pure: no
// sequencer, no thread, no allocation per event, so the tests feed events and lists in.
//
// ALSA's event type is the one thing taken from its headers (snd_seq_event_t and its setter
// macros); this header is included only by the adapter (alsa_midi_system.cpp) and its test.
#pragma once

#include <alsa/asoundlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "bridge/midi_system.h"

namespace kavren::alsa {

// System exclusive goes out in events of at most this many bytes, F0 and F7 included: the
// size the kernel's own MIDI port clients use, which every receiver's default pool holds.
// Longer messages become consecutive chunks, as ALSA carries them anyway.
constexpr std::size_t kSysexChunk = 256;

// Lists handed to a block hold at most this many packets; a longer system exclusive message
// arrives as several lists in a row.
constexpr std::size_t kReceivePackets = 8;

// Words of a Universal MIDI Packet message, by message type.
constexpr std::array<int, 16> kUmpWords = {1, 1, 1, 2, 2, 4, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4};

constexpr std::uint32_t kTypeSystem = 0x1;
constexpr std::uint32_t kTypeChannelVoice = 0x2;
constexpr std::uint32_t kTypeData64 = 0x3;
enum SysexStatus : std::uint32_t { kComplete = 0, kStart = 1, kContinue = 2, kEnd = 3 };
constexpr int kData64Bytes = 6;

inline std::uint32_t word(std::uint32_t type, std::uint32_t status, std::uint32_t d1,
                          std::uint32_t d2) {
  return type << 28 | (status & 0xFF) << 16 | (d1 & 0x7F) << 8 | (d2 & 0x7F);
}

// ---- Event lists built on the receive thread -------------------------------------------------

// Collects the words of one sequencer event into preallocated packets and hands them to
// `deliver` as one list, or as several when they do not fit.
class ListWriter {
 public:
  template <class Deliver>
  void add(std::uint32_t w, Deliver& deliver) {
    if (packets_[used_ - 1].wordCount == kPacketWords) {
      if (used_ == packets_.size())
        flush(deliver);
      else
        packets_[used_++].wordCount = 0;
    }
    MidiPacket& packet = packets_[used_ - 1];
    packet.words[packet.wordCount++] = w;
  }
  template <class Deliver>
  void flush(Deliver& deliver) {
    if (packets_[0].wordCount > 0) deliver(EventList{kMidiProtocol1_0, {packets_.data(), used_}});
    used_ = 1;
    packets_[0].wordCount = 0;
  }

 private:
  std::array<MidiPacket, kReceivePackets> packets_{};  // time stamps stay 0, "now"
  std::size_t used_ = 1;
};

// The UMP form of one sequencer event, added to `out`. Events without a MIDI 1.0 meaning
// (queue control aimed at a timer, notes with a duration, announcements) add nothing.
template <class Deliver>
void addEvent(const snd_seq_event_t& ev, ListWriter& out, Deliver& deliver) {
  const auto cv = [&](std::uint32_t kind, unsigned channel, unsigned d1, unsigned d2) {
    out.add(word(kTypeChannelVoice, kind | (channel & 0x0F), d1, d2), deliver);
  };
  const auto sys = [&](std::uint32_t status, unsigned d1 = 0, unsigned d2 = 0) {
    out.add(word(kTypeSystem, status, d1, d2), deliver);
  };
  const snd_seq_ev_note_t& note = ev.data.note;
  const snd_seq_ev_ctrl_t& ctrl = ev.data.control;
  const auto value = static_cast<unsigned>(ctrl.value);
  switch (ev.type) {
    // A note-on with velocity 0 stays a note-on: Mixxx mappings may tell the two apart.
    case SND_SEQ_EVENT_NOTEON:
      cv(0x90, note.channel, note.note, note.velocity);
      break;
    case SND_SEQ_EVENT_NOTEOFF:
      cv(0x80, note.channel, note.note, note.velocity);
      break;
    case SND_SEQ_EVENT_KEYPRESS:
      cv(0xA0, note.channel, note.note, note.velocity);
      break;
    case SND_SEQ_EVENT_CONTROLLER:
      cv(0xB0, ctrl.channel, ctrl.param, value);
      break;
    case SND_SEQ_EVENT_PGMCHANGE:
      cv(0xC0, ctrl.channel, value, 0);
      break;
    case SND_SEQ_EVENT_CHANPRESS:
      cv(0xD0, ctrl.channel, value, 0);
      break;
    case SND_SEQ_EVENT_PITCHBEND: {
      const auto bend = static_cast<unsigned>(std::clamp(ctrl.value + 8192, 0, 16383));
      cv(0xE0, ctrl.channel, bend & 0x7F, bend >> 7);
      break;
    }
    // The combined forms some clients send become the controller messages they stand for.
    case SND_SEQ_EVENT_CONTROL14:
      if (ctrl.param < 32) {
        cv(0xB0, ctrl.channel, ctrl.param, value >> 7);
        cv(0xB0, ctrl.channel, ctrl.param + 32, value);
      } else {
        cv(0xB0, ctrl.channel, ctrl.param, value);
      }
      break;
    case SND_SEQ_EVENT_NONREGPARAM:
    case SND_SEQ_EVENT_REGPARAM: {
      const bool rpn = ev.type == SND_SEQ_EVENT_REGPARAM;
      cv(0xB0, ctrl.channel, rpn ? 101 : 99, ctrl.param >> 7);
      cv(0xB0, ctrl.channel, rpn ? 100 : 98, ctrl.param);
      cv(0xB0, ctrl.channel, 6, value >> 7);
      cv(0xB0, ctrl.channel, 38, value);
      break;
    }
    case SND_SEQ_EVENT_QFRAME:
      sys(0xF1, value);
      break;
    case SND_SEQ_EVENT_SONGPOS:
      sys(0xF2, value, value >> 7);
      break;
    case SND_SEQ_EVENT_SONGSEL:
      sys(0xF3, value);
      break;
    case SND_SEQ_EVENT_TUNE_REQUEST:
      sys(0xF6);
      break;
    case SND_SEQ_EVENT_CLOCK:
      sys(0xF8);
      break;
    case SND_SEQ_EVENT_START:
      sys(0xFA);
      break;
    case SND_SEQ_EVENT_CONTINUE:
      sys(0xFB);
      break;
    case SND_SEQ_EVENT_STOP:
      sys(0xFC);
      break;
    case SND_SEQ_EVENT_SENSING:
      sys(0xFE);
      break;
    case SND_SEQ_EVENT_RESET:
      sys(0xFF);
      break;
    case SND_SEQ_EVENT_SYSEX: {
      // One event may be a whole message (F0 ... F7) or one chunk of a longer one.
      const auto* bytes = static_cast<const std::uint8_t*>(ev.data.ext.ptr);
      std::size_t len = ev.data.ext.len;
      const bool starts = len > 0 && bytes[0] == 0xF0;
      if (starts) ++bytes, --len;
      const bool ends = len > 0 && bytes[len - 1] == 0xF7;
      if (ends) --len;
      if (!starts && !ends && len == 0) break;
      std::size_t at = 0;
      bool first = true;
      do {
        const std::size_t n = std::min<std::size_t>(kData64Bytes, len - at);
        const bool last = at + n == len;
        std::uint32_t status = kContinue;
        if (first && starts)
          status = last && ends ? kComplete : kStart;
        else if (last && ends)
          status = kEnd;
        std::uint8_t b[kData64Bytes] = {};
        std::copy_n(bytes + at, n, b);
        out.add(kTypeData64 << 28 | status << 20 | static_cast<std::uint32_t>(n) << 16 |
                    std::uint32_t{b[0]} << 8 | b[1],
                deliver);
        out.add(
            std::uint32_t{b[2]} << 24 | std::uint32_t{b[3]} << 16 | std::uint32_t{b[4]} << 8 | b[5],
            deliver);
        at += n;
        first = false;
      } while (at < len);
      break;
    }
    default:
      break;
  }
}

// ---- Events built from event lists ---------------------------------------------------------

// Turns the messages of a list into sequencer events, each passed to `out` ready to send
// except for its addressing. System exclusive packets are gathered into one event per
// message (or per kSysexChunk bytes); a message still open when the list ends goes out as a
// chunk so far, and the next list's continuation follows it as the next chunk.
class EventBuilder {
 public:
  template <class Out>
  int build(const EventList& list, Out& out) {
    status_ = 0;
    for (const MidiPacket& packet : list.packets) {
      const std::size_t count = std::min<std::size_t>(packet.wordCount, kPacketWords);
      std::size_t i = 0;
      while (i < count) {
        const std::uint32_t w = packet.words[i];
        const std::uint32_t type = w >> 28;
        const auto size = static_cast<std::size_t>(kUmpWords[type]);
        if (i + size > count) break;  // a message cut off by the packet's end
        if (type == kTypeData64) {
          sysex(w, packet.words[i + 1], out);
        } else if (type == kTypeChannelVoice || type == kTypeSystem) {
          snd_seq_event_t ev;
          if (fill(w, ev)) {
            flushSysex(out);
            emit(ev, out);
          }
        }
        i += size;
      }
    }
    flushSysex(out);
    return status_;
  }

 private:
  static bool fill(std::uint32_t w, snd_seq_event_t& ev) {
    snd_seq_ev_clear(&ev);
    const auto status = static_cast<unsigned char>(w >> 16);
    const auto d1 = static_cast<unsigned char>(w >> 8 & 0x7F);
    const auto d2 = static_cast<unsigned char>(w & 0x7F);
    if (w >> 28 == kTypeChannelVoice) {
      const auto channel = static_cast<unsigned char>(status & 0x0F);
      switch (status & 0xF0) {
        case 0x80:
          snd_seq_ev_set_noteoff(&ev, channel, d1, d2);
          return true;
        case 0x90:
          snd_seq_ev_set_noteon(&ev, channel, d1, d2);
          return true;
        case 0xA0:
          snd_seq_ev_set_keypress(&ev, channel, d1, d2);
          return true;
        case 0xB0:
          snd_seq_ev_set_controller(&ev, channel, d1, d2);
          return true;
        case 0xC0:
          snd_seq_ev_set_pgmchange(&ev, channel, d1);
          return true;
        case 0xD0:
          snd_seq_ev_set_chanpress(&ev, channel, d1);
          return true;
        case 0xE0:
          snd_seq_ev_set_pitchbend(&ev, channel, (d2 << 7 | d1) - 8192);
          return true;
        default:
          return false;
      }
    }
    snd_seq_ev_set_fixed(&ev);
    switch (status) {
      case 0xF1:
        ev.type = SND_SEQ_EVENT_QFRAME;
        ev.data.control.value = d1;
        return true;
      case 0xF2:
        ev.type = SND_SEQ_EVENT_SONGPOS;
        ev.data.control.value = d2 << 7 | d1;
        return true;
      case 0xF3:
        ev.type = SND_SEQ_EVENT_SONGSEL;
        ev.data.control.value = d1;
        return true;
      case 0xF6:
        ev.type = SND_SEQ_EVENT_TUNE_REQUEST;
        return true;
      case 0xF8:
        ev.type = SND_SEQ_EVENT_CLOCK;
        return true;
      case 0xFA:
        ev.type = SND_SEQ_EVENT_START;
        return true;
      case 0xFB:
        ev.type = SND_SEQ_EVENT_CONTINUE;
        return true;
      case 0xFC:
        ev.type = SND_SEQ_EVENT_STOP;
        return true;
      case 0xFE:
        ev.type = SND_SEQ_EVENT_SENSING;
        return true;
      case 0xFF:
        ev.type = SND_SEQ_EVENT_RESET;
        return true;
      default:
        return false;
    }
  }

  template <class Out>
  void sysex(std::uint32_t w0, std::uint32_t w1, Out& out) {
    const std::uint32_t status = w0 >> 20 & 0xF;
    if (status > kEnd) return;  // reserved
    const std::size_t n = std::min<std::size_t>(w0 >> 16 & 0xF, kData64Bytes);
    const std::uint8_t data[kData64Bytes] = {
        static_cast<std::uint8_t>(w0 >> 8),  static_cast<std::uint8_t>(w0),
        static_cast<std::uint8_t>(w1 >> 24), static_cast<std::uint8_t>(w1 >> 16),
        static_cast<std::uint8_t>(w1 >> 8),  static_cast<std::uint8_t>(w1)};
    if (status == kComplete || status == kStart) {
      flushSysex(out);
      append(0xF0, out);
    }
    for (std::size_t k = 0; k < n; ++k) append(data[k], out);
    if (status == kComplete || status == kEnd) {
      append(0xF7, out);
      flushSysex(out);
    }
  }

  template <class Out>
  void append(std::uint8_t byte, Out& out) {
    if (used_ == sysex_.size()) flushSysex(out);
    sysex_[used_++] = byte;
  }

  template <class Out>
  void flushSysex(Out& out) {
    if (used_ > 0) {
      snd_seq_event_t ev;
      snd_seq_ev_clear(&ev);
      snd_seq_ev_set_sysex(&ev, static_cast<unsigned>(used_), sysex_.data());
      emit(ev, out);
    }
    used_ = 0;
  }

  template <class Out>
  void emit(snd_seq_event_t& ev, Out& out) {
    const int result = out(ev);
    if (result < 0 && status_ == 0) status_ = result;
  }

  std::array<std::uint8_t, kSysexChunk> sysex_{};
  std::size_t used_ = 0;
  int status_ = 0;
};

}  // namespace kavren::alsa
