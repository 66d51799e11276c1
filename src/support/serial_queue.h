// The production Queue: one thread running an Asio io_context. Lives until the process ends
// in the program; tests that use real sockets create and destroy their own.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "support/queue.h"

namespace asio {
class io_context;
}

namespace kavren {

class SerialQueue final : public Queue {
 public:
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

  // True when called from this queue's own thread.
  bool isCurrent() const;
  const std::string& label() const { return label_; }
  // For adapters that drive Asio objects (sockets) on this queue.
  asio::io_context& context();

 private:
  struct State;
  std::string label_;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace kavren
