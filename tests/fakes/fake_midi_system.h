// An in-memory MIDI system: tests play Mixxx (writing to the virtual destination, reading
// the virtual source) and Bluetooth devices (endpoints that come and go), and can make any
// create step fail.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/midi_system.h"

namespace kavren::testing {

using Words = std::vector<std::uint32_t>;

class FakeMidiSystem final : public MidiSystem {
 public:
  // --- What the test controls.
  // Makes the create step that uses this name fail ("client", "virtual source", "input port",
  // "output port", "virtual destination") with `status`.
  void failStep(std::string step, int status) { failures_[std::move(step)] = status; }
  MidiRef addSource(std::string name, std::int64_t offline = 0);
  MidiRef addDestination(std::string name);
  void removeEndpoint(MidiRef ref);
  void setOffline(MidiRef ref, std::int64_t offline) { endpoints_[ref].offline = offline; }
  // Who runs the endpoint; without it the system cannot tell.
  void setOwner(MidiRef ref, MidiEndpointOwner owner) { endpoints_[ref].owner = std::move(owner); }
  void notify(int messageId);
  // Mixxx writes to the virtual destination: one list of one packet holding `words`.
  void mixxxSends(const Words& words);
  // A device's source sends; it reaches the bridge only while connected to the input port.
  void deviceSends(MidiRef source, const Words& words);
  // Any list, for tests that need several packets or odd word counts.
  void mixxxSendsList(const EventList& list);
  // Readers: ports of other programs that can read from the virtual source. A user (or the
  // port's program) connects or disconnects one, which the watch block hears of; removing
  // one, as its program ending does, is not reported.
  MidiRef addReaderPort(std::string client, std::string port);
  void removeReaderPort(MidiRef ref);
  void userConnectsReader(MidiRef ref);
  void userDisconnectsReader(MidiRef ref);
  // connectReader fails with this status while it is non-zero.
  int connectReaderFailure = 0;
  // PipeWire's sequencer bridge writes into the shared port, as it does for the phone's node
  // linked to the port's mirror.
  void pipeWireWrites(const Words& words);
  // createSharedPort fails with this status while it is non-zero.
  int sharedPortFailure = 0;
  // The sequencer client number the fake's own ports have (the shared port is its port 3).
  static constexpr int kClientNumber = 130;
  static constexpr int kSharedPortNumber = 3;

  // --- What the test reads.
  struct Sent {
    MidiRef port, destination;
    Words words;
  };
  std::vector<Sent> sent;      // lists sent to endpoints (the Bluetooth phone)
  std::vector<Words> toMixxx;  // lists that reached the virtual source, one per list
  // Requests for Mixxx's lights and levels (control 0x66 on channel 16) that reached it.
  int lightRequests = 0;
  static constexpr std::uint32_t kResyncWord = 0x20BF667F;
  std::vector<std::uint64_t> toMixxxTimeStamps;
  std::set<std::pair<MidiRef, MidiRef>> connections;  // (input port, source)
  std::set<MidiRef> readers;            // reader ports reading from the virtual source
  std::vector<MidiRef> readerConnects;  // connectReader calls that connected, in order
  MidiRef watchedSource = 0;
  std::vector<std::string> created;  // names of created objects, in order
  MidiRef clientRef = 0, sourceRef = 0, inPortRef = 0, outPortRef = 0, destRef = 0;
  MidiRef sharedPortRef = 0;
  int sharedPortsMade = 0;
  std::vector<Words> published;  // lists published on the shared port, one per list

  // --- MidiSystem.
  int createClient(std::string_view name, NotifyBlock notify, MidiRef& out) override;
  int createSource(MidiRef client, std::string_view name, MidiRef& out) override;
  int createInputPort(MidiRef client, std::string_view name, ReceiveBlock block,
                      MidiRef& out) override;
  int createOutputPort(MidiRef client, std::string_view name, MidiRef& out) override;
  int createDestination(MidiRef client, std::string_view name, ReceiveBlock block,
                        MidiRef& out) override;
  std::size_t sourceCount() override;
  MidiRef source(std::size_t index) override;
  std::size_t destinationCount() override;
  MidiRef destination(std::size_t index) override;
  std::optional<std::string> displayName(MidiRef object) override;
  std::optional<std::int64_t> offline(MidiRef object) override;
  std::optional<MidiEndpointOwner> owner(MidiRef object) override;
  int connectSource(MidiRef inputPort, MidiRef source) override;
  int disconnectSource(MidiRef inputPort, MidiRef source) override;
  int send(MidiRef outputPort, MidiRef destination, const EventList& list) override;
  int received(MidiRef source, const EventList& list) override;
  void watchReaders(MidiRef source, ReaderBlock block) override;
  std::vector<std::pair<MidiRef, MidiPortName>> readerPorts() override;
  int connectReader(MidiRef source, MidiRef reader) override;
  int createSharedPort(MidiRef client, std::string_view name, ReceiveBlock block,
                       MidiRef& out) override;
  int publish(MidiRef sharedPort, const EventList& list) override;
  std::optional<std::pair<int, int>> sequencerAddress(MidiRef ownPort) override;
  std::string errorDomain() const override { return "ALSA"; }
  std::string describeStatus(int status) const override;

 private:
  struct Endpoint {
    std::string name;
    bool isSource = false;
    std::int64_t offline = 0;
    std::optional<MidiEndpointOwner> owner;
  };
  int step(std::string_view name);
  static Words wordsOf(const EventList& list);

  MidiRef next_ = 100;
  std::map<std::string, int> failures_;
  std::map<MidiRef, Endpoint> endpoints_;  // ordered by creation, which is index order
  NotifyBlock notify_;
  ReceiveBlock inputBlock_, readBlock_, sharedBlock_;
  ReaderBlock readerBlock_;
  std::map<MidiRef, MidiPortName> readerPorts_;
};

}  // namespace kavren::testing
