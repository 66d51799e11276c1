/*
 * Tests the bridge's start sequence against a fake MIDI system, a fake clock and a fake network,
 * with one harness per case. The cases check the order of the five MIDI objects and of the first
 * log lines, and how a failing creation step surfaces and halts everything after it. They also
 * check which notification ids lead to the Bluetooth phone being found, and that nothing acts once
 * the bridge is destroyed.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/bridge_harness.h"

namespace kavren::testing {
namespace {

TEST(BridgeStart, CreatesThePortThenLooksForBluetoothThenStartsWifi) {
  BridgeHarness h;
  h.bridge->start();
  // Lets the work that start() queued run before the log lines and the listener are read.
  h.time.runReady();

  EXPECT_EQ(h.midi.created, (std::vector<std::string>{"client", "virtual source", "input port",
                                                      "output port", "virtual destination"}));
  ASSERT_GE(h.lines.size(), 3u);
  EXPECT_EQ(h.lines[0], "\"Kavren Vuvo\" MIDI port is up");
  EXPECT_EQ(h.lines[1], "Bluetooth: no phone");
  // Only the prefix is checked: rfind from position 0 returns 0 exactly when the line starts with
  // "Wi-Fi: ".
  EXPECT_EQ(h.lines[2].rfind("Wi-Fi: ", 0), 0u) << h.lines[2];
  EXPECT_NE(h.network.listener, nullptr);
}

TEST(BridgeStart, AFailingStepThrowsItsLabelAndStopsEverythingAfterIt) {
  const std::vector<std::string> steps = {"client", "virtual source", "input port", "output port",
                                          "virtual destination"};
  for (std::size_t failing = 0; failing < steps.size(); ++failing) {
    BridgeHarness h;
    // Each step fails with a status of its own (-2 for the client, then 7, 14, 21 and 28), so a
    // code reported from the wrong step would not match.
    const int status = failing == 0 ? -2 : static_cast<int>(failing) * 7;
    h.midi.failStep(steps[failing], status);

    try {
      h.bridge->start();
      ADD_FAILURE() << steps[failing] << ": start() did not throw";
    } catch (const Bridge::StartError& error) {
      EXPECT_EQ(error.domain, "ALSA");
      EXPECT_EQ(error.code, status);
      EXPECT_EQ(std::string(error.what()),
                steps[failing] + ": ALSA error " + std::to_string(status) + " (fake)");
    }
    // Gives any work that start() queued time to run, so that a scan, Wi-Fi or a watchdog would
    // show up in the checks below.
    h.time.advance(5);

    // Earlier objects are kept, nothing later is attempted.
    EXPECT_EQ(h.midi.created, std::vector<std::string>(steps.begin(), steps.begin() + failing + 1));
    // The failing step was attempted but its ref stays 0: only the refs of the steps before it are
    // non-zero.
    const Bridge::TEST_MidiView made = h.bridge->TEST_midi();
    const MidiRef refs[] = {made.client, made.virtualSource, made.inPort, made.outPort,
                            made.virtualDest};
    for (std::size_t i = 0; i < steps.size(); ++i)
      EXPECT_EQ(refs[i] != 0, i < failing) << steps[failing] << " failing, " << steps[i];
    // No port line, no Bluetooth scan, no Wi-Fi, no watchdog.
    EXPECT_TRUE(h.lines.empty()) << h.logText();
    EXPECT_EQ(h.network.listener, nullptr);
  }
}

TEST(BridgeStart, OnlySetupNotificationsTriggerABluetoothRescan) {
  // Ids 1 to 4 are the four setup notifications; 5 to 7 are other ids, which must not lead to the
  // new phone source being picked up.
  for (int id = 1; id <= 7; ++id) {
    BridgeHarness h;
    h.bridge->start();
    h.time.runReady();
    const MidiRef phone = h.midi.addSource("iPhone Bluetooth");
    h.midi.notify(id);
    h.time.runReady();
    EXPECT_EQ(h.bridge->TEST_midi().phoneSource == phone, id <= 4) << "message id " << id;
  }
}

TEST(BridgeStart, NotificationsAfterTheBridgeIsGoneDoNothing) {
  BridgeHarness h;
  h.bridge->start();
  h.midi.notify(kMidiObjectAdded);  // queued rescan holds the bridge weakly
  // The bridge is destroyed while a rescan is queued; the later notification and Mixxx's word must
  // then reach nothing.
  h.bridge.reset();
  h.midi.notify(kMidiObjectAdded);
  h.midi.mixxxSends({0x20903C7F});
  h.time.advance(5);
  EXPECT_TRUE(h.midi.toMixxx.empty());
}

}  // namespace
}  // namespace kavren::testing
