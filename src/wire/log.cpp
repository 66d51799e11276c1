#include "wire/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <system_error>

#include "support/paths.h"
#include "support/printable.h"
#include "support/private_file.h"

namespace kavren {

std::string formatLogLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::string line;
  line.reserve(message.size() + 12);
  // Names of other programs, paths and other outside text reach the log through many callers:
  // they are made safe here, where every line is written.
  line.append("[").append(stamp).append("] ").append(printable(message)).push_back('\n');
  return line;
}

LogSink::~LogSink() {
  if (fileFd_ >= 0) ::close(fileFd_);
}

namespace {

// The marker is written within a run's first lines; a long log is not read to its end.
constexpr std::size_t kMarkerSearchBytes = 256 * 1024;

bool holdsMarker(const std::filesystem::path& path, std::string_view marker) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text(kMarkerSearchBytes, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text.find(marker) != std::string::npos;
}

}  // namespace

void LogSink::openFile(const std::filesystem::path& path, const std::filesystem::path& olderName,
                       std::string_view goodRunMarker) {
  std::error_code ignored;
  // The log names phones and their pairing codes: only its user may read it, as the settings.
  // A folder or a kept log from an earlier version is made private as well.
  (void)makePrivateFolder(path.parent_path());
  (void)makeFolderPrivate(path.parent_path());
  // A fresh log per start, and the one before it kept: a problem is often noticed only after
  // the program has been started again. A service manager restarting a start that fails (no
  // sequencer) would otherwise push the last working run's log out within seconds: a run that
  // never got going goes to .2 while .1 holds a run that did.
  const std::filesystem::path previous = previousLogPath(path);
  const std::filesystem::path failed = failedLogPath(path);
  if (std::filesystem::is_regular_file(path, ignored)) {
    const bool lastRunWorked = goodRunMarker.empty() || holdsMarker(path, goodRunMarker);
    if (!lastRunWorked && !goodRunMarker.empty() && holdsMarker(previous, goodRunMarker)) {
      std::filesystem::rename(path, failed, ignored);
    } else {
      std::filesystem::rename(path, previous, ignored);
      // A failed run kept beside an older good one is older than the .1 now.
      std::filesystem::remove(failed, ignored);
    }
  } else if (!std::filesystem::exists(path, ignored) && !olderName.empty() &&
             std::filesystem::is_regular_file(olderName, ignored)) {
    std::filesystem::rename(olderName, previous, ignored);
  }
  (void)makeFilePrivate(previous);
  fileFd_ =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, kPrivateFileMode);
  if (fileFd_ >= 0) {
    // A file that stayed where it was keeps the mode it had, whatever open was asked for.
    ::fchmod(fileFd_, kPrivateFileMode);
    const std::string header = logHeader() + "\n";
    [[maybe_unused]] ssize_t written = ::write(fileFd_, header.data(), header.size());
  }
}

std::string logHeader() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[40];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S %z", &local);
  return std::string("Kavren Vuvo ") + KAVREN_VERSION + ", log of " + date;
}

void LogSink::write(std::string_view message) const {
  const std::string line = formatLogLine(message);
  // One write per destination keeps each line whole when threads log at once.
  [[maybe_unused]] ssize_t written = ::write(outFd_, line.data(), line.size());
  if (fileFd_ >= 0) written = ::write(fileFd_, line.data(), line.size());
}

LogSink& processLog() {
  static LogSink sink;
  return sink;
}

void log(std::string_view message) {
  processLog().write(message);
}

std::filesystem::path defaultLogPath() {
  return xdgDir("XDG_STATE_HOME", ".local/state") / "kavren-vuvo" / "kavren-vuvo.log";
}

std::filesystem::path olderLogPath() {
  return defaultLogPath().parent_path() / "Kavren Vuvo.log";
}

std::filesystem::path previousLogPath(const std::filesystem::path& path) {
  std::filesystem::path previous = path;
  previous += ".1";
  return previous;
}

std::filesystem::path failedLogPath(const std::filesystem::path& path) {
  std::filesystem::path failed = path;
  failed += ".2";
  return failed;
}

}  // namespace kavren
