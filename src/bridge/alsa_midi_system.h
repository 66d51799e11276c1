// The MIDI system on Linux: one ALSA sequencer client "Kavren Vuvo" whose port 0 is both the
// virtual source Mixxx reads and the virtual destination Mixxx writes, plus private ports that
// read from and write to the Bluetooth phone and receive the system's announcements. It turns
// the bridge's event lists (UMP MIDI 1.0 words) into sequencer events and back, so that
// channel voice, system common, real-time and system exclusive messages cross unchanged.
//
// This header knows no ALSA; alsa_midi_system.cpp holds the adapter, beside it the event
// converters (alsa_event_converters.h), the client number (alsa_client_number.h) and the
// handles (alsa_handles.h), the only files that include ALSA's headers. The receive thread
// never waits on anything but the sequencer and does not allocate per event.
//
// References (MidiRef): a port is ((client << 8) | port) + 1, so 1 ... 0x10000; the client
// itself is kClientRefBase + client number. 0 stays "none".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/midi_system.h"

namespace kavren {

class AlsaMidiSystem final : public MidiSystem {
 public:
  // The public port's fixed number stands in for CoreMIDI's fixed unique ids: Mixxx finds
  // the port again by client and port name.
  static constexpr int kPublicPort = 0;
  static constexpr MidiRef kClientRefBase = 0x01000000;

  struct Address {
    int client = 0;
    int port = 0;
    bool operator==(const Address&) const = default;
  };
  static MidiRef portRef(Address address);
  // The port a reference names; nothing for 0, a client reference or anything else.
  static std::optional<Address> address(MidiRef ref);

  AlsaMidiSystem();
  // Stops the receive thread, then closes the client, which removes its ports and
  // subscriptions.
  ~AlsaMidiSystem() override;
  AlsaMidiSystem(const AlsaMidiSystem&) = delete;
  AlsaMidiSystem& operator=(const AlsaMidiSystem&) = delete;

  // Opens the sequencer, names the client and starts the receive thread. Fails with the
  // negative errno ALSA reports (-ENOENT without /dev/snd/seq, -EACCES without permission).
  // One client per object.
  int createClient(std::string_view name, NotifyBlock notify, MidiRef& out) override;
  // Both create (or reuse) the one public port 0; the destination registers its read block.
  int createSource(MidiRef client, std::string_view name, MidiRef& out) override;
  int createDestination(MidiRef client, std::string_view name, ReceiveBlock block,
                        MidiRef& out) override;
  // Private ports (not exported, not subscribable by others).
  int createInputPort(MidiRef client, std::string_view name, ReceiveBlock block,
                      MidiRef& out) override;
  int createOutputPort(MidiRef client, std::string_view name, MidiRef& out) override;

  // Every other client's exported ports, client by client, port by port, as they are at the
  // call; System (client 0) and this client are left out.
  std::size_t sourceCount() override;
  MidiRef source(std::size_t index) override;
  std::size_t destinationCount() override;
  MidiRef destination(std::size_t index) override;
  std::optional<std::string> displayName(MidiRef object) override;
  // 0 for a port that exists (ALSA has no offline state), nothing otherwise.
  std::optional<std::int64_t> offline(MidiRef object) override;
  // The port's client name and, for a program's client whose process this one can see, that
  // process's name as /proc/PID/comm gives it (15 bytes at most) and its real user's account.
  std::optional<MidiEndpointOwner> owner(MidiRef endpoint) override;

  // Subscribes the source's port to the input port; only connected sources reach its block.
  int connectSource(MidiRef inputPort, MidiRef source) override;
  int disconnectSource(MidiRef inputPort, MidiRef source) override;
  // Events straight from the output port to `destination`, not to subscribers.
  int send(MidiRef outputPort, MidiRef destination, const EventList& list) override;
  // Events from the public port to everyone subscribed to it (Mixxx).
  int received(MidiRef source, const EventList& list) override;

  // Readers are other clients' ports subscribed to the public port. A reader connected
  // again is subscribed to it, or, where only the port's owner may subscribe (PortMidi's
  // ports, so Mixxx's), gets the public port's events addressed to it until it subscribes
  // itself or goes away.
  void watchReaders(MidiRef source, ReaderBlock block) override;
  std::vector<std::pair<MidiRef, MidiPortName>> readerPorts() override;
  int connectReader(MidiRef source, MidiRef reader) override;

  // Exported, readable and writable by others. Events reach the block only from senders that
  // hold a subscription into the port (the kernel tells the port's owner of each), which is
  // how PipeWire's bridge writes; publish() goes to the port's subscribers only.
  int createSharedPort(MidiRef client, std::string_view name, ReceiveBlock block,
                       MidiRef& out) override;
  int publish(MidiRef sharedPort, const EventList& list) override;
  std::optional<std::pair<int, int>> sequencerAddress(MidiRef ownPort) override;

  std::string errorDomain() const override { return "ALSA"; }
  // "ALSA error -2 (No such file or directory)".
  std::string describeStatus(int status) const override;

  // This client's number, or -1 before createClient succeeded.
  int clientNumber() const;
  // The client number createClient should take when it is free: the last run's. Mixxx writes
  // to the address our port had when Mixxx started, and the kernel hands a new client the
  // lowest free number, which after a restart of ours is another one whenever a lower number
  // came free meanwhile. createClient then holds the lower free numbers with throwaway clients
  // until it reaches this one, and takes the lowest free as before when it is taken.
  // Before createClient; 0 or a number outside the programs' range (128 to 191) does nothing.
  // `taken` hears the number createClient took, on the thread that calls createClient.
  void preferClientNumber(int number, std::function<void(int)> taken);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What to add to a start error's text when the sequencer device is the cause: join the
// audio group when `seqDevice` exists but may not be opened, load the sequencer module when
// it does not exist, else nothing.
std::string alsaStartHint(const std::string& seqDevice = "/dev/snd/seq");

}  // namespace kavren
