// The ALSA adapter against a real kernel sequencer. Runs inside the VM of scripts/vm/run.sh
// (the host has no sound modules): test clients play Mixxx and a Bluetooth phone and talk to
// the adapter's ports through the kernel, with ALSA's own API and with aconnect.
// WithoutSequencer.* runs in a VM booted without the sound modules.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/alsa_midi_system.h"
#include "support/process_info.h"

namespace kavren {
namespace {

using Words = std::vector<std::uint32_t>;
using Bytes = std::vector<std::uint8_t>;
using Address = AlsaMidiSystem::Address;
constexpr auto kWait = std::chrono::seconds(5);

// ---- Event lists ----------------------------------------------------------------------------

// Words as one list, split into 64-word packets.
struct OwnedList {
  std::vector<MidiPacket> packets;
  explicit OwnedList(const Words& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i % kPacketWords == 0) packets.emplace_back();
      MidiPacket& p = packets.back();
      p.words[p.wordCount++] = words[i];
    }
  }
  EventList view() const { return {kMidiProtocol1_0, packets}; }
};

Words wordsOf(const EventList& list) {
  Words words;
  for (const MidiPacket& p : list.packets)
    for (std::uint32_t i = 0; i < p.wordCount && i < kPacketWords; ++i) words.push_back(p.words[i]);
  return words;
}

// What a block received, for the test thread to wait on.
template <class T>
class Inbox {
 public:
  void put(T item) {
    std::lock_guard guard(mutex_);
    items_.push_back(std::move(item));
    changed_.notify_all();
  }
  // Waits until `ready(items)` holds; returns what arrived.
  template <class Ready>
  std::vector<T> waitUntil(Ready ready) {
    std::unique_lock guard(mutex_);
    changed_.wait_for(guard, kWait, [&] { return ready(items_); });
    return items_;
  }
  std::vector<T> waitForCount(std::size_t n) {
    return waitUntil([n](const std::vector<T>& items) { return items.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> items_;
};

// Words of every list a block got, in arrival order.
struct WordInbox {
  Inbox<Words> lists;
  MidiSystem::ReceiveBlock block() {
    return [this](const EventList& list) { lists.put(wordsOf(list)); };
  }
  Words waitForWords(std::size_t n) {
    Words all;
    lists.waitUntil([&](const std::vector<Words>& got) {
      std::size_t count = 0;
      for (const Words& w : got) count += w.size();
      return count >= n;
    });
    for (const Words& w : lists.waitForCount(0)) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
};

// ---- Sequencer events as the test writes and expects them ---------------------------------------

struct Event {
  snd_seq_event_type_t type = SND_SEQ_EVENT_NONE;
  int channel = 0;
  int a = 0;  // note, controller number or value
  int b = 0;  // velocity or controller value
  Bytes sysex;
};

snd_seq_event_t toAlsa(const Event& e) {
  snd_seq_event_t ev;
  snd_seq_ev_clear(&ev);
  ev.type = e.type;
  switch (e.type) {
    case SND_SEQ_EVENT_NOTEON:
    case SND_SEQ_EVENT_NOTEOFF:
    case SND_SEQ_EVENT_KEYPRESS:
      ev.data.note.channel = static_cast<unsigned char>(e.channel);
      ev.data.note.note = static_cast<unsigned char>(e.a);
      ev.data.note.velocity = static_cast<unsigned char>(e.b);
      break;
    case SND_SEQ_EVENT_CONTROLLER:
      ev.data.control.channel = static_cast<unsigned char>(e.channel);
      ev.data.control.param = static_cast<unsigned>(e.a);
      ev.data.control.value = e.b;
      break;
    case SND_SEQ_EVENT_SYSEX:
      snd_seq_ev_set_sysex(&ev, static_cast<unsigned>(e.sysex.size()),
                           const_cast<std::uint8_t*>(e.sysex.data()));
      break;
    default:
      ev.data.control.channel = static_cast<unsigned char>(e.channel);
      ev.data.control.value = e.a;
      break;
  }
  return ev;
}

Event fromAlsa(const snd_seq_event_t& ev) {
  Event e;
  e.type = ev.type;
  switch (ev.type) {
    case SND_SEQ_EVENT_NOTEON:
    case SND_SEQ_EVENT_NOTEOFF:
    case SND_SEQ_EVENT_KEYPRESS:
      e.channel = ev.data.note.channel;
      e.a = ev.data.note.note;
      e.b = ev.data.note.velocity;
      break;
    case SND_SEQ_EVENT_CONTROLLER:
      e.channel = ev.data.control.channel;
      e.a = static_cast<int>(ev.data.control.param);
      e.b = ev.data.control.value;
      break;
    case SND_SEQ_EVENT_SYSEX: {
      const auto* p = static_cast<const std::uint8_t*>(ev.data.ext.ptr);
      e.sysex.assign(p, p + ev.data.ext.len);
      break;
    }
    case SND_SEQ_EVENT_CLOCK:
    case SND_SEQ_EVENT_START:
      break;
    default:
      e.channel = ev.data.control.channel;
      e.a = ev.data.control.value;
      break;
  }
  return e;
}

std::string text(const Event& e) {
  std::ostringstream out;
  out << "type " << int{e.type} << " ch " << e.channel << " " << e.a << " " << e.b;
  for (std::uint8_t byte : e.sysex) out << " " << std::hex << int{byte};
  return out.str();
}

std::vector<std::string> texts(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(text(e));
  return out;
}

Bytes sysexOf(std::size_t dataBytes) {
  Bytes bytes{0xF0};
  for (std::size_t i = 0; i < dataBytes; ++i) bytes.push_back(static_cast<std::uint8_t>(i % 0x80));
  bytes.push_back(0xF7);
  return bytes;
}

// Each message in both forms: the UMP words the bridge hands over and the sequencer event
// Mixxx or the phone sees.
struct Message {
  Words words;
  Event event;
};

const std::vector<Message>& messages() {
  static const std::vector<Message> table = {
      {{0x20903C7F}, {SND_SEQ_EVENT_NOTEON, 0, 60, 127, {}}},
      {{0x20913C00}, {SND_SEQ_EVENT_NOTEON, 1, 60, 0, {}}},  // velocity 0 stays a note-on
      {{0x20823D40}, {SND_SEQ_EVENT_NOTEOFF, 2, 61, 64, {}}},
      {{0x20A33E10}, {SND_SEQ_EVENT_KEYPRESS, 3, 62, 16, {}}},
      {{0x20BF0742}, {SND_SEQ_EVENT_CONTROLLER, 15, 7, 0x42, {}}},
      {{0x20C50500}, {SND_SEQ_EVENT_PGMCHANGE, 5, 5, 0, {}}},
      {{0x20D03300}, {SND_SEQ_EVENT_CHANPRESS, 0, 0x33, 0, {}}},
      {{0x20E00000}, {SND_SEQ_EVENT_PITCHBEND, 0, -8192, 0, {}}},
      {{0x20E10040}, {SND_SEQ_EVENT_PITCHBEND, 1, 0, 0, {}}},
      {{0x20E27F7F}, {SND_SEQ_EVENT_PITCHBEND, 2, 8191, 0, {}}},
      {{0x10F20102}, {SND_SEQ_EVENT_SONGPOS, 0, 257, 0, {}}},
      {{0x10F80000}, {SND_SEQ_EVENT_CLOCK, 0, 0, 0, {}}},
      {{0x10FA0000}, {SND_SEQ_EVENT_START, 0, 0, 0, {}}},
      {{0x30047E7F, 0x06010000},
       {SND_SEQ_EVENT_SYSEX, 0, 0, 0, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}}},
      // 20 data bytes: start, continue, continue, end; one event again on the other side.
      {{0x30160001, 0x02030405, 0x30260607, 0x08090A0B, 0x30260C0D, 0x0E0F1011, 0x30321213,
        0x00000000},
       {SND_SEQ_EVENT_SYSEX, 0, 0, 0, sysexOf(20)}},
  };
  return table;
}

// ---- A test client: Mixxx, or a phone that BlueZ would show ------------------------------------

struct SeqClose {
  void operator()(snd_seq_t* seq) const { snd_seq_close(seq); }
};

class TestClient {
 public:
  TestClient(const char* clientName, const char* portName) {
    snd_seq_t* raw = nullptr;
    if (snd_seq_open(&raw, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return;
    seq_.reset(raw);
    snd_seq_set_client_name(raw, clientName);
    port_ = snd_seq_create_simple_port(raw, portName,
                                       SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ |
                                           SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                       SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE);
    snd_seq_set_client_pool_input(raw, 2000);
  }
  bool ok() const { return seq_ && port_ >= 0; }
  snd_seq_t* seq() const { return seq_.get(); }
  Address address() const { return {snd_seq_client_id(seq_.get()), port_}; }
  void close() { seq_.reset(); }

  // Mixxx opening the controller: it reads the port and writes to it.
  void listenTo(Address a) { ASSERT_EQ(snd_seq_connect_from(seq(), port_, a.client, a.port), 0); }
  void writeTo(Address a) { ASSERT_EQ(snd_seq_connect_to(seq(), port_, a.client, a.port), 0); }

  // `to` set: straight to that port; else to this port's subscribers.
  void write(const Event& e, std::optional<Address> to = std::nullopt) {
    snd_seq_event_t ev = toAlsa(e);
    snd_seq_ev_set_source(&ev, static_cast<unsigned char>(port_));
    if (to) {
      snd_seq_ev_set_dest(&ev, static_cast<unsigned char>(to->client),
                          static_cast<unsigned char>(to->port));
    } else {
      snd_seq_ev_set_subs(&ev);
    }
    snd_seq_ev_set_direct(&ev);
    ASSERT_GE(snd_seq_event_output_direct(seq(), &ev), 0);
  }

  // The next event on this client, with the address it came from; nothing after 5 s.
  std::optional<std::pair<Event, Address>> read() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      snd_seq_event_t* ev = nullptr;
      const int r = snd_seq_event_input(seq(), &ev);
      if (r >= 0 && ev) {
        if (ev->type == SND_SEQ_EVENT_PORT_SUBSCRIBED ||
            ev->type == SND_SEQ_EVENT_PORT_UNSUBSCRIBED)
          continue;
        return std::pair{fromAlsa(*ev), Address{ev->source.client, ev->source.port}};
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fds[4];
      const int n = snd_seq_poll_descriptors(seq(), fds, 4, POLLIN);
      poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    }
  }
  std::vector<Event> readEvents(std::size_t n) {
    std::vector<Event> events;
    while (events.size() < n) {
      auto got = read();
      if (!got) break;
      events.push_back(got->first);
    }
    return events;
  }

 private:
  std::unique_ptr<snd_seq_t, SeqClose> seq_;
  int port_ = -1;
};

// ---- The adapter, started the way the bridge starts it -----------------------------------------

struct Adapter {
  // The inboxes outlive the adapter, whose receive thread writes to them until it stops.
  Inbox<int> notifications;
  WordInbox fromMixxx, fromPhone;
  AlsaMidiSystem midi;
  MidiRef client = 0, source = 0, inPort = 0, outPort = 0, dest = 0;

  Adapter() {
    EXPECT_EQ(
        midi.createClient("Kavren Vuvo", [this](int id) { notifications.put(id); }, client), 0);
    EXPECT_EQ(midi.createSource(client, "Kavren Vuvo", source), 0);
    EXPECT_EQ(midi.createInputPort(client, "from phone", fromPhone.block(), inPort), 0);
    EXPECT_EQ(midi.createOutputPort(client, "to phone", outPort), 0);
    EXPECT_EQ(midi.createDestination(client, "Kavren Vuvo", fromMixxx.block(), dest), 0);
  }
  Address port0() const { return {midi.clientNumber(), 0}; }
};

std::string run(const char* command) {
  std::string out;
  if (FILE* pipe = popen(command, "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

std::optional<snd_seq_port_info_t*> portInfo(snd_seq_t* seq, Address a, snd_seq_port_info_t* info) {
  if (snd_seq_get_any_port_info(seq, a.client, a.port, info) < 0) return std::nullopt;
  return info;
}

// ---- The public port ------------------------------------------------------------------------

TEST(AlsaSequencer, PublishesOneDuplexPortZeroNamedKavrenVuvo) {
  Adapter adapter;
  const int client = adapter.midi.clientNumber();
  ASSERT_GT(client, 0);
  EXPECT_EQ(adapter.source, adapter.dest);
  EXPECT_EQ(AlsaMidiSystem::address(adapter.source), (Address{client, 0}));
  EXPECT_NE(AlsaMidiSystem::address(adapter.inPort)->port, 0);
  EXPECT_NE(AlsaMidiSystem::address(adapter.outPort)->port, 0);

  TestClient probe("Probe", "probe");
  ASSERT_TRUE(probe.ok());
  snd_seq_port_info_t* info = nullptr;
  ASSERT_EQ(snd_seq_port_info_malloc(&info), 0);
  std::unique_ptr<snd_seq_port_info_t, void (*)(snd_seq_port_info_t*)> owned(
      info, snd_seq_port_info_free);
  ASSERT_TRUE(portInfo(probe.seq(), {client, 0}, info));
  EXPECT_STREQ(snd_seq_port_info_get_name(info), "Kavren Vuvo");
  const unsigned caps = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ |
                        SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
  EXPECT_EQ(snd_seq_port_info_get_capability(info) & caps, caps);
  EXPECT_EQ(snd_seq_port_info_get_capability(info) & SND_SEQ_PORT_CAP_NO_EXPORT, 0u);
  EXPECT_EQ(snd_seq_port_info_get_type(info),
            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);

  // The phone's ports are private: no one else may subscribe to them.
  for (MidiRef ref : {adapter.inPort, adapter.outPort}) {
    ASSERT_TRUE(portInfo(probe.seq(), *AlsaMidiSystem::address(ref), info));
    const unsigned c = snd_seq_port_info_get_capability(info);
    EXPECT_TRUE(c & SND_SEQ_PORT_CAP_NO_EXPORT) << snd_seq_port_info_get_name(info);
    EXPECT_FALSE(c & (SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_SUBS_WRITE));
  }

  // As users and Mixxx see it.
  const std::string listing = run("aconnect -l");
  std::printf("aconnect -l:\n%s", listing.c_str());
  const std::string client_line = "client " + std::to_string(client) + ": 'Kavren Vuvo' [type=user";
  EXPECT_NE(listing.find(client_line), std::string::npos);
  EXPECT_NE(listing.find("    0 'Kavren Vuvo"), std::string::npos);
  EXPECT_EQ(listing.find("from phone"), std::string::npos);
  EXPECT_EQ(listing.find("to phone"), std::string::npos);

  std::ifstream proc("/proc/asound/seq/clients");
  const std::string clients((std::istreambuf_iterator<char>(proc)), {});
  EXPECT_NE(clients.find("\"Kavren Vuvo\" [User"), std::string::npos) << clients;
  EXPECT_NE(clients.find("Port   0 : \"Kavren Vuvo\" (RWe-)"), std::string::npos) << clients;
}

// ---- The client number ----------------------------------------------------------------------

// Mixxx writes to the client number our port had when Mixxx started. A new run takes the last
// run's number even when a lower one came free meanwhile, and the lowest free one when another
// program has it now.
TEST(AlsaSequencer, ANewRunTakesTheLastRunsClientNumberWhileItIsFree) {
  const auto start = [](AlsaMidiSystem& midi) {
    MidiRef client = 0;
    return midi.createClient("Kavren Vuvo", [](int) {}, client);
  };
  int last = -1, lowest = -1;
  {
    // Another program has the lowest free number when the last run starts, and ends later.
    TestClient earlier("Earlier", "in");
    ASSERT_TRUE(earlier.ok());
    lowest = snd_seq_client_id(earlier.seq());
    AlsaMidiSystem lastRun;
    ASSERT_EQ(start(lastRun), 0);
    last = lastRun.clientNumber();
    ASSERT_GT(last, lowest);
  }

  std::vector<int> taken;
  AlsaMidiSystem next;
  next.preferClientNumber(last, [&taken](int number) { taken.push_back(number); });
  ASSERT_EQ(start(next), 0);
  EXPECT_EQ(next.clientNumber(), last);
  EXPECT_EQ(taken, std::vector<int>{last});
  {
    // The throwaway clients that held the lower numbers are gone again.
    TestClient probe("Probe", "probe");
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(snd_seq_client_id(probe.seq()), lowest);
  }

  // `next` has the number now: another run that prefers it takes the lowest free instead.
  AlsaMidiSystem other;
  other.preferClientNumber(last, nullptr);
  ASSERT_EQ(start(other), 0);
  EXPECT_EQ(other.clientNumber(), lowest);
}

TEST(AlsaSequencer, MixxxReceivesWhatTheBridgeSendsInOrder) {
  Adapter adapter;
  TestClient mixxx("Mixxx", "Mixxx input");
  ASSERT_TRUE(mixxx.ok());
  mixxx.listenTo(adapter.port0());

  Words all;
  std::vector<Event> expected;
  for (const Message& m : messages()) {
    all.insert(all.end(), m.words.begin(), m.words.end());
    expected.push_back(m.event);
  }
  OwnedList list(all);
  ASSERT_EQ(adapter.midi.received(adapter.source, list.view()), 0);
  EXPECT_EQ(texts(mixxx.readEvents(expected.size())), texts(expected));
}

TEST(AlsaSequencer, WhatMixxxWritesReachesTheReadBlockUnchanged) {
  Adapter adapter;
  TestClient mixxx("Mixxx", "Mixxx output");
  ASSERT_TRUE(mixxx.ok());
  mixxx.writeTo(adapter.port0());

  Words expected;
  for (const Message& m : messages()) {
    mixxx.write(m.event);
    expected.insert(expected.end(), m.words.begin(), m.words.end());
  }
  EXPECT_EQ(adapter.fromMixxx.waitForWords(expected.size()), expected);
}

// ---- The Bluetooth phone ----------------------------------------------------------------------

std::optional<MidiRef> findByName(AlsaMidiSystem& midi, bool sources, const std::string& name,
                                  std::vector<std::string>* all = nullptr) {
  std::optional<MidiRef> found;
  const std::size_t n = sources ? midi.sourceCount() : midi.destinationCount();
  for (std::size_t i = 0; i < n; ++i) {
    const MidiRef ref = sources ? midi.source(i) : midi.destination(i);
    const auto shown = midi.displayName(ref);
    if (all) all->push_back(shown.value_or("?"));
    if (shown == name && !found) found = ref;
  }
  return found;
}

TEST(AlsaSequencer, BluetoothPhoneIsFoundConnectedAndLosesItsPlaceWhenItLeaves) {
  Adapter adapter;
  AlsaMidiSystem& midi = adapter.midi;
  TestClient phone("Pixel", "Test Bluetooth");
  ASSERT_TRUE(phone.ok());

  // Enumerated both ways; our own client and System never are.
  std::vector<std::string> names;
  const auto src = findByName(midi, true, "Test Bluetooth", &names);
  const auto dst = findByName(midi, false, "Test Bluetooth", &names);
  ASSERT_TRUE(src && dst);
  for (const std::string& name : names) {
    EXPECT_EQ(name.find("Kavren"), std::string::npos) << name;
    EXPECT_NE(name, "Announce");
    EXPECT_NE(name, "Timer");
  }
  for (std::size_t i = 0; i < midi.sourceCount(); ++i) {
    const auto a = AlsaMidiSystem::address(midi.source(i));
    ASSERT_TRUE(a);
    EXPECT_NE(a->client, 0);
    EXPECT_NE(a->client, midi.clientNumber());
  }
  EXPECT_EQ(midi.offline(*src), 0);

  // Who runs it: the client's name, its process (this test's) and that process's user (root
  // in the VM), and no process for the kernel's own "Midi Through".
  std::string self;
  {
    std::ifstream comm("/proc/self/comm");
    std::getline(comm, self);
  }
  EXPECT_EQ(midi.owner(*src), (MidiEndpointOwner{"Pixel", self, processUser(getpid())}));
  EXPECT_EQ(midi.owner(*dst), (MidiEndpointOwner{"Pixel", self, processUser(getpid())}));
  if (const auto through = findByName(midi, true, "Midi Through Port-0")) {
    EXPECT_EQ(midi.owner(*through),
              (MidiEndpointOwner{"Midi Through", std::nullopt, std::nullopt}));
  }
  EXPECT_EQ(midi.owner(0), std::nullopt);

  // Connected: the phone's events reach the input block; a stray writer's do not.
  ASSERT_EQ(midi.connectSource(adapter.inPort, *src), 0);
  TestClient stranger("Stranger", "stranger");
  ASSERT_TRUE(stranger.ok());
  stranger.write({SND_SEQ_EVENT_NOTEON, 9, 1, 1, {}}, *AlsaMidiSystem::address(adapter.inPort));
  phone.write({SND_SEQ_EVENT_NOTEON, 0, 60, 127, {}});
  EXPECT_EQ(adapter.fromPhone.waitForWords(1), (Words{0x20903C7F}));

  // The phone's system exclusive, handed on as the bridge does, reaches Mixxx unchanged; a
  // long one arrives as consecutive chunks of the same bytes.
  TestClient mixxx("Mixxx", "Mixxx input");
  ASSERT_TRUE(mixxx.ok());
  mixxx.listenTo(adapter.port0());
  const Bytes longSysex = sysexOf(600);
  phone.write({SND_SEQ_EVENT_SYSEX, 0, 0, 0, longSysex});
  const auto lists = adapter.fromPhone.lists.waitForCount(2);
  ASSERT_EQ(lists.size(), 2u);
  ASSERT_EQ(midi.received(adapter.source, OwnedList(lists[1]).view()), 0);
  Bytes atMixxx;
  while (atMixxx.size() < longSysex.size()) {
    auto got = mixxx.read();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->first.type, SND_SEQ_EVENT_SYSEX);
    EXPECT_LE(got->first.sysex.size(), 256u);
    atMixxx.insert(atMixxx.end(), got->first.sysex.begin(), got->first.sysex.end());
  }
  EXPECT_EQ(atMixxx, longSysex);

  // send() goes straight from "to phone" to the phone, and Mixxx's system exclusive crosses
  // unchanged.
  mixxx.writeTo(adapter.port0());
  const Event identity{SND_SEQ_EVENT_SYSEX, 0, 0, 0, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}};
  mixxx.write(identity);
  const Words identityWords = adapter.fromMixxx.waitForWords(2);
  ASSERT_EQ(midi.send(adapter.outPort, *dst, OwnedList(identityWords).view()), 0);
  ASSERT_EQ(midi.send(adapter.outPort, *dst, OwnedList({0x20913C00}).view()), 0);
  auto got = phone.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(text(got->first), text(identity));
  EXPECT_EQ(got->second, *AlsaMidiSystem::address(adapter.outPort));
  got = phone.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(text(got->first), text({SND_SEQ_EVENT_NOTEON, 1, 60, 0, {}}));

  // Disconnected: the subscription is gone.
  ASSERT_EQ(midi.disconnectSource(adapter.inPort, *src), 0);
  snd_seq_port_subscribe_t* subs = nullptr;
  ASSERT_EQ(snd_seq_port_subscribe_malloc(&subs), 0);
  const snd_seq_addr_t sender{static_cast<unsigned char>(phone.address().client),
                              static_cast<unsigned char>(phone.address().port)};
  const auto in = *AlsaMidiSystem::address(adapter.inPort);
  const snd_seq_addr_t receiver{static_cast<unsigned char>(in.client),
                                static_cast<unsigned char>(in.port)};
  snd_seq_port_subscribe_set_sender(subs, &sender);
  snd_seq_port_subscribe_set_dest(subs, &receiver);
  EXPECT_LT(snd_seq_get_port_subscription(phone.seq(), subs), 0);
  snd_seq_port_subscribe_free(subs);

  // Leaving: a removal notification, and the phone is gone from every list.
  const auto before = adapter.notifications.waitForCount(0).size();
  phone.close();
  const auto notes = adapter.notifications.waitUntil([&](const std::vector<int>& ids) {
    return std::find(ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end(),
                     kMidiObjectRemoved) != ids.end();
  });
  EXPECT_NE(std::find(notes.begin() + static_cast<std::ptrdiff_t>(before), notes.end(),
                      kMidiObjectRemoved),
            notes.end());
  EXPECT_FALSE(findByName(midi, true, "Test Bluetooth"));
  EXPECT_FALSE(findByName(midi, false, "Test Bluetooth"));
  EXPECT_EQ(midi.displayName(*src), std::nullopt);
  EXPECT_EQ(midi.offline(*src), std::nullopt);
  EXPECT_EQ(midi.owner(*src), std::nullopt);
}

TEST(AlsaSequencer, ANewDeviceIsAnnounced) {
  Adapter adapter;
  // The receive thread takes events in order: once Mixxx's note is through, every
  // announcement of the start-up (our own ports, Mixxx's client) has been handled too.
  TestClient mixxx("Mixxx", "Mixxx output");
  ASSERT_TRUE(mixxx.ok());
  mixxx.write({SND_SEQ_EVENT_NOTEON, 0, 60, 127, {}}, adapter.port0());
  ASSERT_EQ(adapter.fromMixxx.waitForWords(1).size(), 1u);
  const auto before = static_cast<std::ptrdiff_t>(adapter.notifications.waitForCount(0).size());

  TestClient phone("Pixel", "Pixel Bluetooth");
  ASSERT_TRUE(phone.ok());
  const auto ids = adapter.notifications.waitUntil([&](const std::vector<int>& got) {
    return std::find(got.begin() + before, got.end(), kMidiObjectAdded) != got.end();
  });
  EXPECT_NE(std::find(ids.begin() + before, ids.end(), kMidiObjectAdded), ids.end());
}

// PipeWire's sequencer bridge subscribes its own client to the port it mirrors, then writes
// to it; anyone else's writes are not the phone's.
TEST(AlsaSequencer, TheSharedPortHearsOnlyItsSubscribedWritersAndPublishesToItsReaders) {
  Adapter adapter;
  AlsaMidiSystem& midi = adapter.midi;
  WordInbox fromPipeWire;
  MidiRef shared = 0;
  ASSERT_EQ(
      midi.createSharedPort(adapter.client, "phone through PipeWire", fromPipeWire.block(), shared),
      0);
  MidiRef again = 0;
  EXPECT_EQ(midi.createSharedPort(adapter.client, "again", fromPipeWire.block(), again), -EBUSY);
  const auto address = midi.sequencerAddress(shared);
  ASSERT_TRUE(address);
  EXPECT_EQ(address->first, midi.clientNumber());
  EXPECT_NE(address->second, 0);
  const Address at{address->first, address->second};
  // Every port of ours has a number of its own.
  for (const MidiRef own : {adapter.inPort, adapter.outPort, adapter.source})
    EXPECT_NE(AlsaMidiSystem::address(own)->port, at.port);
  EXPECT_NE(AlsaMidiSystem::address(adapter.inPort)->port,
            AlsaMidiSystem::address(adapter.outPort)->port);
  EXPECT_EQ(midi.sequencerAddress(0), std::nullopt);

  // Exported, unlike the private ports, so PipeWire's bridge mirrors it.
  const std::string listing = run("aconnect -l");
  EXPECT_NE(listing.find("phone through PipeWire"), std::string::npos) << listing;

  TestClient stranger("Stranger", "stranger");
  TestClient pipeWire("PipeWire-RT-Event", "input");
  ASSERT_TRUE(stranger.ok() && pipeWire.ok());
  stranger.write({SND_SEQ_EVENT_NOTEON, 9, 1, 1, {}}, at);
  pipeWire.writeTo(at);
  pipeWire.write({SND_SEQ_EVENT_CONTROLLER, 0, 7, 64, {}}, at);
  stranger.write({SND_SEQ_EVENT_NOTEON, 9, 2, 2, {}}, at);
  pipeWire.write({SND_SEQ_EVENT_NOTEON, 0, 60, 127, {}}, at);
  EXPECT_EQ(fromPipeWire.waitForWords(2), (Words{0x20B00740, 0x20903C7F}));
  // Mixxx's read block heard none of it.
  EXPECT_TRUE(adapter.fromMixxx.lists.waitForCount(0).empty());

  // publish() reaches the programs subscribed to read from the port, and only the shared port
  // publishes.
  pipeWire.listenTo(at);
  ASSERT_EQ(midi.publish(shared, OwnedList({0x20913C00}).view()), 0);
  auto got = pipeWire.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(text(got->first), text({SND_SEQ_EVENT_NOTEON, 1, 60, 0, {}}));
  EXPECT_EQ(got->second, at);
  EXPECT_EQ(midi.publish(adapter.source, OwnedList({0x20913C00}).view()), -EINVAL);
}

// ---- No sequencer -----------------------------------------------------------------------------

TEST(WithoutSequencer, CreateClientFailsWithTheAlsaErrorAndTheModprobeHint) {
  if (access("/dev/snd/seq", F_OK) == 0) GTEST_SKIP() << "runs in a VM without snd-seq";
  AlsaMidiSystem midi;
  MidiRef client = 0;
  const int status = midi.createClient("Kavren Vuvo", [](int) {}, client);
  EXPECT_EQ(status, -ENOENT);
  EXPECT_EQ(client, 0u);
  EXPECT_EQ(midi.errorDomain(), "ALSA");
  EXPECT_EQ(midi.describeStatus(status), "ALSA error -2 (No such file or directory)");
  EXPECT_EQ(alsaStartHint(), " Load the ALSA sequencer (sudo modprobe snd-seq).");
  // Nothing else works without a client, and nothing hangs on the way out.
  MidiRef port = 0;
  EXPECT_NE(midi.createSource(client, "Kavren Vuvo", port), 0);
  EXPECT_EQ(midi.sourceCount(), 0u);
}

}  // namespace
}  // namespace kavren
