// Which programs read from "Kavren Vuvo", kept across restarts so that a restart of this
// program does not cut Mixxx off. Mixxx looks for MIDI ports only when it starts: when our
// port goes away (a crash, an update, a quit by mistake) its input subscription dies with
// it, and Mixxx would never read from the new port. So this remembers each port that a
// user or a program connected to read from the port, by client and port name, in the
// settings file, and connects the port to it again at start and whenever such a port
// appears. It never connects a port that nobody connected before.
//
// Forgetting: a reader that someone disconnects is forgotten, unless its port is gone a
// moment later (its program disconnects it on the way out, as Mixxx does when it quits).
// A reader whose program simply ends, or that lost the port because we ended, is kept.
//
// Main queue only; the MIDI system's reader block only schedules work there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/midi_system.h"
#include "support/queue.h"
#include "support/settings_store.h"

namespace kavren {

class ReaderMemory : public std::enable_shared_from_this<ReaderMemory> {
 public:
  using LogFunction = std::function<void(std::string_view)>;

  static constexpr std::string_view settingsKey = "midiReaders";
  // How long a port that appears is left to its program first: Mixxx connects itself right
  // after it makes its port, and a second, doubling connection must not race it.
  static constexpr double settleSeconds = 2;
  // The oldest are dropped beyond this; each came from someone connecting a port by hand.
  static constexpr std::size_t maxRemembered = 16;
  // Sent through the port after connecting readers again: control 0x66 on channel 16,
  // which no phone sends. The Mixxx mapping answers it with one system exclusive message,
  // which clears Mixxx 2.3's MIDI output of the error it kept from sending while our port
  // was gone (without it Mixxx never again sends the phone a light), and then with every
  // light and level, since those sent meanwhile were lost.
  static constexpr std::uint8_t resyncStatus = 0xBF;
  static constexpr std::uint8_t resyncNumber = 0x66;
  static constexpr std::uint8_t resyncValue = 0x7F;

  static std::shared_ptr<ReaderMemory> create(MidiSystem& midi, SettingsStore& settings,
                                              Queue& queue, LogFunction log, std::string portName);
  ReaderMemory(MidiSystem& midi, SettingsStore& settings, Queue& queue, LogFunction log,
               std::string portName);
  ReaderMemory(const ReaderMemory&) = delete;
  ReaderMemory& operator=(const ReaderMemory&) = delete;

  // Starts watching the virtual `source` and connects the remembered readers present now.
  void start(MidiRef source);
  // Ports appeared or changed their names: after settleSeconds, connects the remembered
  // readers among them that are not reading.
  void portsAdded();

  std::vector<MidiPortName> remembered() const { return readers_; }

  // Asks Mixxx for every light and level again (the resync message above): after readers were
  // connected again, and whenever a phone becomes the one Mixxx talks to, which would
  // otherwise show stale lights until each one next changes.
  void askForState();

 private:
  void readerChanged(const MidiPortName& reader, bool connected);
  void forgetIfStillThere(const MidiPortName& reader, std::uint64_t report);
  void reconnect();
  void save();
  std::string label(const MidiPortName& reader) const;

  MidiSystem& midi_;
  SettingsStore& settings_;
  Queue& queue_;
  const LogFunction log_;
  const std::string portName_;
  MidiRef source_ = 0;
  std::vector<MidiPortName> readers_;  // oldest first
  using Key = std::pair<std::string, std::string>;
  static Key key(const MidiPortName& reader) { return {reader.client, reader.port}; }
  // Reports per reader, so that a pending forget of a reader connected again since does
  // nothing; and the readers disconnected whose fate is not decided yet, which are not
  // connected again meanwhile.
  std::map<Key, std::uint64_t> reports_;
  std::set<Key> undecided_;
  bool reconnectPending_ = false;
};

}  // namespace kavren
