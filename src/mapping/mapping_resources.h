// Where the shipped copies of the two mapping files live: the folder that the installer
// copies from and that "Show mapping files" opens. It only finds the folder; it never
// reads or writes the files.
#pragma once

#include <filesystem>

namespace kavren {

// <prefix>/share/kavren-vuvo/mapping beside the running program (<prefix>/bin), else the
// source tree's resources/mapping, for a program run from its build folder.
std::filesystem::path mappingSourceFolder();
// The same, for the program at `executable`.
std::filesystem::path mappingSourceFolder(const std::filesystem::path& executable);

}  // namespace kavren
