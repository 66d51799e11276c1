// Finds a running Mixxx by looking through /proc: a process whose name (/proc/<pid>/comm) or
// executable file name, lower-cased, is "mixxx". Its launch time comes from the start time in
// /proc/<pid>/stat. Reads only; a process that ends while it looks is skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "support/time.h"
#include "wire/menu_model.h"

namespace kavren {

struct ProcSource {
  std::filesystem::path root = "/proc";
  // When the machine booted, on the wall clock; start times in stat count from there.
  Time bootTime;
  // Units of those start times (sysconf(_SC_CLK_TCK), 100 on Linux).
  long ticksPerSecond = 100;
};

// The system's own /proc, with the boot time as the wall clock minus the time since boot, read
// now. /proc/stat's "btime" would do as well but is rounded down to whole seconds, which makes
// a Mixxx started in the same second as this program look as if it had been started before.
ProcSource systemProc();

// The first Mixxx in process-number order, or nothing.
std::optional<MixxxProcess> findRunningMixxx(const ProcSource& proc = systemProc());

// The start time field (the 22nd) of a /proc/<pid>/stat line, in clock ticks since boot. The
// process name inside its parentheses may hold blanks and parentheses of its own.
std::optional<std::uint64_t> statStartTicks(std::string_view statLine);

}  // namespace kavren
