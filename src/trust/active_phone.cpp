/*
 * Tracks the one Wi-Fi connection allowed to drive Mixxx and reports every change as effects
 * appended to the caller's Effects list, never acting on the network itself. takeOver admits or
 * refuses a connection, lockedOut answers the same question without admitting anyone, and drop
 * clears the phone. named and show feed the menu's phone name, and firstSight filters repeated
 * sequence numbers. Liveness is measured from the last accepted datagram against the caller's
 * aliveSeconds. Refusal lines from takeOver and lockedOut share one rate limit through
 * lastRefusedLog_.
 */
#include "trust/active_phone.h"

#include <algorithm>

#include "link/link_v2.h"
#include "trust/invariant.h"
#include "trust/phone_name.h"

namespace kavren {

// Strict less-than: with aliveSeconds 3, a phone last seen exactly 3.0 s ago is already silent.
bool ActivePhone::alive(Instant now, double aliveSeconds) const {
  return connection_.has_value() && secondsBetween(seen_, now) < aliveSeconds;
}

std::optional<PhoneAuth> ActivePhone::auth() const {
  if (!connection_) return std::nullopt;
  return PhoneAuth{key_, signs_, replies_};
}

// The key bytes are copied, since PhoneAuth only views them, and the key id is recomputed only
// when those bytes change, not on every datagram that repeats the same key.
void ActivePhone::setAuth(const PhoneAuth& auth) {
  if (key_ != auth.key) {
    key_.assign(auth.key);
    keyId_ = LinkV2::keyIdNumber(key_);
  }
  signs_ = auth.signs;
  replies_ = auth.replies;
}

bool ActivePhone::takeOver(ConnectionId id, const Endpoint& endpoint, const PhoneAuth& auth,
                           Instant now, double aliveSeconds, double logInterval, Effects& out) {
  // The active connection only refreshes its last-seen time and auth, with no log, no cancel, and
  // its sequence ring and name kept.
  if (connection_ == id) {
    seen_ = now;
    setAuth(auth);
    return true;
  }
  // The same host on a new connection (the phone's app came back on a new port) replaces its
  // own connection; another host waits until the active phone falls silent.
  if (alive(now, aliveSeconds) && host_ != endpoint.host) {
    // takeOver and lockedOut share lastRefusedLog_, so their refusals together log at most once
    // per logInterval.
    if (secondsBetween(lastRefusedLog_, now) > logInterval) {
      lastRefusedLog_ = now;
      out.push_back(effect::Log{"Wi-Fi: ignored packets from " + endpoint.text + " while " + name_ +
                                " is connected"});
    }
    // The refused connection is cancelled every time, even when no line is logged.
    out.push_back(effect::Cancel{id});
    return false;
  }
  // Its cancellation is reported later; by then it is no longer the active phone, so it does
  // not drop the new one.
  if (connection_) out.push_back(effect::Cancel{*connection_});
  connection_ = id;
  host_ = endpoint.host;
  // A new connection starts with an empty sequence ring and its endpoint text as its name.
  // Clearing announced_ makes the next named() clean the name again, and joined_ makes the next
  // show() report the phone even when the name matches what was shown.
  seenSeqs_.fill(-1);
  seenNext_ = 0;
  name_ = endpoint.text;
  announced_.clear();
  joined_ = true;
  out.push_back(effect::Log{"Wi-Fi: phone connected (" + name_ + ")"});
  seen_ = now;
  setAuth(auth);
  return true;
}

bool ActivePhone::lockedOut(const Endpoint& endpoint, const std::string& host, Instant now,
                            double aliveSeconds, double logInterval, Effects& out) {
  // Unlike takeOver, this cancels nothing, and a host equal to the active phone's host is never
  // locked out.
  if (!alive(now, aliveSeconds)) return false;
  if (host_ && *host_ == host) return false;
  if (secondsBetween(lastRefusedLog_, now) > logInterval) {
    lastRefusedLog_ = now;
    out.push_back(
        effect::Log{"Wi-Fi: ignored " + endpoint.text + " while " + name_ + " is connected"});
  }
  return true;
}

void ActivePhone::drop(std::string_view reason, Effects& out) {
  // Without an active phone nothing is logged, cancelled or shown.
  if (!connection_) return;
  out.push_back(effect::Log{std::string(reason)});
  out.push_back(effect::Cancel{*connection_});
  connection_.reset();
  host_.reset();
  key_.clear();
  keyId_ = 0;
  signs_ = false;
  replies_ = false;
  shown_.reset();
  // Resetting shown_ above means the next phone's first show() is always reported.
  out.push_back(effect::WifiPhone{std::nullopt});
}

void ActivePhone::named(ByteView announced, Effects& out) {
  // The same bytes as last time skip the cleaning. Bytes that clean to an empty name are still
  // remembered, so they are not cleaned again, and the current name stays.
  if (std::equal(announced.begin(), announced.end(), announced_.begin(), announced_.end())) return;
  announced_.assign(announced.begin(), announced.end());
  std::string name = cleanPhoneName(announced);
  if (!name.empty() && name != name_) {
    name_ = std::move(name);
    out.push_back(effect::Log{"Wi-Fi: phone is \"" + name_ + "\""});
  }
}

void ActivePhone::show(Effects& out) {
  // Emits only when the name differs from what the menu shows, or once right after a takeover,
  // which joined_ marks and this clears.
  if (shown_ == name_ && !joined_) return;
  shown_ = name_;
  out.push_back(effect::WifiPhone{name_, joined_});
  joined_ = false;
}

bool ActivePhone::firstSight(std::int64_t seq) {
  // The ring overwrites its oldest slot: after 256 further numbers, a seen number counts as new
  // again.
  if (std::find(seenSeqs_.begin(), seenSeqs_.end(), seq) != seenSeqs_.end()) return false;
  seenSeqs_[seenNext_] = seq;
  seenNext_ = (seenNext_ + 1) % seenSeqs_.size();
  return true;
}

void ActivePhone::checkInvariants() const {
  requireInvariant(connection_.has_value() || (key_.empty() && !signs_ && !replies_),
                   "no authentication without an active phone");
  requireInvariant(!replies_ || signs_, "a phone that checks replies signs");
  requireInvariant(connection_.has_value() || !shown_.has_value(), "no phone shown without one");
  requireInvariant(seenNext_ < seenSeqs_.size(), "the sequence ring's cursor is inside it");
}

}  // namespace kavren
