// The running program's side of the commands, called the way the control socket calls it.
#include "service/control_commands.h"

#include <gtest/gtest.h>

#include <fstream>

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

namespace kavren {
namespace {

// The manual lists the commands --help lists, each way to call them in the same order.
TEST(ControlCommands, TheManualListsEveryCommandOfTheTable) {
  std::ifstream manual(std::string(KAVREN_SOURCE_DIR) + "/resources/kavren-vuvo.1");
  ASSERT_TRUE(manual);
  std::vector<std::string> listed;
  bool inCommands = false, entry = false;
  for (std::string line; std::getline(manual, line);) {
    if (line.starts_with(".SH")) inCommands = line == ".SH COMMANDS";
    if (!inCommands) continue;
    if (line == ".TP") {
      entry = true;
      continue;
    }
    if (!entry) continue;
    entry = false;
    // ".BI approve \" CODE\"", ".B forget \-\-all", ".BR log \" [\" \-f ]": the macro, then the
    // command as typed, roff's "\-" a minus.
    std::string text = line.substr(line.find(' ') + 1);
    for (std::size_t at; (at = text.find("\\-")) != std::string::npos;) text.erase(at, 1);
    for (std::size_t at; (at = text.find('"')) != std::string::npos;) text.erase(at, 1);
    listed.push_back(text);
  }
  std::vector<std::string> expected;
  for (const auto& command : controlCommands()) {
    for (const auto& form : command.forms) {
      expected.push_back(std::string(command.name));
      if (!form.arguments.empty()) expected.back() += " " + std::string(form.arguments);
    }
  }
  ASSERT_EQ(listed.size(), expected.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // Spaces and brackets are roff's business; the words must be the same.
    auto words = [](std::string text) {
      std::string out;
      for (const char c : text)
        if (c != ' ' && c != '[' && c != ']') out.push_back(c);
      return out;
    };
    EXPECT_EQ(words(listed[i]), words(expected[i])) << listed[i];
  }
}

}  // namespace
}  // namespace kavren
