#include "counter_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

namespace kavren::phone {

namespace {

class LockedFile {
 public:
  LockedFile(const std::string& path, int flags)
      : fd_(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600)) {
    if (fd_ >= 0 && ::flock(fd_, (flags & O_RDWR) ? LOCK_EX : LOCK_SH) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);  // also releases the lock
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The reservation in the file; 0 for an empty file, nothing for one that is not a number.
std::optional<std::uint64_t> readReservation(int fd) {
  char text[32];
  ssize_t length = ::pread(fd, text, sizeof text - 1, 0);
  if (length < 0) return std::nullopt;
  const char* end = text + length;
  while (end > text && (end[-1] == '\n' || end[-1] == ' ')) --end;
  if (end == text) return 0;
  std::uint64_t value = 0;
  auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

CounterStore::CounterStore(std::string path) : path_(std::move(path)) {
  LockedFile file(path_, O_RDONLY);
  if (file.fd() < 0) {
    if (errno != ENOENT) problem_ = "cannot read " + path_ + ": " + std::strerror(errno);
    return;
  }
  struct stat info{};
  if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
    problem_ = path_ + " is not a regular file";
    return;
  }
  auto stored = readReservation(file.fd());
  if (!stored) {
    problem_ = path_ + " does not hold a counter";
    return;
  }
  last_ = *stored;
  reserved_ = *stored;
}

std::uint64_t CounterStore::next(std::uint64_t nowMicros) {
  last_ = std::max(nowMicros, last_ + 1);
  if (last_ > reserved_) reserve(last_ + kReserveAhead);
  return last_;
}

CounterStore::~CounterStore() {
  if (last_ != 0 && reserved_ > last_) store(last_, true);
}

void CounterStore::reserve(std::uint64_t upTo) {
  // Held in memory even when the file cannot be written, so a broken file costs one warning,
  // not one write attempt per frame.
  reserved_ = upTo;
  store(upTo, false);
}

bool CounterStore::store(std::uint64_t value, bool onlyIfStoredIsOurs) {
  LockedFile file(path_, O_RDWR | O_CREAT);
  if (file.fd() < 0) {
    problem_ = "cannot write " + path_ + ": " + std::strerror(errno);
    return false;
  }
  auto stored = readReservation(file.fd());
  if (onlyIfStoredIsOurs) {
    if (stored != reserved_) return true;  // another run has moved it since; leave it
  } else {
    // Another run with the same key may have reserved further; never lower its reservation.
    value = std::max(value, stored.value_or(0));
  }
  // Fixed width, so an overwrite in place never leaves digits of a longer old number behind.
  char text[32];
  int length =
      std::snprintf(text, sizeof text, "%020llu\n", static_cast<unsigned long long>(value));
  if (::fchmod(file.fd(), 0600) != 0 ||
      ::pwrite(file.fd(), text, static_cast<std::size_t>(length), 0) != length ||
      ::ftruncate(file.fd(), length) != 0 || ::fsync(file.fd()) != 0) {
    problem_ = "cannot write " + path_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::uint64_t CounterStore::nowMicros() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return micros > 0 ? static_cast<std::uint64_t>(micros) : 0;
}

}  // namespace kavren::phone
