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

}  // namespace kavren
