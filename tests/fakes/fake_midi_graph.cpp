/*
 * Keeps an in-memory MIDI graph that tests change directly: each test-side mutator edits the
 * shared view and then calls the watch block, if one is set. Nodes and ports draw their ids from
 * one counter, and mirror ports hang off a fixed node id. link() records pending links under
 * increasing handles, while link and unlink never call the watch block. linkState reports kFailed
 * for any handle no longer held, which covers handles lost when the daemon stops.
 */
#include "fakes/fake_midi_graph.h"

#include <algorithm>

namespace kavren::testing {

void FakeMidiGraph::daemonStarts() {
  view_.connected = true;
  // The connection number grows on every start, so a restart after daemonStops shows up as a new
  // connection.
  ++view_.connection;
  changed();
}

void FakeMidiGraph::daemonStops() {
  view_.connected = false;
  view_.phones.clear();
  view_.ports.clear();
  // Links go too, so linkState on any earlier handle reports kFailed from here on.
  links.clear();
  changed();
}

GraphId FakeMidiGraph::addPhone(std::string name, std::string address) {
  // The node and its two ports take three consecutive ids; with next_ at 30 the phone is node 30,
  // its input port 31 and its output port 32.
  const GraphId node = next_++;
  view_.phones.push_back({node, std::move(name), std::move(address)});
  view_.ports.push_back({next_++, node, false, ""});
  view_.ports.push_back({next_++, node, true, ""});
  changed();
  return node;
}

void FakeMidiGraph::removeNode(GraphId node) {
  std::erase_if(view_.phones, [node](const GraphPhone& p) { return p.node == node; });
  // Port ids are gathered before the ports are erased, because the link filter below needs them.
  std::vector<GraphId> gone;
  for (const GraphPort& port : view_.ports)
    if (port.node == node) gone.push_back(port.id);
  std::erase_if(view_.ports, [node](const GraphPort& p) { return p.node == node; });
  // PipeWire ends the links of a port that goes.
  std::erase_if(links, [&](const auto& entry) {
    const Link& l = entry.second;
    return std::count(gone.begin(), gone.end(), l.output) ||
           std::count(gone.begin(), gone.end(), l.input);
  });
  changed();
}

void FakeMidiGraph::addMirror(int client, int port) {
  // All mirrors share this node id, which is below the 30 where next_ starts, so it never matches
  // a phone node.
  const GraphId bridgeNode = 20;
  const std::string base = "alsa:seq:default:client_" + std::to_string(client);
  // For client 128, port 0 this path is "alsa:seq:default:client_128:playback_0", the same string
  // mirrorPort builds.
  view_.ports.push_back({next_++, bridgeNode, false, base + ":playback_" + std::to_string(port)});
  view_.ports.push_back({next_++, bridgeNode, true, base + ":capture_" + std::to_string(port)});
  changed();
}

void FakeMidiGraph::setLinkState(GraphLink link, GraphLinkState state) {
  // at throws for a handle that is not held.
  links.at(link).state = state;
  changed();
}

void FakeMidiGraph::activateAll() {
  for (auto& [handle, link] : links)
    if (link.state == GraphLinkState::kPending) link.state = GraphLinkState::kActive;
  changed();
}

GraphId FakeMidiGraph::portOf(GraphId node, bool output) const {
  for (const GraphPort& port : view_.ports)
    if (port.node == node && port.output == output) return port.id;
  return 0;
}

GraphId FakeMidiGraph::mirrorPort(int client, int port, bool capture) const {
  const std::string path = "alsa:seq:default:client_" + std::to_string(client) +
                           (capture ? ":capture_" : ":playback_") + std::to_string(port);
  for (const GraphPort& p : view_.ports)
    if (p.path == path) return p.id;
  return 0;
}

bool FakeMidiGraph::linked(GraphId output, GraphId input) const {
  return std::any_of(links.begin(), links.end(), [&](const auto& entry) {
    return entry.second.output == output && entry.second.input == input;
  });
}

GraphLink FakeMidiGraph::link(GraphId output, GraphId input) {
  // While the daemon is down no link is recorded, linksMade does not grow and 0 is returned.
  if (!view_.connected) return 0;
  ++linksMade;
  // Handles start at 1, so 0 stays free as the refusal value.
  const GraphLink handle = nextLink_++;
  links[handle] = {output, input, GraphLinkState::kPending};
  return handle;
}

GraphLinkState FakeMidiGraph::linkState(GraphLink link) {
  auto it = links.find(link);
  return it == links.end() ? GraphLinkState::kFailed : it->second.state;
}

void FakeMidiGraph::unlink(GraphLink link) {
  links.erase(link);
}

}  // namespace kavren::testing
