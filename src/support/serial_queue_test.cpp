#include "support/serial_queue.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kavren {
namespace {

// The real queue: order and the thread it runs on. Timing rules are tested in virtual time.
TEST(SerialQueue, RunsTasksInOrderOnItsOwnThreadAndSyncWaits) {
  SerialQueue queue("kavren.test");
  std::vector<int> order;
  std::thread::id seen;
  for (int i = 0; i < 100; ++i) queue.async([&order, i] { order.push_back(i); });
  queue.sync([&] {
    seen = std::this_thread::get_id();
    EXPECT_TRUE(queue.isCurrent());
    // sync from the queue itself runs inline instead of deadlocking.
    queue.sync([&] { order.push_back(100); });
  });
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_NE(seen, std::this_thread::get_id());
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, DelayedTaskAndRepeatingTimerFire) {
  SerialQueue queue("kavren.test");
  std::promise<void> delayed;
  queue.asyncAfter(0.001, [&] { delayed.set_value(); });
  delayed.get_future().wait();
  std::atomic<int> ticks{0};
  std::promise<void> third;
  auto timer = queue.every(0, 0.001, [&] {
    if (++ticks == 3) third.set_value();
  });
  third.get_future().wait();
  timer.reset();
  queue.sync([] {});
  const int after = ticks;
  queue.sync([] {});
  EXPECT_EQ(ticks, after);
}

// Setting a one-shot timer again replaces the earlier setting, and a stopped timer stays
// silent: only the last setting fires, once.
TEST(SerialQueue, OneShotTimerFiresOnceForItsLastSetting) {
  SerialQueue queue("kavren.test");
  std::atomic<int> fired{0};
  std::promise<void> first;
  auto timer = queue.oneShot([&] {
    if (++fired == 1) first.set_value();
  });
  queue.sync([&] {
    timer->setAfter(0.001);
    timer->stop();
    timer->setAfter(3600);  // overtaken below
    timer->setAfter(0.002);
  });
  first.get_future().wait();
  std::promise<void> later;
  queue.asyncAfter(0.03, [&] { later.set_value(); });
  later.get_future().wait();
  EXPECT_EQ(fired, 1);
  queue.sync([&] { timer.reset(); });
}

}  // namespace
}  // namespace kavren
