#include "trust/approval_desk.h"

#include <algorithm>

#include "trust/invariant.h"

namespace kavren {

std::int64_t ApprovalDesk::openRequest(const std::string& name, const std::string& host,
                                       Instant now, double timeout, bool withCode) {
  const std::int64_t id = nextId_++;
  open_ = Open{id, name, host, now, now + timeout, withCode};
  return id;
}

std::optional<ApprovalDesk::Open> ApprovalDesk::close(std::int64_t id) {
  if (!isOpen(id)) return std::nullopt;
  std::optional<Open> closed = std::move(open_);
  open_.reset();
  return closed;
}

void ApprovalDesk::checkAgainAt(Instant at) {
  if (open_) open_->checkAt = at;
}

bool ApprovalDesk::denied(const std::string& host, Instant now) const {
  auto it = denied_.find(host);
  return it != denied_.end() && it->second > now;
}

const std::string* ApprovalDesk::handedOffKey(const std::string& host, Instant now) const {
  auto it = handoff_.find(host);
  return it != handoff_.end() && it->second.until > now ? &it->second.key : nullptr;
}

void ApprovalDesk::handOff(const std::string& host, const std::string& key, Instant until) {
  handoff_[host] = HandOff{key, until};
}

void ApprovalDesk::endHandOffsOf(const std::string& key) {
  std::erase_if(handoff_, [&](const auto& entry) { return entry.second.key == key; });
}

double ApprovalDesk::Bucket::at(Instant now) const {
  if (!refilled || now <= *refilled) return tokens;
  return std::min(replyBurst, tokens + secondsBetween(*refilled, now) * maxRepliesPerSecond);
}

bool ApprovalDesk::canReply(const std::string& host, Instant now, double interval,
                            Budget budget) const {
  if (budgeted(host) && buckets_[indexOf(budget)].at(now) < 1) return false;
  auto it = lastReply_.find(host);
  return it == lastReply_.end() || now - it->second >= toNanoseconds(interval);
}

bool ApprovalDesk::mayReply(const std::string& host, Instant now, double interval, Budget budget) {
  auto it = lastReply_.find(host);
  if (it != lastReply_.end() && now - it->second < toNanoseconds(interval)) return false;
  if (budgeted(host)) {
    Bucket& bucket = buckets_[indexOf(budget)];
    bucket.tokens = bucket.at(now);
    if (!bucket.refilled || now > *bucket.refilled) bucket.refilled = now;
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
  }
  if (it != lastReply_.end()) {
    it->second = now;
    return true;
  }
  if (lastReply_.size() >= maxReplyHosts) {
    // The open request's host stays: its entry is what keeps its prompt open.
    auto oldest = lastReply_.end();
    for (auto e = lastReply_.begin(); e != lastReply_.end(); ++e)
      if ((!open_ || e->first != open_->host) &&
          (oldest == lastReply_.end() || e->second < oldest->second))
        oldest = e;
    if (oldest != lastReply_.end()) lastReply_.erase(oldest);
  }
  lastReply_.emplace(host, now);
  return true;
}

bool ApprovalDesk::answeredWithin(const std::string& host, Instant now, double seconds) const {
  auto it = lastReply_.find(host);
  return it != lastReply_.end() && now - it->second < toNanoseconds(seconds);
}

void ApprovalDesk::prune(Instant now, double keepReplies) {
  std::erase_if(denied_, [now](const auto& entry) { return entry.second <= now; });
  std::erase_if(handoff_, [now](const auto& entry) { return entry.second.until <= now; });
  std::erase_if(lastReply_, [&](const auto& entry) {
    return secondsBetween(entry.second, now) >= keepReplies;
  });
}

std::optional<Instant> ApprovalDesk::nextExpiry(double keepReplies) const {
  std::optional<Instant> first;
  const auto consider = [&](Instant at) { first = first ? std::min(*first, at) : at; };
  for (const auto& [host, until] : denied_) consider(until);
  for (const auto& [host, handOff] : handoff_) consider(handOff.until);
  for (const auto& [host, last] : lastReply_) consider(last + keepReplies);
  return first;
}

bool ApprovalDesk::holdsTimedEntries() const {
  return !denied_.empty() || !handoff_.empty() || !lastReply_.empty();
}

void ApprovalDesk::checkInvariants() const {
  requireInvariant(!open_ || (open_->id > 0 && open_->id < nextId_),
                   "the open request has an issued id");
  requireInvariant(!open_ || open_->checkAt > open_->asked,
                   "a request is checked after it was asked");
  requireInvariant(lastReply_.size() <= maxReplyHosts, "the reply limiter is bounded");
}

}  // namespace kavren
