#include "app/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <system_error>

#include "support/paths.h"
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
  line.append("[").append(stamp).append("] ").append(message).push_back('\n');
  return line;
}

LogSink::~LogSink() {
  if (fileFd_ >= 0) ::close(fileFd_);
}

void LogSink::openFile(const std::filesystem::path& path, const std::filesystem::path& olderName) {
  std::error_code ignored;
  // The log names phones and their pairing codes: only its user may read it, as the settings.
  // A folder or a kept log from an earlier version is made private as well.
  (void)makePrivateFolder(path.parent_path());
  (void)makeFolderPrivate(path.parent_path());
  // A fresh log per start, and the one before it kept: a problem is often noticed only after
  // the program has been started again.
  const std::filesystem::path previous = previousLogPath(path);
  if (std::filesystem::is_regular_file(path, ignored)) {
    std::filesystem::rename(path, previous, ignored);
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

void log(std::string_view message) { processLog().write(message); }

std::filesystem::path defaultLogPath() {
  return xdgDir("XDG_STATE_HOME", ".local/state") / "kavren-vuvo" / "kavren-vuvo.log";
}

std::filesystem::path olderLogPath() { return defaultLogPath().parent_path() / "Kavren Vuvo.log"; }

std::filesystem::path previousLogPath(const std::filesystem::path& path) {
  std::filesystem::path previous = path;
  previous += ".1";
  return previous;
}

}  // namespace kavren
