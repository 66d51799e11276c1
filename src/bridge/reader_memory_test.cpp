/*
 * Tests `ReaderMemory` over a fake MIDI system, in-memory settings and virtual time. A `Session`
 * stands for one run of the program. It shares the `Fixture`'s clock, MIDI system and settings
 * with later sessions, so a test can end a run and start another. The cases follow readers being
 * learned, reconnected after a settle delay, forgotten only when a user disconnects them, read
 * from a malformed or oversized stored list, retried after a failed connection, and wired in
 * through the bridge.
 */
#include "bridge/reader_memory.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/bridge_harness.h"
#include "fakes/fake_midi_system.h"
#include "fakes/memory_stores.h"
#include "fakes/virtual_time.h"

namespace kavren::testing {
namespace {

using nlohmann::json;

// Builds the settings value in the shape `ReaderMemory::save` writes: an array of client/port
// objects in the given order.
json stored(std::vector<std::pair<std::string, std::string>> readers) {
  json list = json::array();
  for (auto& [client, port] : readers) list.push_back({{"client", client}, {"port", port}});
  return list;
}

// A memory over the fake MIDI system, as one run of the program sees it: `settings` and the
// reader ports outlive it, so a test can end a run and start the next.
struct Session {
  VirtualTime& time;
  FakeMidiSystem& midi;
  MemorySettings& settings;
  // Declared after `time`, which its initializer uses, so `time` is already bound when it runs.
  std::unique_ptr<Queue> queue = time.makeQueue("main");
  std::vector<std::string> lines;
  // Declared last so it is destroyed first, before the queue and the lines its callbacks use.
  std::shared_ptr<ReaderMemory> memory;

  Session(VirtualTime& t, FakeMidiSystem& m, MemorySettings& s) : time(t), midi(m), settings(s) {
    MidiRef unused = 0;
    // The source is made only once per fixture, so later sessions reuse the first one's ref.
    if (midi.sourceRef == 0) midi.createSource(0, "Kavren Vuvo", unused);
    memory = ReaderMemory::create(
        midi, settings, *queue, [this](std::string_view line) { lines.emplace_back(line); },
        "Kavren Vuvo");
    memory->start(midi.sourceRef);
    // Runs the work that `start` queued, including its first reconnect.
    time.runReady();
  }
};

struct Fixture {
  VirtualTime time;
  FakeMidiSystem midi;
  MemorySettings settings;
};

TEST(ReaderMemory, LearnsAReaderConnectedByOthersAndConnectsItAgainAtTheNextStart) {
  Fixture f;
  const MidiRef mixxx = f.midi.addReaderPort("Mixxx", "Kavren Vuvo in");
  const MidiRef other = f.midi.addReaderPort("Synth", "in");
  {
    Session first(f.time, f.midi, f.settings);
    EXPECT_TRUE(f.midi.readerConnects.empty());
    f.midi.userConnectsReader(mixxx);
    f.midi.userConnectsReader(mixxx);  // told twice, remembered once
    f.time.runReady();
    EXPECT_EQ(first.lines,
              std::vector<std::string>{"MIDI: \"Mixxx\" port \"Kavren Vuvo in\" reads from "
                                       "\"Kavren Vuvo\""});
    EXPECT_EQ(f.settings.values.at("midiReaders"), stored({{"Mixxx", "Kavren Vuvo in"}}));
  }
  EXPECT_EQ(f.midi.lightRequests, 0) << "a reader that connects itself needs no resync";
  // Our port went away with the program: its subscriptions with it, unreported.
  f.midi.readers.clear();

  Session second(f.time, f.midi, f.settings);
  // The remembered port is connected by `start` alone, without any `portsAdded`.
  EXPECT_EQ(f.midi.readerConnects, std::vector<MidiRef>{mixxx});
  EXPECT_EQ(f.midi.readers.count(other), 0u) << "never a port nobody connected";
  EXPECT_EQ(second.lines,
            std::vector<std::string>{"MIDI: reconnected \"Mixxx\" port \"Kavren Vuvo in\""});
  // Then the mapping's resync request, through the port: control 0x66 on channel 16.
  EXPECT_EQ(f.midi.lightRequests, 1);
  EXPECT_TRUE(f.midi.toMixxx.empty());
}

TEST(ReaderMemory, AReaderThatAppearsLaterIsConnectedOnceItsProgramHadTimeToConnectItself) {
  Fixture f;
  f.settings.values["midiReaders"] = stored({{"Mixxx", "in"}, {"aseqdump", "aseqdump"}});
  Session run(f.time, f.midi, f.settings);
  EXPECT_TRUE(f.midi.readerConnects.empty()) << "none of them is there yet";

  // Mixxx starts and connects itself at once; aseqdump's port appears but waits for us.
  const MidiRef mixxx = f.midi.addReaderPort("Mixxx", "in");
  const MidiRef dump = f.midi.addReaderPort("aseqdump", "aseqdump");
  run.memory->portsAdded();
  run.memory->portsAdded();  // one scan for a burst
  f.midi.readers.insert(mixxx);
  // Just short of `settleSeconds` the scan has not run; 0.01 later it connects only aseqdump,
  // since Mixxx is already reading and is not in `readerConnects`.
  f.time.advance(ReaderMemory::settleSeconds - 0.01);
  EXPECT_TRUE(f.midi.readerConnects.empty());
  f.time.advance(0.01);
  EXPECT_EQ(f.midi.readerConnects, std::vector<MidiRef>{dump});
  EXPECT_EQ(run.lines,
            std::vector<std::string>{"MIDI: reconnected \"aseqdump\" port \"aseqdump\""});
  EXPECT_EQ(f.midi.lightRequests, 1) << "one resync request per scan that reconnected";

  // Gone and back: connected again, once per appearance.
  f.midi.removeReaderPort(dump);
  // The new ref is connected because matching goes by client and port name, not by ref.
  const MidiRef again = f.midi.addReaderPort("aseqdump", "aseqdump");
  run.memory->portsAdded();
  f.time.advance(ReaderMemory::settleSeconds);
  EXPECT_EQ(f.midi.readerConnects, (std::vector<MidiRef>{dump, again}));
  EXPECT_EQ(f.midi.lightRequests, 2);
}

TEST(ReaderMemory, DisconnectingForgetsButAProgramThatQuitsIsKept) {
  Fixture f;
  const MidiRef kept = f.midi.addReaderPort("Mixxx", "in");
  const MidiRef dropped = f.midi.addReaderPort("aseqdump", "aseqdump");
  const MidiRef back = f.midi.addReaderPort("Synth", "in");
  Session run(f.time, f.midi, f.settings);
  for (MidiRef ref : {kept, dropped, back}) f.midi.userConnectsReader(ref);
  f.time.runReady();
  run.lines.clear();

  // Mixxx quitting disconnects its port, then removes it; the user disconnects aseqdump;
  // the synth is disconnected and connected again before we decide. A port appearing
  // meanwhile reconnects none of them.
  f.midi.userDisconnectsReader(kept);
  // Removing the port within the settle delay makes `forgetIfStillThere` find it absent and keep
  // Mixxx.
  f.midi.removeReaderPort(kept);
  f.midi.userDisconnectsReader(dropped);
  // Synth is connected again at half the delay, which moves its report count on, so its pending
  // forget is stale when it fires.
  f.midi.userDisconnectsReader(back);
  f.time.runReady();
  // This scan connects none of them: Mixxx's port is gone, aseqdump is undecided or forgotten, and
  // Synth is already reading again.
  run.memory->portsAdded();
  f.time.advance(ReaderMemory::settleSeconds / 2);
  f.midi.userConnectsReader(back);
  f.time.advance(ReaderMemory::settleSeconds);
  EXPECT_TRUE(f.midi.readerConnects.empty());
  EXPECT_EQ(f.midi.readers, std::set<MidiRef>{back});

  // Order is kept: forgetting aseqdump removes it from the middle.
  EXPECT_EQ(run.memory->remembered(),
            (std::vector<MidiPortName>{{"Mixxx", "in"}, {"Synth", "in"}}));
  EXPECT_EQ(f.settings.values.at("midiReaders"), stored({{"Mixxx", "in"}, {"Synth", "in"}}));
  EXPECT_EQ(run.lines,
            std::vector<std::string>{"MIDI: \"aseqdump\" port \"aseqdump\" no longer reads from "
                                     "\"Kavren Vuvo\""});
}

TEST(ReaderMemory, StoredListIsReadWithCareAndBounded) {
  Fixture f;
  // Of the five leading entries, only the first A survives parsing, since the others are malformed
  // or a duplicate. With 16 C entries that makes 17, so trimming drops A and C0 becomes the
  // oldest.
  json list = json::array({"not an object", json{{"client", 1}, {"port", "x"}},
                           json{{"client", "Only client"}}, json{{"client", "A"}, {"port", "a"}},
                           json{{"client", "A"}, {"port", "a"}}});
  for (std::size_t i = 0; i < ReaderMemory::maxRemembered; ++i)
    list.push_back({{"client", "C" + std::to_string(i)}, {"port", "p"}});
  f.settings.values["midiReaders"] = list;
  Session run(f.time, f.midi, f.settings);
  const auto remembered = run.memory->remembered();
  ASSERT_EQ(remembered.size(), ReaderMemory::maxRemembered);
  EXPECT_EQ(remembered.front(), (MidiPortName{"C0", "p"})) << "the oldest, A, dropped";

  // A new one pushes out the oldest.
  const MidiRef fresh = f.midi.addReaderPort("New", "in");
  f.midi.userConnectsReader(fresh);
  f.time.runReady();
  EXPECT_EQ(run.memory->remembered().size(), ReaderMemory::maxRemembered);
  // C0 went out when New arrived as the seventeenth.
  EXPECT_EQ(run.memory->remembered().front(), (MidiPortName{"C1", "p"}));
  EXPECT_EQ(run.memory->remembered().back(), (MidiPortName{"New", "in"}));

  // Not a list at all: nothing remembered, nothing connected.
  Fixture g;
  // A string instead of an array makes the constructor return before reading any entry.
  g.settings.values["midiReaders"] = "Mixxx";
  g.midi.addReaderPort("Mixxx", "in");
  Session broken(g.time, g.midi, g.settings);
  EXPECT_TRUE(broken.memory->remembered().empty());
  EXPECT_TRUE(g.midi.readerConnects.empty());
}

TEST(ReaderMemory, AFailedReconnectionIsLoggedAndTriedAgainWhenPortsChange) {
  Fixture f;
  f.settings.values["midiReaders"] = stored({{"Mixxx", "in"}});
  const MidiRef mixxx = f.midi.addReaderPort("Mixxx", "in");
  // A failing connect is logged with the system's status text and counts as no reconnection.
  f.midi.connectReaderFailure = -1;
  Session run(f.time, f.midi, f.settings);
  EXPECT_EQ(run.lines, std::vector<std::string>{
                           "MIDI: couldn't reconnect \"Mixxx\" port \"in\": ALSA error -1 (fake)"});
  EXPECT_EQ(f.midi.lightRequests, 0) << "no request while nobody was connected";
  f.midi.connectReaderFailure = 0;
  // Only `start` and the delayed scan from `portsAdded` call `reconnect`, so the retry needs the
  // port announcement and the settle delay.
  run.memory->portsAdded();
  f.time.advance(ReaderMemory::settleSeconds);
  EXPECT_EQ(f.midi.readerConnects, std::vector<MidiRef>{mixxx});
}

TEST(ReaderMemory, TheBridgeReconnectsAtStartAndWhenTheSystemAnnouncesAPort) {
  BridgeHarness h;
  h.settings.values["midiReaders"] = stored({{"Mixxx", "in"}, {"aseqdump", "aseqdump"}});
  const MidiRef mixxx = h.midi.addReaderPort("Mixxx", "in");
  h.bridge->start();
  h.time.runReady();
  // The bridge starts the memory on its virtual source.
  EXPECT_EQ(h.midi.watchedSource, h.bridge->TEST_midi().virtualSource);
  EXPECT_EQ(h.midi.readerConnects, std::vector<MidiRef>{mixxx});
  EXPECT_TRUE(h.logged("MIDI: reconnected \"Mixxx\" port \"in\"")) << h.logText();

  const MidiRef dump = h.midi.addReaderPort("aseqdump", "aseqdump");
  // The bridge passes a `kMidiObjectAdded` notice on to `portsAdded`, so the scan follows after
  // `settleSeconds`.
  h.midi.notify(kMidiObjectAdded);
  h.time.advance(ReaderMemory::settleSeconds);
  EXPECT_EQ(h.midi.readerConnects, (std::vector<MidiRef>{mixxx, dump}));
}

}  // namespace
}  // namespace kavren::testing
