// Counters for the frames a phone signs. The bridge refuses any counter at or below the
// highest it accepted for a key (with a 256-wide window for reordering), across its restarts
// and ours, so every counter must be above all earlier ones for that key.
// A counter is the current Unix time in microseconds, pushed up to one more than the previous
// counter when the clock stands still or steps back, so later runs start above earlier ones.
// To survive a clock that is set back between runs (or a run killed mid-way), the file next
// to the key (KEYFILE.counter, 0600, one decimal number) records a reservation some seconds
// ahead of the highest counter used, written before a counter beyond it is handed out; a run
// starts above it. One run per key at a time: the bridge serves one connection per phone.
// Never hands out a counter at or below one it handed out before.
#pragma once

#include <cstdint>
#include <string>

namespace kavren::phone {

class CounterStore {
 public:
  // How far ahead of the counter in use the file's reservation reaches: 10 s of microseconds,
  // so the file is written about once every 10 s of sending.
  static constexpr std::uint64_t kReserveAhead = 10'000'000;

  // Reads the reservation at path, if any; a missing file is a fresh start.
  explicit CounterStore(std::string path);
  // Gives back the unused part of the reservation, so that many short runs do not push the
  // counters ever further ahead of the clock.
  ~CounterStore();
  CounterStore(const CounterStore&) = delete;
  CounterStore& operator=(const CounterStore&) = delete;

  // The next counter, at least nowMicros.
  std::uint64_t next(std::uint64_t nowMicros);

  // The last problem reading or writing the file, empty when none. Counters stay correct
  // without the file unless the clock is set back between runs.
  const std::string& problem() const { return problem_; }

  static std::string pathFor(const std::string& keyFile) { return keyFile + ".counter"; }
  static std::uint64_t nowMicros();

 private:
  void reserve(std::uint64_t upTo);
  // Writes value; with onlyIfStoredIsOurs, only while the file still holds our reservation.
  bool store(std::uint64_t value, bool onlyIfStoredIsOurs);

  std::string path_;
  std::uint64_t last_ = 0;
  std::uint64_t reserved_ = 0;
  std::string problem_;
};

}  // namespace kavren::phone
