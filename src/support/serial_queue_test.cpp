#include "support/serial_queue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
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

// A sleeper that waits on its own condition variable, as a socket's receive would, and
// records the deadline of each sleep.
class RecordingSleeper final : public SerialQueue::Sleeper {
 public:
  void sleep(std::optional<SerialQueue::Clock::time_point> until) override {
    std::unique_lock lock(mutex_);
    untils_.push_back(until);
    slept_.notify_all();
    auto woken = [this] { return woken_; };
    if (until) {
      changed_.wait_until(lock, *until, woken);
    } else {
      changed_.wait(lock, woken);
    }
    woken_ = false;
  }
  void wake() override {
    std::lock_guard guard(mutex_);
    woken_ = true;
    changed_.notify_all();
  }
  std::vector<std::optional<SerialQueue::Clock::time_point>> untils() {
    std::lock_guard guard(mutex_);
    return untils_;
  }
  // Waits for a sleep whose deadline `fits`, however long the queue's thread takes to get
  // there (a bound against a hang only).
  template <class Fits>
  bool awaitSleep(Fits fits) {
    std::unique_lock lock(mutex_);
    return slept_.wait_for(lock, std::chrono::seconds(60),
                           [&] { return std::any_of(untils_.begin(), untils_.end(), fits); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable slept_;
  bool woken_ = false;
  std::vector<std::optional<SerialQueue::Clock::time_point>> untils_;
};

// A sleeper that handles "input" inside its sleep, as the socket's receive hands a datagram
// to its handler, and counts the wake-ups asked of it from the queue's own thread.
class HandlingSleeper final : public SerialQueue::Sleeper {
 public:
  // Runs `input` inside the next sleep, on the queue's thread, which then returns.
  void deliver(std::function<void()> input) {
    std::lock_guard guard(mutex_);
    input_ = std::move(input);
    changed_.notify_all();
  }
  void sleep(std::optional<SerialQueue::Clock::time_point> until) override {
    std::unique_lock lock(mutex_);
    thread_ = std::this_thread::get_id();
    auto ready = [this] { return woken_ || input_ != nullptr; };
    if (until) {
      changed_.wait_until(lock, *until, ready);
    } else {
      changed_.wait(lock, ready);
    }
    woken_ = false;
    if (auto input = std::exchange(input_, nullptr)) {
      lock.unlock();
      input();
    }
  }
  void wake() override {
    std::lock_guard guard(mutex_);
    if (std::this_thread::get_id() == thread_) ++ownWakes_;
    woken_ = true;
    changed_.notify_all();
  }
  int ownWakes() {
    std::lock_guard guard(mutex_);
    return ownWakes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> input_;
  std::thread::id thread_;
  bool woken_ = false;
  int ownWakes_ = 0;
};

// A datagram's handler that moves a timer or posts work runs on the queue's thread, which
// looks at its tasks and timers again as soon as the handler returns: waking itself would cost
// a wake-up datagram and one more receive for nothing.
TEST(SerialQueue, WorkSetFromInsideASleepNeverWakesItsOwnThread) {
  SerialQueue queue("kavren.test");
  auto sleeper = std::make_shared<HandlingSleeper>();
  std::promise<void> fired, posted;
  auto timer = queue.oneShot([&] { fired.set_value(); });
  queue.sync([&] { queue.setSleeper(sleeper); });
  sleeper->deliver([&] {
    timer->setAfter(0.002);
    queue.async([&] { posted.set_value(); });
  });
  ASSERT_EQ(posted.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(fired.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(sleeper->ownWakes(), 0);
  queue.sync([&] { queue.setSleeper(nullptr); });
  queue.sync([&] { timer.reset(); });
}

// With a sleeper the thread waits only there: work posted from elsewhere must end the sleep,
// and so must a timer that comes due before the sleep's deadline, or either would wait for an
// unrelated wake-up.
TEST(SerialQueue, WorkAndEarlierTimersEndASleepersWait) {
  SerialQueue queue("kavren.test");
  auto sleeper = std::make_shared<RecordingSleeper>();
  queue.sync([&] { queue.setSleeper(sleeper); });

  for (int i = 0; i < 100; ++i) {
    std::promise<void> ran;
    queue.async([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  // No timer is set: every sleep either waits without a deadline or, with work queued, only
  // takes in what is there.
  for (const auto& until : sleeper->untils())
    EXPECT_TRUE(!until || *until <= SerialQueue::Clock::now());

  auto far = queue.oneShot([] {});
  queue.sync([&] { far->setAfter(3600); });
  const auto setAt = SerialQueue::Clock::now();
  ASSERT_TRUE(sleeper->awaitSleep([&](const auto& until) {
    return until && *until > setAt + std::chrono::minutes(59) &&
           *until < setAt + std::chrono::hours(2);
  })) << "asleep until the hour-long timer";
  // Set from this thread while the queue sleeps towards the hour: it must fire, which it only
  // does if the sleep is cut short and measured again. (Whether the queue then sleeps towards
  // the 2 ms or finds it already due depends on how long it waited for a core, so only the
  // firing is checked.)
  std::promise<void> fired;
  queue.asyncAfter(0.002, [&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  // Without the sleeper the queue waits on its own again.
  queue.sync([&] { queue.setSleeper(nullptr); });
  const auto sleeps = sleeper->untils().size();
  std::promise<void> later;
  queue.asyncAfter(0.001, [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(sleeper->untils().size(), sleeps);
  queue.sync([&] { far.reset(); });
}

}  // namespace
}  // namespace kavren
