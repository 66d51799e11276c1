/*
 * Lists this machine's addresses as text: IPv4 first, then IPv6, taken from interfaces that are up
 * and not loopback, each text once per family. A unique_ptr frees the getifaddrs list on every
 * return, and a getifaddrs failure yields an empty list. A link-local IPv6 address gets "%" and
 * its interface name appended, because the address alone does not say which link it is on.
 */
#include "support/local_addresses.h"

#include <algorithm>
#include <memory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace kavren {

namespace {

struct IfaddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

void addOnce(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

}  // namespace

std::vector<std::string> localAddresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return {};
  const std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);

  std::vector<std::string> v4;
  std::vector<std::string> v6;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
      addOnce(v4, text);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      // An interface without the loopback flag can still carry ::1, so that address is skipped as
      // well.
      if (IN6_IS_ADDR_LOOPBACK(&address->sin6_addr)) continue;
      if (inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text) == nullptr) continue;
      std::string shown = text;
      if (IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr) && entry->ifa_name != nullptr) {
        shown += '%';
        shown += entry->ifa_name;
      }
      addOnce(v6, std::move(shown));
    }
  }
  // IPv6 entries follow every IPv4 one; duplicates are removed only within each family, which
  // cannot overlap in text.
  v4.insert(v4.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
  return v4;
}

}  // namespace kavren
