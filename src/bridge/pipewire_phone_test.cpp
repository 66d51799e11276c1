#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/bridge_harness.h"

namespace kavren::testing {
namespace {

constexpr int kClient = FakeMidiSystem::kClientNumber;
constexpr int kShared = FakeMidiSystem::kSharedPortNumber;

// A bridge started on a desktop whose PipeWire runs, with its sequencer bridge mirroring our
// shared port as soon as the port is made.
struct PipeWireDesktop : BridgeHarness {
  explicit PipeWireDesktop(bool daemon = true) {
    bridge->start();
    if (daemon) graph.daemonStarts();
    settle();
  }
  // Lets the rescans run; mirrors the shared port once it exists, as PipeWire's bridge does.
  void settle() {
    time.runReady();
    if (midi.sharedPortRef && graph.view().connected && !graph.mirrorPort(kClient, kShared, true)) {
      graph.addMirror(kClient, kShared);
      time.runReady();
    }
  }
  // Both ways between the phone's node and our port's mirror.
  bool linkedBothWays(GraphId node) const {
    return graph.linked(graph.portOf(node, true), graph.mirrorPort(kClient, kShared, false)) &&
           graph.linked(graph.mirrorPort(kClient, kShared, true), graph.portOf(node, false));
  }
  // A BlueZ port for the phone, as its MIDI plugin makes one.
  std::pair<MidiRef, MidiRef> blueZPort(const std::string& name) {
    const MidiRef source = midi.addSource(name);
    const MidiRef dest = midi.addDestination(name);
    midi.notify(kMidiObjectAdded);
    settle();
    return {source, dest};
  }
};

TEST(PipeWirePhone, APhoneOnlyPipeWireHoldsIsLinkedBothWaysAndRelayedInOrder) {
  PipeWireDesktop h;
  const GraphId node = h.graph.addPhone("Pixel 7");
  h.settle();

  EXPECT_TRUE(h.linkedBothWays(node));
  EXPECT_EQ(h.graph.links.size(), 2u);
  EXPECT_TRUE(h.logged("Bluetooth: attached to \"Pixel 7\" through PipeWire")) << h.logText();
  EXPECT_EQ(h.bridge->status().bluetoothPhone, "Pixel 7 through PipeWire");
  EXPECT_EQ(h.bridge->TEST_midi().phoneDest, h.midi.sharedPortRef);
  EXPECT_EQ(h.bridge->TEST_midi().phoneSource, 0u);

  // Lights are asked for once the links carry data: asked before, the answer would be lost.
  EXPECT_EQ(h.midi.lightRequests, 0);
  h.graph.activateAll();
  h.time.runReady();
  EXPECT_EQ(h.midi.lightRequests, 1);
  h.graph.activateAll();
  h.time.runReady();
  EXPECT_EQ(h.midi.lightRequests, 1) << "once per attachment";

  // The phone's notes reach Mixxx, and Mixxx's lights reach the phone, each in order.
  h.midi.pipeWireWrites({0x20B00740});
  h.midi.pipeWireWrites({0x20903C7F});
  EXPECT_EQ(h.midi.toMixxx, (std::vector<Words>{{0x20B00740}, {0x20903C7F}}));
  h.midi.mixxxSends({0x20900150});
  h.midi.mixxxSends({0x20900250});
  EXPECT_EQ(h.midi.published, (std::vector<Words>{{0x20900150}, {0x20900250}}));
  EXPECT_TRUE(h.midi.sent.empty());
}

// With BlueZ's plugin and PipeWire's monitor both on, one phone is a sequencer port and a
// node at once: taking both would double every note.
TEST(PipeWirePhone, BlueZsPortWinsAndTheSwitchEitherWayLeavesOnePath) {
  PipeWireDesktop h;
  const GraphId node = h.graph.addPhone("Pixel 7");
  h.settle();
  ASSERT_TRUE(h.linkedBothWays(node));

  // BlueZ's port appears: the links go before its source is connected.
  const auto [source, dest] = h.blueZPort("Pixel 7 Bluetooth");
  EXPECT_TRUE(h.graph.links.empty());
  EXPECT_EQ(h.bridge->TEST_midi().phoneSource, source);
  EXPECT_EQ(h.bridge->TEST_midi().phoneDest, dest);
  EXPECT_EQ(h.bridge->status().bluetoothPhone, "Pixel 7 Bluetooth");
  EXPECT_EQ(h.lines.back(), "Bluetooth: attached to \"Pixel 7 Bluetooth\"");
  h.midi.mixxxSends({0x20900150});
  EXPECT_TRUE(h.midi.published.empty());
  ASSERT_EQ(h.midi.sent.size(), 1u);

  // More rescans while both are there link nothing.
  h.graph.addPhone("Other phone");
  h.settle();
  EXPECT_TRUE(h.graph.links.empty());

  // BlueZ's port goes while PipeWire still holds the phone: back to PipeWire.
  h.midi.removeEndpoint(source);
  h.midi.removeEndpoint(dest);
  h.midi.notify(kMidiObjectRemoved);
  h.settle();
  EXPECT_TRUE(h.linkedBothWays(node));
  EXPECT_EQ(h.graph.links.size(), 2u);
  EXPECT_EQ(h.bridge->TEST_midi().phoneDest, h.midi.sharedPortRef);
  EXPECT_FALSE(h.midi.connections.count({h.midi.inPortRef, source}));
}

TEST(PipeWirePhone, FollowsThePhoneAndTheDaemonAcrossDisconnectsAndRestarts) {
  PipeWireDesktop h;
  GraphId node = h.graph.addPhone("Pixel 7");
  h.settle();
  h.graph.activateAll();
  h.time.runReady();
  ASSERT_EQ(h.midi.lightRequests, 1);

  // The phone goes: its node and links with it.
  h.graph.removeNode(node);
  h.settle();
  EXPECT_EQ(h.lines.back(), "Bluetooth: no phone");
  EXPECT_EQ(h.bridge->status().bluetoothPhone, std::nullopt);
  EXPECT_EQ(h.bridge->TEST_midi().phoneDest, 0u);
  EXPECT_EQ(h.bridge->TEST_midi().linkFromPhone, 0u);

  // It comes back as a new node: linked again, lights again.
  node = h.graph.addPhone("Pixel 7");
  h.settle();
  EXPECT_TRUE(h.linkedBothWays(node));
  h.graph.activateAll();
  h.time.runReady();
  EXPECT_EQ(h.midi.lightRequests, 2);

  // The daemon stops: the links die with it, and the phone is gone until it is back.
  h.graph.daemonStops();
  h.settle();
  EXPECT_EQ(h.lines.back(), "Bluetooth: no phone");
  EXPECT_EQ(h.bridge->TEST_midi().phoneDest, 0u);
  h.graph.daemonStarts();
  node = h.graph.addPhone("Pixel 7");
  h.graph.addMirror(kClient, kShared);
  h.settle();
  EXPECT_TRUE(h.linkedBothWays(node));
  EXPECT_EQ(h.lines.back(), "Bluetooth: attached to \"Pixel 7\" through PipeWire");
  // The shared port is made once, whatever happens to the daemon.
  EXPECT_EQ(h.midi.sharedPortsMade, 1);
}

TEST(PipeWirePhone, NothingIsLinkedUntilEveryPortIsThere) {
  PipeWireDesktop h(false);
  // No daemon: no port of ours, no link, as on a box without PipeWire.
  EXPECT_EQ(h.midi.sharedPortRef, 0u);
  h.graph.daemonStarts();
  h.time.runReady();
  EXPECT_EQ(h.midi.sharedPortRef, 0u) << "made only for a phone";

  // The phone's node comes before the mirror of our port: nothing yet.
  const GraphId node = h.graph.addPhone("Pixel 7");
  h.time.runReady();
  EXPECT_NE(h.midi.sharedPortRef, 0u);
  EXPECT_TRUE(h.graph.links.empty());
  EXPECT_FALSE(h.logged("Bluetooth: attached to \"Pixel 7\" through PipeWire"));
  h.settle();
  EXPECT_TRUE(h.linkedBothWays(node));
  EXPECT_EQ(h.graph.linksMade, 2);
}

TEST(PipeWirePhone, ARefusedLinkOrSharedPortIsToldOnceAndNotRetriedInALoop) {
  {
    PipeWireDesktop h;
    h.graph.addPhone("Pixel 7");
    h.settle();
    const auto view = h.bridge->TEST_midi();
    h.graph.setLinkState(view.linkToPhone, GraphLinkState::kFailed);
    h.time.runReady();
    h.graph.setLinkState(view.linkToPhone, GraphLinkState::kFailed);
    h.time.runReady();
    EXPECT_EQ(h.graph.linksMade, 2);
    EXPECT_EQ(h.lines.back(), "Bluetooth: PipeWire did not link \"Pixel 7\"");
    EXPECT_EQ(std::count(h.lines.begin(), h.lines.end(), h.lines.back()), 1);
    EXPECT_EQ(h.midi.lightRequests, 0);
  }
  {
    PipeWireDesktop h;
    h.midi.sharedPortFailure = -12;
    h.graph.addPhone("Pixel 7");
    h.graph.addPhone("Pixel 8");
    h.settle();
    EXPECT_EQ(h.midi.sharedPortsMade, 1);
    EXPECT_TRUE(
        h.logged("Bluetooth: no port for \"Pixel 7\", which PipeWire holds: "
                 "ALSA error -12 (fake)"))
        << h.logText();
    EXPECT_FALSE(h.logged("Bluetooth: attached to \"Pixel 7\" through PipeWire"));
    EXPECT_EQ(h.bridge->status().bluetoothPhone, std::nullopt);
    EXPECT_TRUE(h.graph.links.empty());
  }
}

}  // namespace
}  // namespace kavren::testing
