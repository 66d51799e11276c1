#include "wire/running_mixxx.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace kavren {

namespace {

constexpr std::string_view kMixxx = "mixxx";

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // A process that ends between the open and the read fails the read (ESRCH), and libstdc++'s
  // file buffer reports a failed read by throwing, whatever the stream's exception mask: the
  // process is gone, which is no error of ours.
  try {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

bool isMixxx(const std::filesystem::path& processDir) {
  if (auto comm = readFile(processDir / "comm")) {
    while (!comm->empty() && (comm->back() == '\n' || comm->back() == '\r')) comm->pop_back();
    if (lowered(*comm) == kMixxx) return true;
  }
  // Another user's process hides its executable; its name above is all there is.
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink(processDir / "exe", ec);
  return !ec && lowered(executable.filename().string()) == kMixxx;
}

Time nowOn(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return Time{std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec}};
}

}  // namespace

ProcSource systemProc() {
  ProcSource proc;
  const Time wall = nowOn(CLOCK_REALTIME);
  const Time sinceBoot = nowOn(CLOCK_BOOTTIME);
  proc.bootTime = Time{wall.time_since_epoch() - sinceBoot.time_since_epoch()};
  if (const long ticks = ::sysconf(_SC_CLK_TCK); ticks > 0) proc.ticksPerSecond = ticks;
  return proc;
}

std::optional<std::uint64_t> statStartTicks(std::string_view statLine) {
  const auto close = statLine.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After the name come the fields from the 3rd (state) on; the start time is the 22nd.
  std::istringstream fields{std::string(statLine.substr(close + 1))};
  std::string field;
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (error != std::errc{} || end != field.data() + field.size()) return std::nullopt;
  return ticks;
}

std::optional<MixxxProcess> findRunningMixxx(const ProcSource& proc) {
  std::vector<long> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc.root, ec)) {
    const std::string name = entry.path().filename().string();
    long pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error == std::errc{} && end == name.data() + name.size()) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  for (const long pid : pids) {
    const auto dir = proc.root / std::to_string(pid);
    if (!isMixxx(dir)) continue;
    MixxxProcess found;
    if (const auto stat = readFile(dir / "stat")) {
      if (const auto ticks = statStartTicks(*stat); ticks && proc.ticksPerSecond > 0) {
        found.launched =
            proc.bootTime + static_cast<double>(*ticks) / static_cast<double>(proc.ticksPerSecond);
      }
    }
    return found;
  }
  return std::nullopt;
}

}  // namespace kavren
