/*
 * Keeps one pairing session per host in one of two ordered maps: `asking_` holds only sessions
 * whose user prompt is open, and `idle_` holds the rest (committed, revealed or approved). A
 * `PairSession` moves from committed to revealed through `reveal`, then to asking or approved
 * through the private `ask` and `approve`, which only `PairingSessions` calls. Those calls move
 * the map node between the two maps with `extract` and `insert`. `prune` and `nextExpiry` walk
 * only `idle_`, so a session that asks is never timed out and ends only through `end` or `start`.
 */
#include "trust/pairing_sessions.h"

#include <algorithm>

#include "trust/invariant.h"

namespace kavren {

// `linkPub_` is computed from `priv_` after the move; this works only because `priv_` is declared
// before `linkPub_`, since members are initialised in declaration order.
PairSession::PairSession(const std::array<std::uint8_t, 32>& commit, PrivateKey priv, Instant now)
    : commit_(commit), priv_(std::move(priv)), linkPub_(priv_.publicKey()), lastSeen_(now) {}

// Sets key and code together, as `checkInvariants` requires of every stage past committed.
void PairSession::reveal(std::string key, std::string code, std::string name) {
  key_ = std::move(key);
  code_ = std::move(code);
  name_ = std::move(name);
  stage_ = Stage::revealed;
}

void PairSession::ask(std::int64_t requestId) {
  requestId_ = requestId;
  stage_ = Stage::asking;
}

// Clears the request so the approved session meets "only an asking session has a request".
void PairSession::approve(Instant until) {
  requestId_.reset();
  approvedUntil_ = until;
  stage_ = Stage::approved;
}

// Each check is an equivalence: a committed session must lack a key, and every later stage must
// hold one.
void PairSession::checkInvariants() const {
  requireInvariant((stage_ == Stage::committed) == !key_.has_value(),
                   "a session has a key once revealed");
  requireInvariant(key_.has_value() == code_.has_value(), "key and code come together");
  requireInvariant((stage_ == Stage::asking) == requestId_.has_value(),
                   "only an asking session has a request");
  requireInvariant((stage_ == Stage::approved) == approvedUntil_.has_value(),
                   "only an approved session has a validity");
}

// The invariants put a host in at most one map, so the search order does not change the result.
PairSession* PairingSessions::find(const std::string& host) {
  if (auto it = idle_.find(host); it != idle_.end()) return &it->second;
  auto it = asking_.find(host);
  return it == asking_.end() ? nullptr : &it->second;
}

const PairSession* PairingSessions::find(const std::string& host) const {
  if (auto it = idle_.find(host); it != idle_.end()) return &it->second;
  auto it = asking_.find(host);
  return it == asking_.end() ? nullptr : &it->second;
}

PairSession& PairingSessions::start(const std::string& host, PairSession session,
                                    std::size_t limit) {
  // Removing the host first means a replaced session never counts toward `limit`, including one
  // that was asking.
  end(host);
  if (idle_.size() >= limit) {
    // With an empty `idle_` (a limit of 0), the loop never runs and the check below keeps `end()`
    // from being erased.
    auto oldest = idle_.begin();
    for (auto it = idle_.begin(); it != idle_.end(); ++it)
      if (it->second.lastSeen() < oldest->second.lastSeen()) oldest = it;
    if (oldest != idle_.end()) idle_.erase(oldest);
  }
  return idle_.insert_or_assign(host, std::move(session)).first->second;
}

void PairingSessions::end(const std::string& host) {
  idle_.erase(host);
  asking_.erase(host);
}

void PairingSessions::ask(const std::string& host, std::int64_t requestId) {
  auto node = idle_.extract(host);
  // The node is empty when the host is unknown or already asking; nothing changes then.
  if (node.empty()) return;
  node.mapped().ask(requestId);
  asking_.insert(std::move(node));
}

// A revealed session is approved in place; an asking one goes back to `idle_`, where `prune` times
// it by `approvedUntil`.
void PairingSessions::approve(const std::string& host, Instant until) {
  if (auto it = idle_.find(host); it != idle_.end()) {
    it->second.approve(until);
    return;
  }
  auto node = asking_.extract(host);
  if (node.empty()) return;
  node.mapped().approve(until);
  idle_.insert(std::move(node));
}

// Matching the request id too makes an answer to an earlier request from the same host find
// nothing.
PairSession* PairingSessions::asking(const std::string& host, std::int64_t requestId) {
  auto it = asking_.find(host);
  return it != asking_.end() && it->second.requestId() == requestId ? &it->second : nullptr;
}

void PairingSessions::endWithKey(const std::string& key) {
  std::erase_if(idle_, [&](const auto& entry) { return entry.second.key() == key; });
}

void PairingSessions::prune(Instant now, double idleSeconds) {
  std::erase_if(idle_, [&](const auto& entry) {
    const PairSession& s = entry.second;
    // Both boundaries end the session: an approval ends at exactly `approvedUntil`, and an idle
    // session at exactly `idleSeconds` of quiet.
    if (s.approvedUntil()) return *s.approvedUntil() <= now;
    return secondsBetween(s.lastSeen(), now) >= idleSeconds;
  });
}

// Mirrors `prune`'s two rules; it is empty whenever `idle_` is, even with sessions asking.
std::optional<Instant> PairingSessions::nextExpiry(double idleSeconds) const {
  std::optional<Instant> first;
  for (const auto& [host, s] : idle_) {
    const Instant at = s.approvedUntil() ? *s.approvedUntil() : s.lastSeen() + idleSeconds;
    first = first ? std::min(*first, at) : at;
  }
  return first;
}

void PairingSessions::checkInvariants() const {
  for (const auto& [host, session] : idle_) {
    session.checkInvariants();
    requireInvariant(session.stage() != PairSession::Stage::asking,
                     "a session that asks is kept with those that ask");
    requireInvariant(!asking_.contains(host), "one session per host");
  }
  for (const auto& [host, session] : asking_) {
    session.checkInvariants();
    requireInvariant(session.stage() == PairSession::Stage::asking,
                     "only a session that asks is kept with those that ask");
  }
}

}  // namespace kavren
