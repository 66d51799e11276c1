#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "trust/effects.h"

namespace kavren {

// The one open question to the user, the 60-second denials and hand-offs per host, and the
// per-host reply limiter (which also tells whether a phone is still asking).
class ApprovalDesk {
 public:
  struct Open {
    std::int64_t id = 0;
    std::string name;
    std::string host;
    Instant asked;
    Instant checkAt;        // when the request is withdrawn unless its phone is still asking
    bool withCode = false;  // a pairing request: only its session can approve it
  };
  // Hosts the reply limiter remembers at most; a flood of forged addresses evicts the oldest.
  static constexpr std::size_t maxReplyHosts = 1024;
  // Replies to phones that are not connected (waits, pairing replies), all hosts together:
  // forged addresses each pass the per-host limit, and every reply costs a send on the Wi-Fi
  // queue that carries the DJ's MIDI. The open request's host is never held to it.
  static constexpr double maxRepliesPerSecond = 50;
  static constexpr double replyBurst = 50;

  const std::optional<Open>& open() const { return open_; }
  bool isOpen(std::int64_t id) const { return open_ && open_->id == id; }
  std::int64_t openRequest(const std::string& name, const std::string& host, Instant now,
                           double timeout, bool withCode);
  // Closes the open request if it is `id`; returns it.
  std::optional<Open> close(std::int64_t id);
  void checkAgainAt(Instant at);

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
  // Records at most maxReplyHosts hosts: the oldest goes first, never the open request's.
  // Which overall budget a reply is held to. The v3 pairing's replies (pair replies, and waits
  // to commits and reveals) have their own, so that a flood of forged code-less pings cannot
  // spend the replies a phone that pairs with a code is waiting for.
  enum class Budget { pings, pairing };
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
  std::optional<Open> open_;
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
  std::array<Bucket, 2> buckets_{};
  static std::size_t indexOf(Budget budget) { return budget == Budget::pairing ? 1 : 0; }
  bool budgeted(const std::string& host) const { return !open_ || open_->host != host; }
};

}  // namespace kavren
