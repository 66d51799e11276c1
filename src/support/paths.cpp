/*
 * Resolves the program's folders from the environment, each with a fallback: $HOME, then the
 * password entry, then /tmp; an XDG variable only when it is absolute.
 */
#include "support/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

std::filesystem::path runtimeDir(const std::filesystem::path& sessionRoot) {
  if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value && value[0] == '/') return value;
  const std::filesystem::path session = sessionRoot / std::to_string(::getuid());
  struct stat info{};
  // lstat rejects a link named after the uid; the folder must be a directory owned by this user
  // with no group or other bits set, as with mode 0700.
  if (::lstat(session.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
      (info.st_mode & 077) == 0) {
    return session;
  }
  return xdgDir("XDG_STATE_HOME", ".local/state");
}

}  // namespace kavren
