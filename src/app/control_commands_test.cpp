// The running program's side of the commands, called the way the control socket calls it.
#include "app/control_commands.h"

#include <gtest/gtest.h>

#include "fakes/fake_midi_system.h"
#include "fakes/fake_network.h"
#include "fakes/memory_stores.h"
#include "support/clock.h"
#include "support/serial_queue.h"

namespace kavren {
namespace {

std::string said(const ControlReply& reply, ControlReply::Kind kind) {
  std::string text;
  for (const auto& line : reply.lines)
    if (line.kind == kind) text += line.text + "\n";
  return text;
}

// "retry" says how it went: a failure that persists must not look like a click that did
// nothing, and a port that came up says so.
TEST(ControlCommands, RetrySaysWhetherTheMidiPortCameUp) {
  SystemClock clock;
  SerialQueue mainQueue("main"), wifiQueue("kavren.wifi"), mappingQueue("mapping");
  testing::FakeMidiSystem midi;
  testing::FakeNetwork network{wifiQueue};
  testing::MemorySettings settings;
  testing::MemorySecretStore secrets;
  testing::MemoryCounterFloors counters;
  midi.failStep("client", -2);
  Service service({
      .platform = {clock, mainQueue, wifiQueue, midi, network, settings, secrets, counters},
      .mappingQueue = mappingQueue,
      .installMapping = [] { return MappingInstaller::Outcome{}; },
      .log = [](std::string_view) {},
      .sequencer = [] { return SequencerAccess::missing; },
      .phonesKeptInFile = nullptr,
      .controlSocket = true,
      .notifier = nullptr,
      .quit = nullptr,
  });
  bool started = true;
  mainQueue.sync([&] { started = service.start(); });
  ASSERT_FALSE(started);
  const auto handler = controlHandler({service, mainQueue, clock, {}});

  ControlReply reply = handler({"retry"});
  EXPECT_EQ(reply.exitCode, kExitFailed);
  const std::string error = said(reply, ControlReply::Kind::err);
  EXPECT_TRUE(error.starts_with("The MIDI port still couldn't start (")) << error;
  EXPECT_NE(error.find("sudo modprobe snd-seq"), std::string::npos) << error;
  EXPECT_NE(error.find("kavren-vuvo retry"), std::string::npos) << error;

  midi.failStep("client", 0);
  reply = handler({"retry"});
  EXPECT_EQ(reply.exitCode, kExitDone);
  EXPECT_EQ(said(reply, ControlReply::Kind::out), "The MIDI port \u201CKavren Vuvo\u201D is up.\n");
  // Asked again with the port up, it says so again rather than failing.
  EXPECT_EQ(handler({"retry"}).exitCode, kExitDone);
  mainQueue.sync([&] { service.saveState(); });
}

}  // namespace
}  // namespace kavren
