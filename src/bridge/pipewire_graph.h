// The MIDI graph on Linux desktops: the user's PipeWire daemon, reached through libpipewire,
// which is opened at run time. Without the library, without a daemon, or while the daemon is
// away, the graph is simply empty: nothing fails and nothing retries in a busy loop. It
// watches the daemon's socket folder and connects when the socket appears (and, as a safety
// net, tries again after a pause that doubles up to a minute); a daemon that stops or restarts
// is picked up the same way.
//
// This and pipewire_graph.cpp are the only files that know PipeWire. Its loop runs on a thread
// of its own, where the watch block is called.
#pragma once

#include <memory>

#include "bridge/midi_graph.h"
#include "support/log_function.h"

namespace kavren {

class PipeWireGraph final : public MidiGraph {
 public:
  // Touches nothing until watch().
  explicit PipeWireGraph(LogFunction log);
  // Ends the links this program made, disconnects and stops its threads.
  ~PipeWireGraph() override;
  PipeWireGraph(const PipeWireGraph&) = delete;
  PipeWireGraph& operator=(const PipeWireGraph&) = delete;

  // Loads the library and starts looking for the daemon.
  void watch(ChangeBlock changed) override;
  View view() override;
  GraphLink link(GraphId output, GraphId input) override;
  GraphLinkState linkState(GraphLink link) override;
  void unlink(GraphLink link) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavren
