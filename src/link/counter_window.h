// The replay window of one phone key: accepts each signed-frame counter at most once, lets
// frames arrive out of order by fewer than 256 positions, and refuses everything at or below
// the floor carried over from the last run. A small value type without a lock, owned by the
// one thread that checks the key's frames; a refused counter leaves it exactly as it was, so
// the owner offers counters to it in place.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include "link/link_v2.h"

namespace kavren {

class CounterWindow {
 public:
  // top = floor = `floor`; every slot empty.
  explicit CounterWindow(std::uint64_t floor = 0);

  // True when `counter` is fresh, and then records it; false changes nothing. Constant time:
  // one slot probe and at most two stores.
  bool accept(std::uint64_t counter);

  // The highest counter accepted so far (the floor until one above it arrives): what the key
  // store persists and the next run's floor.
  std::uint64_t top() const { return top_; }
  void setTop(std::uint64_t top) { top_ = top; }
  std::uint64_t floor() const { return floor_; }

 private:
  // Marks a slot that holds no counter; for that reason it is never accepted as a counter.
  static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();

  std::uint64_t top_;
  std::uint64_t floor_;
  // Slot c mod 256 holds the last accepted counter c.
  std::array<std::uint64_t, LinkV2::counterWindow> slots_;
};

}  // namespace kavren
