#include "cli/control_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "service/control_commands.h"
#include "support/printable.h"
#include "wire/log.h"

namespace kavren {

namespace {

// Prints the file from `offset` on; returns the new offset.
// The log is made safe again as it is printed: an older version's log, or a line written by
// anything else, must not work the terminal either.
off_t printFrom(int fd, off_t offset, PrintableStream& clean) {
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got <= 0) break;
    const std::string text = clean.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    std::fwrite(text.data(), 1, text.size(), stdout);
    offset += got;
  }
  std::fflush(stdout);
  return offset;
}

int printLog(const std::string& path, bool follow) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::cerr << "kavren-vuvo: cannot read the log " << printable(path) << "\n";
    return kExitFailed;
  }
  PrintableStream clean;
  off_t offset = printFrom(fd, 0, clean);
  if (!follow) return kExitDone;
  // Each start of the program empties the log: then read again from the top.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch >= 0) ::inotify_add_watch(watch, path.c_str(), IN_MODIFY);
  for (;;) {
    pollfd polled{watch, POLLIN, 0};
    // Without inotify, look twice a second.
    if (watch < 0 || ::poll(&polled, 1, -1) < 0) ::usleep(500000);
    if (watch >= 0 && (polled.revents & POLLIN)) {
      char events[4096];
      [[maybe_unused]] ssize_t drained = ::read(watch, events, sizeof events);
    }
    struct stat info{};
    if (::fstat(fd, &info) == 0 && info.st_size < offset) offset = 0;
    offset = printFrom(fd, offset, clean);
  }
}

}  // namespace

int runControlClient(const std::vector<std::string>& words) {
  if (auto problem = controlUsageError(words)) {
    std::cerr << "kavren-vuvo: " << *problem << "\nTry \u201Ckavren-vuvo --help\u201D.\n";
    return kExitUsage;
  }
  const bool follow = words.size() > 1 && (words[1] == "-f" || words[1] == "--follow");
  if (words[0] == "forget" && words[1] == "--all" && ::isatty(0) == 1) {
    std::cout << "Forget every approved phone? Each will have to be approved again. [y/N] "
              << std::flush;
    std::string line;
    std::getline(std::cin, line);
    if (line != "y" && line != "Y" && line != "yes" && line != "Yes") {
      std::cout << "Nothing forgotten.\n";
      return kExitFailed;
    }
  }
  std::string error;
  bool notRunning = false;
  const auto reply = sendControlCommand(controlSocketPath(), words, error, notRunning);
  if (!reply) {
    // The log is wanted most after a run ended, a failed start above all.
    if (notRunning && words[0] == "log") {
      const auto path = defaultLogPath();
      if (::access(path.c_str(), R_OK) == 0) return printLog(path.string(), follow);
    }
    if (notRunning) {
      std::cerr << "Kavren Vuvo is not running.\n";
      return kExitNotRunning;
    }
    std::cerr << "kavren-vuvo: " << error << "\n";
    return kExitFailed;
  }
  for (const auto& line : reply->lines) {
    switch (line.kind) {
      case ControlReply::Kind::out:
        std::cout << line.text << "\n";
        break;
      case ControlReply::Kind::err:
        std::cerr << line.text << "\n";
        break;
      case ControlReply::Kind::file:
        std::cout.flush();
        if (const int status = printLog(line.text, follow); status != kExitDone) return status;
        break;
    }
  }
  return reply->exitCode;
}

}  // namespace kavren
