#include "support/serial_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <utility>

namespace kavren {

namespace {

using Clock = SerialQueue::Clock;

Clock::duration toDuration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
}

// One timer's task and where it stands. A slot is in the schedule at most once.
struct TimerSlot {
  explicit TimerSlot(Queue::Task t) : task(std::move(t)) {}
  Queue::Task task;
  // Its place in the schedule while it is set.
  std::optional<std::pair<Clock::time_point, std::uint64_t>> key;
  bool dropped = false;  // its handle is gone
};

using SlotPointer = std::shared_ptr<TimerSlot>;

}  // namespace

struct SerialQueue::State {
  std::mutex mutex;
  std::condition_variable idle;
  std::deque<Task> tasks;
  // Due order; the sequence number keeps timers with the same deadline in the order they were
  // set.
  std::map<std::pair<Clock::time_point, std::uint64_t>, SlotPointer> schedule;
  std::uint64_t sequence = 0;
  std::shared_ptr<Sleeper> sleeper;
  bool sleeping = false;  // the thread waits, or is about to, and needs waking
  bool stopping = false;
  std::thread::id threadId;

  // With the mutex held; returns the sleeper to wake once it is released, or wakes the
  // condition variable's waiter. Clears `sleeping`, so that one wake-up serves every poster.
  std::shared_ptr<Sleeper> takeWake() {
    if (!sleeping) return nullptr;
    sleeping = false;
    if (sleeper) return sleeper;
    idle.notify_one();
    return nullptr;
  }

  // With the mutex held. The queue's own thread is awake by definition (a sleeper's handler
  // runs inside sleep(), which returns once it is done, and the loop then looks at the tasks
  // and timers afresh), so it never wakes itself: a datagram's handler that moves a timer or
  // posts a task costs no wake-up datagram and no extra receive.
  [[nodiscard]] std::shared_ptr<Sleeper> wakeFromElsewhere() {
    if (std::this_thread::get_id() == threadId) return nullptr;
    return takeWake();
  }

  void post(Task task) {
    std::shared_ptr<Sleeper> toWake;
    {
      std::lock_guard guard(mutex);
      tasks.push_back(std::move(task));
      toWake = wakeFromElsewhere();
    }
    if (toWake) toWake->wake();
  }

  // With the mutex held.
  [[nodiscard]] std::shared_ptr<Sleeper> place(const SlotPointer& slot, Clock::time_point at) {
    unplace(*slot);
    slot->key.emplace(at, sequence++);
    const auto it = schedule.emplace(*slot->key, slot).first;
    // A sleep in progress was measured against the old first deadline.
    return it == schedule.begin() ? wakeFromElsewhere() : nullptr;
  }

  void unplace(TimerSlot& slot) {
    if (slot.key) schedule.erase(*slot.key);
    slot.key.reset();
  }

  void arm(const SlotPointer& slot, Clock::time_point at) {
    std::shared_ptr<Sleeper> toWake;
    {
      std::lock_guard guard(mutex);
      if (slot->dropped) return;
      toWake = place(slot, at);
    }
    if (toWake) toWake->wake();
  }

  void drop(const SlotPointer& slot) {
    std::lock_guard guard(mutex);
    slot->dropped = true;
    unplace(*slot);
  }

  void run();
};

void SerialQueue::State::run() {
  std::deque<Task> batch;
  std::unique_lock lock(mutex);
  while (!stopping) {
    // What was posted so far; what these tasks post waits for the next round, behind the
    // timers and the input that came meanwhile.
    batch.swap(tasks);
    if (!batch.empty()) {
      lock.unlock();
      for (auto& task : batch) task();
      batch.clear();
      lock.lock();
    }

    // The clock is read only while a timer is set: on this path a phone's datagram waits for
    // every instruction, and a clock read in a virtual machine can cost more than the rest.
    const auto now = schedule.empty() ? Clock::time_point::min() : Clock::now();
    while (!stopping && !schedule.empty() && schedule.begin()->first.first <= now) {
      SlotPointer slot = schedule.begin()->second;
      schedule.erase(schedule.begin());
      slot->key.reset();
      if (slot->dropped) continue;
      lock.unlock();
      slot->task();
      lock.lock();
    }
    if (stopping) break;

    // A timer that came due while the others ran waits for the sleeper's own clock reading.
    const bool more = !tasks.empty();
    std::optional<Clock::time_point> until;
    if (more) {
      until = Clock::time_point::min();
    } else if (!schedule.empty()) {
      until = schedule.begin()->first.first;
    }
    sleeping = !more;
    if (sleeper) {
      auto current = sleeper;
      lock.unlock();
      current->sleep(until);
      lock.lock();
    } else if (!more) {
      auto woken = [this] { return !sleeping || stopping; };
      if (until) {
        idle.wait_until(lock, *until, woken);
      } else {
        idle.wait(lock, woken);
      }
    }
    sleeping = false;
  }
}

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, state = state_, &started] {
    state->threadId = std::this_thread::get_id();
    // Thread names are limited to 15 characters; the label helps in gdb and top.
    pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
    started.set_value();
    state->run();
  });
  ready.wait();
}

SerialQueue::~SerialQueue() {
  std::shared_ptr<Sleeper> toWake;
  {
    std::lock_guard guard(state_->mutex);
    state_->stopping = true;
    state_->idle.notify_one();
    toWake = state_->sleeper;
  }
  if (toWake) toWake->wake();
  if (thread_.joinable()) {
    if (isCurrent()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void SerialQueue::async(Task task) {
  state_->post(std::move(task));
}

void SerialQueue::asyncAfter(double seconds, Task task) {
  state_->arm(std::make_shared<TimerSlot>(std::move(task)), Clock::now() + toDuration(seconds));
}

void SerialQueue::sync(Task task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  state_->post([&task, &done] {
    task();
    done.set_value();
  });
  finished.wait();
}

void SerialQueue::setSleeper(std::shared_ptr<Sleeper> sleeper) {
  std::lock_guard guard(state_->mutex);
  state_->sleeper = std::move(sleeper);
}

namespace {

class QueueTimer {
 protected:
  QueueTimer(std::shared_ptr<SerialQueue::State> state, Queue::Task task)
      : state_(std::move(state)), slot_(std::make_shared<TimerSlot>(std::move(task))) {}
  ~QueueTimer() { state_->drop(slot_); }
  QueueTimer(const QueueTimer&) = delete;
  QueueTimer& operator=(const QueueTimer&) = delete;

  std::shared_ptr<SerialQueue::State> state_;
  SlotPointer slot_;
};

class SlotRepeatingTimer final : public RepeatingTimer, QueueTimer {
 public:
  SlotRepeatingTimer(std::shared_ptr<SerialQueue::State> state, double first, double interval,
                     Queue::Task task)
      : QueueTimer(std::move(state), {}) {
    const auto period = toDuration(interval);
    auto next = std::make_shared<Clock::time_point>(Clock::now() + toDuration(first));
    // The slot's task re-places the slot itself: deadlines advance from the schedule, not from
    // when the task ran, so a late run does not push every later one back.
    std::weak_ptr<TimerSlot> weak = slot_;
    slot_->task = [state = std::weak_ptr<SerialQueue::State>(state_), weak, next, period,
                   task = std::move(task)] {
      task();
      auto s = state.lock();
      auto slot = weak.lock();
      if (!s || !slot) return;
      *next += period;
      s->arm(slot, *next);
    };
    state_->arm(slot_, *next);
  }
};

class SlotOneShotTimer final : public OneShotTimer, QueueTimer {
 public:
  SlotOneShotTimer(std::shared_ptr<SerialQueue::State> state, Queue::Task task)
      : QueueTimer(std::move(state), std::move(task)) {}
  void setAfter(double seconds) override { state_->arm(slot_, Clock::now() + toDuration(seconds)); }
  void stop() override {
    std::lock_guard guard(state_->mutex);
    state_->unplace(*slot_);
  }
};

}  // namespace

std::unique_ptr<OneShotTimer> SerialQueue::oneShot(Task task) {
  return std::make_unique<SlotOneShotTimer>(state_, std::move(task));
}

std::unique_ptr<RepeatingTimer> SerialQueue::every(double first, double interval, Task task) {
  return std::make_unique<SlotRepeatingTimer>(state_, first, interval, std::move(task));
}

bool SerialQueue::isCurrent() const {
  return std::this_thread::get_id() == state_->threadId;
}

}  // namespace kavren
