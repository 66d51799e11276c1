// The floor of each approved key's replay window, by key id, in a small private file beside
// the settings ($XDG_CONFIG_HOME/kavren-vuvo/counters.json, {"<key id, 8 hex digits>": floor}),
// so that a frame accepted shortly before a crash or a kill is still refused after the
// restart. The key states in the protected store carry the same counters, but only every
// few seconds and through the keyring; this file follows a moved window within 100 ms.
// Counters are not secrets: this file is plain JSON, though 0600 like the settings.
//
// record() is made for wifiQueue, where MIDI waits: it changes memory and returns, never
// waiting for the disk or for a write under way. The first change after a quiet spell arms a
// timer on the given queue; when it fires, every change made meanwhile is handed in one go to
// the file's own writer thread, which writes the latest floors once. So however many frames
// move windows, the disk sees at most one write per kGather, and a recorded floor is on its
// way to the disk kGather after it was recorded (the write itself then takes the disk's own
// time; 100 ms is the aim, leaving the other half for the disk).
// A file that cannot be read, is not JSON or holds entries of another shape is kept aside as
// counters.json.bad (one log line), keeping the entries that fit. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

#include "support/json_object_file.h"
#include "support/log_function.h"
#include "support/queue.h"
#include "trust/counter_floor_store.h"

namespace kavren {

class CounterFile final : public CounterFloorStore {
 public:
  // How long changes gather before they go to the writer.
  static constexpr double kGatherSeconds = 0.05;
  // What the gathering and an ordinary disk add up to at most.
  static constexpr std::chrono::milliseconds kFlushWithin{100};

  // `timers` runs the gathering timer (a queue of the store's own in the program, a virtual
  // one in tests); it must outlive this object's last record(). `writer` replaces the file,
  // as for JsonObjectFile.
  CounterFile(std::filesystem::path path, LogFunction log, Queue& timers,
              JsonObjectFile::FileWriter writer = {});
  // Writes what is outstanding, however long that takes.
  ~CounterFile() override;
  CounterFile(const CounterFile&) = delete;
  CounterFile& operator=(const CounterFile&) = delete;

  // $XDG_CONFIG_HOME/kavren-vuvo/counters.json, with ~/.config as the default.
  static std::filesystem::path defaultPath();

  // Every key id's floor: what the file held when opened, raised by what was recorded since.
  std::map<std::uint32_t, std::uint64_t> load() const override;
  // Raises the floor of `keyId` (a lower or equal floor changes nothing). Never blocks.
  void record(std::uint32_t keyId, std::uint64_t floor) override;
  // Drops one key's floor, or every floor (forgotten phones: a later key with the same id
  // must not start with the old one's floor). Never blocks.
  void forget(std::uint32_t keyId);
  void forgetAll() override;
  // Hands over what is gathering and waits until it is in the file (or failed to get there),
  // bounded as JsonObjectFile::flush(). Never call it where MIDI waits (wifiQueue).
  void flush() override;

  const std::filesystem::path& path() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kavren
