// Lines written from any thread (a log, a terminal's output), read and waited for by a test that
// runs real threads. The wait is a bound against a hang on a busy machine, never a time rule.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavren::testing {

class LogBook {
 public:
  explicit LogBook(std::chrono::seconds bound = std::chrono::seconds{60}) : bound_(bound) {}

  void add(std::string_view line) {
    {
      std::lock_guard guard(mutex_);
      lines_.emplace_back(line);
    }
    changed_.notify_all();
  }
  // Until a line is exactly `line`.
  bool waitFor(const std::string& line) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, bound_, [&] { return has(line); });
  }
  // Until a line holds `part`.
  bool waitForPart(std::string_view part) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, bound_, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
    });
  }
  bool contains(const std::string& line) {
    std::lock_guard guard(mutex_);
    return has(line);
  }
  bool anyStartsWith(std::string_view prefix) {
    std::lock_guard guard(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  }
  std::string text() {
    std::lock_guard guard(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  bool has(const std::string& line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

  const std::chrono::seconds bound_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace kavren::testing
