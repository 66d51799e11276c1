// A serial queue: tasks run one at a time, in the order they become due, on one context.
// The bridge's queues (wifiQueue, the main queue) are all reached through this
// interface so that tests can run them in virtual time. Implementations never run a task
// inside async() or asyncAfter(); sync() runs it before returning.
#pragma once

#include <functional>
#include <memory>

namespace kavren {

// A repeating timer; it stops when the handle is destroyed.
class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
};

// A one-shot timer that can be set again, each setting replacing the one before; it never fires
// once stopped or destroyed. Set and stop it on its queue only.
class OneShotTimer {
 public:
  virtual ~OneShotTimer() = default;
  virtual void setAfter(double seconds) = 0;
  virtual void stop() = 0;
};

class Queue {
 public:
  using Task = std::function<void()>;

  virtual ~Queue() = default;

  virtual void async(Task task) = 0;
  virtual void asyncAfter(double seconds, Task task) = 0;
  // Runs `task` on the queue and waits for it. Called from the queue itself it runs inline.
  virtual void sync(Task task) = 0;
  // Fires first after `first` seconds, then every `interval` seconds, with zero leeway.
  [[nodiscard]] virtual std::unique_ptr<RepeatingTimer> every(double first, double interval,
                                                              Task task) = 0;
  // A timer that runs `task` on the queue each time it comes due; it starts unset.
  [[nodiscard]] virtual std::unique_ptr<OneShotTimer> oneShot(Task task) = 0;
};

}  // namespace kavren
