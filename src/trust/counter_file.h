// The floor of each approved key's replay window, by key id, in a small private file beside
// the settings ($XDG_CONFIG_HOME/kavren-vuvo/counter-floors, 0600), so that a frame accepted
// before a crash or a kill is still refused after the restart. The key states in the
// protected store carry the same counters, but only every few seconds and through the keyring.
//
// The file stays mapped into memory (MAP_SHARED) while the program runs, and record() changes
// its page in place: the floor is in the kernel's page cache the moment record() returns, so a
// process killed right after (SIGKILL, a crash) keeps it, however busy the machine is, and
// recording costs no system call, no allocation and no thread. The page reaches the disk by
// the kernel's own writeback and at the latest kSyncSeconds after a change (msync on `syncs`,
// off the caller's thread), which covers a power loss as the key states' regular saves do.
//
// The file is text, readable as it is: a header line, then one line of 53 bytes per key,
//   0a0b0c0d A 00000000000000000500 00000000000000000499
// the key id, the slot in use (A or B) and the floors of slots A and B. A new floor goes into
// the slot not in use, and only then is the one letter flipped, so a process killed halfway
// through leaves the previous floor whole. Opening rewrites the file whole (atomically), which
// also moves in the floors of the JSON file of earlier versions (counters.json, removed then).
// A line that does not read as one (a key added the moment the process died) is dropped; a
// file that does not read as this format is kept aside as "<name>.bad" (one log line), keeping
// the lines that fit. Where the file system cannot map the file for writing, each floor is
// written with one pwrite, which a kill cannot lose either; where the file cannot be kept at
// all (no space, a link to something else), the floors live in memory only (one log line).
//
// The file may change under the running store: a second run of the program forgetting every
// phone cuts it short, a user removes or replaces it, a full copy-on-write file system refuses
// a page. None of it ends the program: a store into a page the file no longer backs (SIGBUS)
// lands in a private page instead, and a watcher thread, woken by the kernel's notice of the
// change or by that fault, rewrites the file at once from the floors held in memory and logs
// one line. A copy that already holds every floor (another run's, after it mended the file)
// is taken as it is, so that two runs never take turns replacing it. The check also runs
// before each sync and in flush(), for file systems that report no change.
// Counters are not secrets. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "support/log_function.h"
#include "support/queue.h"
#include "trust/counter_floor_store.h"

namespace kavren {

class CounterFile final : public CounterFloorStore {
 public:
  // How long a recorded floor may wait in the page cache before the store asks for it on disk.
  static constexpr double kSyncSeconds = 2.0;
  // The file of earlier versions, beside this one, moved in at the first opening.
  static constexpr const char* kLegacyName = "counters.json";

  // Stands in for msync in tests, which count the calls. Runs on `syncs` or in flush(),
  // never on the recording thread.
  using Sync = std::function<void()>;

  // `syncs` runs the sync that follows a change (a queue of the store's own in the program, a
  // virtual one in tests); it must outlive this object's last record(). `map` false: a write
  // per floor, as where the file system cannot map the file (for tests). `watch` false: no
  // watcher thread, changes are found by the sync's check and flush() only (for tests).
  CounterFile(std::filesystem::path path, LogFunction log, Queue& syncs, Sync sync = {},
              bool map = true, bool watch = true);
  ~CounterFile() override;
  CounterFile(const CounterFile&) = delete;
  CounterFile& operator=(const CounterFile&) = delete;

  // $XDG_CONFIG_HOME/kavren-vuvo/counter-floors, with ~/.config as the default.
  static std::filesystem::path defaultPath();

  // Every key id's floor: what the file held when opened, raised by what was recorded since.
  std::map<std::uint32_t, std::uint64_t> load() const override;
  // Raises the floor of `keyId` (a lower or equal floor changes nothing), in the mapped file.
  // Never blocks, and for a key it has recorded before makes no system call and allocates
  // nothing; a key's first floor grows the file by one line.
  void record(std::uint32_t keyId, std::uint64_t floor) override;
  // Drops every floor (forgotten phones: a later key with the same id must not start with the
  // old one's floor). Never blocks on the disk.
  void forgetAll() override;
  // Mends the file if it changed under us, then returns once what was recorded is on disk (or
  // failed to get there). Never call it where MIDI waits (wifiQueue).
  void flush() override;

  const std::filesystem::path& path() const;
  // Whether floors reach the file (false: memory only, after the one log line), and whether
  // they do through the mapping (false: a write each, where the file system maps files for
  // reading only).
  bool inFile() const;
  bool mapped() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kavren
