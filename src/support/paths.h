// Where the program keeps its files: the XDG base directories, with their usual defaults
// when the variables are unset or not absolute.
#pragma once

#include <filesystem>

namespace kavren {

std::filesystem::path homeDir();
// $name when it holds an absolute path, else $HOME/fallback.
std::filesystem::path xdgDir(const char* name, const char* fallback);
// Where the user's sockets and locks live: $XDG_RUNTIME_DIR; without it (su -, cron, a bare SSH
// command) the folder the login manager made for this user's sessions, <sessionRoot>/<uid>,
// when it is there and private; else $XDG_STATE_HOME (~/.local/state). So every start of one
// user finds the same folder while the user is logged in, whatever its environment. Never the
// shared temporary folder, where another user could create the name first and so hold it or
// listen on it.
std::filesystem::path runtimeDir(const std::filesystem::path& sessionRoot = "/run/user");

}  // namespace kavren
