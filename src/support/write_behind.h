// The background writer of a store that keeps its state in memory and persists it behind the
// caller's back, so that a change made on a latency-critical thread (wifiQueue, where MIDI
// waits) never waits for a disk or for D-Bus.
// `changed()` records that the state moved on and returns at once; the writer's own thread
// then calls the store's write function, which writes the state as it stands by then.
// Changes made while a write runs are folded into one later write of the latest state: the
// writes follow the changes in order and never fall more than one behind.
// It never calls the write function on a caller's thread, and never holds its lock while the
// write function runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace kavren {

class WriteBehind {
 public:
  // Writes the owner's latest state; runs only on the writer's thread, one call at a time.
  // Reports its own failures (the owner logs them); must not throw.
  using Write = std::function<void()>;

  explicit WriteBehind(Write write);
  // Same as stop().
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Call after the change is in the owner's state. The thread starts at the first change, so
  // a store that is only read costs no thread.
  void changed();
  // Waits until every change made before the call has been through a write (written, or
  // failed), or until `limit` has passed. True when nothing was left waiting.
  bool flush(std::chrono::steady_clock::duration limit);
  // Writes what is left, then ends the thread; later changes are not written. The owner
  // calls it first thing in its destructor, while what the write function reads is alive.
  void stop();

 private:
  void run();

  const Write write_;
  std::mutex mutex_;
  std::condition_variable wake_;     // the writer waits for work
  std::condition_variable written_;  // flush() waits for the writer
  // Changes recorded, and changes covered by a finished write.
  std::uint64_t requested_ = 0;
  std::uint64_t done_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kavren
