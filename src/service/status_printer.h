// Prints the headless run's status changes, once each: the phone that connects or leaves,
// Mixxx starting or stopping to answer. It has no timer of its own: the caller shows it each
// status change, and once more when recheckAfter() says that "answering" runs out by the clock.
// Main-queue only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "wire/service_state.h"

namespace kavren {

class StatusPrinter {
 public:
  explicit StatusPrinter(std::function<void(std::string_view)> print) : print_(std::move(print)) {}
  void show(const BridgeStatus& status, Time now);
  // Seconds until Mixxx stops counting as answering when it sends nothing more; nothing when it
  // does not count as answering now.
  static std::optional<double> recheckAfter(const BridgeStatus& status, Time now);

 private:
  std::function<void(std::string_view)> print_;
  std::optional<std::string> phone_;
  bool answering_ = false;
};

}  // namespace kavren
