// The trust engine's rules: legacy phones proving their key in a ping, signed frames checked in
// a fixed order (length, key id, tag, counter window) and changing nothing until every check
// passed, the v3 pairing handshake, approval requests and their answers, and the time grid.
#include "trust/trust_engine.h"

#include <algorithm>
#include <array>

#include "link/link_v2.h"
#include "link/link_v3.h"
#include "link/random.h"
#include "trust/invariant.h"
#include "trust/phone_name.h"

namespace kavren {

namespace {

// 16 random bytes make a key text of 32 hex characters.
constexpr std::size_t kNewKeyBytes = 16;
constexpr std::chrono::nanoseconds kTick{1'000'000'000};

std::string seconds(double s) {
  return std::to_string(static_cast<long long>(s));
}

}  // namespace

std::string hostKey(const Endpoint& endpoint) {
  return endpoint.host.value_or(endpoint.text);
}

bool isKeyText(std::string_view text) {
  static constexpr std::size_t kKeyLength = 32;
  if (text.size() != kKeyLength) return false;
  // Lower case only: the same key in upper case would be a different HMAC key.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- Entry points
// ---------------------------------------------------------------------------------

void TrustEngine::start(const Stored& stored, Time wallNow, Instant now, Effects& out) {
  if (auto summary = keys_.load(stored.phones, stored.phonesV2, stored.replyCounter, wallNow,
                                stored.counterFloors))
    out.push_back(effect::Log{std::move(*summary)});
  // The new start value is written before any phone is heard: from then on the reply counter
  // is written only when it passes its reserve.
  keys_.saveDueChanges(now, out);
  started_ = true;
  nextTick_ = now + kTick;
  finish(out);
}

void TrustEngine::onDatagram(ConnectionId connection, const Endpoint& from, ByteView bytes,
                             Instant now, Effects& out) {
  advanceTo(now, out);
  if (auto datagram = parsePhoneDatagram(bytes)) {
    if (const auto* frame = std::get_if<SignedFrame>(&*datagram)) {
      handleSigned(*frame, connection, from, now, out);
    } else if (const auto* commit = std::get_if<PairCommit>(&*datagram)) {
      handleCommit(*commit, connection, from, now, out);
    } else if (const auto* reveal = std::get_if<PairReveal>(&*datagram)) {
      handleReveal(*reveal, connection, from, now, out);
    } else {
      handleLegacy(*datagram, connection, from, now, out);
    }
  }
  // Replies already left; a connection the datagram left neither active nor admitted goes
  // shortly, so that unserved senders never pile up.
  if (!keeps(connection))
    out.push_back(effect::CancelUnlessKept{connection, now + unservedGraceSeconds});
  finish(out);
}

void TrustEngine::onConnectionClosed(ConnectionId connection, Instant now, Effects& out) {
  advanceTo(now, out);
  admissions_.remove(connection);
  if (active_.is(connection)) {
    active_.drop("Wi-Fi: phone's connection closed", out);
    keys_.save(now, out);  // what its pings moved waited for it to leave
  }
  finish(out);
}

void TrustEngine::onTick(Instant now, Effects& out) {
  advanceTo(now, out);
  finish(out);
}

void TrustEngine::onMixxx(ByteView midi, bool, Instant now, Effects& out) {
  advanceTo(now, out);
  if (alive(now) && !midi.empty()) {
    // Counts frames, not datagrams: the repeat carries the same number.
    const std::uint16_t seq = active_.nextSeq();
    const auto auth = active_.auth();
    const bool signs = auth->replies && !auth->key.empty();
    const auto counter = signs ? nextReplyCounter(out) : std::nullopt;
    if (signs && !counter) {
      finish(out);
      return;
    }
    FrameBytes frame;
    if (!signs) {
      frame = midiFrame(seq, midi);
    } else if (const HmacKey* hmac = keys_.hmacOf(active_.keyId(), auth->key)) {
      frame = midiReplyFrame(ReplyKey{*hmac, active_.keyId()}, seq, *counter, midi);
    } else {
      // Forgotten while its phone stays connected: the phone still checks what it gets.
      frame = midiReplyFrame(auth->key, seq, *counter, midi);
    }
    const ConnectionId to = *active_.connection();
    // A lost datagram would be a lost note: every frame goes twice, 8 ms apart, and the repeat
    // only to the phone it was built for.
    out.push_back(effect::Send{to, frame});
    out.push_back(effect::SendAgain{to, std::move(frame), now + repeatDelaySeconds});
  }
  finish(out);
}

void TrustEngine::onAnswer(std::int64_t id, ApprovalAnswer answer, Instant now, Effects& out) {
  advanceTo(now, out);
  auto closed = desk_.close(id);
  if (!closed) {
    finish(out);
    return;
  }
  const bool allow = answer == ApprovalAnswer::allow;
  const std::string& name = closed->name;
  const std::string& host = closed->host;
  PairSession* session = sessions_.asking(host, id);

  if (closed->withCode && !session) {
    // The pairing this prompt showed a code for is gone: approving it as a phone without code
    // would hand a key out in the clear for a code the user never got to compare.
    out.push_back(effect::Log{"Wi-Fi: the request from " + host +
                              " was withdrawn (its pairing ended before the answer)"});
  } else if (answer == ApprovalAnswer::unanswerable) {
    // Nobody said no: the phone may ask again, and a forged request locks nobody out.
    if (session) sessions_.end(host);
    out.push_back(effect::Log{"Wi-Fi: \"" + name +
                              "\" could not be asked (nobody can answer); no denial recorded"});
  } else if (!session && allow) {
    // A v2 phone: a new key, handed to its host's next pings in the clear (the only way a v2
    // phone can learn it).
    std::string key;
    do {
      std::array<std::uint8_t, kNewKeyBytes> raw{};
      fillRandom(raw);
      key = LinkV3::hex(raw);
    } while (keys_.idInUse(LinkV2::keyIdNumber(key)));
    keys_.approve(key, name, out);
    desk_.handOff(host, key, now + handoffSeconds);
    desk_.clearDenial(host);
    out.push_back(effect::Log{"Wi-Fi: \"" + name +
                              "\" approved; its key goes to the next ping from " + host + " (for " +
                              seconds(handoffSeconds) + " s)"});
  } else if (session && allow && session->key()) {
    const std::string key = *session->key();
    if (keys_.approved(key) || !keys_.idInUse(LinkV2::keyIdNumber(key))) {
      // A v3 phone: the key both sides derived becomes a signing key at once.
      keys_.approve(key, name, out);
      keys_.startSigningWithReplies(key);
      keys_.save(now, out);
      sessions_.approve(host, now + approvalValiditySeconds);
      desk_.clearDenial(host);
      out.push_back(effect::Log{
          "Wi-Fi: \"" + name + "\" approved (code " + session->code().value_or("?") +
          "); key derived on both sides, the next ping from " + host + " gets a signed pong"});
    } else {
      // Two approved keys must never share an id; the phone's next commit brings a new bridge
      // key pair and so a different key.
      sessions_.end(host);
      out.push_back(effect::Log{"Wi-Fi: \"" + name +
                                "\" could not be added (key id in use); it will ask again"});
    }
  } else {
    if (session) sessions_.end(host);
    desk_.deny(host, now + denialSeconds);
    out.push_back(effect::Log{"Wi-Fi: \"" + name + "\" denied (no new prompt for " +
                              seconds(denialSeconds) + " s)"});
  }
  finish(out);
}

void TrustEngine::save(Instant now, Effects& out) {
  advanceTo(now, out);
  keys_.save(now, out);
  finish(out);
}

void TrustEngine::forget(Instant now, Effects& out) {
  advanceTo(now, out);
  out.push_back(effect::RemoveStored{KeyStore::approvedPhonesName});
  out.push_back(effect::RemoveStored{KeyStore::approvedPhonesV2Name});
  // A waiting request would otherwise outlive the pairing it asks about, and an Allow would
  // then approve a phone the user just forgot.
  while (const ApprovalDesk::Request* request = desk_.firstToEnd())
    withdraw(request->id, "approved phones were forgotten", out);
  keys_.forget();
  out.push_back(effect::ForgetFloors{});
  desk_.endHandOffs();
  sessions_.clear();
  // The active phone keeps its connection (and the reply counter stays): only its right to
  // come back with a forgotten key ends.
  admissions_.clear(active_.connection(), out);
  out.push_back(effect::Log{"Wi-Fi: forgot every approved phone"});
  finish(out);
}

bool TrustEngine::forget(const std::string& name, Instant now, Effects& out) {
  advanceTo(now, out);
  std::vector<std::string> keys;
  for (const auto& [key, approvedName] : keys_.phones())
    if (approvedName == name) keys.push_back(key);
  if (keys.empty()) return false;
  for (const auto& key : keys) keys_.forget(key, out);
  // A hand-off or an admission may rest on a forgotten key; the others' phones are admitted
  // again at their next ping.
  desk_.endHandOffs();
  admissions_.clear(active_.connection(), out);
  out.push_back(effect::Log{"Wi-Fi: forgot the approved phone \u201C" + name + "\u201D"});
  finish(out);
  return true;
}

// ---- Questions
// ------------------------------------------------------------------------------------

bool TrustEngine::keeps(ConnectionId connection) const {
  return active_.is(connection) || admissions_.find(connection) != nullptr;
}

bool TrustEngine::heeds(const Endpoint& from, ByteView bytes, Instant now) const {
  // An entry point would first catch up with pending time rules; before then, say yes.
  if (!started_) return true;
  if (const auto* request = desk_.firstToEnd(); request && request->endsAt <= now) return true;
  const auto datagram = parsePhoneDatagram(bytes);
  if (!datagram) return false;
  const std::string& host = from.host ? *from.host : from.text;

  if (const auto* frame = std::get_if<SignedFrame>(&*datagram)) {
    if (const HmacKey* hmac = keys_.hmacWithId(frame->keyId))
      return LinkV2::equal(hmac->tag(frame->signedBytes), frame->tag) ||
             secondsBetween(lastRejectLog_, now) > rejectLogInterval;
    if (frame->kind == SignedFrame::Kind::ping) return heedsPairingPing(host, now);
    if (frame->kind != SignedFrame::Kind::pingV3 || sessions_.contains(host)) return false;
    if (lockedOutQuietly(host, now)) return active_.refusalLogDue(now, refusedLogInterval);
    return desk_.canReply(host, now, waitReplyInterval);
  }
  if (std::holds_alternative<PairCommit>(*datagram) ||
      std::holds_alternative<PairReveal>(*datagram)) {
    if (lockedOutQuietly(host, now)) return active_.refusalLogDue(now, refusedLogInterval);
    if (sessions_.contains(host)) return true;
    const bool reveal = std::holds_alternative<PairReveal>(*datagram);
    if (!desk_.canReply(host, now, waitReplyInterval,
                        reveal ? ApprovalDesk::Budget::reveals : ApprovalDesk::Budget::pairing))
      return false;
    // A commit from a host without a session costs a key pair, within its own budget.
    return reveal || desk_.denied(host, now) || sessionBudgetLeft(now);
  }
  // A legacy frame on a new connection: only a ping can do anything there.
  const auto* ping = std::get_if<LegacyPing>(&*datagram);
  if (!ping) return false;
  if (ping->key && isKeyText(*ping->key) && keys_.approvedKeyText(*ping->key)) return true;
  return heedsPairingPing(host, now);
}

// What pairingPing would do for a host, without doing it.
bool TrustEngine::heedsPairingPing(const std::string& host, Instant now) const {
  if (desk_.handedOffKey(host, now)) return true;
  if (lockedOutQuietly(host, now)) return active_.refusalLogDue(now, refusedLogInterval);
  if (desk_.canReply(host, now, waitReplyInterval)) return true;
  if (desk_.denied(host, now)) return false;
  return !desk_.codelessWaiting() && !desk_.waitingFrom(host) && canAsk_ &&
         !(alive(now) && active_.host() == host);
}

bool TrustEngine::lockedOutQuietly(const std::string& host, Instant now) const {
  return alive(now) && !(active_.host() && *active_.host() == host);
}

std::optional<Instant> TrustEngine::nextDeadline() const {
  std::optional<Instant> next;
  if (const auto due = started_ ? firstDue() : std::nullopt) {
    // The grid's first tick at or after that moment: that tick is the one that acts.
    next = nextTick_;
    if (*due > nextTick_)
      *next += kTick * ((*due - nextTick_ + kTick - std::chrono::nanoseconds{1}) / kTick);
  }
  if (const auto* request = desk_.firstToEnd(); request && (!next || request->endsAt < *next))
    next = request->endsAt;
  return next;
}

void TrustEngine::checkInvariants() const {
  keys_.checkInvariants();
  desk_.checkInvariants();
  sessions_.checkInvariants();
  active_.checkInvariants();
  admissions_.checkInvariants(maxLegacyConnections);
  // Each session that asks does so with a coded request from its host, and each coded request
  // has its session: an Allow can never reach a pairing other than the one it was shown.
  for (const auto& [host, session] : sessions_.askingSessions()) {
    const ApprovalDesk::Request* request = desk_.find(*session.requestId());
    requireInvariant(request && request->host == host && request->withCode,
                     "a session that asks has its coded request waiting");
  }
  requireInvariant(sessions_.asking() == desk_.codedWaiting(),
                   "every coded request has the session it asks for");
}

// ---- Time
// ---------------------------------------------------------------------------------------------

bool TrustEngine::needsTicks() const {
  return active_.present() || !admissions_.empty() || !sessions_.empty() ||
         desk_.holdsTimedEntries() || keys_.unsaved();
}

// The first moment from which a tick of the grid changes something: the active phone falling
// silent, an admission, denial, hand-off, reply record or session running out, or a pending
// save meeting its cadence. A tick before then only carries the save cadence forward, and
// advanceTo carries it forward the same way when it catches up with that tick later.
std::optional<Instant> TrustEngine::firstDue() const {
  std::optional<Instant> first;
  const auto consider = [&](std::optional<Instant> at) {
    if (at && (!first || *at < *first)) first = at;
  };
  if (active_.present()) consider(active_.lastSeen() + aliveSeconds);
  consider(admissions_.nextExpiry(legacyIdleSeconds, active_.connection()));
  consider(desk_.nextExpiry(waitReplyKeepSeconds));
  consider(sessions_.nextExpiry(sessionIdleSeconds));
  // Nothing pending, nothing written: the cadence alone is no reason to wake.
  if (keys_.unsaved()) consider(keys_.lastSave() + counterSaveInterval);
  return first;
}

// While nothing can expire, a tick would only have moved the counter-save cadence (saving
// nothing): that cadence is carried forward here instead of waking up for it.
void TrustEngine::skipIdleTicks(Instant now) {
  if (nextTick_ > now) return;
  const std::int64_t n = (now - nextTick_) / kTick + 1;  // ticks at nextTick_ + k s, k < n
  const auto interval = toNanoseconds(counterSaveInterval);
  const auto wait = keys_.lastSave() + interval - nextTick_;
  const std::int64_t first =
      wait.count() <= 0 ? 0 : (wait.count() + kTick.count() - 1) / kTick.count();
  if (first < n) {
    const std::int64_t step = interval / kTick;
    const std::int64_t last = first + step * ((n - 1 - first) / step);
    keys_.setLastSave(nextTick_ + kTick * last);
  }
  nextTick_ += kTick * n;
}

void TrustEngine::advanceTo(Instant now, Effects& out) {
  if (!started_) return;
  for (;;) {
    const bool ticking = needsTicks();
    if (!ticking) skipIdleTicks(now);
    const ApprovalDesk::Request* request = desk_.firstToEnd();
    if (request && request->endsAt <= now && (!ticking || request->endsAt < nextTick_)) {
      endRequest(request->endsAt, out);
      continue;
    }
    if (ticking && nextTick_ <= now) {
      const Instant tick = nextTick_;
      nextTick_ += kTick;
      watchdog(tick, out);
      continue;
    }
    return;
  }
}

void TrustEngine::watchdog(Instant now, Effects& out) {
  if (active_.present() && !alive(now)) {
    active_.drop("Wi-Fi: phone went quiet", out);
    keys_.save(now, out);
  }
  // The active phone's own admission never expires here: it is alive or was dropped above.
  admissions_.expire(now, legacyIdleSeconds, active_.connection(), out);
  desk_.prune(now, waitReplyKeepSeconds);
  sessions_.prune(now, sessionIdleSeconds);
  if (keys_.saveDue(now, counterSaveInterval)) keys_.saveDueChanges(now, out);
}

// A request ends at its time whatever its host keeps sending: a host that could keep one open
// by asking again would hold it, and what rests on it, for as long as it liked. The host then
// cools down, so that it cannot turn the same address straight into a new request.
void TrustEngine::endRequest(Instant now, Effects& out) {
  const ApprovalDesk::Request request = *desk_.firstToEnd();
  const bool stillAsking = desk_.answeredWithin(request.host, now, stillAskingSeconds);
  withdraw(request.id,
           stillAsking
               ? "no answer in " + seconds(approvalTimeout) +
                     " s; no new prompt from that address for " + seconds(coolDownSeconds) + " s"
               : "that phone stopped asking",
           out);
  desk_.deny(request.host, now + coolDownSeconds);
}

// Closes a waiting request and the pairing it asks for. The engine's side is cleared first, so
// that an answer arriving before the prompt closes finds nothing waiting and is ignored.
void TrustEngine::withdraw(std::int64_t id, const std::string& why, Effects& out) {
  const auto request = desk_.close(id);
  if (!request) return;
  if (sessions_.asking(request->host, id)) sessions_.end(request->host);
  out.push_back(
      effect::Log{"Wi-Fi: the request from " + request->host + " was withdrawn (" + why + ")"});
  out.push_back(effect::Withdraw{id});
}

void TrustEngine::finish([[maybe_unused]] Effects& out) const {
#ifndef NDEBUG
  checkInvariants();
#endif
}

// ---- Legacy phones ------------------------------------------------------------------------------
// A legacy phone proves it was approved by sending its key text in its ping; the connection is
// then admitted and its later unsigned frames are served without the key. Once a key has signed
// a frame, unsigned packets for it are refused.

void TrustEngine::handleLegacy(const PhoneDatagram& datagram, ConnectionId connection,
                               const Endpoint& from, Instant now, Effects& out) {
  if (std::holds_alternative<LegacyBye>(datagram)) {
    // A phone that signs says goodbye with a signed frame; an unsigned one cannot end it.
    if (active_.is(connection) && !active_.auth()->signs) active_.drop("Wi-Fi: phone left", out);
    return;
  }
  const auto* ping = std::get_if<LegacyPing>(&datagram);

  std::string key;
  bool admitted = false;
  if (const auto* entry = admissions_.find(connection)) {
    if (keys_.signs(entry->key)) {
      admissions_.remove(connection);  // the key signs now: no longer admitted
    } else {
      key = entry->key;
      admissions_.touch(connection, now);
      admitted = true;
    }
  }

  if (!admitted) {
    if (!ping) return;
    const std::string* approved =
        ping->key && isKeyText(*ping->key) ? keys_.approvedKeyText(*ping->key) : nullptr;
    if (approved) {
      key = *approved;
      if (keys_.signs(key)) {
        logRejected("Wi-Fi: refused an unsigned ping from " + from.text +
                        ": that phone's key signs its packets",
                    now, out);
        return;
      }
    } else {
      auto handed = pairingPing(ping->name, connection, from, now, out);
      if (!handed) return;
      key = std::move(*handed);
    }
    admit(connection, key, now, out);
  }

  if (!takeOver(connection, from, PhoneAuth{key, false, false}, now, out)) return;
  if (const auto* midi = std::get_if<LegacyMidi>(&datagram)) {
    serveMidi(midi->seq, midi->midi, out);
  } else if (ping) {
    // An admitted legacy phone gets its key back in every pong: that is how the hand-off
    // reaches it, and it already holds the key otherwise.
    servePing(connection, ping->echo, ping->name, key, std::nullopt, out);
  }
}

// ---- Signed frames ------------------------------------------------------------------------------

void TrustEngine::handleSigned(const SignedFrame& frame, ConnectionId connection,
                               const Endpoint& from, Instant now, Effects& out) {
  const std::string* known = keys_.keyWithId(frame.keyId);
  if (!known) {
    // Not an error: a v2 phone without a key pings in the signed format to ask for one, and a
    // v3 phone whose key was forgotten is told to wait.
    if (frame.kind == SignedFrame::Kind::ping) {
      auto key = pairingPing(frame.name, connection, from, now, out);
      if (!key) return;
      admit(connection, *key, now, out);
      if (!takeOver(connection, from, PhoneAuth{*key, false, false}, now, out)) return;
      servePing(connection, frame.echo, frame.name, *key, std::nullopt, out);
    } else if (frame.kind == SignedFrame::Kind::pingV3) {
      const std::string host = hostKey(from);
      if (sessions_.contains(host)) return;  // the pairing in progress answers that phone
      if (lockedOut(from, host, now, out)) return;
      sendWaitIfDue(connection, host, now, out);
    }
    return;
  }
  // Stable for this call: nothing below removes or adds an approved phone.
  const std::string& key = *known;
  const HmacKey& hmac = *keys_.hmacWithId(frame.keyId);

  if (!LinkV2::equal(hmac.tag(frame.signedBytes), frame.tag)) {
    if (secondsBetween(lastRejectLog_, now) > rejectLogInterval)
      logRejected("Wi-Fi: dropped a packet with a wrong signature from " + from.text, now, out);
    return;
  }

  const auto before = keys_.acceptCounter(key, frame.counter);
  if (!before) return;

  bool replies = before->replies;
  if (frame.kind == SignedFrame::Kind::pingV3) {
    replies = true;
    if (!before->replies)
      out.push_back(effect::Log{"Wi-Fi: \"" + keys_.nameOf(key) +
                                "\" checks Vuvo's replies now: pongs and feedback are signed"});
  } else if (frame.kind == SignedFrame::Kind::ping) {
    replies = false;
  }
  keys_.recordSigning(key, replies);
  // Every accepted frame's floor must survive a crash: a replayed MIDI frame would reach
  // Mixxx, a replayed ping would earn a signed pong and make its sender the active phone, a
  // replayed goodbye would end the real one.
  out.push_back(effect::RecordFloor{frame.keyId, before->top});

  if (!sessions_.empty()) {
    sessions_.endWithKey(key);
    // A signed frame from an address ends a pairing there that was never approved: that phone
    // already holds a working key.
    if (from.host) {
      if (const PairSession* s = sessions_.find(*from.host); s && !s->approvedUntil())
        endSession(*from.host, out);
    }
  }

  if (!before->signs) {
    keys_.save(now, out);
    desk_.endHandOffsOf(key);
    admissions_.retireKey(key, {connection, active_.connection()}, out);
    out.push_back(effect::Log{"Wi-Fi: \"" + keys_.nameOf(key) +
                              "\" signs its packets now: its key is no longer sent, unsigned "
                              "packets for it are refused"});
  }

  if (frame.kind == SignedFrame::Kind::bye) {
    const auto auth = active_.auth();
    if (auth && auth->key == key && active_.host() == from.host) {
      active_.drop("Wi-Fi: phone left", out);
      keys_.save(now, out);
    }
    return;  // a goodbye never takes over the link
  }

  if (!takeOver(connection, from, PhoneAuth{key, true, replies}, now, out)) return;
  if (frame.isPing()) {
    servePing(connection, frame.echo, frame.name, std::nullopt,
              replies ? std::optional<ReplyKey>(ReplyKey{hmac, frame.keyId}) : std::nullopt, out);
  } else {
    serveMidi(frame.seq, frame.midi, out);
  }
}

// ---- Pairing ------------------------------------------------------------------------------------
// A phone commits to its public key, the bridge answers with a fresh key pair of its own, the
// phone reveals its key, both sides derive the phone key and a four-digit code, and the user
// approves. One session per host. Never derive a key from a reveal that does not match its
// commitment.

void TrustEngine::handleCommit(const PairCommit& frame, ConnectionId connection,
                               const Endpoint& from, Instant now, Effects& out) {
  const std::string host = hostKey(from);
  if (lockedOut(from, host, now, out)) return;
  const bool denied = desk_.denied(host, now);
  LinkV3::Commit commit{};
  std::copy_n(frame.commit.begin(), commit.size(), commit.begin());

  PairSession* existing = sessions_.find(host);
  if (existing && existing->commit() == commit) {
    // A repeated commit is answered again and changes nothing else.
    existing->seen(now);
    sendPairReply(connection, host, *existing, now, out);
    return;
  }
  // A phone whose prompt is open keeps it while it is active; a different commit from the same
  // address only replaces it once the session has been quiet for a while.
  if (existing && existing->requestId() &&
      now - existing->lastSeen() < toNanoseconds(LinkV3::replaceAfter)) {
    sendWaitIfDue(connection, host, now, out, ApprovalDesk::Budget::pairing);
    return;
  }
  if (denied) {
    sendWaitIfDue(connection, host, now, out, ApprovalDesk::Budget::pairing);
    return;
  }
  // A key pair costs more than everything else a datagram does: made only for a commit that
  // is answered now, and only so many per second. The phone repeats its commit meanwhile.
  if (!desk_.canReply(host, now, waitReplyInterval, ApprovalDesk::Budget::pairing) ||
      !mayStartSession(now))
    return;
  if (existing) endSession(host, out);

  auto priv = PrivateKey::generate();
  if (!priv) return;  // OpenSSL cannot make keys: nothing sensible to answer
  ++sessionsInWindow_;
  PairSession& session =
      sessions_.start(host, PairSession(commit, std::move(*priv), now), maxPairSessions);
  sendPairReply(connection, host, session, now, out);
}

void TrustEngine::handleReveal(const PairReveal& frame, ConnectionId connection,
                               const Endpoint& from, Instant now, Effects& out) {
  const std::string host = hostKey(from);
  if (lockedOut(from, host, now, out)) return;
  const bool denied = desk_.denied(host, now);

  PairSession* session = sessions_.find(host);
  if (!session || !LinkV2::equal(LinkV3::commitment(frame.phonePub), session->commit())) {
    sendWaitIfDue(connection, host, now, out, ApprovalDesk::Budget::reveals);
    return;
  }
  session->seen(now);
  if (!session->key()) {
    auto key = LinkV3::deriveKey(session->privateKey(), frame.phonePub, frame.phonePub,
                                 session->linkPub());
    if (!key) {
      // Not a usable P-256 point: the phone has to start over with a new commit.
      sessions_.end(host);
      return;
    }
    session->reveal(std::move(*key), LinkV3::code(frame.phonePub, session->linkPub()),
                    cleanPhoneName(frame.name));
  }

  if (!session->approvedUntil()) {
    sendPairReply(connection, host, *session, now, out, ApprovalDesk::Budget::reveals);
    if (session->requestId()) return;  // its request waits for its answer or its time
    if (denied) return;
    if (auto id = startRequest(session->name().empty() ? host : session->name(), host,
                               session->code(), now, out))
      sessions_.ask(host, *id);
    return;
  }

  if (*session->approvedUntil() > now && keys_.approved(*session->key()))
    if (const auto counter = nextReplyCounter(out))
      out.push_back(
          effect::Send{connection, signedPongFrame(*session->key(), frame.echo, *counter)});
}

bool TrustEngine::sessionBudgetLeft(Instant now) const {
  return now - sessionWindow_ >= kTick || sessionsInWindow_ < maxNewSessionsPerSecond;
}

bool TrustEngine::mayStartSession(Instant now) {
  if (now - sessionWindow_ >= kTick) {
    sessionWindow_ = now;
    sessionsInWindow_ = 0;
  }
  return sessionsInWindow_ < maxNewSessionsPerSecond;
}

void TrustEngine::endSession(const std::string& host, Effects& out) {
  const PairSession* session = sessions_.find(host);
  const std::optional<std::int64_t> requestId = session ? session->requestId() : std::nullopt;
  sessions_.end(host);
  if (!requestId || !desk_.close(*requestId)) return;
  out.push_back(effect::Log{"Wi-Fi: the request from " + host +
                            " was replaced by a new pairing from that address"});
  out.push_back(effect::Withdraw{*requestId});
}

void TrustEngine::sendPairReply(ConnectionId connection, const std::string& host,
                                const PairSession& session, Instant now, Effects& out,
                                ApprovalDesk::Budget budget) {
  if (desk_.mayReply(host, now, waitReplyInterval, budget))
    out.push_back(effect::Send{connection, LinkV3::pairReply(session.commit(), session.linkPub())});
}

// ---- Approvals ----------------------------------------------------------------------------------

std::optional<std::string> TrustEngine::pairingPing(ByteView name, ConnectionId connection,
                                                    const Endpoint& from, Instant now,
                                                    Effects& out) {
  const std::string host = hostKey(from);
  // The hand-off is not consumed: every ping from the approved host gets the key until it
  // expires or the key starts signing, so a lost pong costs the phone nothing.
  if (const std::string* key = desk_.handedOffKey(host, now); key && keys_.approved(*key))
    return *key;
  if (lockedOut(from, host, now, out)) return std::nullopt;
  sendWaitIfDue(connection, host, now, out);
  if (desk_.denied(host, now)) return std::nullopt;
  const std::string cleaned = cleanPhoneName(name);
  (void)startRequest(cleaned.empty() ? host : cleaned, host, std::nullopt, now, out);
  return std::nullopt;
}

std::optional<std::int64_t> TrustEngine::startRequest(const std::string& name,
                                                      const std::string& host,
                                                      const std::optional<std::string>& code,
                                                      Instant now, Effects& out) {
  if (!canAsk_) return std::nullopt;
  // The live phone's own address never asks: that phone is connected already, and pings
  // forged with its address would otherwise raise a prompt nobody should answer.
  if (alive(now) && active_.host() == host) return std::nullopt;
  if (desk_.denied(host, now)) return std::nullopt;
  // Requests wait side by side, one per host: a phone never waits for another host's request,
  // and the code the user types picks its own. A pairing with a code goes before a request
  // without one from the same address (that may be the same phone with a newer app, and anyone
  // can forge a code-less ping from any address).
  if (const ApprovalDesk::Request* mine = desk_.waitingFrom(host)) {
    if (!code || mine->withCode) return std::nullopt;
    withdraw(mine->id, "a phone pairing with a code asks first", out);
  }
  // Code-less requests cannot be told apart by anything the user checks: one at a time, and
  // never in the way of a coded one.
  if (!code && desk_.codelessWaiting()) return std::nullopt;
  if (code && desk_.codedWaiting() >= ApprovalDesk::maxCodedRequests) {
    // Only a flood beyond the new-session budget gets here: the oldest goes first, so that a
    // phone that starts pairing now is still asked.
    const ApprovalDesk::Request oldest = *desk_.oldestCoded();
    withdraw(oldest.id, "too many phones asking; the oldest request goes first", out);
    desk_.deny(oldest.host, now + coolDownSeconds);
  }
  const std::int64_t id = desk_.openRequest(name, host, now, approvalTimeout, code.has_value());
  // The owner says where it waits, which only it knows, as it takes the request.
  out.push_back(effect::Ask{ApprovalRequest{id, name, host, code}});
  return id;
}

void TrustEngine::sendWaitIfDue(ConnectionId connection, const std::string& host, Instant now,
                                Effects& out, ApprovalDesk::Budget budget) {
  if (desk_.mayReply(host, now, waitReplyInterval, budget)) {
    out.push_back(effect::Send{connection, FrameBytes(waitFrame())});
  }
}

// ---- Active phone and serving
// --------------------------------------------------------------------

bool TrustEngine::takeOver(ConnectionId connection, const Endpoint& from, PhoneAuth auth,
                           Instant now, Effects& out) {
  return active_.takeOver(connection, from, auth, now, aliveSeconds, refusedLogInterval, out);
}

bool TrustEngine::lockedOut(const Endpoint& from, const std::string& host, Instant now,
                            Effects& out) {
  return active_.lockedOut(from, host, now, aliveSeconds, refusedLogInterval, out);
}

void TrustEngine::admit(ConnectionId connection, const std::string& key, Instant now,
                        Effects& out) {
  admissions_.admit(connection, key, now, maxLegacyConnections, active_.connection(), out);
}

void TrustEngine::servePing(ConnectionId connection, ByteView echo, ByteView name,
                            std::optional<std::string_view> pongKey,
                            std::optional<ReplyKey> replyKey, Effects& out) {
  if (replyKey) {
    if (const auto counter = nextReplyCounter(out))
      out.push_back(effect::Send{connection, signedPongFrame(*replyKey, echo, *counter)});
  } else
    out.push_back(effect::Send{connection, pongFrame(echo, pongKey)});
  active_.named(name, out);
  active_.show(out);
}

void TrustEngine::serveMidi(std::uint16_t seq, ByteView midi, Effects& out) {
  // Phones send every frame twice; the second copy, and any later one still in the ring, must
  // not reach Mixxx again.
  if (!active_.firstSight(seq)) return;
  if (verbose_)
    out.push_back(effect::Log{"phone \u2192 Mixxx  " + byteGroups(midi) + "  (Wi-Fi" +
                              (active_.auth()->signs ? ", signed" : "") + ")"});
  out.push_back(effect::ToMixxx{midi});
}

std::optional<std::uint64_t> TrustEngine::nextReplyCounter(Effects& out) {
  auto counter = keys_.nextReplyCounter();
  if (!counter && !replyCounterSpentLogged_) {
    replyCounterSpentLogged_ = true;
    out.push_back(effect::Log{
        "Wi-Fi: the reply counter is used up; signed replies stop rather than reuse a counter"});
  }
  return counter;
}

void TrustEngine::logRejected(std::string line, Instant now, Effects& out) {
  if (secondsBetween(lastRejectLog_, now) <= rejectLogInterval) return;
  lastRejectLog_ = now;
  out.push_back(effect::Log{std::move(line)});
}

}  // namespace kavren
