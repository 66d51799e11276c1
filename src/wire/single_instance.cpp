/*
 * Takes the per-user exclusive lock on a lock file, refusing links and files this user does not
 * own. On success it writes the process id into the file, so a later start can name the holder. A
 * refused start reads that id back with writtenPid and gets a Refusal saying whether the lock is
 * held or the file is unusable.
 */
#include "wire/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

#include "support/paths.h"
#include "support/private_file.h"

namespace kavren {

namespace {

// Accepts only a positive decimal id that ends the read or is followed by a newline: 4242 plus a
// newline gives 4242, while empty text, 0 or 42x give nothing.
std::optional<pid_t> writtenPid(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text, text + got, pid);
  if (error != std::errc() || pid <= 0 || (end != text + got && *end != '\n')) return std::nullopt;
  return pid;
}

// Fills the caller's Refusal only when one was passed, and always yields no lock.
std::optional<SingleInstanceLock> refuse(SingleInstanceLock::Refusal* refusal,
                                         SingleInstanceLock::Refusal why) {
  if (refusal) *refusal = std::move(why);
  return std::nullopt;
}

SingleInstanceLock::Refusal unusable(std::string problem) {
  SingleInstanceLock::Refusal why;
  why.problem = std::move(problem);
  return why;
}

}  // namespace

std::filesystem::path SingleInstanceLock::defaultPath() {
  const std::filesystem::path folder = runtimeDir();
  // The state folder is shared with the program's other files: the lock gets a folder there.
  if (folder == xdgDir("XDG_STATE_HOME", ".local/state"))
    return folder / "kavren-vuvo" / "kavren-vuvo.lock";
  return folder / "kavren-vuvo.lock";
}

std::optional<SingleInstanceLock> SingleInstanceLock::acquire(const std::filesystem::path& path,
                                                              Refusal* refusal) {
  (void)makePrivateFolder(path.parent_path());
  // Never follow a link planted in the folder, and never use a file that someone else owns
  // (they could hold its lock to keep this program out, or release it to let two run).
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The folder's creation result is ignored, so a missing folder surfaces here as the open error;
  // under O_NOFOLLOW, a link as the file itself also fails here.
  if (fd < 0) return refuse(refusal, unusable(path.string() + ": " + std::strerror(errno)));
  struct stat info{};
  if (::fstat(fd, &info) != 0 || info.st_uid != ::getuid() || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return refuse(refusal, unusable(path.string() + " is not this user's own file"));
  }
  int result = 0;
  // Retried only after a signal interrupted the call; LOCK_NB makes a held lock fail at once with
  // EWOULDBLOCK instead of waiting.
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    Refusal why;
    if (error == EWOULDBLOCK) {
      why.held = true;
      why.holder = writtenPid(fd);
    } else {
      why.problem = path.string() + ": " + std::strerror(error);
    }
    ::close(fd);
    return refuse(refusal, std::move(why));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first keeps a shorter id from leaving digits of a longer earlier one; a failed
  // write only loses the id a second start could show.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return SingleInstanceLock(fd);
}

std::string alreadyRunningText(std::optional<pid_t> holder, const std::filesystem::path& socket) {
  return "Kavren Vuvo is already running" +
         (holder ? " (process " + std::to_string(*holder) + ")" : std::string()) +
         ", reached through " + socket.string() +
         ". Use \u201Ckavren-vuvo status\u201D, \u201Ckavren-vuvo requests\u201D and "
         "\u201Ckavren-vuvo approve CODE\u201D (\u201Ckavren-vuvo --help\u201D lists every "
         "command), or \u201Ckavren-vuvo quit\u201D to stop it.\n";
}

// A moved-from lock holds -1 and closes nothing; closing the descriptor releases the lock for the
// next start.
SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kavren
