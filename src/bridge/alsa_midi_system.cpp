#include "bridge/alsa_midi_system.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/alsa_client_number.h"
#include "bridge/alsa_event_converters.h"
#include "bridge/alsa_handles.h"
#include "support/event_fd.h"
#include "support/process_info.h"

namespace kavren {

using namespace alsa;

namespace {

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
  std::vector<int> portNumbers;  // of the ports this client made
  NotifyBlock notify;            // set before the receive thread starts, never changed after

  std::mutex blocksMutex;  // readBlock, readerBlock, inputs and the shared port's, read by
                           // the receive thread
  ReceiveBlock readBlock;
  ReaderBlock readerBlock;
  std::vector<InputPort> inputs;
  std::atomic<int> sharedPort{-1};  // written once, under blocksMutex
  ReceiveBlock sharedBlock;
  // The ports subscribed to write into the shared port, as the kernel told us.
  std::vector<Address> sharedWriters;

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
    if (port < 0) {
      // Private ports take the first number above the public one that none of ours has,
      // whatever the order in which they are made, so that port 0 is always left for Mixxx's.
      // Counted here: a kernel before 6.4 (Debian 12's 6.1) gives a second port the number of
      // an existing one when asked, and the first of the two then hides the second.
      port = kPublicPort + 1;
      while (port < kMaxPorts &&
             std::find(portNumbers.begin(), portNumbers.end(), port) != portNumbers.end())
        ++port;
      if (port == kMaxPorts) return -EBUSY;
    }
    snd_seq_port_info_set_port(info.get(), port);
    snd_seq_port_info_set_port_specified(info.get(), 1);
    if (const int err = snd_seq_create_port(seq.get(), info.get()); err < 0) return err;
    portNumbers.push_back(port);
    return port;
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
      if (from != kPublicPort) return result;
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
    } else if (ev.dest.port == sharedPort) {
      if (std::find(sharedWriters.begin(), sharedWriters.end(), from) != sharedWriters.end())
        block = &sharedBlock;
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

  void sharedWriterChanged(Address writer, bool subscribed) {
    std::lock_guard guard(blocksMutex);
    std::erase(sharedWriters, writer);
    if (subscribed) sharedWriters.push_back(writer);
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
    if (sharedPort >= 0 && ev.source.client == SND_SEQ_CLIENT_SYSTEM &&
        ev.dest.port == sharedPort && c.dest.client == client && c.dest.port == sharedPort &&
        c.sender.client != client)
      return sharedWriterChanged({c.sender.client, c.sender.port},
                                 ev.type == SND_SEQ_EVENT_PORT_SUBSCRIBED);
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

int AlsaMidiSystem::createSharedPort(MidiRef client, std::string_view name, ReceiveBlock block,
                                     MidiRef& out) {
  Impl& m = *impl_;
  if (!m.seq || client != kClientRefBase + static_cast<MidiRef>(m.client)) return -EINVAL;
  {
    std::lock_guard guard(m.blocksMutex);
    if (m.sharedPort >= 0) return -EBUSY;
    m.sharedBlock = std::move(block);
  }
  const int port = m.createPort(-1, name, kPublicCaps,
                                SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (port < 0) return port;
  {
    std::lock_guard guard(m.blocksMutex);
    m.sharedPort = port;
  }
  out = portRef({m.client, port});
  return 0;
}

int AlsaMidiSystem::publish(MidiRef sharedPort, const EventList& list) {
  Address port;
  if (!impl_->isOwnPort(sharedPort, port)) return -EINVAL;
  {
    std::lock_guard guard(impl_->blocksMutex);
    if (port.port != impl_->sharedPort) return -EINVAL;
  }
  return impl_->write(port.port, std::nullopt, list);
}

std::optional<std::pair<int, int>> AlsaMidiSystem::sequencerAddress(MidiRef ownPort) {
  Address port;
  if (!impl_->isOwnPort(ownPort, port)) return std::nullopt;
  return std::pair{port.client, port.port};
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

std::optional<MidiEndpointOwner> AlsaMidiSystem::owner(MidiRef endpoint) {
  const auto a = address(endpoint);
  ClientInfo clientInfo = newClientInfo();
  PortInfo portInfo = newPortInfo();
  if (!a || !impl_->seq || !clientInfo || !portInfo) return std::nullopt;
  // The port is asked for too, so that a client that remains without it is not its owner.
  if (snd_seq_get_any_client_info(impl_->seq.get(), a->client, clientInfo.get()) < 0 ||
      snd_seq_get_any_port_info(impl_->seq.get(), a->client, a->port, portInfo.get()) < 0)
    return std::nullopt;
  MidiEndpointOwner result{snd_seq_client_info_get_name(clientInfo.get()), std::nullopt,
                           std::nullopt};
  // The kernel's own clients have no process; a program's reports its PID (-1 or 0 where the
  // kernel or alsa-lib is too old, or the process is outside our PID namespace).
  if (snd_seq_client_info_get_type(clientInfo.get()) == SND_SEQ_USER_CLIENT) {
    const int pid = snd_seq_client_info_get_pid(clientInfo.get());
    result.process = processName(pid);
    if (result.process) result.processUser = processUser(pid);
  }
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
