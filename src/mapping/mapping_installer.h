// Installs the phone app's Mixxx controller mapping (the two files of `files`) into the
// "controllers" folder of every Mixxx settings folder found under the user's home folder.
// It never replaces an installed mapping with an older one, keeps the user's calibration
// numbers from the installed script, and writes each file atomically so Mixxx never reads
// half a file. Pure file work: no user interface, no state between calls, safe on any
// thread. It never writes outside a "controllers" folder: a "controllers" that is a
// symbolic link is refused as a folder error, and a mapping file that is a symbolic link
// is neither read nor written through, only replaced by a regular file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/service_state.h"

namespace kavren::MappingInstaller {

// The description file, then the script: the only file with a version and calibration.
inline constexpr std::array<std::string_view, 2> files{"Kavren.midi.xml", "Kavren.script.js"};
inline constexpr std::array<std::string_view, 2> calibrationKeys{"ticksPerRev", "bendScale"};

// What an installation did (wire/service_state.h: the front ends show it).
using Outcome = MappingOutcome;

// The Mixxx settings folders under `home` that exist as folders, as (folder, label) pairs:
// "Mixxx (Flatpak)" (~/.var/app/org.mixxx.Mixxx/.mixxx), then "Mixxx" (~/.mixxx).
std::vector<std::pair<std::filesystem::path, std::string>> mixxxFolders(
    const std::filesystem::path& home);
std::vector<std::pair<std::filesystem::path, std::string>> mixxxFolders();

// The number assigned to Kavren.MAPPING_VERSION in a script's bytes; absent for absent
// bytes, invalid UTF-8, no assignment, or a number that does not fit in 64 bits.
std::optional<std::int64_t> mappingVersion(const std::optional<std::string>& bytes);

// `fresh` with the numbers of its calibration assignments replaced by those of `old`,
// character for character, where `old` assigns a number greater than 0. Returns `fresh`
// unchanged when either is not valid UTF-8.
std::string keepingCalibration(const std::string& old, const std::string& fresh);

// Copies `files` from `source` into every folder of mixxxFolders(home). Never throws.
Outcome install(const std::filesystem::path& source, const std::filesystem::path& home);
Outcome install(const std::filesystem::path& source);

}  // namespace kavren::MappingInstaller
