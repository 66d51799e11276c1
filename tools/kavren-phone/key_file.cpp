/*
 * Reads and writes the one-line file that holds a paired key. readKeyFile opens the file without
 * blocking, checks that it is a regular file, trims trailing white space and checks the text with
 * isKeyText; it warns when group or other users have any permission bit. writeKeyFile first
 * requires, through keyFileTargetProblem, that the path is absent or a regular file and that its
 * folder can be written and searched. It then writes the key to a mkstemp file beside the target,
 * syncs and closes it, checks the target again and renames the file into place. On a failure after
 * the temporary file exists, it is removed.
 */
#include "key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "phone_protocol.h"

namespace kavren::phone {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, to see the error close may report for buffered writes.
  bool close() {
    // Marks the descriptor as gone before closing, so the destructor never closes it a second
    // time, even when close fails.
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string systemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// For example, "key" gives ".", "/key" gives "/" and "a/b/key" gives "a/b".
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text, so this loops; it retries on EINTR and fails on any
    // other error or a zero-byte write.
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

KeyFileRead readKeyFile(const std::string& path) {
  KeyFileRead result;
  // Non-blocking so that a FIFO in the key file's place cannot hang us before the type check.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    result.error = systemError("cannot open key file", path);
    return result;
  }
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    result.error = "key file " + path + " is not a regular file";
    return result;
  }
  constexpr std::size_t kLongest = 256;  // a key line, with room for stray white space
  char buffer[kLongest + 1];
  // Asks for kLongest + 1 bytes, so a length above kLongest shows the file is longer than any key
  // line.
  ssize_t length = ::read(fd.get(), buffer, sizeof buffer);
  if (length < 0) {
    result.error = systemError("cannot read key file", path);
    return result;
  }
  std::string_view text(buffer, static_cast<std::size_t>(length));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  // Uses the untrimmed length, so trailing white space also counts toward the limit.
  if (static_cast<std::size_t>(length) > kLongest || !isKeyText(text)) {
    result.error = "key file " + path +
                   " does not hold a key (expected one line of 32 lower-case hexadecimal digits)";
    return result;
  }
  result.key = std::string(text);
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    // For example, a file with mode 0644 gives the text "0644" in the warning.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    result.warning = "key file " + path + " can be read by other users (mode " + mode +
                     "); run: chmod 600 " + path;
  }
  return result;
}

std::optional<std::string> keyFileTargetProblem(const std::string& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) {
      return path + " exists and is not a regular file; refusing to replace it";
    }
  } else if (errno != ENOENT) {
    return systemError("cannot check", path);
  }
  std::string folder = folderOf(path);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return systemError("cannot write into folder", folder);
  }
  return std::nullopt;
}

std::optional<std::string> writeKeyFile(const std::string& path, std::string_view key) {
  if (auto problem = keyFileTargetProblem(path)) return problem;
  std::string temporary = path + ".XXXXXX";
  // mkstemp creates the file 0600 and exclusively, so the key is never readable by others.
  Fd fd(::mkstemp(temporary.data()));
  if (fd.get() < 0) return systemError("cannot create a file next to", path);
  std::string line = std::string(key) + "\n";
  bool written =
      ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), line) && ::fsync(fd.get()) == 0;
  // Closes even when writing failed, so the descriptor is released here; the result counts because
  // close can report a delayed write error.
  written = fd.close() && written;
  if (!written) {
    // Built before unlink, which could change errno.
    std::string error = systemError("cannot write", temporary);
    ::unlink(temporary.c_str());
    return error;
  }
  // Checked once more right before the rename; rename itself never writes through a link.
  struct stat info{};
  if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    ::unlink(temporary.c_str());
    return path + " exists and is not a regular file; refusing to replace it";
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    std::string error = systemError("cannot save key file", path);
    ::unlink(temporary.c_str());
    return error;
  }
  return std::nullopt;
}

}  // namespace kavren::phone
