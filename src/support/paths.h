// Where the program keeps its files: the XDG base directories, with their usual defaults
// when the variables are unset or not absolute.
#pragma once

#include <filesystem>

namespace kavren {

std::filesystem::path homeDir();
// $name when it holds an absolute path, else $HOME/fallback.
std::filesystem::path xdgDir(const char* name, const char* fallback);
// Where the user's sockets live: $XDG_RUNTIME_DIR, or without it $XDG_STATE_HOME
// (~/.local/state). Never the shared temporary folder, where another user could create the
// name first and so hold it or listen on it.
std::filesystem::path runtimeDir();

}  // namespace kavren
