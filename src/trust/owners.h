// The owners of the trust engine's state. Each holds its fields privately, changes them only
// through the named operations below, and can check its own invariants (checkInvariants,
// run after every engine entry point in debug builds and by the fuzzer). None of them does I/O:
// what must leave the engine goes into the caller's Effects.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "link/counter_window.h"
#include "link/endpoint.h"
#include "link/hmac_key.h"
#include "link/private_key.h"
#include "trust/effects.h"

namespace kavren {

// The approved phones (key text to name), the key-id index over them, what was learnt about
// each key, and the bridge's reply counter. The index always mirrors the phones; states exist
// only for approved keys.
class KeyStore {
 public:
  struct KeyState {
    bool signs = false;
    bool replies = false;
    CounterWindow window;
    bool dirty = false;  // changed since the last save
    // ... and the change must not wait for the phone to leave: a MIDI frame moved the window
    // or what the key does changed. A window moved only by pings rides along with the next
    // such save (a replayed ping earns nothing but a pong), so a phone that only pings keeps
    // the disk quiet.
    bool due = false;
  };
  // What a key did before a frame was accepted.
  struct Before {
    bool signs = false;
    bool replies = false;
  };

  static constexpr std::string_view approvedPhonesName = "approvedPhones";
  static constexpr std::string_view approvedPhonesV2Name = "approvedPhonesV2";
  static constexpr std::string_view replyCounterName = "replyCounter";

  // From the stored values (any of them missing or damaged); `wallNow` seeds the reply
  // counter. Returns the summary line to log, if any phone is approved.
  // `floors` (the counter file's, by key id) raise the stored windows: that file follows
  // MIDI within 100 ms while the key states are written every few seconds.
  std::optional<std::string> load(const std::optional<nlohmann::json>& phones,
                                   const std::optional<nlohmann::json>& v2,
                                   const std::optional<nlohmann::json>& replyCounter, Time wallNow,
                                   const std::map<std::uint32_t, std::uint64_t>& floors = {});
  // The approved-phone dictionary as stored, or nothing for a damaged value.
  static std::optional<std::map<std::string, std::string>> phonesFrom(
      const std::optional<nlohmann::json>& value);

  const std::map<std::string, std::string>& phones() const { return phones_; }
  bool approved(const std::string& key) const { return phones_.contains(key); }
  std::string nameOf(const std::string& key) const;
  // The approved key with this id, or null.
  const std::string* keyWithId(std::uint32_t id) const;
  // That key's HMAC, prepared when the key was loaded or approved, or null.
  const HmacKey* hmacWithId(std::uint32_t id) const;
  // The prepared HMAC of `key` if it is still approved under `id`, or null.
  const HmacKey* hmacOf(std::uint32_t id, std::string_view key) const;
  // The approved key equal to a key text a phone sent, or null: found by its key id and
  // compared in constant time, so that the time taken tells nothing about an approved key.
  const std::string* approvedKeyText(std::string_view text) const;
  bool idInUse(std::uint32_t id) const { return keyById_.contains(id); }
  const KeyState* state(const std::string& key) const;
  std::size_t stateCount() const { return states_.size(); }
  bool signs(const std::string& key) const;

  // Approves (or renames) a key and stores the dictionary.
  void approve(const std::string& key, const std::string& name, Effects& out);
  // A pairing's key: it signs and checks replies from the start.
  void startSigningWithReplies(const std::string& key);
  // Offers a signed frame's counter to the key's window. Nothing when it is refused (and then
  // nothing changed); a key without a state gets one only when its counter is accepted.
  std::optional<Before> acceptCounter(const std::string& key, std::uint64_t counter);
  // After acceptCounter: the key signs, and checks replies or not. `pingOnly`: a ping moved
  // the window, and nothing else changed that could not wait for the phone to leave.
  void recordSigning(const std::string& key, bool replies, bool pingOnly = false);

  // The next counter for a signed reply; none once 2^64 - 1 is spent, since a counter that
  // wrapped would reuse values (and phones refuse every reply below their floor).
  std::optional<std::uint64_t> nextReplyCounter();
  std::uint64_t replyCounter() const { return replyCounter_; }
  // The reply counter as written: the next run starts past it by the start-up margin, so this
  // run may use counters up to half that margin past it before writing again.
  std::uint64_t replyCounterReserved() const;
  // Writes the reply counter and the key states that changed.
  void save(Instant now, Effects& out);
  // Writes only what must not wait: the reply counter once it passed its reserve, and the key
  // states once one of them is due (see KeyState::due).
  void saveDueChanges(Instant now, Effects& out);
  bool saveDue(Instant now, double interval) const;
  // Something the next saveDueChanges would write.
  bool unsaved() const;
  Instant lastSave() const { return lastSave_; }
  void setLastSave(Instant at) { lastSave_ = at; }
  void forget();
  // Forgets one key and stores what is left.
  void forget(const std::string& key, Effects& out);
  void TEST_approveWithId(const std::string& key, const std::string& name, std::uint32_t id) {
    phones_[key] = name;
    keyById_.insert_or_assign(id, Approved{key, HmacKey(key)});
  }

  void checkInvariants() const;

 private:
  std::map<std::string, std::string> phones_;
  // Each approved key by its id, with its HMAC states, so that checking a frame's tag copies
  // no key and allocates nothing.
  struct Approved {
    std::string key;
    HmacKey hmac;
  };
  std::unordered_map<std::uint32_t, Approved> keyById_;
  std::map<std::string, KeyState> states_;

  void saveReplyCounter(Effects& out);
  void saveStates(Effects& out);
  std::uint64_t replyCounter_ = 0;
  std::uint64_t replyCounterSaved_ = 0;  // as last written (or as loaded)
  bool replyCounterStartUnsaved_ = false;
  Instant lastSave_{std::chrono::nanoseconds{-(std::int64_t{1} << 62)}};
};

// The one open question to the user, the 60-second denials and hand-offs per host, and the
// per-host reply limiter (which also tells whether a phone is still asking).
class ApprovalDesk {
 public:
  struct Open {
    std::int64_t id = 0;
    std::string name;
    std::string host;
    Instant asked;
    Instant checkAt;  // when the request is withdrawn unless its phone is still asking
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

// One v3 pairing exchange, one per host, and what stage it has reached.
class PairSession {
 public:
  enum class Stage {
    committed,  // the phone committed to its key; the bridge answered with its own
    revealed,   // the phone revealed its key; both sides derived the phone key and code
    asking,     // ... and the user is being asked
    approved,   // the user approved; the next ping gets a signed pong until `approvedUntil`
  };

  PairSession(const std::array<std::uint8_t, 32>& commit, PrivateKey priv, Instant now);

  Stage stage() const { return stage_; }
  const std::array<std::uint8_t, 32>& commit() const { return commit_; }
  const PrivateKey& privateKey() const { return priv_; }
  const std::array<std::uint8_t, 65>& linkPub() const { return linkPub_; }
  const std::optional<std::string>& key() const { return key_; }
  const std::optional<std::string>& code() const { return code_; }
  const std::string& name() const { return name_; }
  std::optional<std::int64_t> requestId() const { return requestId_; }
  std::optional<Instant> approvedUntil() const { return approvedUntil_; }
  Instant lastSeen() const { return lastSeen_; }

  void seen(Instant now) { lastSeen_ = now; }
  void reveal(std::string key, std::string code, std::string name);
  void ask(std::int64_t requestId);
  void approve(Instant until);

  void checkInvariants() const;

 private:
  Stage stage_ = Stage::committed;
  std::array<std::uint8_t, 32> commit_{};
  PrivateKey priv_;
  std::array<std::uint8_t, 65> linkPub_{};
  std::optional<std::string> key_;
  std::optional<std::string> code_;
  std::string name_;
  std::optional<std::int64_t> requestId_;
  std::optional<Instant> approvedUntil_;
  Instant lastSeen_;
};

class PairingSessions {
 public:
  using Map = std::map<std::string, PairSession>;

  bool empty() const { return sessions_.empty(); }
  std::size_t size() const { return sessions_.size(); }
  PairSession* find(const std::string& host);
  const PairSession* find(const std::string& host) const;
  bool contains(const std::string& host) const { return sessions_.contains(host); }
  // Starts or replaces the session of a host; at `limit` the longest-quiet session that is not
  // asking the user goes first.
  PairSession& start(const std::string& host, PairSession session, std::size_t limit);
  void end(const std::string& host) { sessions_.erase(host); }
  // The host whose session asks the user with this request.
  std::optional<std::string> hostAsking(std::int64_t requestId) const;
  // The request a session is asking the user with, if any (at most one is).
  std::optional<std::int64_t> askingRequest() const;
  void endWithKey(const std::string& key);
  void prune(Instant now, double idleSeconds);
  // The first moment prune(…, idleSeconds) would end a session; none while none can end.
  std::optional<Instant> nextExpiry(double idleSeconds) const;
  void clear() { sessions_.clear(); }

  void checkInvariants() const;

 private:
  Map sessions_;
};

// How the active phone proved itself: its key, and whether it signs and checks replies. A view:
// the active phone keeps its own copy of the key.
struct PhoneAuth {
  std::string_view key;
  bool signs = false;
  bool replies = false;
};

// The one Wi-Fi phone that drives Mixxx. It is alive while its last accepted datagram is under
// 3 s old; exactly 3.0 s counts as silent.
class ActivePhone {
 public:
  explicit ActivePhone(std::uint16_t firstSeq) : seq_(firstSeq) { seenSeqs_.fill(-1); }

  bool present() const { return connection_.has_value(); }
  bool is(ConnectionId id) const { return connection_ == id; }
  std::optional<ConnectionId> connection() const { return connection_; }
  bool alive(Instant now, double aliveSeconds) const;
  const std::optional<std::string>& host() const { return host_; }
  const std::string& name() const { return name_; }
  std::optional<PhoneAuth> auth() const;
  // The key id of auth()'s key (kept with it, so that a reply finds its prepared key at once).
  std::uint32_t keyId() const { return keyId_; }
  Instant lastSeen() const { return seen_; }

  // The connection becomes (or stays) the active phone with `auth`. False when another host's
  // phone is alive: the connection is then cancelled and the refusal logged, at most every
  // `logInterval` seconds.
  bool takeOver(ConnectionId id, const Endpoint& endpoint, const PhoneAuth& auth, Instant now,
                double aliveSeconds, double logInterval, Effects& out);
  // Whether a refusal would be logged now.
  bool refusalLogDue(Instant now, double logInterval) const {
    return secondsBetween(lastRefusedLog_, now) > logInterval;
  }
  // True while another host's phone is alive (logged as takeOver does).
  bool lockedOut(const Endpoint& endpoint, const std::string& host, Instant now,
                 double aliveSeconds, double logInterval, Effects& out);
  void drop(std::string_view reason, Effects& out);
  // The name the phone announced, as it came; logs and shows a new one.
  void named(ByteView announced, Effects& out);
  // The menu's Wi-Fi phone, when it differs from what was last shown.
  void show(Effects& out);

  // Phones send every frame twice: true the first time a sequence number is seen recently.
  bool firstSight(std::int64_t seq);
  std::uint16_t nextSeq() { return seq_ = static_cast<std::uint16_t>(seq_ + 1); }

  void checkInvariants() const;

 private:
  void setAuth(const PhoneAuth& auth);

  std::optional<ConnectionId> connection_;
  std::optional<std::string> host_;
  std::string name_;
  // The bytes `name_` was last cleaned from: a phone repeats its name in every ping, and
  // cleaning it again each time would cost an allocation per ping.
  Bytes announced_;
  std::string key_;
  std::uint32_t keyId_ = 0;
  bool signs_ = false;
  bool replies_ = false;
  Instant seen_{};
  Instant lastRefusedLog_{std::chrono::nanoseconds{-(std::int64_t{1} << 62)}};
  std::optional<std::string> shown_;
  // Taken over by a new connection since the last show: its first show says so.
  bool joined_ = false;
  std::uint16_t seq_;
  std::array<std::int64_t, 256> seenSeqs_{};
  std::size_t seenNext_ = 0;
};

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
