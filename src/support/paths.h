// Where the program keeps its files: the XDG base directories, with their usual defaults
// when the variables are unset or not absolute.
#pragma once

#include <filesystem>

namespace kavren {

std::filesystem::path homeDir();
// $name when it holds an absolute path, else $HOME/fallback.
std::filesystem::path xdgDir(const char* name, const char* fallback);

}  // namespace kavren
