/*
 * Reads a process's name from /proc/PID/comm and its real user's account name from
 * /proc/PID/status, under a root that tests can point at a fake tree. Both return nothing for a
 * PID of zero or below, or for a file that cannot be opened or read. processUser turns the uid
 * into an account name with getpwuid_r.
 */
#include "support/process_info.h"

#include <pwd.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kavren {

namespace {

std::string procPath(const std::string& root, int pid, const char* file) {
  return root + "/" + std::to_string(pid) + "/" + file;
}

}  // namespace

std::optional<std::string> processName(int pid, const std::string& procRoot) {
  if (pid <= 0) return std::nullopt;
  std::FILE* file = std::fopen(procPath(procRoot, pid, "comm").c_str(), "re");
  if (!file) return std::nullopt;
  // Sixty-four bytes hold comm's 15 characters with room for the newline and the terminator.
  char buffer[64] = {};
  const bool read = std::fgets(buffer, sizeof buffer, file) != nullptr;
  std::fclose(file);
  if (!read) return std::nullopt;
  std::string name(buffer);
  // The file ends the name with a newline, which is not part of the name.
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::optional<std::string> processUser(int pid, const std::string& procRoot) {
  if (pid <= 0) return std::nullopt;
  std::FILE* file = std::fopen(procPath(procRoot, pid, "status").c_str(), "re");
  if (!file) return std::nullopt;
  // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>": the real user is the one a process
  // cannot change without privilege, so a user's program cannot pass for root's.
  std::optional<uid_t> uid;
  char line[256];
  while (std::fgets(line, sizeof line, file)) {
    if (std::strncmp(line, "Uid:", 4) != 0) continue;
    char* end = nullptr;
    // strtoul skips the tab and stops at the next one, so "Uid:\t1000\t0\t0\t0" gives 1000, the
    // real uid.
    const unsigned long value = std::strtoul(line + 4, &end, 10);
    // A Uid line with no number leaves the uid unset, and the loop stops at the first Uid line
    // either way.
    if (end != line + 4) uid = static_cast<uid_t>(value);
    break;
  }
  std::fclose(file);
  if (!uid) return std::nullopt;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(4096);
  // A failed lookup or a uid with no account gives nothing, and so does a name longer than the
  // buffer.
  if (getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  return std::string(found->pw_name);
}

}  // namespace kavren
