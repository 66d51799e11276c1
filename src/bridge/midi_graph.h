// PipeWire's graph as the bridge uses it: the Bluetooth MIDI phones PipeWire holds (where
// BlueZ made no sequencer port for them), the ports of the nodes, and links between two ports
// that this program makes and ends. Where BlueZ runs without its MIDI plugin, WirePlumber
// makes the phone a node, and PipeWire's sequencer bridge ("Midi-Bridge") mirrors sequencer
// ports into the graph but not the reverse: the phone reaches a port of ours only through a
// link from its node to that port's mirror.
//
// The PipeWire adapter (pipewire_graph.cpp) is the only file that includes PipeWire's
// headers; tests use tests/fakes/fake_midi_graph.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kavren {

// A global object's id in PipeWire's registry.
using GraphId = std::uint32_t;

// A node PipeWire's Bluetooth plugin made for a BLE-MIDI device.
struct GraphPhone {
  GraphId node = 0;
  std::string name;     // node.description: the device's name ("Pixel 7")
  std::string address;  // api.bluez5.address
  bool operator==(const GraphPhone&) const = default;
};

struct GraphPort {
  GraphId id = 0;
  GraphId node = 0;
  bool output = false;  // the node sends through it
  // object.path where the port has one; the sequencer bridge's name the sequencer port they
  // mirror: "alsa:seq:default:client_130:playback_1" (written to it) or "...:capture_1".
  std::string path;
  bool operator==(const GraphPort&) const = default;
};

// A link made through this graph. Handles are never 0 and never reused.
using GraphLink = std::uint64_t;

enum class GraphLinkState {
  kPending,  // asked for, or made and not yet carrying data
  kActive,   // carrying data
  kFailed,   // refused, ended by PipeWire, or lost with the daemon
};

class MidiGraph {
 public:
  using ChangeBlock = std::function<void()>;

  struct View {
    // Whether a PipeWire daemon is connected. Each connection, the first and every one after
    // the daemon restarted, has a number of its own: links of an earlier one are gone.
    bool connected = false;
    std::uint64_t connection = 0;
    std::vector<GraphPhone> phones;  // in the order PipeWire announced them
    std::vector<GraphPort> ports;
  };

  virtual ~MidiGraph() = default;

  // From the call on, `changed` runs on the graph's own thread whenever what view() shows or
  // a link's state may have changed (the daemon came or went, a node, port or link came or
  // went). It must not wait. Once only.
  virtual void watch(ChangeBlock changed) = 0;
  virtual View view() = 0;
  // Asks PipeWire to link `output` (a port a node sends through) to `input`; the link ends
  // with unlink(), with either port, or when this program ends. 0 when no daemon is connected.
  virtual GraphLink link(GraphId output, GraphId input) = 0;
  virtual GraphLinkState linkState(GraphLink link) = 0;
  virtual void unlink(GraphLink link) = 0;
};

}  // namespace kavren
