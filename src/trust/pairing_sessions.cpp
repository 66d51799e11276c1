#include "trust/pairing_sessions.h"

#include <algorithm>

#include "trust/invariant.h"

namespace kavren {

PairSession::PairSession(const std::array<std::uint8_t, 32>& commit, PrivateKey priv, Instant now)
    : commit_(commit), priv_(std::move(priv)), linkPub_(priv_.publicKey()), lastSeen_(now) {}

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

void PairSession::approve(Instant until) {
  requestId_.reset();
  approvedUntil_ = until;
  stage_ = Stage::approved;
}

void PairSession::checkInvariants() const {
  requireInvariant((stage_ == Stage::committed) == !key_.has_value(),
                   "a session has a key once revealed");
  requireInvariant(key_.has_value() == code_.has_value(), "key and code come together");
  requireInvariant((stage_ == Stage::asking) == requestId_.has_value(),
                   "only an asking session has a request");
  requireInvariant((stage_ == Stage::approved) == approvedUntil_.has_value(),
                   "only an approved session has a validity");
}

PairSession* PairingSessions::find(const std::string& host) {
  auto it = sessions_.find(host);
  return it == sessions_.end() ? nullptr : &it->second;
}

const PairSession* PairingSessions::find(const std::string& host) const {
  auto it = sessions_.find(host);
  return it == sessions_.end() ? nullptr : &it->second;
}

PairSession& PairingSessions::start(const std::string& host, PairSession session,
                                    std::size_t limit) {
  if (sessions_.size() >= limit) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.requestId()) continue;
      if (oldest == sessions_.end() || it->second.lastSeen() < oldest->second.lastSeen())
        oldest = it;
    }
    if (oldest != sessions_.end()) sessions_.erase(oldest);
  }
  return sessions_.insert_or_assign(host, std::move(session)).first->second;
}

std::optional<std::string> PairingSessions::hostAsking(std::int64_t requestId) const {
  for (const auto& [host, session] : sessions_)
    if (session.requestId() == requestId) return host;
  return std::nullopt;
}

std::optional<std::int64_t> PairingSessions::askingRequest() const {
  for (const auto& [host, session] : sessions_)
    if (session.requestId()) return session.requestId();
  return std::nullopt;
}

void PairingSessions::endWithKey(const std::string& key) {
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second.key() == key; });
}

void PairingSessions::prune(Instant now, double idleSeconds) {
  std::erase_if(sessions_, [&](const auto& entry) {
    const PairSession& s = entry.second;
    if (s.approvedUntil()) return *s.approvedUntil() <= now;
    if (s.requestId()) return false;  // the user has not answered yet
    return secondsBetween(s.lastSeen(), now) >= idleSeconds;
  });
}

std::optional<Instant> PairingSessions::nextExpiry(double idleSeconds) const {
  std::optional<Instant> first;
  for (const auto& [host, s] : sessions_) {
    if (!s.approvedUntil() && s.requestId()) continue;  // ends with its request, not here
    const Instant at = s.approvedUntil() ? *s.approvedUntil() : s.lastSeen() + idleSeconds;
    first = first ? std::min(*first, at) : at;
  }
  return first;
}

void PairingSessions::checkInvariants() const {
  std::size_t asking = 0;
  for (const auto& [host, session] : sessions_) {
    session.checkInvariants();
    asking += session.stage() == PairSession::Stage::asking;
  }
  requireInvariant(asking <= 1, "at most one session asks the user");
}

}  // namespace kavren
