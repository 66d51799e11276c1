/*
 * Tests how the bridge picks its Bluetooth phone among the fake MIDI system's endpoints and
 * follows it. It covers matching by name, the owning process of BlueZ ports whose names were cut,
 * rescans as the phone goes offline, comes back and is removed, routing to a lone destination, and
 * the name shown for an unreadable object. Each test adds endpoints to a BridgeHarness, starts the
 * bridge and runs the ready virtual-time tasks. Only then does it read the status, the logged
 * lines and the connections.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/bridge_harness.h"

namespace kavren::testing {
namespace {

// Lines the bridge logged since `from`.
std::vector<std::string> since(const BridgeHarness& h, std::size_t from) {
  // Copies the lines at index `from` and after, so `from` must not exceed lines.size(); with 5
  // lines and from 3, the last 2 come back.
  return {h.lines.begin() + static_cast<std::ptrdiff_t>(from), h.lines.end()};
}

TEST(Bluetooth, FindsThePhoneByNameButNeverAKavrenEndpoint) {
  struct Case {
    std::vector<std::string> sources;
    std::optional<std::string> attached;
  };
  // With the default match "Bluetooth", the word may be in any case, and a Kavren-named source is
  // refused. Among several sources, the first eligible one in the order added wins: "Pixel
  // bluetooth" is added before the third source and is taken.
  const Case cases[] = {
      {{"iPhone Bluetooth"}, "iPhone Bluetooth"},
      {{"BLUETOOTH midi"}, "BLUETOOTH midi"},
      {{"Kavren Bluetooth"}, std::nullopt},
      {{"USB MIDI Keyboard"}, std::nullopt},
      {{"Kavren Bluetooth", "Pixel bluetooth", "iPhone Bluetooth"}, "Pixel bluetooth"},
  };
  for (const Case& c : cases) {
    // A fresh harness per case, so no endpoint or connection of one case reaches the next.
    BridgeHarness h;
    for (const auto& name : c.sources) h.midi.addSource(name);
    h.bridge->start();
    h.time.runReady();
    EXPECT_EQ(h.bridge->status().bluetoothPhone, c.attached);
    EXPECT_TRUE(h.logged(c.attached ? "Bluetooth: attached to \"" + *c.attached + "\""
                                    : "Bluetooth: no phone"))
        << h.logText();
    // Exactly one connection while a phone is attached, none otherwise.
    EXPECT_EQ(h.midi.connections.size(), c.attached ? 1u : 0u);
  }
}

// BlueZ names a device's client after the device and its one port "<device> Bluetooth"; the
// sequencer keeps 63 bytes of either name.
TEST(Bluetooth, FindsBlueZDevicePortsTheNameRuleMisses) {
  // The ASSERTs below hold the lengths the cuts depend on: 60 bytes here, at least 63 for the
  // longer name.
  const std::string sixty = "Kavren DJ on the phone of the resident DJ at the Friday club";
  const std::string seventySeven = sixty.substr(0, 50) + " night club, main room with a view";
  ASSERT_EQ(sixty.size(), 60u);
  ASSERT_GE(seventySeven.size(), 63u);
  // A 60-byte client plus " Bluetooth" is cut to 63 bytes, so only " Bl" of the suffix survives.
  const std::string sixtyCut = sixty + " Bl";
  // A client name of 63 bytes or more leaves no room for the suffix, so the cut port name equals
  // the cut client name.
  const std::string longCut = seventySeven.substr(0, 63);
  const std::string bluetoothd = "bluetoothd";
  // An owner run by the "bluetoothd" process, as root unless another user is given.
  const auto byBlueZ = [&](const std::string& client, std::string user = "root") {
    return MidiEndpointOwner{client, bluetoothd, std::move(user)};
  };
  struct Case {
    std::string port;
    std::optional<MidiEndpointOwner> owner;
    bool found;
  };
  // A bluetoothd owner counts only for root or "bluetooth". Any other process is refused even when
  // the names match. With no process known, the port must be the client plus " Bluetooth" or that
  // name cut to 63 bytes, and the client must not be empty. With no owner at all, only the name
  // rule applies, and it refuses these Kavren-named ports.
  const Case cases[] = {
      // The process tells.
      {"Kavren DJ Bluetooth", byBlueZ("Kavren DJ"), true},
      {sixtyCut, byBlueZ(sixty), true},
      {longCut, byBlueZ(longCut), true},
      {"Kavren DJ Bluetooth", byBlueZ("Kavren DJ", "bluetooth"), true},
      // A program of a user's that calls itself bluetoothd is not BlueZ, and one whose user
      // cannot be told is not believed either.
      {"Kavren DJ Bluetooth", byBlueZ("Kavren DJ", "alice"), false},
      {sixtyCut, byBlueZ(sixty, "alice"), false},
      {"Kavren DJ Bluetooth", MidiEndpointOwner{"Kavren DJ", bluetoothd, std::nullopt}, false},
      {"Kavren DJ Bluetooth", MidiEndpointOwner{"Kavren DJ", "kavren_seq_peer", "root"}, false},
      {sixtyCut, MidiEndpointOwner{sixty, "some-synth", "root"}, false},
      // Without a process, the names tell.
      {"Kavren DJ Bluetooth", MidiEndpointOwner{"Kavren DJ", std::nullopt, std::nullopt}, true},
      {sixtyCut, MidiEndpointOwner{sixty, std::nullopt, std::nullopt}, true},
      {longCut, MidiEndpointOwner{longCut, std::nullopt, std::nullopt}, true},
      {"Kavren Bluetooth", MidiEndpointOwner{"Kavren Bluetooth", std::nullopt, std::nullopt},
       false},
      {"Kavren DJ Bluetoot", MidiEndpointOwner{"Kavren DJ", std::nullopt, std::nullopt}, false},
      {sixtyCut, MidiEndpointOwner{"Kavren DJ", std::nullopt, std::nullopt}, false},
      {"Kavren DJ Bluetooth", MidiEndpointOwner{"", std::nullopt, std::nullopt}, false},
      // A system that cannot tell who runs the port keeps the name rule alone.
      {"Kavren DJ Bluetooth", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port + " of " + (c.owner ? c.owner->client : "nobody known"));
    BridgeHarness h;
    // Source and destination share the port name and, below, the owner, as a BlueZ device port
    // would.
    const MidiRef source = h.midi.addSource(c.port);
    const MidiRef dest = h.midi.addDestination(c.port);
    if (c.owner) {
      h.midi.setOwner(source, *c.owner);
      h.midi.setOwner(dest, *c.owner);
    }
    h.bridge->start();
    h.time.runReady();
    EXPECT_EQ(h.bridge->status().bluetoothPhone, c.found ? std::optional(c.port) : std::nullopt);
    // A found phone's source is connected to the bridge's input port, and its destination becomes
    // phoneDest.
    EXPECT_EQ(h.midi.connections.count({h.bridge->TEST_midi().inPort, source}), c.found ? 1u : 0u);
    EXPECT_EQ(h.bridge->TEST_midi().phoneDest, c.found ? dest : 0u);
  }
}

TEST(Bluetooth, FollowsThePhoneThroughOfflineOnlineAndRemoval) {
  BridgeHarness h;
  h.bridge->start();
  h.time.runReady();

  // Records the log size and change count, applies `change`, posts a setup-changed notification
  // and runs the queued tasks. It then returns only the lines this rescan logged.
  auto rescan = [&](auto change) {
    const std::size_t from = h.lines.size();
    const int changes = h.changes;
    change();
    h.midi.notify(kMidiSetupChanged);
    h.time.runReady();
    EXPECT_EQ(h.changes, changes + 1) << "every rescan notifies the menu";
    return since(h, from);
  };

  MidiRef source = 0, dest = 0;
  EXPECT_EQ(rescan([&] {
              source = h.midi.addSource("iPhone Bluetooth");
              dest = h.midi.addDestination("iPhone Bluetooth");
            }),
            std::vector<std::string>{"Bluetooth: attached to \"iPhone Bluetooth\""});
  EXPECT_TRUE(h.midi.connections.count({h.bridge->TEST_midi().inPort, source}));
  EXPECT_EQ(h.bridge->TEST_midi().phoneDest, dest);
  // The phone joins a Mixxx that is already running: Mixxx sends it every light again.
  EXPECT_EQ(h.midi.lightRequests, 1);

  // Offline hides the phone from the status but leaves its source connected, so coming back online
  // needs no new connection.
  EXPECT_EQ(rescan([&] { h.midi.setOffline(source, 1); }),
            std::vector<std::string>{"Bluetooth: \"iPhone Bluetooth\" offline, waiting"});
  EXPECT_EQ(h.bridge->status().bluetoothPhone, std::nullopt);
  EXPECT_TRUE(h.midi.connections.count({h.bridge->TEST_midi().inPort, source}))
      << "stays connected";
  // Nothing changed, so nothing is logged, yet the menu is still notified.
  EXPECT_EQ(rescan([] {}), std::vector<std::string>{}) << "each state is logged once";

  EXPECT_EQ(rescan([&] { h.midi.setOffline(source, 0); }),
            std::vector<std::string>{"Bluetooth: attached to \"iPhone Bluetooth\""});
  EXPECT_EQ(h.bridge->status().bluetoothPhone, "iPhone Bluetooth");
  EXPECT_EQ(h.midi.lightRequests, 2) << "back online, its lights are stale";

  EXPECT_EQ(rescan([&] { h.midi.addSource("USB Keyboard"); }), std::vector<std::string>{})
      << "an unrelated device leaves the phone attached";
  EXPECT_EQ(h.midi.lightRequests, 2) << "a rescan that changes nothing asks for nothing";

  // Removal drops the connection and clears phoneSource_.
  EXPECT_EQ(rescan([&] { h.midi.removeEndpoint(source); }),
            std::vector<std::string>{"Bluetooth: no phone"});
  EXPECT_TRUE(h.midi.connections.empty());
  EXPECT_EQ(h.bridge->TEST_midi().phoneSource, 0u);
}

// A destination alone attaches no phone, yet Mixxx's MIDI is still sent to it.
TEST(Bluetooth, ADestinationWithoutASourceStillReceivesMixxxMidi) {
  BridgeHarness h;
  const MidiRef dest = h.midi.addDestination("iPhone Bluetooth");
  h.bridge->start();
  h.time.runReady();

  EXPECT_TRUE(h.logged("Bluetooth: no phone"));
  EXPECT_EQ(h.bridge->status().bluetoothPhone, std::nullopt);
  h.midi.mixxxSends({0x20903C7F});
  ASSERT_EQ(h.midi.sent.size(), 1u);
  EXPECT_EQ(h.midi.sent[0].destination, dest);
}

TEST(Bluetooth, AnUnreadableNameIsAQuestionMark) {
  BridgeHarness h;
  // 12345 was never added to the fake, so its name cannot be read.
  EXPECT_EQ(h.bridge->TEST_displayName(12345), "?");
}

}  // namespace
}  // namespace kavren::testing
