/*
 * Keeps the connections admitted for unsigned traffic in a map ordered by connection id, each with
 * the key text that admitted it and when it was last seen. Admissions end by eviction, retirement,
 * expiry or clearing, and each one that ends queues a Cancel effect, except for the connection the
 * caller keeps or spares. remove ends one without a cancellation. checkInvariants compares the
 * table's size with a limit the caller passes.
 */
#include "trust/legacy_admissions.h"

#include <algorithm>

#include "trust/invariant.h"

namespace kavren {

const LegacyAdmissions::Entry* LegacyAdmissions::find(ConnectionId id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

void LegacyAdmissions::touch(ConnectionId id, Instant now) {
  if (auto it = entries_.find(id); it != entries_.end()) it->second.seen = now;
}

void LegacyAdmissions::admit(ConnectionId id, const std::string& key, Instant now,
                             std::size_t limit, std::optional<ConnectionId> keep, Effects& out) {
  // Only a new id at the limit evicts; re-admitting an id already present just refreshes its key
  // and time. If the kept connection is the only entry, nothing is evicted and the table grows by
  // one.
  if (!entries_.contains(id) && entries_.size() >= limit) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == keep) continue;
      if (oldest == entries_.end() || it->second.seen < oldest->second.seen) oldest = it;
    }
    if (oldest != entries_.end()) {
      out.push_back(effect::Cancel{oldest->first});
      entries_.erase(oldest);
    }
  }
  entries_.insert_or_assign(id, Entry{key, now});
}

void LegacyAdmissions::retireKey(const std::string& key,
                                 std::initializer_list<std::optional<ConnectionId>> spare,
                                 Effects& out) {
  std::erase_if(entries_, [&](const auto& entry) {
    if (entry.second.key != key) return false;
    // Spared ids are still removed from the table; they just get no cancellation.
    if (std::find(spare.begin(), spare.end(), entry.first) == spare.end())
      out.push_back(effect::Cancel{entry.first});
    return true;
  });
}

void LegacyAdmissions::expire(Instant now, double idleSeconds, std::optional<ConnectionId> keep,
                              Effects& out) {
  std::erase_if(entries_, [&](const auto& entry) {
    // Being idle for exactly idleSeconds still keeps an admission: with 30, one seen 30.0 s ago
    // stays and one seen 30.001 s ago ends.
    if (entry.first == keep || secondsBetween(entry.second.seen, now) <= idleSeconds) return false;
    out.push_back(effect::Cancel{entry.first});
    return true;
  });
}

std::optional<Instant> LegacyAdmissions::nextExpiry(double idleSeconds,
                                                    std::optional<ConnectionId> keep) const {
  std::optional<Instant> first;
  for (const auto& [id, entry] : entries_) {
    if (id == keep) continue;
    // Idle for exactly idleSeconds still counts as in use: it ends one nanosecond later.
    const Instant at = entry.seen + idleSeconds + std::chrono::nanoseconds{1};
    first = first ? std::min(*first, at) : at;
  }
  return first;
}

void LegacyAdmissions::clear(std::optional<ConnectionId> keep, Effects& out) {
  for (const auto& [id, entry] : entries_)
    if (id != keep) out.push_back(effect::Cancel{id});
  entries_.clear();
}

void LegacyAdmissions::checkInvariants(std::size_t limit) const {
  requireInvariant(entries_.size() <= limit, "admissions stay within their limit");
}

}  // namespace kavren
