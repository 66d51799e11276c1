/*
 * Runs a single-threaded virtual clock: tasks sit in a map ordered by due time and then by
 * schedule id, so tasks due at the same moment run in the order they were scheduled. advance()
 * moves the clock forward, running each due task with now set to its due time. Queues, repeating
 * timers and one-shot timers are built on schedule() and cancel(), so everything a test drives
 * happens only inside advance().
 */
#include "fakes/virtual_time.h"

#include <optional>
#include <vector>

namespace kavren::testing {

void VirtualTime::advance(double seconds) {
  const Time target = now_ + seconds;
  // Tasks scheduled by a running task are also run here if they fall due by the target. For
  // example, with now at 1.0 and tasks at 1.5 and 3.0, advance(1.0) runs the first at 1.5 and
  // leaves now at 2.0.
  while (!tasks_.empty() && tasks_.begin()->first.first <= target) {
    // The node is taken out before its task runs, so the task may schedule or cancel freely.
    auto node = tasks_.extract(tasks_.begin());
    if (node.key().first > now_) now_ = node.key().first;
    if (onRun) onRun(now_);
    node.mapped()();
  }
  if (target > now_) now_ = target;
}

std::uint64_t VirtualTime::schedule(double delay, Queue::Task task) {
  const std::uint64_t id = nextId_++;
  // A negative delay counts as zero; the time can never be earlier than now.
  tasks_.emplace(std::make_pair(now_ + (delay < 0 ? 0 : delay), id), std::move(task));
  return id;
}

void VirtualTime::cancel(std::uint64_t id) {
  // A linear search, because the map is keyed by time; an unknown or already-run id does nothing.
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (it->first.second == id) {
      tasks_.erase(it);
      return;
    }
  }
}

namespace {

class VirtualRepeatingTimer final : public RepeatingTimer {
 public:
  VirtualRepeatingTimer(VirtualTime& time, double first, double interval, Queue::Task task)
      : time_(time),
        interval_(interval),
        task_(std::move(task)),
        alive_(std::make_shared<bool>(true)) {
    arm(first);
  }
  ~VirtualRepeatingTimer() override {
    *alive_ = false;
    time_.cancel(id_);
  }

 private:
  void arm(double delay) {
    std::weak_ptr<bool> alive = alive_;
    id_ = time_.schedule(delay, [this, alive] {
      // The shared flag turns off any run that is still scheduled after the timer is gone.
      if (auto a = alive.lock(); !a || !*a) return;
      // Re-arming before the task runs means a task that destroys its timer cancels the next run
      // in the destructor. The next run is counted from this run's due time.
      arm(interval_);
      task_();
    });
  }

  VirtualTime& time_;
  double interval_;
  Queue::Task task_;
  std::shared_ptr<bool> alive_;
  std::uint64_t id_ = 0;
};

class VirtualOneShotTimer final : public OneShotTimer {
 public:
  VirtualOneShotTimer(VirtualTime& time, Queue::Task task) : time_(time), task_(std::move(task)) {}
  ~VirtualOneShotTimer() override { stop(); }
  void setAfter(double seconds) override {
    stop();
    id_ = time_.schedule(seconds, [this] {
      // Cleared before the task runs, so the task may call setAfter() again and a later stop()
      // cancels nothing stale.
      id_.reset();
      task_();
    });
  }
  void stop() override {
    if (id_) time_.cancel(*id_);
    id_.reset();
  }

 private:
  VirtualTime& time_;
  Queue::Task task_;
  std::optional<std::uint64_t> id_;
};

class VirtualQueue final : public Queue {
 public:
  VirtualQueue(VirtualTime& time, std::string label) : time_(time), label_(std::move(label)) {}

  // Runs at the current time on the next advance, after any tasks already due then.
  void async(Task task) override { time_.schedule(0, std::move(task)); }
  void asyncAfter(double seconds, Task task) override { time_.schedule(seconds, std::move(task)); }
  // Tests are single-threaded: "waiting for the queue" is running the task now.
  void sync(Task task) override { task(); }
  std::unique_ptr<RepeatingTimer> every(double first, double interval, Task task) override {
    return std::make_unique<VirtualRepeatingTimer>(time_, first, interval, std::move(task));
  }
  std::unique_ptr<OneShotTimer> oneShot(Task task) override {
    return std::make_unique<VirtualOneShotTimer>(time_, std::move(task));
  }

 private:
  VirtualTime& time_;
  std::string label_;
};

}  // namespace

std::unique_ptr<Queue> VirtualTime::makeQueue(std::string label) {
  return std::make_unique<VirtualQueue>(*this, std::move(label));
}

}  // namespace kavren::testing
