// The production Queue: one thread that runs tasks and timers in order. Lives until the process
// ends in the program; tests that use real sockets create and destroy their own.
//
// With nothing due, the thread waits on a condition variable, or, once a socket adapter has
// given it a Sleeper, inside that adapter's own receive: the Wi-Fi queue then sleeps in the
// socket's receive call, so a phone's datagram wakes the thread that handles it with nothing
// in between, as a plain blocking socket would.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/queue.h"

namespace kavren {

class SerialQueue final : public Queue {
 public:
  using Clock = std::chrono::steady_clock;

  // Where the queue's thread waits when nothing is due.
  class Sleeper {
   public:
    virtual ~Sleeper() = default;
    // On the queue's thread, with nothing queued. Returns once `until` has come (never, when
    // none), after wake(), or after handling input that came. With `until` already past it
    // handles what input is there without waiting.
    virtual void sleep(std::optional<Clock::time_point> until) = 0;
    // From any thread: ends the sleep in progress, or else the next one, at once.
    virtual void wake() = 0;
  };

  explicit SerialQueue(std::string label);
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(Task task) override;
  void asyncAfter(double seconds, Task task) override;
  void sync(Task task) override;
  [[nodiscard]] std::unique_ptr<OneShotTimer> oneShot(Task task) override;
  [[nodiscard]] std::unique_ptr<RepeatingTimer> every(double first, double interval,
                                                      Task task) override;

  // On the queue's own thread: from now on the thread waits in `sleeper` (none: in its own
  // wait again).
  void setSleeper(std::shared_ptr<Sleeper> sleeper);

  // True when called from this queue's own thread.
  bool isCurrent() const;
  const std::string& label() const { return label_; }

  struct State;

 private:
  std::string label_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace kavren
