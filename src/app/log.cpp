#include "app/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <system_error>

#include "support/paths.h"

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

void LogSink::openFile(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  // O_TRUNC empties the previous run's log; a fresh log per start is intended.
  fileFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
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
  return xdgDir("XDG_STATE_HOME", ".local/state") / "kavren-vuvo" / "Kavren Vuvo.log";
}

}  // namespace kavren
