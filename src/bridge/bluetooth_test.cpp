#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/bridge_harness.h"

namespace kavren::testing {
namespace {

// Lines the bridge logged since `from`.
std::vector<std::string> since(const BridgeHarness& h, std::size_t from) {
  return {h.lines.begin() + static_cast<std::ptrdiff_t>(from), h.lines.end()};
}

TEST(Bluetooth, FindsThePhoneByNameButNeverAKavrenEndpoint) {
  struct Case {
    std::vector<std::string> sources;
    std::optional<std::string> attached;
  };
  const Case cases[] = {
      {{"iPhone Bluetooth"}, "iPhone Bluetooth"},
      {{"BLUETOOTH midi"}, "BLUETOOTH midi"},
      {{"Kavren Bluetooth"}, std::nullopt},
      {{"USB MIDI Keyboard"}, std::nullopt},
      {{"Kavren Bluetooth", "Pixel bluetooth", "iPhone Bluetooth"}, "Pixel bluetooth"},
  };
  for (const Case& c : cases) {
    BridgeHarness h;
    for (const auto& name : c.sources) h.midi.addSource(name);
    h.bridge->start();
    h.time.runReady();
    EXPECT_EQ(h.bridge->status().bluetoothPhone, c.attached);
    EXPECT_TRUE(h.logged(c.attached ? "Bluetooth: attached to \"" + *c.attached + "\""
                                    : "Bluetooth: no phone"))
        << h.logText();
    EXPECT_EQ(h.midi.connections.size(), c.attached ? 1u : 0u);
  }
}

TEST(Bluetooth, FollowsThePhoneThroughOfflineOnlineAndRemoval) {
  BridgeHarness h;
  h.bridge->start();
  h.time.runReady();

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
  EXPECT_TRUE(h.midi.connections.count({h.bridge->inPort, source}));
  EXPECT_EQ(h.bridge->phoneDest.load(), dest);

  EXPECT_EQ(rescan([&] { h.midi.setOffline(source, 1); }),
            std::vector<std::string>{"Bluetooth: \"iPhone Bluetooth\" offline, waiting"});
  EXPECT_EQ(h.bridge->status().bluetoothPhone, std::nullopt);
  EXPECT_TRUE(h.midi.connections.count({h.bridge->inPort, source})) << "stays connected";
  EXPECT_EQ(rescan([] {}), std::vector<std::string>{}) << "each state is logged once";

  EXPECT_EQ(rescan([&] { h.midi.setOffline(source, 0); }),
            std::vector<std::string>{"Bluetooth: attached to \"iPhone Bluetooth\""});
  EXPECT_EQ(h.bridge->status().bluetoothPhone, "iPhone Bluetooth");

  EXPECT_EQ(rescan([&] { h.midi.addSource("USB Keyboard"); }), std::vector<std::string>{})
      << "an unrelated device leaves the phone attached";

  EXPECT_EQ(rescan([&] { h.midi.removeEndpoint(source); }),
            std::vector<std::string>{"Bluetooth: no phone"});
  EXPECT_TRUE(h.midi.connections.empty());
  EXPECT_EQ(h.bridge->phoneSource.load(), 0u);
}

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
  EXPECT_EQ(h.bridge->displayName(12345), "?");
}

}  // namespace
}  // namespace kavren::testing
