// The main queue of the tray application: tasks run on Qt's main thread, between the events of
// its event loop, so the bridge's hooks, the menu and the alerts never race. Timers keep firing
// while a menu is open or an alert runs its own loop, as Qt timers do. Construct, use every()
// and destroy the timers it returns on the main thread only; async(), asyncAfter() and sync()
// may be called from any thread.
#pragma once

#include <memory>

#include "support/queue.h"

class QObject;

namespace kavren {

class MainThreadQueue final : public Queue {
 public:
  MainThreadQueue();
  ~MainThreadQueue() override;
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;

  void async(Task task) override;
  void asyncAfter(double seconds, Task task) override;
  // Inline on the main thread; from any other thread, waits until the main thread ran it.
  void sync(Task task) override;
  [[nodiscard]] std::unique_ptr<RepeatingTimer> every(double first, double interval,
                                                      Task task) override;
  [[nodiscard]] std::unique_ptr<OneShotTimer> oneShot(Task task) override;

 private:
  // Tasks are delivered through this object, which lives on the main thread; once it is gone,
  // tasks still on their way are dropped.
  std::unique_ptr<QObject> context_;
};

}  // namespace kavren
