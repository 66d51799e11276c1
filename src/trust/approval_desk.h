#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "trust/effects.h"

namespace kavren {

// The questions to the user that wait for an answer, the 60-second denials and hand-offs per
// host, and the per-host reply limiter (which also tells whether a phone is still asking).
//
// Requests wait side by side: one per host, at most one without a code (anyone can forge a
// code-less ping, and the user cannot tell two of them apart), and up to maxCodedRequests with
// a code. A host that keeps a request waiting holds nothing but its own: the code the user
// reads on the phone in their hand picks that phone's request from all of them.
class ApprovalDesk {
 public:
  struct Request {
    std::int64_t id = 0;
    std::string name;
    std::string host;
    Instant asked;
    Instant endsAt;         // it ends then, answered or not, whatever its host keeps sending
    bool withCode = false;  // a pairing request: only its session can approve it
  };
  // More than the new-session budget can raise within a request's timeout (8/s for 120 s): a
  // flood within that budget never pushes a request out; the bound only caps the memory.
  static constexpr std::size_t maxCodedRequests = 1024;
  // Hosts the reply limiter remembers at most; a flood of forged addresses evicts the oldest.
  static constexpr std::size_t maxReplyHosts = 1024;
  // Replies to phones that are not connected (waits, pairing replies), all hosts together:
  // forged addresses each pass the per-host limit, and every reply costs a send on the Wi-Fi
  // queue that carries the DJ's MIDI. A waiting request's host is held to it too: its
  // request lasts until its time whatever it is sent, and a thousand waiting forged requests
  // must not each be free to draw replies.
  static constexpr double maxRepliesPerSecond = 50;
  static constexpr double replyBurst = 50;

  // Waiting requests by id: in the order they were asked, which is also the order they end.
  const std::map<std::int64_t, Request>& waiting() const { return waiting_; }
  bool isWaiting(std::int64_t id) const { return waiting_.contains(id); }
  const Request* find(std::int64_t id) const;
  const Request* waitingFrom(const std::string& host) const;
  std::size_t codedWaiting() const { return coded_; }
  bool codelessWaiting() const { return waiting_.size() > coded_; }
  // The coded request asked first; null when none waits.
  const Request* oldestCoded() const;
  // The request that ends first; null when none waits.
  const Request* firstToEnd() const;
  // The caller keeps the bounds: no request from this host waits, nor (for one without a
  // code) any other code-less one, and fewer than maxCodedRequests with a code.
  std::int64_t openRequest(const std::string& name, const std::string& host, Instant now,
                           double timeout, bool withCode);
  // Closes request `id` if it waits; returns it.
  std::optional<Request> close(std::int64_t id);

  bool denied(const std::string& host, Instant now) const;
  void deny(const std::string& host, Instant until) { denied_[host] = until; }
  void clearDenial(const std::string& host) { denied_.erase(host); }

  // The key handed to this host's pings, while the hand-off runs.
  const std::string* handedOffKey(const std::string& host, Instant now) const;
  void handOff(const std::string& host, const std::string& key, Instant until);
  void endHandOffsOf(const std::string& key);
  void endHandOffs() { handoff_.clear(); }
  bool handingOff() const { return !handoff_.empty(); }

  // True (and recorded) when this host may be answered now; false within 0.4 s of the last,
  // or while the replies of all hosts together are over their budget.
  // Records at most maxReplyHosts hosts: the oldest goes first.
  // Which overall budget a reply is held to. The v3 pairing's replies have their own, so that a
  // flood of forged code-less pings cannot spend the replies a phone that pairs with a code is
  // waiting for; and replies to reveals (a pairing that waits for its answer, or one that is
  // over) have theirs, so that hosts repeating reveals, however many, never spend the replies
  // to commits, which are how a new phone starts pairing.
  enum class Budget { pings, pairing, reveals };
  bool mayReply(const std::string& host, Instant now, double interval,
                Budget budget = Budget::pings);
  // Whether mayReply would say yes, without recording anything.
  bool canReply(const std::string& host, Instant now, double interval,
                Budget budget = Budget::pings) const;
  std::size_t replyHosts() const { return lastReply_.size(); }
  bool answeredWithin(const std::string& host, Instant now, double seconds) const;

  void prune(Instant now, double keepReplies);
  bool holdsTimedEntries() const;
  // The first moment prune(…, keepReplies) would remove anything; none while nothing is timed.
  std::optional<Instant> nextExpiry(double keepReplies) const;

  void checkInvariants() const;

 private:
  struct HandOff {
    std::string key;
    Instant until;
  };
  std::map<std::int64_t, Request> waiting_;
  std::map<std::string, std::int64_t> byHost_;
  std::size_t coded_ = 0;
  std::int64_t nextId_ = 1;
  std::map<std::string, Instant> denied_;
  std::map<std::string, HandOff> handoff_;
  std::map<std::string, Instant> lastReply_;
  // Each budget of replies, in replies, as of its `refilled`.
  struct Bucket {
    double tokens = replyBurst;
    std::optional<Instant> refilled;
    double at(Instant now) const;
  };
  std::array<Bucket, 3> buckets_{};
  static std::size_t indexOf(Budget budget) { return static_cast<std::size_t>(budget); }
};

}  // namespace kavren
