// The MIDI system as the bridge uses it: a client with a virtual source and destination that
// Mixxx opens, an input and an output port for the Bluetooth phone, endpoint enumeration by
// index, and setup notifications. MIDI travels as event lists of Universal MIDI Packet words.
// Only the ALSA adapter's files (alsa_*.h, alsa_*.cpp) include ALSA's headers; tests use
// tests/fakes/fake_midi_system.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavren {

// A client, port or endpoint of the MIDI system; 0 means none.
using MidiRef = std::uint32_t;

inline constexpr std::uint32_t kMidiProtocol1_0 = 1;
inline constexpr std::size_t kPacketWords = 64;

// Setup notification message ids; each makes the bridge look for the Bluetooth phone again.
enum MidiNotification : int {
  kMidiSetupChanged = 1,
  kMidiObjectAdded = 2,
  kMidiObjectRemoved = 3,
  kMidiPropertyChanged = 4,
};

// Packed to 4 bytes so that one list of one packet is exactly 276 bytes, the size the
// bridge's reused injection buffer is specified in.
#pragma pack(push, 4)
struct MidiPacket {
  std::uint64_t timeStamp = 0;  // 0 means "now"
  std::uint32_t wordCount = 0;  // a received packet may claim more than 64; readers stop at 64
  std::uint32_t words[kPacketWords] = {};
};

struct EventListBuffer {
  std::uint32_t protocol = kMidiProtocol1_0;
  std::uint32_t numPackets = 0;
  MidiPacket packet;
};
#pragma pack(pop)
static_assert(sizeof(EventListBuffer) == 276, "one list of one 64-word packet");

// A read-only view of an event list, valid only during the call that hands it over.
struct EventList {
  std::uint32_t protocol = kMidiProtocol1_0;
  std::span<const MidiPacket> packets;

  static EventList of(const EventListBuffer& buffer) {
    return {buffer.protocol, {&buffer.packet, buffer.numPackets ? std::size_t{1} : 0}};
  }
};

// A port of another program by the names the user sees: its program's (client's) and its
// own. Unlike the system's numbers, these stay the same while that program runs, whatever
// happens to ours.
struct MidiPortName {
  std::string client;
  std::string port;
  bool operator==(const MidiPortName&) const = default;
};

// Who runs an endpoint: its program's client name and, where the system can tell, the name
// of the process behind that client ("bluetoothd") and the account that process runs as
// ("root"); the process is absent for the system's own clients and where the process cannot
// be seen, the account where the process or its user's account cannot.
struct MidiEndpointOwner {
  std::string client;
  std::optional<std::string> process;
  std::optional<std::string> processUser;
  bool operator==(const MidiEndpointOwner&) const = default;
};

// connectReader's answer when the port reads from the source already.
inline constexpr int kMidiAlreadyConnected = 1;

class MidiSystem {
 public:
  using NotifyBlock = std::function<void(int messageId)>;
  using ReceiveBlock = std::function<void(const EventList&)>;
  // `reader` was connected to (true) or disconnected from (false) the watched source by
  // someone other than this program. A reader that goes away with its program, or with this
  // program's port, is not reported.
  using ReaderBlock = std::function<void(const MidiPortName& reader, bool connected)>;

  virtual ~MidiSystem() = default;

  // Every create call returns 0 and fills `out`, or returns the system's non-zero status.
  virtual int createClient(std::string_view name, NotifyBlock notify, MidiRef& out) = 0;
  virtual int createSource(MidiRef client, std::string_view name, MidiRef& out) = 0;
  virtual int createInputPort(MidiRef client, std::string_view name, ReceiveBlock block,
                              MidiRef& out) = 0;
  virtual int createOutputPort(MidiRef client, std::string_view name, MidiRef& out) = 0;
  virtual int createDestination(MidiRef client, std::string_view name, ReceiveBlock block,
                                MidiRef& out) = 0;

  // Endpoints of other programs only: this program's own client and ports are never listed.
  virtual std::size_t sourceCount() = 0;
  virtual MidiRef source(std::size_t index) = 0;
  virtual std::size_t destinationCount() = 0;
  virtual MidiRef destination(std::size_t index) = 0;
  virtual std::optional<std::string> displayName(MidiRef object) = 0;
  // Non-zero while the device is offline; nothing when the property cannot be read.
  virtual std::optional<std::int64_t> offline(MidiRef object) = 0;
  // Nothing when the endpoint is gone, or on a system that cannot tell.
  virtual std::optional<MidiEndpointOwner> owner(MidiRef /*endpoint*/) { return std::nullopt; }

  virtual int connectSource(MidiRef inputPort, MidiRef source) = 0;
  virtual int disconnectSource(MidiRef inputPort, MidiRef source) = 0;
  // The list reaches `destination` unchanged.
  virtual int send(MidiRef outputPort, MidiRef destination, const EventList& list) = 0;
  // The list reaches everyone listening to the virtual `source`, as if it came from there.
  virtual int received(MidiRef source, const EventList& list) = 0;

  // Readers: ports of other programs that read what the virtual `source` sends (Mixxx's
  // input). The block runs on the system's own thread, from the call on.
  virtual void watchReaders(MidiRef source, ReaderBlock block) = 0;
  // Every port of another program that could read from a source, with its names, as they
  // are at the call.
  virtual std::vector<std::pair<MidiRef, MidiPortName>> readerPorts() = 0;
  // Makes `reader` read from the virtual `source` again: 0 when it does now,
  // kMidiAlreadyConnected when it did already, else the system's status.
  virtual int connectReader(MidiRef source, MidiRef reader) = 0;

  // A port other programs see and connect themselves to, both ways, for a phone that another
  // program's MIDI graph holds: PipeWire's sequencer bridge mirrors it, and the phone's node is
  // linked to the mirror. `block` gets what the programs that connected themselves to write
  // into the port send, and nothing from anyone else; `publish` sends a list to the programs
  // that connected themselves to read from it. Made at most once, when first needed.
  virtual int createSharedPort(MidiRef client, std::string_view name, ReceiveBlock block,
                               MidiRef& out) = 0;
  virtual int publish(MidiRef sharedPort, const EventList& list) = 0;
  // The sequencer's numbers of one of this program's ports (client, port), by which other
  // programs' views of the sequencer (PipeWire's bridge) name it; nothing for anything else.
  virtual std::optional<std::pair<int, int>> sequencerAddress(MidiRef ownPort) = 0;

  // How start errors name this system and its statuses: "ALSA" and
  // "ALSA error -2 (No such file or directory)".
  virtual std::string errorDomain() const = 0;
  virtual std::string describeStatus(int status) const = 0;
};

}  // namespace kavren
