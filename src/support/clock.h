// The source of "now" for everything with a time rule in it. Production code reads the
// system's clocks; tests hand in a ManualClock (tests/fakes) and move time themselves.
#pragma once

#include "support/time.h"

namespace kavren {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() const = 0;
  // The monotonic clock, for durations.
  virtual Instant monotonicNow() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  Instant monotonicNow() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now());
  }
};

}  // namespace kavren
