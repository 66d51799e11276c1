#include "bridge/alsa_midi_system.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kavren {

namespace {

// ---- Handles ------------------------------------------------------------------------------

struct SeqClose {
  void operator()(snd_seq_t* seq) const { snd_seq_close(seq); }
};
struct PortInfoFree {
  void operator()(snd_seq_port_info_t* info) const { snd_seq_port_info_free(info); }
};
struct ClientInfoFree {
  void operator()(snd_seq_client_info_t* info) const { snd_seq_client_info_free(info); }
};
struct SubscribeFree {
  void operator()(snd_seq_port_subscribe_t* subs) const { snd_seq_port_subscribe_free(subs); }
};
using SeqHandle = std::unique_ptr<snd_seq_t, SeqClose>;
using PortInfo = std::unique_ptr<snd_seq_port_info_t, PortInfoFree>;
using ClientInfo = std::unique_ptr<snd_seq_client_info_t, ClientInfoFree>;
using Subscription = std::unique_ptr<snd_seq_port_subscribe_t, SubscribeFree>;

PortInfo newPortInfo() {
  snd_seq_port_info_t* info = nullptr;
  return PortInfo(snd_seq_port_info_malloc(&info) == 0 ? info : nullptr);
}
ClientInfo newClientInfo() {
  snd_seq_client_info_t* info = nullptr;
  return ClientInfo(snd_seq_client_info_malloc(&info) == 0 ? info : nullptr);
}
Subscription newSubscription() {
  snd_seq_port_subscribe_t* subs = nullptr;
  return Subscription(snd_seq_port_subscribe_malloc(&subs) == 0 ? subs : nullptr);
}

class EventFd {
 public:
  EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), error_(fd_ < 0 ? errno : 0) {}
  ~EventFd() {
    if (fd_ >= 0) close(fd_);
  }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  int fd() const { return fd_; }
  int error() const { return error_; }
  void signal() const {
    const std::uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
  int error_;
};

// ---- Sizes --------------------------------------------------------------------------------

constexpr unsigned kPublicCaps = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ |
                                 SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
constexpr unsigned kSourceCaps = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
constexpr unsigned kDestinationCaps = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

// Port numbers a client may use (the kernel's limit, which alsa-lib does not publish).
constexpr int kMaxPorts = 254;

// The kernel's largest per-client input pool. A system exclusive event occupies one pool cell
// per 28 bytes, so the default of 200 cells would drop a long one from the phone.
constexpr int kInputPoolCells = 2000;
// alsa-lib hands out an event only whole: the read buffer must hold the largest event the
// pool can, or such an event would be stuck at the head of the queue for good.
constexpr std::size_t kInputBufferBytes = (kInputPoolCells + 48) * sizeof(snd_seq_event_t);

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

std::uint32_t word(std::uint32_t type, std::uint32_t status, std::uint32_t d1, std::uint32_t d2) {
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

}  // namespace

// ---- The adapter ------------------------------------------------------------------------------

struct AlsaMidiSystem::Impl {
  struct InputPort {
    int port = 0;
    ReceiveBlock block;
    std::vector<Address> sources;  // connected sources; others writing here are not the phone
  };

  SeqHandle seq;
  int client = -1;
  int preferredClient = 0;
  std::function<void(int)> clientTaken;
  bool publicPortMade = false;
  NotifyBlock notify;  // set before the receive thread starts, never changed after

  std::mutex blocksMutex;  // readBlock, readerBlock and inputs, read by the receive thread
  ReceiveBlock readBlock;
  ReaderBlock readerBlock;
  std::vector<InputPort> inputs;

  // Writing shares alsa-lib's scratch buffer and the builder's; one writer at a time.
  std::mutex writeMutex;
  EventBuilder builder;
  // Readers that get the public port's events addressed to them, because their port may
  // not be subscribed to by anyone but its owner (PortMidi's, so Mixxx's, lack the
  // subscription right). Guarded by writeMutex.
  std::vector<Address> attached;

  // Names of the readers subscribed to the public port, by address, so that an
  // unsubscription can be reported after the port is gone. Receive thread only.
  std::vector<std::pair<Address, MidiPortName>> readerNames;

  // Receive thread state.
  ListWriter listWriter;
  EventFd wake;
  std::thread receiver;

  ~Impl() { stop(); }

  void stop() {
    if (receiver.joinable()) {
      wake.signal();
      receiver.join();
    }
  }

  bool isOwnPort(MidiRef ref, Address& out) const {
    const auto a = AlsaMidiSystem::address(ref);
    if (!a || !seq || a->client != client) return false;
    out = *a;
    return true;
  }

  int createPort(int port, std::string_view name, unsigned caps, unsigned type) {
    PortInfo info = newPortInfo();
    if (!info) return -ENOMEM;
    const std::string text(name);
    snd_seq_port_info_set_name(info.get(), text.c_str());
    snd_seq_port_info_set_capability(info.get(), caps);
    snd_seq_port_info_set_type(info.get(), type);
    snd_seq_port_info_set_midi_channels(info.get(), 16);
    if (port >= 0) {
      snd_seq_port_info_set_port(info.get(), port);
      snd_seq_port_info_set_port_specified(info.get(), 1);
      const int err = snd_seq_create_port(seq.get(), info.get());
      return err < 0 ? err : port;
    }
    // Private ports take the first free number above the public one, whatever the order in
    // which the ports are made, so that port 0 is always left for Mixxx's.
    for (int candidate = kPublicPort + 1; candidate < kMaxPorts; ++candidate) {
      snd_seq_port_info_set_port(info.get(), candidate);
      snd_seq_port_info_set_port_specified(info.get(), 1);
      const int err = snd_seq_create_port(seq.get(), info.get());
      if (err != -EBUSY) return err < 0 ? err : candidate;
    }
    return -EBUSY;
  }

  int ensurePublicPort(std::string_view name) {
    if (publicPortMade) return 0;
    const int result = createPort(kPublicPort, name, kPublicCaps,
                                  SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (result < 0) return result;
    publicPortMade = true;
    return 0;
  }

  // Ports of other clients whose capabilities include `caps`, in client then port order.
  // Calls `visit` with each and its index; stops when it returns true.
  template <class Visit>
  void forEachEndpoint(unsigned caps, Visit visit) {
    if (!seq) return;
    ClientInfo clientInfo = newClientInfo();
    PortInfo portInfo = newPortInfo();
    if (!clientInfo || !portInfo) return;
    std::size_t index = 0;
    snd_seq_client_info_set_client(clientInfo.get(), -1);
    while (snd_seq_query_next_client(seq.get(), clientInfo.get()) >= 0) {
      const int c = snd_seq_client_info_get_client(clientInfo.get());
      if (c == SND_SEQ_CLIENT_SYSTEM || c == client) continue;
      snd_seq_port_info_set_client(portInfo.get(), c);
      snd_seq_port_info_set_port(portInfo.get(), -1);
      while (snd_seq_query_next_port(seq.get(), portInfo.get()) >= 0) {
        const unsigned portCaps = snd_seq_port_info_get_capability(portInfo.get());
        if ((portCaps & caps) != caps || (portCaps & SND_SEQ_PORT_CAP_NO_EXPORT)) continue;
        if (visit(Address{c, snd_seq_port_info_get_port(portInfo.get())}, index++)) return;
      }
    }
  }

  std::size_t count(unsigned caps) {
    std::size_t n = 0;
    forEachEndpoint(caps, [&](Address, std::size_t) { return ++n, false; });
    return n;
  }

  MidiRef at(unsigned caps, std::size_t wanted) {
    MidiRef found = 0;
    forEachEndpoint(caps, [&](Address a, std::size_t index) {
      if (index != wanted) return false;
      found = portRef(a);
      return true;
    });
    return found;
  }

  // Sends every message of `list` from our `from` port, to `to` or, without it, to the
  // port's subscribers and attached readers.
  int write(int from, std::optional<Address> to, const EventList& list) {
    std::lock_guard guard(writeMutex);
    auto out = [&](snd_seq_event_t& ev) {
      snd_seq_ev_set_source(&ev, static_cast<unsigned char>(from));
      snd_seq_ev_set_direct(&ev);
      if (to) {
        snd_seq_ev_set_dest(&ev, static_cast<unsigned char>(to->client),
                            static_cast<unsigned char>(to->port));
        return snd_seq_event_output_direct(seq.get(), &ev);
      }
      snd_seq_ev_set_subs(&ev);
      const int result = snd_seq_event_output_direct(seq.get(), &ev);
      // A reader that has just gone fails here until its exit is announced; the others
      // still get the event.
      for (const Address& reader : attached) {
        snd_seq_ev_set_dest(&ev, static_cast<unsigned char>(reader.client),
                            static_cast<unsigned char>(reader.port));
        (void)snd_seq_event_output_direct(seq.get(), &ev);
      }
      return result;
    };
    return builder.build(list, out);
  }

  std::optional<MidiPortName> names(Address a) {
    ClientInfo clientInfo = newClientInfo();
    PortInfo portInfo = newPortInfo();
    if (!clientInfo || !portInfo) return std::nullopt;
    if (snd_seq_get_any_client_info(seq.get(), a.client, clientInfo.get()) < 0 ||
        snd_seq_get_any_port_info(seq.get(), a.client, a.port, portInfo.get()) < 0)
      return std::nullopt;
    return MidiPortName{snd_seq_client_info_get_name(clientInfo.get()),
                        snd_seq_port_info_get_name(portInfo.get())};
  }

  void detach(const std::function<bool(const Address&)>& matches) {
    std::lock_guard guard(writeMutex);
    std::erase_if(attached, matches);
  }

  // ---- Receive thread ----

  void run() {
    const int n = snd_seq_poll_descriptors_count(seq.get(), POLLIN);
    std::vector<pollfd> fds(static_cast<std::size_t>(std::max(n, 0)) + 1);
    snd_seq_poll_descriptors(seq.get(), fds.data(), static_cast<unsigned>(n), POLLIN);
    fds.back() = {wake.fd(), POLLIN, 0};
    for (;;) {
      if (poll(fds.data(), static_cast<nfds_t>(fds.size()), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds.back().revents) return;
      drain();
    }
  }

  void drain() {
    for (;;) {
      snd_seq_event_t* ev = nullptr;
      const int result = snd_seq_event_input(seq.get(), &ev);
      if (result == -ENOSPC) continue;  // our queue overran; what was lost is lost
      if (result < 0) return;           // -EAGAIN: nothing more for now
      if (ev) dispatch(*ev);
      if (snd_seq_event_input_pending(seq.get(), 0) == 0) return;
    }
  }

  void dispatch(const snd_seq_event_t& ev) {
    switch (ev.type) {
      case SND_SEQ_EVENT_CLIENT_START:
      case SND_SEQ_EVENT_PORT_START:
        return announce(ev, kMidiObjectAdded);
      case SND_SEQ_EVENT_CLIENT_EXIT:
        if (ev.source.client == SND_SEQ_CLIENT_SYSTEM)
          detach([gone = ev.data.addr.client](const Address& a) { return a.client == gone; });
        return announce(ev, kMidiObjectRemoved);
      case SND_SEQ_EVENT_PORT_EXIT:
        if (ev.source.client == SND_SEQ_CLIENT_SYSTEM) {
          const Address gone{ev.data.addr.client, ev.data.addr.port};
          detach([gone](const Address& a) { return a == gone; });
        }
        return announce(ev, kMidiObjectRemoved);
      case SND_SEQ_EVENT_CLIENT_CHANGE:
      case SND_SEQ_EVENT_PORT_CHANGE:
        return announce(ev, kMidiPropertyChanged);
      case SND_SEQ_EVENT_PORT_SUBSCRIBED:
      case SND_SEQ_EVENT_PORT_UNSUBSCRIBED:
        return subscriptionChanged(ev);
      default:
        break;
    }
    const Address from{ev.source.client, ev.source.port};
    std::lock_guard guard(blocksMutex);
    const ReceiveBlock* block = nullptr;
    if (ev.dest.port == kPublicPort) {
      // Our own events never count as Mixxx's, even if someone loops the port to itself.
      if (from.client != client && readBlock) block = &readBlock;
    } else {
      for (const InputPort& input : inputs) {
        if (input.port != ev.dest.port) continue;
        if (std::find(input.sources.begin(), input.sources.end(), from) != input.sources.end())
          block = &input.block;
        break;
      }
    }
    if (!block || !*block) return;
    auto deliver = [block](const EventList& list) { (*block)(list); };
    addEvent(ev, listWriter, deliver);
    listWriter.flush(deliver);
  }

  void announce(const snd_seq_event_t& ev, int messageId) {
    if (ev.source.client == SND_SEQ_CLIENT_SYSTEM && notify) notify(messageId);
  }

  // The kernel tells a port's owner, at that port, when another client subscribes to the
  // port or ends a subscription, but not about subscriptions the owner makes itself. The
  // same news also reaches every announcement listener (our notifications port) for every
  // subscription, ours included: only the port's own copy counts.
  void subscriptionChanged(const snd_seq_event_t& ev) {
    const snd_seq_connect_t& c = ev.data.connect;
    if (ev.source.client != SND_SEQ_CLIENT_SYSTEM || ev.dest.port != kPublicPort ||
        c.sender.client != client || c.sender.port != kPublicPort || c.dest.client == client)
      return;
    const Address reader{c.dest.client, c.dest.port};
    auto cached = std::find_if(readerNames.begin(), readerNames.end(),
                               [&](const auto& entry) { return entry.first == reader; });
    std::optional<MidiPortName> name;
    if (ev.type == SND_SEQ_EVENT_PORT_SUBSCRIBED) {
      // Its own subscription now carries our events: addressing them to it as well would
      // deliver each twice.
      detach([reader](const Address& a) { return a == reader; });
      name = names(reader);
      if (!name) return;
      if (cached != readerNames.end())
        cached->second = *name;
      else
        readerNames.emplace_back(reader, *name);
    } else {
      if (cached != readerNames.end()) {
        name = std::move(cached->second);
        readerNames.erase(cached);
      } else {
        name = names(reader);
      }
      if (!name) return;
    }
    std::lock_guard guard(blocksMutex);
    if (readerBlock) readerBlock(*name, ev.type == SND_SEQ_EVENT_PORT_SUBSCRIBED);
  }
};

// ---- Public surface ---------------------------------------------------------------------------

MidiRef AlsaMidiSystem::portRef(Address a) {
  return (static_cast<MidiRef>(a.client & 0xFF) << 8 | static_cast<MidiRef>(a.port & 0xFF)) + 1;
}

std::optional<AlsaMidiSystem::Address> AlsaMidiSystem::address(MidiRef ref) {
  if (ref == 0 || ref > 0x10000) return std::nullopt;
  const MidiRef v = ref - 1;
  return Address{static_cast<int>(v >> 8), static_cast<int>(v & 0xFF)};
}

AlsaMidiSystem::AlsaMidiSystem() : impl_(std::make_unique<Impl>()) {}

AlsaMidiSystem::~AlsaMidiSystem() = default;

int AlsaMidiSystem::clientNumber() const {
  return impl_->seq ? impl_->client : -1;
}

// libasound prints its own line to standard error when it fails ("ALSA lib seq_hw.c:...
// open /dev/snd/seq failed"); the returned error reaches the user through the menu and the log
// in words of our own, so the library's line only clutters the terminal.
static void quietAlsaError(const char*, int, const char*, int, const char*, ...) {}

void AlsaMidiSystem::preferClientNumber(int number, std::function<void(int)> taken) {
  impl_->preferredClient = number;
  impl_->clientTaken = std::move(taken);
}

namespace {

constexpr int kFirstProgramClient = 128;
constexpr int kClientLimit = 192;

int openSeq(SeqHandle& out) {
  snd_seq_t* raw = nullptr;
  if (const int err = snd_seq_open(&raw, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK); err < 0)
    return err;
  out.reset(raw);
  return 0;
}

// `seq`, opened with the lowest free number, swapped for a client numbered `preferred` when that
// is free and higher: the free numbers below it are held by throwaway clients meanwhile, and
// all are closed again but the one kept. When another program takes `preferred` first, the
// lowest number stays ours, as without a preference.
void steerClientNumber(SeqHandle& seq, int preferred) {
  const int first = snd_seq_client_id(seq.get());
  if (first < 0 || preferred <= first || preferred < kFirstProgramClient ||
      preferred >= kClientLimit)
    return;
  ClientInfo info = newClientInfo();
  if (!info || snd_seq_get_any_client_info(seq.get(), preferred, info.get()) == 0) return;
  std::vector<SeqHandle> held;
  held.push_back(std::move(seq));
  int number = first;
  while (number >= 0 && number < preferred && held.size() < kClientLimit) {
    SeqHandle next;
    if (openSeq(next) < 0) break;
    number = snd_seq_client_id(next.get());
    held.push_back(std::move(next));
  }
  seq = std::move(number == preferred ? held.back() : held.front());
}

}  // namespace

int AlsaMidiSystem::createClient(std::string_view name, NotifyBlock notify, MidiRef& out) {
  Impl& m = *impl_;
  if (m.seq) return -EBUSY;
  if (m.wake.fd() < 0) return -m.wake.error();
  snd_lib_error_set_handler(quietAlsaError);
  SeqHandle seq;
  if (const int err = openSeq(seq); err < 0) return err;
  steerClientNumber(seq, m.preferredClient);
  const std::string text(name);
  if (const int err = snd_seq_set_client_name(seq.get(), text.c_str()); err < 0) return err;
  // Larger queues only make long system exclusive messages fit; the defaults still work.
  (void)snd_seq_set_client_pool_input(seq.get(), kInputPoolCells);
  (void)snd_seq_set_input_buffer_size(seq.get(), kInputBufferBytes);
  const int client = snd_seq_client_id(seq.get());
  if (client < 0) return client;
  m.seq = std::move(seq);
  m.client = client;

  // Announcements arrive on a private port of their own, so the public port shows Mixxx's
  // connections and nothing else.
  const int port =
      m.createPort(-1, "notifications", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                   SND_SEQ_PORT_TYPE_APPLICATION);
  int err = port < 0 ? port
                     : snd_seq_connect_from(m.seq.get(), port, SND_SEQ_CLIENT_SYSTEM,
                                            SND_SEQ_PORT_SYSTEM_ANNOUNCE);
  if (err < 0) {
    m.seq.reset();
    m.client = -1;
    return err;
  }
  m.notify = std::move(notify);
  m.receiver = std::thread([&m] { m.run(); });
  out = kClientRefBase + static_cast<MidiRef>(client);
  if (m.clientTaken) m.clientTaken(client);
  return 0;
}

int AlsaMidiSystem::createSource(MidiRef client, std::string_view name, MidiRef& out) {
  Impl& m = *impl_;
  if (!m.seq || client != kClientRefBase + static_cast<MidiRef>(m.client)) return -EINVAL;
  if (const int err = m.ensurePublicPort(name); err < 0) return err;
  out = portRef({m.client, kPublicPort});
  return 0;
}

int AlsaMidiSystem::createDestination(MidiRef client, std::string_view name, ReceiveBlock block,
                                      MidiRef& out) {
  Impl& m = *impl_;
  if (!m.seq || client != kClientRefBase + static_cast<MidiRef>(m.client)) return -EINVAL;
  {
    // Registered before the port can exist, so Mixxx's first event is not lost.
    std::lock_guard guard(m.blocksMutex);
    m.readBlock = std::move(block);
  }
  if (const int err = m.ensurePublicPort(name); err < 0) return err;
  out = portRef({m.client, kPublicPort});
  return 0;
}

int AlsaMidiSystem::createInputPort(MidiRef client, std::string_view name, ReceiveBlock block,
                                    MidiRef& out) {
  Impl& m = *impl_;
  if (!m.seq || client != kClientRefBase + static_cast<MidiRef>(m.client)) return -EINVAL;
  const int port = m.createPort(-1, name, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (port < 0) return port;
  {
    std::lock_guard guard(m.blocksMutex);
    m.inputs.push_back({port, std::move(block), {}});
  }
  out = portRef({m.client, port});
  return 0;
}

int AlsaMidiSystem::createOutputPort(MidiRef client, std::string_view name, MidiRef& out) {
  Impl& m = *impl_;
  if (!m.seq || client != kClientRefBase + static_cast<MidiRef>(m.client)) return -EINVAL;
  const int port = m.createPort(-1, name, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_NO_EXPORT,
                                SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (port < 0) return port;
  out = portRef({m.client, port});
  return 0;
}

std::size_t AlsaMidiSystem::sourceCount() {
  return impl_->count(kSourceCaps);
}
MidiRef AlsaMidiSystem::source(std::size_t index) {
  return impl_->at(kSourceCaps, index);
}
std::size_t AlsaMidiSystem::destinationCount() {
  return impl_->count(kDestinationCaps);
}
MidiRef AlsaMidiSystem::destination(std::size_t index) {
  return impl_->at(kDestinationCaps, index);
}

std::optional<std::string> AlsaMidiSystem::displayName(MidiRef object) {
  const auto a = address(object);
  PortInfo info = newPortInfo();
  if (!a || !impl_->seq || !info) return std::nullopt;
  if (snd_seq_get_any_port_info(impl_->seq.get(), a->client, a->port, info.get()) < 0)
    return std::nullopt;
  return std::string(snd_seq_port_info_get_name(info.get()));
}

std::optional<std::int64_t> AlsaMidiSystem::offline(MidiRef object) {
  const auto a = address(object);
  PortInfo info = newPortInfo();
  if (!a || !impl_->seq || !info) return std::nullopt;
  if (snd_seq_get_any_port_info(impl_->seq.get(), a->client, a->port, info.get()) < 0)
    return std::nullopt;
  return 0;
}

namespace {

// The name of a process, or nothing when it is gone or hidden from us (another PID namespace,
// /proc mounted with hidepid).
std::optional<std::string> processName(int pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (!file) return std::nullopt;
  char buffer[64] = {};
  const bool read = std::fgets(buffer, sizeof buffer, file) != nullptr;
  std::fclose(file);
  if (!read) return std::nullopt;
  std::string name(buffer);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

std::optional<MidiEndpointOwner> AlsaMidiSystem::owner(MidiRef endpoint) {
  const auto a = address(endpoint);
  ClientInfo clientInfo = newClientInfo();
  PortInfo portInfo = newPortInfo();
  if (!a || !impl_->seq || !clientInfo || !portInfo) return std::nullopt;
  // The port is asked for too, so that a client that remains without it is not its owner.
  if (snd_seq_get_any_client_info(impl_->seq.get(), a->client, clientInfo.get()) < 0 ||
      snd_seq_get_any_port_info(impl_->seq.get(), a->client, a->port, portInfo.get()) < 0)
    return std::nullopt;
  MidiEndpointOwner result{snd_seq_client_info_get_name(clientInfo.get()), std::nullopt};
  // The kernel's own clients have no process; a program's reports its PID (-1 or 0 where the
  // kernel or alsa-lib is too old, or the process is outside our PID namespace).
  if (snd_seq_client_info_get_type(clientInfo.get()) == SND_SEQ_USER_CLIENT)
    result.process = processName(snd_seq_client_info_get_pid(clientInfo.get()));
  return result;
}

namespace {

int subscription(snd_seq_t* seq, AlsaMidiSystem::Address sender, AlsaMidiSystem::Address dest,
                 bool subscribe) {
  Subscription subs = newSubscription();
  if (!subs) return -ENOMEM;
  const snd_seq_addr_t from{static_cast<unsigned char>(sender.client),
                            static_cast<unsigned char>(sender.port)};
  const snd_seq_addr_t to{static_cast<unsigned char>(dest.client),
                          static_cast<unsigned char>(dest.port)};
  snd_seq_port_subscribe_set_sender(subs.get(), &from);
  snd_seq_port_subscribe_set_dest(subs.get(), &to);
  return subscribe ? snd_seq_subscribe_port(seq, subs.get())
                   : snd_seq_unsubscribe_port(seq, subs.get());
}

}  // namespace

int AlsaMidiSystem::connectSource(MidiRef inputPort, MidiRef source) {
  Impl& m = *impl_;
  Address port;
  const auto from = address(source);
  if (!m.isOwnPort(inputPort, port) || !from) return -EINVAL;
  {
    // Listed first so that the source's first events already pass the receive filter.
    std::lock_guard guard(m.blocksMutex);
    auto input = std::find_if(m.inputs.begin(), m.inputs.end(),
                              [&](const Impl::InputPort& i) { return i.port == port.port; });
    if (input == m.inputs.end()) return -EINVAL;
    if (std::find(input->sources.begin(), input->sources.end(), *from) == input->sources.end())
      input->sources.push_back(*from);
  }
  const int err = subscription(m.seq.get(), *from, port, true);
  if (err < 0 && err != -EBUSY) {  // -EBUSY: already connected, which is what was asked
    std::lock_guard guard(m.blocksMutex);
    for (Impl::InputPort& input : m.inputs)
      if (input.port == port.port) std::erase(input.sources, *from);
    return err;
  }
  return 0;
}

int AlsaMidiSystem::disconnectSource(MidiRef inputPort, MidiRef source) {
  Impl& m = *impl_;
  Address port;
  const auto from = address(source);
  if (!m.isOwnPort(inputPort, port) || !from) return -EINVAL;
  {
    std::lock_guard guard(m.blocksMutex);
    for (Impl::InputPort& input : m.inputs)
      if (input.port == port.port) std::erase(input.sources, *from);
  }
  // Fails with -ENOENT when the source's client has gone, which ended the subscription.
  return subscription(m.seq.get(), *from, port, false);
}

void AlsaMidiSystem::watchReaders(MidiRef source, ReaderBlock block) {
  Address port;
  if (!impl_->isOwnPort(source, port) || port.port != kPublicPort) return;
  std::lock_guard guard(impl_->blocksMutex);
  impl_->readerBlock = std::move(block);
}

std::vector<std::pair<MidiRef, MidiPortName>> AlsaMidiSystem::readerPorts() {
  std::vector<std::pair<MidiRef, MidiPortName>> ports;
  // Write permission alone: PortMidi's input ports (Mixxx's) have no subscription right.
  impl_->forEachEndpoint(SND_SEQ_PORT_CAP_WRITE, [&](Address a, std::size_t) {
    if (auto name = impl_->names(a)) ports.emplace_back(portRef(a), std::move(*name));
    return false;
  });
  return ports;
}

int AlsaMidiSystem::connectReader(MidiRef source, MidiRef reader) {
  Impl& m = *impl_;
  Address port;
  const auto to = address(reader);
  if (!m.isOwnPort(source, port) || port.port != kPublicPort || !to || to->client == m.client)
    return -EINVAL;
  {
    std::lock_guard guard(m.writeMutex);
    if (std::find(m.attached.begin(), m.attached.end(), *to) != m.attached.end())
      return kMidiAlreadyConnected;
  }
  // Asked first: for a port only its owner may subscribe, subscribing again fails with
  // -EPERM even where the subscription exists.
  if (Subscription subs = newSubscription()) {
    const snd_seq_addr_t from{static_cast<unsigned char>(m.client),
                              static_cast<unsigned char>(port.port)};
    const snd_seq_addr_t dest{static_cast<unsigned char>(to->client),
                              static_cast<unsigned char>(to->port)};
    snd_seq_port_subscribe_set_sender(subs.get(), &from);
    snd_seq_port_subscribe_set_dest(subs.get(), &dest);
    if (snd_seq_get_port_subscription(m.seq.get(), subs.get()) == 0) return kMidiAlreadyConnected;
  }
  const int err = subscription(m.seq.get(), port, *to, true);
  if (err == 0) return 0;
  if (err == -EBUSY) return kMidiAlreadyConnected;
  if (err != -EPERM) return err;
  // A port that only its owner may subscribe: address the events to it instead, which
  // needs only its write permission.
  PortInfo info = newPortInfo();
  if (!info) return -ENOMEM;
  if (const int e = snd_seq_get_any_port_info(m.seq.get(), to->client, to->port, info.get()); e < 0)
    return e;
  if (!(snd_seq_port_info_get_capability(info.get()) & SND_SEQ_PORT_CAP_WRITE)) return -EPERM;
  std::lock_guard guard(m.writeMutex);
  m.attached.push_back(*to);
  return 0;
}

int AlsaMidiSystem::send(MidiRef outputPort, MidiRef destination, const EventList& list) {
  Address port;
  const auto to = address(destination);
  if (!impl_->isOwnPort(outputPort, port) || !to) return -EINVAL;
  return impl_->write(port.port, to, list);
}

int AlsaMidiSystem::received(MidiRef source, const EventList& list) {
  Address port;
  if (!impl_->isOwnPort(source, port)) return -EINVAL;
  return impl_->write(port.port, std::nullopt, list);
}

std::string AlsaMidiSystem::describeStatus(int status) const {
  return "ALSA error " + std::to_string(status) + " (" + snd_strerror(status) + ")";
}

std::string alsaStartHint(const std::string& seqDevice) {
  if (access(seqDevice.c_str(), F_OK) != 0)
    return " Load the ALSA sequencer (sudo modprobe snd-seq).";
  if (access(seqDevice.c_str(), R_OK | W_OK) != 0)
    return " Add yourself to the audio group (sudo usermod -aG audio $USER) and log in again.";
  return "";
}

}  // namespace kavren
