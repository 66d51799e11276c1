// One running copy per user: the copy that holds an exclusive lock on kavren-vuvo.lock in the
// user's runtime folder (support/paths.h: the same folder for every start of the user while
// logged in, with or without $XDG_RUNTIME_DIR; else the state folder) is the one. The lock goes
// with the process, so a copy that crashed never blocks the next start. The holder writes its
// process id into the file, for the second start to name it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kavren {

class SingleInstanceLock {
 public:
  // Why the lock was not taken: another copy holds it (its process id, when the file says),
  // or the lock file cannot be used at all (a link, a file owned by someone else, a read-only
  // folder), which `problem` describes. Nothing runs unguarded: either way this copy must not.
  struct Refusal {
    bool held = false;
    std::optional<pid_t> holder;
    std::string problem;
  };

  // The lock, or nothing, with `refusal` (when given) saying why.
  static std::optional<SingleInstanceLock> acquire(
      const std::filesystem::path& path = defaultPath(), Refusal* refusal = nullptr);

  // <runtime folder>/kavren-vuvo.lock, or <state folder>/kavren-vuvo/kavren-vuvo.lock.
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

// What a second start prints: that the program runs (its process, when known), and how to
// reach it (its control socket and the commands).
std::string alreadyRunningText(std::optional<pid_t> holder, const std::filesystem::path& socket);

}  // namespace kavren
