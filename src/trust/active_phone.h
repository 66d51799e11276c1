#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/endpoint.h"
#include "trust/effects.h"

namespace kavren {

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

}  // namespace kavren
