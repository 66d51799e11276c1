#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "link/private_key.h"
#include "support/time.h"

namespace kavren {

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

  void checkInvariants() const;

 private:
  // Through PairingSessions, which keeps the sessions that ask apart from the others.
  friend class PairingSessions;
  void ask(std::int64_t requestId);
  void approve(Instant until);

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

// The sessions of every host. Those that ask the user are kept apart: there may be a thousand
// of them (each waits for its own answer), and they end with their request, so nothing that
// runs per datagram or per tick has to walk them.
class PairingSessions {
 public:
  using Map = std::map<std::string, PairSession>;

  bool empty() const { return idle_.empty() && asking_.empty(); }
  std::size_t size() const { return idle_.size() + asking_.size(); }
  std::size_t asking() const { return asking_.size(); }
  PairSession* find(const std::string& host);
  const PairSession* find(const std::string& host) const;
  bool contains(const std::string& host) const {
    return idle_.contains(host) || asking_.contains(host);
  }
  // Starts or replaces the session of a host; with `limit` sessions that do not ask, the
  // longest-quiet of them goes first (a session that asks ends only with its request).
  PairSession& start(const std::string& host, PairSession session, std::size_t limit);
  void end(const std::string& host);
  // The session at `host` asks the user with request `requestId`, or is approved until `until`;
  // the session stays where it is in memory.
  void ask(const std::string& host, std::int64_t requestId);
  void approve(const std::string& host, Instant until);
  // The session at `host` if it asks with request `requestId`.
  PairSession* asking(const std::string& host, std::int64_t requestId);
  // Ends the sessions that do not ask and hold `key`: one that asks holds a key derived just
  // now, never one that was approved and signs.
  void endWithKey(const std::string& key);
  void prune(Instant now, double idleSeconds);
  // The first moment prune(…, idleSeconds) would end a session; none while none can end.
  std::optional<Instant> nextExpiry(double idleSeconds) const;
  void clear() {
    idle_.clear();
    asking_.clear();
  }
  const Map& askingSessions() const { return asking_; }

  void checkInvariants() const;

 private:
  Map idle_;
  Map asking_;
};

}  // namespace kavren
