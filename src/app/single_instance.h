// One running copy per user: the copy that holds an exclusive lock on
// $XDG_RUNTIME_DIR/kavren-vuvo.lock (or $XDG_STATE_HOME/kavren-vuvo/kavren-vuvo.lock) is the one.
// The lock goes with the process, so a copy that crashed never blocks the next start. The
// lock file itself is never written or removed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kavren {

class SingleInstanceLock {
 public:
  // The lock, or nothing when another copy holds it. When the lock file cannot be opened at
  // all (a read-only folder, a file owned by someone else), the lock counts as taken by this
  // copy: a program that refused to start over an unusable lock file would help nobody.
  static std::optional<SingleInstanceLock> acquire(
      const std::filesystem::path& path = defaultPath());

  // $XDG_RUNTIME_DIR/kavren-vuvo.lock, else $XDG_STATE_HOME/kavren-vuvo/kavren-vuvo.lock.
  static std::filesystem::path defaultPath();

  SingleInstanceLock(SingleInstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SingleInstanceLock& operator=(SingleInstanceLock&&) = delete;
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
  ~SingleInstanceLock();

 private:
  explicit SingleInstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// What a second start prints: that the program runs, and how to reach it.
std::string alreadyRunningText();

}  // namespace kavren
