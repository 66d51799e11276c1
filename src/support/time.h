// Wall-clock points and durations as the bridge reasons about them. Points are whole
// nanoseconds (so that "0.2 s after" is exact and boundary rules such as "exactly 3.0 s counts
// as silent" hold to the nanosecond); durations are floating-point seconds.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

namespace kavren {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Earlier than any real time, yet far enough from the limits of the representation that
// "now minus it" stays a plain, huge number instead of overflowing.
inline constexpr Time kDistantPast{std::chrono::nanoseconds{-(std::int64_t{1} << 62)}};

inline std::chrono::nanoseconds toNanoseconds(double seconds) {
  return std::chrono::nanoseconds{static_cast<std::int64_t>(std::llround(seconds * 1e9))};
}

// Seconds elapsed from `earlier` to `later` (negative when `earlier` lies in the future).
inline double secondsBetween(Time earlier, Time later) {
  return std::chrono::duration<double>(later - earlier).count();
}

inline Time operator+(Time t, double seconds) {
  return t + toNanoseconds(seconds);
}

// Monotonic points: every duration rule (silence, hand-off, denial, idle sessions, the 0.2 s
// notice) is measured on these, so that a wall clock set back or forward changes none of them.
// Whole nanoseconds as well; only the reply counter's seed reads the wall clock (Time).
using Instant = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

inline Instant operator+(Instant t, double seconds) {
  return t + toNanoseconds(seconds);
}
inline double secondsBetween(Instant earlier, Instant later) {
  return std::chrono::duration<double>(later - earlier).count();
}

// Whole milliseconds since the Unix epoch.
inline std::int64_t unixMilliseconds(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace kavren
