#include "support/serial_queue.h"

#include <asio.hpp>
#include <chrono>
#include <future>
#include <pthread.h>

namespace kavren {

namespace {

std::chrono::steady_clock::duration toDuration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
}

}  // namespace

struct SerialQueue::State {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread::id threadId;
};

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_unique<State>()) {
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    state_->threadId = std::this_thread::get_id();
    // Thread names are limited to 15 characters; the label helps in gdb and top.
    pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
    started.set_value();
    state_->io.run();
  });
  ready.wait();
}

SerialQueue::~SerialQueue() {
  state_->work.reset();
  state_->io.stop();
  if (thread_.joinable()) {
    if (isCurrent()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void SerialQueue::async(Task task) { asio::post(state_->io, std::move(task)); }

void SerialQueue::asyncAfter(double seconds, Task task) {
  auto timer = std::make_shared<asio::steady_timer>(state_->io, toDuration(seconds));
  timer->async_wait([timer, task = std::move(task)](const std::error_code& error) {
    if (!error) task();
  });
}

void SerialQueue::sync(Task task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(state_->io, [&task, &done] {
    task();
    done.set_value();
  });
  finished.wait();
}

namespace {

class AsioRepeatingTimer final : public RepeatingTimer {
 public:
  AsioRepeatingTimer(asio::io_context& io, double first, double interval, Queue::Task task)
      : shared_(std::make_shared<Shared>(io, toDuration(interval), std::move(task))) {
    shared_->next = std::chrono::steady_clock::now() + toDuration(first);
    arm(shared_);
  }
  ~AsioRepeatingTimer() override {
    // The timer may be destroyed from another thread; cancel on the queue itself.
    auto shared = shared_;
    shared->stopped = true;
    asio::post(shared->timer.get_executor(), [shared] { shared->timer.cancel(); });
  }

 private:
  struct Shared {
    Shared(asio::io_context& io, std::chrono::steady_clock::duration every, Queue::Task t)
        : timer(io), interval(every), task(std::move(t)) {}
    asio::steady_timer timer;
    std::chrono::steady_clock::duration interval;
    std::chrono::steady_clock::time_point next;
    Queue::Task task;
    std::atomic<bool> stopped{false};
  };

  static void arm(const std::shared_ptr<Shared>& shared) {
    shared->timer.expires_at(shared->next);
    shared->timer.async_wait([shared](const std::error_code& error) {
      if (error || shared->stopped) return;
      // Deadlines advance from the schedule, not from when the task ran, so a late run
      // does not push every later one back.
      shared->next += shared->interval;
      shared->task();
      if (!shared->stopped) arm(shared);
    });
  }

  std::shared_ptr<Shared> shared_;
};

class AsioOneShotTimer final : public OneShotTimer {
 public:
  AsioOneShotTimer(asio::io_context& io, Queue::Task task)
      : shared_(std::make_shared<Shared>(io, std::move(task))) {}
  ~AsioOneShotTimer() override {
    // May be destroyed off the queue, like the repeating timer.
    auto shared = shared_;
    shared->stopped = true;
    asio::post(shared->timer.get_executor(), [shared] { shared->timer.cancel(); });
  }
  void setAfter(double seconds) override {
    // Setting the expiry cancels the wait in progress; its handler sees the changed
    // generation and does nothing.
    const std::uint64_t generation = ++shared_->generation;
    shared_->timer.expires_after(toDuration(seconds));
    shared_->timer.async_wait([shared = shared_, generation](const std::error_code& error) {
      if (error || shared->stopped || shared->generation != generation) return;
      shared->task();
    });
  }
  void stop() override {
    ++shared_->generation;
    shared_->timer.cancel();
  }

 private:
  struct Shared {
    Shared(asio::io_context& io, Queue::Task t) : timer(io), task(std::move(t)) {}
    asio::steady_timer timer;
    Queue::Task task;
    std::uint64_t generation = 0;
    std::atomic<bool> stopped{false};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<OneShotTimer> SerialQueue::oneShot(Task task) {
  return std::make_unique<AsioOneShotTimer>(state_->io, std::move(task));
}

std::unique_ptr<RepeatingTimer> SerialQueue::every(double first, double interval, Task task) {
  return std::make_unique<AsioRepeatingTimer>(state_->io, first, interval, std::move(task));
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == state_->threadId; }

asio::io_context& SerialQueue::context() { return state_->io; }

}  // namespace kavren
