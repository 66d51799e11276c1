#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "support/paths.h"
#include "support/private_file.h"

namespace kavren {

std::filesystem::path SingleInstanceLock::defaultPath() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    std::error_code ec;
    if (std::filesystem::is_directory(runtime, ec))
      return std::filesystem::path(runtime) / "kavren-vuvo.lock";
  }
  // Not the shared temporary folder: another user could make the file there first, and this
  // run would then start unguarded, beside a copy that is already running.
  return runtimeDir() / "kavren-vuvo" / "kavren-vuvo.lock";
}

std::optional<SingleInstanceLock> SingleInstanceLock::acquire(const std::filesystem::path& path) {
  (void)makePrivateFolder(path.parent_path());
  // The temporary folder is shared with other users: never follow a link planted there, and
  // ignore a file that someone else owns (they could hold its lock to keep this program out).
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SingleInstanceLock(-1);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_uid != ::getuid()) {
    ::close(fd);
    return SingleInstanceLock(-1);
  }
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    return SingleInstanceLock(-1);
  }
  return SingleInstanceLock(fd);
}

std::string alreadyRunningText() {
  return "Kavren Vuvo is already running. Reach it with \u201Ckavren-vuvo status\u201D, "
         "\u201Ckavren-vuvo requests\u201D and \u201Ckavren-vuvo approve CODE\u201D "
         "(\u201Ckavren-vuvo --help\u201D lists every command).\n";
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kavren
