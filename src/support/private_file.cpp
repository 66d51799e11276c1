#include "support/private_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kavren {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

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
    struct stat info {};
    if (::stat(p.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return lastError();
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kFolderMode) != 0 && errno != EEXIST) return lastError();
    // mkdir applies the umask, which may take away the owner's own rights; set them exactly.
    if (::chmod(it->c_str(), kFolderMode) != 0) return lastError();
  }
  return {};
}

std::error_code replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes) {
  const std::filesystem::path folder = file.parent_path();
  if (std::error_code error = makePrivateFolder(folder)) return error;

  TemporaryFile temporary((folder / ("." + file.filename().string() + ".XXXXXX")).string());
  if (temporary.fd() < 0) return lastError();
  if (::fchmod(temporary.fd(), kFileMode) != 0) return lastError();
  if (std::error_code error = writeAll(temporary.fd(), bytes)) return error;
  if (::fsync(temporary.fd()) != 0) return lastError();
  if (::rename(temporary.path().c_str(), file.c_str()) != 0) return lastError();
  temporary.markRenamed();
  syncFolder(folder);
  return {};
}

void wipe(std::string& buffer) {
  ::explicit_bzero(buffer.data(), buffer.size());
  buffer.clear();
}

}  // namespace kavren
