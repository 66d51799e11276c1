#include "support/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kavren {

std::filesystem::path homeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

std::filesystem::path xdgDir(const char* name, const char* fallback) {
  if (const char* value = std::getenv(name); value && value[0] == '/') return value;
  return homeDir() / fallback;
}

std::filesystem::path runtimeDir() {
  if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value && value[0] == '/') return value;
  return xdgDir("XDG_STATE_HOME", ".local/state");
}

}  // namespace kavren
