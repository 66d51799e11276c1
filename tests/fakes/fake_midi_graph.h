// An in-memory PipeWire graph: tests play the daemon (coming, going, restarting), WirePlumber
// (phone nodes with their ports), PipeWire's sequencer bridge (the mirror of a sequencer port)
// and the links' progress. Changes reach the bridge's watch block at once, on the test's
// thread, as the real graph's reach it on PipeWire's.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bridge/midi_graph.h"

namespace kavren::testing {

class FakeMidiGraph final : public MidiGraph {
 public:
  // --- What the test controls. Each call tells the watch block.
  void daemonStarts();
  void daemonStops();  // every node, port and link goes with it
  // A phone node with its two ports ("in", "out"); returns the node's id.
  GraphId addPhone(std::string name, std::string address = "C0:FF:EE:00:00:01");
  void removeNode(GraphId node);
  // The sequencer bridge's mirror of the sequencer port `client`:`port`: a port that writes
  // into it and one that reads from it.
  void addMirror(int client, int port);
  void setLinkState(GraphLink link, GraphLinkState state);
  void activateAll();  // every pending link starts carrying data

  // --- What the test reads.
  struct Link {
    GraphId output, input;
    GraphLinkState state;
  };
  std::map<GraphLink, Link> links;  // live links
  int linksMade = 0;
  // The ports of a node, by direction (0: none).
  GraphId portOf(GraphId node, bool output) const;
  GraphId mirrorPort(int client, int port, bool capture) const;
  // Whether a live link joins these two ports.
  bool linked(GraphId output, GraphId input) const;

  // --- MidiGraph.
  void watch(ChangeBlock changed) override { changed_ = std::move(changed); }
  View view() override { return view_; }
  GraphLink link(GraphId output, GraphId input) override;
  GraphLinkState linkState(GraphLink link) override;
  void unlink(GraphLink link) override;

 private:
  void changed() {
    if (changed_) changed_();
  }

  View view_;
  ChangeBlock changed_;
  GraphId next_ = 30;
  GraphLink nextLink_ = 1;
};

}  // namespace kavren::testing
