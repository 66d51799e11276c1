/*
 * Runs the Queue interface on Qt's main thread through one QObject, context_. Tasks are posted to
 * it as queued calls. Each timer connects to it as receiver, so its task runs on that object's
 * thread and stops being delivered once context_ is destroyed.
 */
#include "tray/main_thread_queue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cmath>

namespace kavren {

namespace {

// Negative delays become zero, and the rest are rounded: 0.0015 s gives 1.5 ms, which llround
// makes 2 ms.
std::chrono::milliseconds milliseconds(double seconds) {
  return std::chrono::milliseconds{
      static_cast<long long>(std::llround(std::max(0.0, seconds) * 1000.0))};
}

class QtRepeatingTimer final : public RepeatingTimer {
 public:
  QtRepeatingTimer(QObject* context, double first, double interval, Queue::Task task)
      : timer_(std::make_unique<QTimer>()) {
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setInterval(milliseconds(first));
    const auto every = milliseconds(interval);
    QObject::connect(timer_.get(), &QTimer::timeout, context, [timer = timer_.get(), every, task] {
      // The first wait may differ from the rest; from the first firing on it is `interval`.
      if (timer->intervalAsDuration() != every) timer->setInterval(every);
      task();
    });
    timer_->start();
  }

 private:
  std::unique_ptr<QTimer> timer_;
};

class QtOneShotTimer final : public OneShotTimer {
 public:
  QtOneShotTimer(QObject* context, Queue::Task task) : timer_(std::make_unique<QTimer>()) {
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setSingleShot(true);
    QObject::connect(timer_.get(), &QTimer::timeout, context, std::move(task));
  }
  // QTimer::start on an active timer restarts it, so a later setAfter replaces the pending firing.
  void setAfter(double seconds) override { timer_->start(milliseconds(seconds)); }
  void stop() override { timer_->stop(); }

 private:
  std::unique_ptr<QTimer> timer_;
};

}  // namespace

MainThreadQueue::MainThreadQueue() : context_(std::make_unique<QObject>()) {}

MainThreadQueue::~MainThreadQueue() = default;

void MainThreadQueue::async(Task task) {
  QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::QueuedConnection);
}

void MainThreadQueue::asyncAfter(double seconds, Task task) {
  // QTimer belongs to the thread that starts it; hop to the main thread first.
  QMetaObject::invokeMethod(
      context_.get(),
      [context = context_.get(), delay = milliseconds(seconds), task = std::move(task)] {
        QTimer::singleShot(delay, Qt::PreciseTimer, context, task);
      },
      Qt::QueuedConnection);
}

void MainThreadQueue::sync(Task task) {
  // A blocking queued call made from the receiver's own thread would wait on itself forever; on
  // the main thread the task runs inline instead.
  if (QThread::currentThread() == context_->thread()) {
    task();
    return;
  }
  QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::BlockingQueuedConnection);
}

std::unique_ptr<OneShotTimer> MainThreadQueue::oneShot(Task task) {
  return std::make_unique<QtOneShotTimer>(context_.get(), std::move(task));
}

std::unique_ptr<RepeatingTimer> MainThreadQueue::every(double first, double interval, Task task) {
  return std::make_unique<QtRepeatingTimer>(context_.get(), first, interval, std::move(task));
}

}  // namespace kavren
