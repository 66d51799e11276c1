#include "support/private_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace kavren {
namespace {

std::error_code lastError() {
  return {errno, std::generic_category()};
}

// Closes on scope exit; the temporary file is unlinked unless the rename went through.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path_template) : path_(std::move(path_template)) {
    // mkostemp creates the file with mode 0600 (less under a strict umask), so the content
    // is never readable by others between creation and the fchmod below.
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_ && fd_ >= 0) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void markRenamed() { renamed_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool renamed_ = false;
};

std::error_code writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Makes the rename itself durable. Some file systems refuse to fsync a folder; the file's
// content is already on disk by then, so that is not worth reporting.
void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::error_code makePrivateFolder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat info{};
    if (::stat(p.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return lastError();
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return lastError();
    // mkdir applies the umask, which may take away the owner's own rights; set them exactly.
    if (::chmod(it->c_str(), kPrivateFolderMode) != 0) return lastError();
  }
  return {};
}

FileTarget resolveFileTarget(const std::filesystem::path& file) {
  FileTarget target{file, false, {}};
  struct stat info{};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return target;
  target.link = true;
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(file.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) {
    target.refusal = errno == ENOENT ? "it links to nothing"
                                     : "its link cannot be followed: " + lastError().message();
    return target;
  }
  target.path = resolved.get();
  if (::lstat(resolved.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    target.refusal = "it links to " + target.path.string() + ", which is not a file of yours";
  }
  return target;
}

std::error_code replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes) {
  const FileTarget target = resolveFileTarget(file);
  if (!target.refusal.empty()) return std::make_error_code(std::errc::operation_not_permitted);
  // A link's target lives in a folder the user chose; only our own folders are created.
  const std::filesystem::path folder = target.path.parent_path();
  if (!target.link) {
    if (std::error_code error = makePrivateFolder(folder)) return error;
  }

  TemporaryFile temporary((folder / ("." + target.path.filename().string() + ".XXXXXX")).string());
  if (temporary.fd() < 0) return lastError();
  if (::fchmod(temporary.fd(), kPrivateFileMode) != 0) return lastError();
  if (std::error_code error = writeAll(temporary.fd(), bytes)) return error;
  if (::fsync(temporary.fd()) != 0) return lastError();
  if (::rename(temporary.path().c_str(), target.path.c_str()) != 0) return lastError();
  temporary.markRenamed();
  syncFolder(folder);
  return {};
}

namespace {

std::optional<mode_t> tightenMode(const std::filesystem::path& path, bool folder, mode_t mode) {
  // Through a descriptor, so that what is checked is what is changed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<mode_t> previous;
  struct stat info{};
  if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() &&
      (folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode)) && (info.st_mode & 07777) != mode &&
      ::fchmod(fd, mode) == 0) {
    previous = info.st_mode & 07777;
  }
  ::close(fd);
  return previous;
}

}  // namespace

std::optional<mode_t> makeFolderPrivate(const std::filesystem::path& folder) {
  return tightenMode(folder, true, kPrivateFolderMode);
}

std::optional<mode_t> makeFilePrivate(const std::filesystem::path& file) {
  return tightenMode(file, false, kPrivateFileMode);
}

void wipe(std::string& buffer) {
  ::explicit_bzero(buffer.data(), buffer.size());
  buffer.clear();
}

}  // namespace kavren
