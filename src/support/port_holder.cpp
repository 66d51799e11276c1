#include "support/port_holder.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace kavren {

namespace {

// The inodes of the sockets bound to `port` in one of /proc/net/udp, udp6. A line reads
// "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode",
// with the address as hex "ADDRESS:PORT".
void socketsOn(const std::filesystem::path& table, std::uint16_t port,
               std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    const unsigned long localPort = std::strtoul(local.c_str() + colon + 1, &end, 16);
    if (end && *end == '\0' && localPort == port && inode != "0") inodes.insert(inode);
  }
}

}  // namespace

std::optional<PortHolder> udpPortHolder(std::uint16_t port, const std::filesystem::path& proc) {
  std::set<std::string> inodes;
  socketsOn(proc / "net" / "udp", port, inodes);
  socketsOn(proc / "net" / "udp6", port, inodes);
  if (inodes.empty()) return std::nullopt;
  std::set<std::string> links;
  for (const auto& inode : inodes) links.insert("socket:[" + inode + "]");
  // Processes come and go while the folders are read: every step takes an error code, since
  // the iterators' own ++ throws when a process ends under them.
  namespace fs = std::filesystem;
  std::error_code error;
  for (fs::directory_iterator process(proc, error), end; !error && process != end;
       process.increment(error)) {
    const std::string name = process->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;  // another user's process, or one that just ended
    for (fs::directory_iterator fd(process->path() / "fd", unreadable); !unreadable && fd != end;
         fd.increment(unreadable)) {
      std::error_code gone;
      const auto target = fs::read_symlink(fd->path(), gone);
      if (gone || !links.count(target.string())) continue;
      PortHolder holder;
      holder.pid = std::atoi(name.c_str());
      std::ifstream comm(process->path() / "comm");
      std::getline(comm, holder.program);
      if (holder.program.empty()) holder.program = "process " + name;
      std::ifstream sessionFile(process->path() / "sessionid");
      std::string session;
      // 4294967295 is the kernel's "no session" (a process started outside any login).
      if (std::getline(sessionFile, session) && !session.empty() && session != "4294967295")
        holder.session = session;
      return holder;
    }
  }
  return std::nullopt;
}

std::optional<std::string> ownLoginSession(const std::filesystem::path& proc) {
  std::ifstream in(proc / "self" / "sessionid");
  std::string session;
  if (!std::getline(in, session) || session.empty() || session == "4294967295") return std::nullopt;
  return session;
}

std::string portHolderText(const PortHolder& holder, const std::optional<std::string>& ownSession) {
  const std::string process = "process " + std::to_string(holder.pid);
  if (holder.program != "kavren-vuvo" && holder.program != "kavren-vuvo-tr")
    return "\u201C" + holder.program + "\u201D (" + process + ")";
  std::string where = process;
  if (holder.session) {
    where += holder.session == ownSession ? ", this login session"
                                          : ", login session " + *holder.session;
  }
  return "another copy of Kavren Vuvo (" + where + ")";
}

}  // namespace kavren
