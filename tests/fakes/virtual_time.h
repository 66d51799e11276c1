// Virtual time for tests: a clock that only moves when the test says so, and serial queues
// whose tasks run when the test advances that clock. All queues made from one VirtualTime
// share one timeline, so tasks of different queues run in the order they fall due, which is
// how the real queues behave when nothing is slow.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "support/clock.h"
#include "support/queue.h"

namespace kavren::testing {

class VirtualTime final : public Clock {
 public:
  // Starts at an arbitrary but realistic wall-clock time (2026-01-01T00:00:00Z).
  explicit VirtualTime(std::int64_t startUnixSeconds = 1767225600)
      : now_(Time{std::chrono::seconds{startUnixSeconds}}) {}

  Time now() const override { return now_ + wallStep_; }
  // The same timeline: virtual time moves both clocks together, unless the wall clock was set.
  Instant monotonicNow() const override { return Instant{now_.time_since_epoch()}; }
  // Sets the wall clock by `seconds` (back when negative), as a user or NTP would; the
  // monotonic clock and the tasks' timeline do not move.
  void stepWallClock(double seconds) {
    wallStep_ += std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(seconds));
  }

  // Runs every task due up to now + seconds, in due order, moving the clock to each task's
  // due time before running it; ends with the clock at now + seconds.
  void advance(double seconds);
  // Runs tasks that are due now (including ones they schedule for now).
  void runReady() { advance(0); }
  // Number of tasks waiting on any queue.
  std::size_t pending() const { return tasks_.size(); }
  // Called with the due time of each task just before it runs: when the process would wake.
  std::function<void(Time)> onRun;

  std::unique_ptr<Queue> makeQueue(std::string label);

  // Used by the queues.
  std::uint64_t schedule(double delay, Queue::Task task);
  void cancel(std::uint64_t id);

 private:
  Time now_;
  Time::duration wallStep_{};
  std::uint64_t nextId_ = 1;
  // Ordered by due time, then by scheduling order.
  std::map<std::pair<Time, std::uint64_t>, Queue::Task> tasks_;
};

}  // namespace kavren::testing
