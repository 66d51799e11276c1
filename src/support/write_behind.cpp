#include "support/write_behind.h"

namespace kavren {

WriteBehind::WriteBehind(Write write) : write_(std::move(write)) {}

WriteBehind::~WriteBehind() {
  stop();
}

void WriteBehind::changed() {
  {
    std::lock_guard guard(mutex_);
    if (stopping_) return;
    ++requested_;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

bool WriteBehind::flush(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = requested_;
  return written_.wait_for(lock, limit, [&] { return done_ >= target; });
}

void WriteBehind::stop() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // Once stopping, nothing starts the thread any more, so thread_ is ours alone here.
  if (thread_.joinable()) thread_.join();
}

void WriteBehind::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || requested_ > done_; });
    if (requested_ == done_) return;  // stopping, and everything is written
    // Every change counted so far is in the owner's state already, so the write that starts
    // now covers them all, however many there were.
    const std::uint64_t target = requested_;
    lock.unlock();
    write_();
    lock.lock();
    done_ = target;
    written_.notify_all();
  }
}

}  // namespace kavren
