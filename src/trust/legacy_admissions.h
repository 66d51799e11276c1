#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "trust/effects.h"

namespace kavren {

// Connections admitted for unsigned traffic, by the key text their ping proved.
class LegacyAdmissions {
 public:
  struct Entry {
    std::string key;
    Instant seen;
  };

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const Entry* find(ConnectionId id) const;
  void touch(ConnectionId id, Instant now);
  // Admits (or re-admits) a connection; at `limit` the longest-idle one other than `keep` is
  // evicted and cancelled.
  void admit(ConnectionId id, const std::string& key, Instant now, std::size_t limit,
             std::optional<ConnectionId> keep, Effects& out);
  void remove(ConnectionId id) { entries_.erase(id); }
  // Ends every admission for `key`; cancels those other than `spare`.
  void retireKey(const std::string& key, std::initializer_list<std::optional<ConnectionId>> spare,
                 Effects& out);
  // Ends admissions idle longer than `idleSeconds`, except `keep`'s.
  void expire(Instant now, double idleSeconds, std::optional<ConnectionId> keep, Effects& out);
  // The first moment expire(…, idleSeconds, keep, …) would end an admission, if nothing else
  // changed meanwhile.
  std::optional<Instant> nextExpiry(double idleSeconds, std::optional<ConnectionId> keep) const;
  // Ends all; cancels all but `keep`.
  void clear(std::optional<ConnectionId> keep, Effects& out);

  void checkInvariants(std::size_t limit) const;

 private:
  std::map<ConnectionId, Entry> entries_;
};

}  // namespace kavren
