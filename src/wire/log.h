// The program's one logging function and its file. Every line is "[HH:mm:ss] message\n",
// written in one write to standard output and in one write to the log file, so lines from
// different threads never interleave within a line. There are no levels and no filtering.
// Never log key text: callers pass only names, hosts and counts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kavren {

// "[" + local HH:mm:ss + "] " + message + "\n", the message made printable (support/printable.h).
std::string formatLogLine(std::string_view message);

class LogSink {
 public:
  // `outFd` is where every line goes first (standard output in the program).
  explicit LogSink(int outFd = 1) : outFd_(outFd) {}
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Starts this run's log at `path` (creating its folder when missing) and keeps it open for
  // writing; its first line names the version and the date. The previous run's log is kept as
  // `path`.1, replacing the one before it, except that a run whose log lacks `goodRunMarker`
  // (a start that failed) never replaces a .1 that has it: it is kept as `path`.2 instead, and
  // the next run that has it clears the .2. An empty marker counts every run as good. When
  // `path` does not exist, a log under an older name (`olderName`) counts as the previous
  // run's. Any failure is silent: lines then go to `outFd` only.
  void openFile(const std::filesystem::path& path, const std::filesystem::path& olderName = {},
                std::string_view goodRunMarker = {});
  bool hasFile() const { return fileFd_ >= 0; }
  void write(std::string_view message) const;

 private:
  int outFd_;
  int fileFd_ = -1;
};

// The process-wide sink used by log(). Set up once by the entry point.
LogSink& processLog();
void log(std::string_view message);

// The log's first line: "Kavren Vuvo 0.1.0, log of 2026-12-17 02:50:01 +0000".
std::string logHeader();

// $XDG_STATE_HOME/kavren-vuvo/kavren-vuvo.log, with ~/.local/state as the default. (Before
// 0.1.1 the file was "Kavren Vuvo.log"; the first run under the new name keeps it as the .1.)
std::filesystem::path defaultLogPath();
std::filesystem::path olderLogPath();
// The previous run's log beside `path` (.1), and the last failed run's kept beside a good .1 (.2).
std::filesystem::path previousLogPath(const std::filesystem::path& path);
std::filesystem::path failedLogPath(const std::filesystem::path& path);

// The line of a run that got as far as serving phones: the Wi-Fi listener is up.
inline constexpr std::string_view kGoodRunMarker = "] Wi-Fi: listening on UDP ";

}  // namespace kavren
