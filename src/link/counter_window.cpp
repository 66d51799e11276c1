#include "link/counter_window.h"

namespace kavren {

CounterWindow::CounterWindow(std::uint64_t floor) : top_(floor), floor_(floor) {
  slots_.fill(kEmpty);
}

bool CounterWindow::accept(std::uint64_t counter) {
  if (counter == kEmpty) return false;
  if (counter <= floor_) return false;
  // Too old: at least a full window below the newest. Skipped while top is below the width,
  // where the subtraction would wrap.
  if (top_ >= LinkV2::counterWindow && counter <= top_ - LinkV2::counterWindow) return false;
  std::uint64_t& slot = slots_[counter % LinkV2::counterWindow];
  if (slot == counter) return false;
  slot = counter;
  if (counter > top_) top_ = counter;
  return true;
}

}  // namespace kavren
