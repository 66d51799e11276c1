/*
 * Holds approval requests waiting for an answer, keyed by id with an index by host, beside three
 * timed tables: hosts denied until a time, keys handed off to a host until a time, and each host's
 * last reply. Replies are also limited by one token bucket per budget. openRequest and close keep
 * waiting_, byHost_ and the coded_ count in step, and a pointer returned by a lookup is invalid
 * once its request is closed. prune removes timed entries whose time is up, and nextExpiry gives
 * the earliest such time. checkInvariants checks the counts and order the other methods keep.
 */
#include "trust/approval_desk.h"

#include <algorithm>

#include "trust/invariant.h"

namespace kavren {

// Ids only grow, so waiting_ iterates oldest first. The host must not already have a waiting
// request: checkInvariants requires one request per host.
std::int64_t ApprovalDesk::openRequest(const std::string& name, const std::string& host,
                                       Instant now, double timeout, bool withCode) {
  const std::int64_t id = nextId_++;
  waiting_.emplace(id, Request{id, name, host, now, now + timeout, withCode});
  byHost_[host] = id;
  coded_ += withCode;
  return id;
}

// Removes the request from waiting_, byHost_ and the coded count and returns it by value; an
// unknown id returns nullopt and changes nothing.
std::optional<ApprovalDesk::Request> ApprovalDesk::close(std::int64_t id) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return std::nullopt;
  Request closed = std::move(it->second);
  waiting_.erase(it);
  byHost_.erase(closed.host);
  coded_ -= closed.withCode;
  return closed;
}

const ApprovalDesk::Request* ApprovalDesk::find(std::int64_t id) const {
  auto it = waiting_.find(id);
  return it == waiting_.end() ? nullptr : &it->second;
}

const ApprovalDesk::Request* ApprovalDesk::waitingFrom(const std::string& host) const {
  auto it = byHost_.find(host);
  return it == byHost_.end() ? nullptr : find(it->second);
}

// waiting_ is in id order, so the first coded request found is the oldest one.
const ApprovalDesk::Request* ApprovalDesk::oldestCoded() const {
  // At most one request has no code: the first or the second is the one.
  for (const auto& [id, request] : waiting_)
    if (request.withCode) return &request;
  return nullptr;
}

// The first request in id order ends first, because checkInvariants requires requests to end in
// the order they were asked.
const ApprovalDesk::Request* ApprovalDesk::firstToEnd() const {
  return waiting_.empty() ? nullptr : &waiting_.begin()->second;
}

// Strict: a denial ending exactly at now is over, matching prune's <=.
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
  // Removes this key's hand-off for every host, whatever its end time.
  std::erase_if(handoff_, [&](const auto& entry) { return entry.second.key == key; });
}

double ApprovalDesk::Bucket::at(Instant now) const {
  // Before the first refill, or when now is not after it, the stored tokens stand. Otherwise
  // tokens grow with time: 0.5 tokens and a rate of 2 per second give 2.5 one second later, capped
  // at replyBurst.
  if (!refilled || now <= *refilled) return tokens;
  return std::min(replyBurst, tokens + secondsBetween(*refilled, now) * maxRepliesPerSecond);
}

// The read-only form of mayReply: it spends no token and records no reply.
bool ApprovalDesk::canReply(const std::string& host, Instant now, double interval,
                            Budget budget) const {
  if (buckets_[indexOf(budget)].at(now) < 1) return false;
  auto it = lastReply_.find(host);
  return it == lastReply_.end() || now - it->second >= toNanoseconds(interval);
}

// The per-host interval is checked first, so a host asking too soon spends no token.
bool ApprovalDesk::mayReply(const std::string& host, Instant now, double interval, Budget budget) {
  auto it = lastReply_.find(host);
  if (it != lastReply_.end() && now - it->second < toNanoseconds(interval)) return false;
  Bucket& bucket = buckets_[indexOf(budget)];
  bucket.tokens = bucket.at(now);
  // The refill point never moves back, so a now earlier than it neither adds tokens nor rewinds
  // it; the refill is kept even when the reply is then refused.
  if (!bucket.refilled || now > *bucket.refilled) bucket.refilled = now;
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  if (it != lastReply_.end()) {
    it->second = now;
    return true;
  }
  // A new host in a full table evicts the host with the oldest reply, found by a linear scan,
  // keeping the table within maxReplyHosts.
  if (lastReply_.size() >= maxReplyHosts) {
    auto oldest = lastReply_.begin();
    for (auto e = lastReply_.begin(); e != lastReply_.end(); ++e)
      if (e->second < oldest->second) oldest = e;
    lastReply_.erase(oldest);
  }
  lastReply_.emplace(host, now);
  return true;
}

// Looks only at the host's last reply, not at the buckets.
bool ApprovalDesk::answeredWithin(const std::string& host, Instant now, double seconds) const {
  auto it = lastReply_.find(host);
  return it != lastReply_.end() && now - it->second < toNanoseconds(seconds);
}

// Entries ending exactly at now go, as denied() and handedOffKey() already treat them as over; a
// reply exactly keepReplies old is dropped too.
void ApprovalDesk::prune(Instant now, double keepReplies) {
  std::erase_if(denied_, [now](const auto& entry) { return entry.second <= now; });
  std::erase_if(handoff_, [now](const auto& entry) { return entry.second.until <= now; });
  std::erase_if(lastReply_, [&](const auto& entry) {
    return secondsBetween(entry.second, now) >= keepReplies;
  });
}

// A reply entry expires keepReplies after its last reply; nullopt when all three tables are empty.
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
  std::size_t coded = 0;
  std::optional<Instant> lastEnd;
  for (const auto& [id, request] : waiting_) {
    requireInvariant(request.id == id && id > 0 && id < nextId_, "a request has an issued id");
    requireInvariant(request.endsAt > request.asked, "a request ends after it was asked");
    requireInvariant(!lastEnd || *lastEnd <= request.endsAt, "requests end in the order asked");
    lastEnd = request.endsAt;
    auto host = byHost_.find(request.host);
    requireInvariant(host != byHost_.end() && host->second == id, "one request per host");
    coded += request.withCode;
  }
  requireInvariant(byHost_.size() == waiting_.size(), "every host's request waits");
  requireInvariant(coded == coded_ && coded_ <= maxCodedRequests, "coded requests are bounded");
  // Requests without a code are not counted by coded_, so this bounds them to one.
  requireInvariant(waiting_.size() - coded_ <= 1, "at most one request without a code");
  requireInvariant(lastReply_.size() <= maxReplyHosts, "the reply limiter is bounded");
}

}  // namespace kavren
