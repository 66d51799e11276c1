// The program's one logging function and its file. Every line is "[HH:mm:ss] message\n",
// written in one write to standard output and in one write to the log file, so lines from
// different threads never interleave within a line. There are no levels and no filtering.
// Never log key text: callers pass only names, hosts and counts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kavren {

// "[" + local HH:mm:ss + "] " + message + "\n".
std::string formatLogLine(std::string_view message);

class LogSink {
 public:
  // `outFd` is where every line goes first (standard output in the program).
  explicit LogSink(int outFd = 1) : outFd_(outFd) {}
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Empties the file at `path` (creating it and its folder when missing) and keeps it open
  // for writing. Any failure is silent: lines then go to `outFd` only.
  void openFile(const std::filesystem::path& path);
  bool hasFile() const { return fileFd_ >= 0; }
  void write(std::string_view message) const;

 private:
  int outFd_;
  int fileFd_ = -1;
};

// The process-wide sink used by log(). Set up once by the entry point.
LogSink& processLog();
void log(std::string_view message);

// $XDG_STATE_HOME/kavren-vuvo/Kavren Vuvo.log, with ~/.local/state as the default.
std::filesystem::path defaultLogPath();

}  // namespace kavren
