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

}  // namespace kavren
