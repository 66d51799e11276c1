// The trust engine's owners. The key store's half of this file also decides how stored values
// are read back: a damaged dictionary yields nothing rather than half a list, and counters are
// clamped so that a damaged value can never lower a replay floor. Never log a key text.
#include "trust/owners.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <openssl/crypto.h>

#include "link/link_v2.h"
#include "link/link_v3.h"
#include "trust/phone_name.h"

namespace kavren {

namespace {

using nlohmann::json;

// Caps used below: window tops are stored as signed 64-bit numbers and so never exceed kInt64Max,
// while the reply counter is unsigned and saturates at kUInt64Max.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kUInt64Max = std::numeric_limits<std::uint64_t>::max();

// Checked in every build: the fuzzer runs release builds and relies on these.
void require(bool condition, const char* what) {
  // Prints the broken rule to stderr and aborts, so a broken invariant stops the process at the
  // check instead of letting later code run on bad state.
  if (!condition) {
    std::fprintf(stderr, "trust invariant broken: %s\n", what);
    std::abort();
  }
}

// A dictionary whose values are all dictionaries, or nothing; same all-or-nothing rule.
std::optional<json> dictionaryOfDictionaries(const std::optional<json>& value) {
  // One item that is not an object voids the whole value. load then uses an empty object, so no
  // key gets a stored state, not even the well-formed ones.
  if (!value || !value->is_object()) return std::nullopt;
  for (const auto& item : *value)
    if (!item.is_object()) return std::nullopt;
  return value;
}

// Only a JSON boolean counts: text such as "yes" or the number 1 yields the fallback.
bool booleanOr(const json& entry, const char* name, bool fallback) {
  const auto it = entry.find(name);
  return it != entry.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A stored window top. Taken as signed 64-bit; anything below 1 means "nothing seen". Values
// past 2^63 - 1 (never written by us, which caps there) are clamped rather than wrapped: a
// wrapped, negative value would lower the floor to 0 and let old frames be replayed.
std::uint64_t storedCounter(const json& entry) {
  // Missing, text and boolean values give 0, because nlohmann's is_number is false for booleans.
  const auto it = entry.find("counter");
  if (it == entry.end() || !it->is_number()) return 0;
  // Non-negative integers parsed from JSON are held as unsigned, so the large ones reach this
  // branch: 2^64 - 1 becomes 2^63 - 1.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kInt64Max) ? static_cast<std::uint64_t>(kInt64Max) : u;
  }
  // Negative integers land here; -7 or 0 gives 0.
  if (it->is_number_integer()) {
    const auto i = it->get<std::int64_t>();
    return i < 1 ? 0 : static_cast<std::uint64_t>(i);
  }
  // A fraction is truncated toward zero: 2.9 gives 2.
  const double d = it->get<double>();
  if (!(d >= 1)) return 0;  // also NaN
  // This literal rounds to 2^63 as a double, the first value that does not fit a signed 64-bit
  // integer, so everything from there up takes the cap.
  if (d >= 9223372036854775807.0) return static_cast<std::uint64_t>(kInt64Max);
  return static_cast<std::uint64_t>(d);
}

// The stored reply counter as unsigned 64-bit; 0 when missing, not a number, or negative.
// A fraction is cut off and a value past 2^64 - 1 saturates.
std::uint64_t storedReplyCounter(const std::optional<json>& value) {
  // Booleans and text give 0; load then starts at the margin or the clock, whichever is larger.
  if (!value || !value->is_number()) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto i = value->get<std::int64_t>();
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  const double d = value->get<double>();
  // Negative values and NaN give 0; 2.5e12 gives 2500000000000.
  if (!(d >= 0)) return 0;
  // This literal rounds to 2^64 as a double. Converting 2^64 or more to uint64 is undefined, so
  // such values saturate: 1e30 gives 2^64 - 1.
  if (d >= 18446744073709551615.0) return kUInt64Max;
  return static_cast<std::uint64_t>(d);
}

}  // namespace

// ---- KeyStore ---------------------------------------------------------------------------------

std::optional<std::map<std::string, std::string>> KeyStore::phonesFrom(
    const std::optional<json>& value) {
  // All or nothing: {key1: "DJ", key2: 5} yields no dictionary at all, not one phone. Keys are
  // taken as they stand; their form is not checked here.
  if (!value || !value->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, item] : value->items()) {
    if (!item.is_string()) return std::nullopt;
    out.emplace(key, item.get<std::string>());
  }
  return out;
}

std::optional<std::string> KeyStore::load(const std::optional<json>& phones,
                                          const std::optional<json>& v2Value,
                                          const std::optional<json>& replyCounter, Time wallNow,
                                          const std::map<std::uint32_t, std::uint64_t>& floors) {
  // load replaces everything, so a damaged phones value leaves no phone approved.
  phones_ = phonesFrom(phones).value_or(std::map<std::string, std::string>{});
  const json v2 = dictionaryOfDictionaries(v2Value).value_or(json::object());

  // Cleared first, so a repeated load rebuilds the index and states from the new values alone.
  // States are made only for keys in phones_, so a stored state for a key that is not approved is
  // dropped.
  states_.clear();
  keyById_.clear();
  for (const auto& [key, name] : phones_) {
    const std::uint32_t id = LinkV2::keyIdNumber(key);
    // The HMAC is prepared once here, so frame checks through hmacWithId reuse it.
    keyById_.insert_or_assign(id, Approved{key, HmacKey(key)});
    const auto floor = floors.find(id);
    // A key id that the counter file lacks contributes a floor of 0.
    const std::uint64_t fileFloor = floor == floors.end() ? 0 : floor->second;
    const auto entry = v2.find(key);
    if (entry == v2.end()) {
      // Approved, nothing learnt about the key yet, unless the counter file saw it play.
      if (fileFloor > 0) states_.emplace(key, KeyState{false, false, CounterWindow(fileFloor), false, false});
      continue;
    }
    // The window starts at the higher floor: stored 500 and file 620 give 620, so the more often
    // written counter file is never undercut by an older key state.
    states_.emplace(key, KeyState{booleanOr(*entry, "signs", false),
                                  booleanOr(*entry, "replies", false),
                                  CounterWindow(std::max(storedCounter(*entry), fileFloor)),
                                  false, false});
  }

  // Start well past anything sent before a crash (counters are saved only every 2 s), or at
  // the clock if that is later. Overflow saturates at 2^64 - 1 instead of wrapping to a
  // small value the phones would refuse; a clock before 1970 counts as 0.
  const std::uint64_t stored = storedReplyCounter(replyCounter);
  const std::uint64_t margin = LinkV3::counterSaveMargin;
  // Saturating add: with margin M, a stored S up to 2^64 - 1 - M gives S + M, and anything above
  // gives 2^64 - 1.
  const std::uint64_t afterMargin = stored > kUInt64Max - margin ? kUInt64Max : stored + margin;
  const std::int64_t clockMs = unixMilliseconds(wallNow);
  // A negative millisecond count is clamped to 0 before the unsigned comparison.
  const std::uint64_t nowMs = clockMs < 0 ? 0 : static_cast<std::uint64_t>(clockMs);
  // With margin M and a clock C far above M: stored 5 gives C, and stored C gives C + M.
  replyCounter_ = afterMargin > nowMs ? afterMargin : nowMs;
  // What the next run would start from; the first save writes the start value.
  replyCounterSaved_ = stored;
  // save, saveDueChanges and unsaved treat the start as due until saveReplyCounter clears this
  // flag. Until then replyCounterReserved measures from the stored value.
  replyCounterStartUnsaved_ = true;

  // No summary line without phones.
  if (phones_.empty()) return std::nullopt;
  // The counts come from states only, so an approved key without a state counts as neither. Each
  // bool adds 0 or 1.
  std::size_t signing = 0, replying = 0;
  for (const auto& [key, keyState] : states_) {
    signing += keyState.signs;
    replying += keyState.replies;
  }
  return "Wi-Fi: " + std::to_string(phones_.size()) + " approved phone(s), " +
         std::to_string(signing) + " signing, " + std::to_string(replying) +
         " with signed replies";
}

// An unknown key reads as "?" rather than as an empty name.
std::string KeyStore::nameOf(const std::string& key) const {
  auto it = phones_.find(key);
  return it == phones_.end() ? std::string("?") : it->second;
}

// The pointer stays valid until that id's entry is erased or reassigned, or until load or forget
// clears the index.
const std::string* KeyStore::keyWithId(std::uint32_t id) const {
  auto it = keyById_.find(id);
  return it == keyById_.end() ? nullptr : &it->second.key;
}

const HmacKey* KeyStore::hmacWithId(std::uint32_t id) const {
  auto it = keyById_.find(id);
  return it == keyById_.end() ? nullptr : &it->second.hmac;
}

// Comparing the key text as well gives null when the id now belongs to a different key text.
const HmacKey* KeyStore::hmacOf(std::uint32_t id, std::string_view key) const {
  auto it = keyById_.find(id);
  return it == keyById_.end() || it->second.key != key ? nullptr : &it->second.hmac;
}

// The length check comes first because CRYPTO_memcmp compares exactly text.size() bytes. The
// comparison's time then depends on the length only, not on where the texts differ.
const std::string* KeyStore::approvedKeyText(std::string_view text) const {
  const std::string* key = keyWithId(LinkV2::keyIdNumber(text));
  if (!key || key->size() != text.size()) return nullptr;
  return CRYPTO_memcmp(key->data(), text.data(), text.size()) == 0 ? key : nullptr;
}

// Pre-increment: the first counter handed out is the start plus 1. Once the counter is 2^64 - 1,
// every later call returns nothing.
std::optional<std::uint64_t> KeyStore::nextReplyCounter() {
  if (replyCounter_ == kUInt64Max) return std::nullopt;
  return ++replyCounter_;
}

const KeyStore::KeyState* KeyStore::state(const std::string& key) const {
  auto it = states_.find(key);
  return it == states_.end() ? nullptr : &it->second;
}

bool KeyStore::signs(const std::string& key) const {
  const KeyState* s = state(key);
  return s && s->signs;
}

// Renaming takes the same path: the name and the prepared HMAC are replaced. Only the phones
// dictionary is written; any state is left as it is.
void KeyStore::approve(const std::string& key, const std::string& name, Effects& out) {
  phones_[key] = name;
  keyById_.insert_or_assign(LinkV2::keyIdNumber(key), Approved{key, HmacKey(key)});
  out.push_back(effect::SaveSecret{approvedPhonesName, json(phones_)});
}

// Replaces any earlier state, window included, with a fresh window. Setting dirty and due makes
// the next saveDueChanges write it.
void KeyStore::startSigningWithReplies(const std::string& key) {
  states_[key] = KeyState{true, true, CounterWindow{}, true, true};
}

std::optional<KeyStore::Before> KeyStore::acceptCounter(const std::string& key,
                                                        std::uint64_t counter) {
  // The window is offered the counter in place only when a state exists: a refused counter
  // changes nothing, and a key without a state gets one only once its frame is accepted.
  if (auto it = states_.find(key); it != states_.end()) {
    // The flags are captured before accept, so the caller sees what the key did before this frame.
    const Before before{it->second.signs, it->second.replies};
    if (!it->second.window.accept(counter)) return std::nullopt;
    return before;
  }
  KeyState fresh;
  // A fresh window decides alone; if it refuses, states_ still has no entry for the key.
  if (!fresh.window.accept(counter)) return std::nullopt;
  // The new state has no flags and is neither dirty nor due. recordSigning, which needs this state
  // to exist, sets them.
  states_.emplace(key, std::move(fresh));
  return Before{};
}

void KeyStore::recordSigning(const std::string& key, bool replies, bool pingOnly) {
  // states_.at throws when the key has no state, so acceptCounter must first have accepted a frame
  // for this key.
  KeyState& s = states_.at(key);
  // A ping-only frame that changes nothing makes the state dirty but not due, so it waits for the
  // next periodic save. For example, with signs already true and replies unchanged, only dirty is
  // set. Any other frame, or any flag change, makes the state due.
  if (!pingOnly || !s.signs || s.replies != replies) s.due = true;
  s.signs = true;
  s.replies = replies;
  s.dirty = true;
}

// Saved S and half margin H give S + H, saturating at 2^64 - 1. The counter may climb to that
// value before saveDueChanges has to write it.
std::uint64_t KeyStore::replyCounterReserved() const {
  constexpr std::uint64_t half = LinkV3::counterSaveMargin / 2;
  return replyCounterSaved_ > kUInt64Max - half ? kUInt64Max : replyCounterSaved_ + half;
}

// lastSave_ starts far in the past, so the first call is true for any ordinary interval.
bool KeyStore::saveDue(Instant now, double interval) const {
  return secondsBetween(lastSave_, now) >= interval;
}

bool KeyStore::unsaved() const {
  // Uses the same conditions as saveDueChanges, so true here means that call would write
  // something.
  if (replyCounterStartUnsaved_ || replyCounter_ > replyCounterReserved()) return true;
  return std::any_of(states_.begin(), states_.end(),
                     [](const auto& entry) { return entry.second.due; });
}

// lastSave_ moves even when nothing is written. The counter is written whenever it moved at all,
// and every state is written once any one is dirty.
void KeyStore::save(Instant now, Effects& out) {
  lastSave_ = now;
  if (replyCounterStartUnsaved_ || replyCounter_ != replyCounterSaved_) saveReplyCounter(out);
  if (std::any_of(states_.begin(), states_.end(),
                  [](const auto& entry) { return entry.second.dirty; }))
    saveStates(out);
}

void KeyStore::saveDueChanges(Instant now, Effects& out) {
  lastSave_ = now;
  // Example: with saved S and half margin H, a counter at S + H is left unwritten, while S + H + 1
  // is written.
  if (replyCounterStartUnsaved_ || replyCounter_ > replyCounterReserved()) saveReplyCounter(out);
  if (std::any_of(states_.begin(), states_.end(),
                  [](const auto& entry) { return entry.second.due; }))
    saveStates(out);
}

void KeyStore::saveReplyCounter(Effects& out) {
  out.push_back(effect::SaveSetting{replyCounterName, json(replyCounter_)});
  // Recording what was written makes the comparisons in save, saveDueChanges and unsaved false
  // until the counter moves again.
  replyCounterSaved_ = replyCounter_;
  replyCounterStartUnsaved_ = false;
}

// The whole dictionary is rebuilt from every state, not only the changed ones, because the stored
// value replaces the previous one. Every dirty and due flag is cleared.
void KeyStore::saveStates(Effects& out) {
  json v2 = json::object();
  for (auto& [key, keyState] : states_) {
    keyState.dirty = false;
    keyState.due = false;
    // A top of 2^64 - 2 is written as 2^63 - 1 as a signed number, which storedCounter reads back
    // unchanged.
    const std::uint64_t top = keyState.window.top();
    v2[key] = {{"signs", keyState.signs},
               {"replies", keyState.replies},
               {"counter", static_cast<std::int64_t>(
                               top > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : top)}};
  }
  out.push_back(effect::SaveSecret{approvedPhonesV2Name, std::move(v2)});
}

// Clears memory only and queues no effect; the reply counter and its save bookkeeping stay as they
// are.
void KeyStore::forget() {
  phones_.clear();
  keyById_.clear();
  states_.clear();
}

void KeyStore::forget(const std::string& key, Effects& out) {
  // An unknown key changes nothing and writes nothing.
  if (!phones_.erase(key)) return;
  // The index entry is found by key text, not by recomputing the id.
  std::erase_if(keyById_, [&](const auto& entry) { return entry.second.key == key; });
  states_.erase(key);
  out.push_back(effect::SaveSecret{approvedPhonesName, json(phones_)});
  // Both dictionaries are rewritten, so the stored states no longer hold the forgotten key.
  saveStates(out);
}

// Checks the rules the changes above keep: the index and the phones have the same size, every
// indexed key is approved, and states exist only for approved keys.
void KeyStore::checkInvariants() const {
  require(keyById_.size() == phones_.size(), "one key id per approved phone");
  for (const auto& [id, approved] : keyById_) {
    require(phones_.contains(approved.key), "the key-id index names approved keys only");
    (void)id;
  }
  for (const auto& [key, s] : states_) {
    (void)s;
    require(phones_.contains(key), "key states exist for approved keys only");
  }
}

// ---- ApprovalDesk -----------------------------------------------------------------------------

std::int64_t ApprovalDesk::openRequest(const std::string& name, const std::string& host,
                                       Instant now, double timeout, bool withCode) {
  // Ids count up from nextId_. Opening a request replaces any request still open, since only one
  // slot exists.
  const std::int64_t id = nextId_++;
  open_ = Open{id, name, host, now, now + timeout, withCode};
  return id;
}

std::optional<ApprovalDesk::Open> ApprovalDesk::close(std::int64_t id) {
  // Gives nothing unless isOpen accepts the id; otherwise the open request is moved out and the
  // slot is emptied.
  if (!isOpen(id)) return std::nullopt;
  std::optional<Open> closed = std::move(open_);
  open_.reset();
  return closed;
}

void ApprovalDesk::checkAgainAt(Instant at) {
  // With no open request there is nothing to reschedule.
  if (open_) open_->checkAt = at;
}

bool ApprovalDesk::denied(const std::string& host, Instant now) const {
  auto it = denied_.find(host);
  // A denial holds while its end is strictly after now.
  return it != denied_.end() && it->second > now;
}

const std::string* ApprovalDesk::handedOffKey(const std::string& host, Instant now) const {
  auto it = handoff_.find(host);
  // Hand-offs follow the same strict rule. The pointer refers into handoff_ and lasts until that
  // entry is erased or replaced.
  return it != handoff_.end() && it->second.until > now ? &it->second.key : nullptr;
}

void ApprovalDesk::handOff(const std::string& host, const std::string& key, Instant until) {
  // One hand-off per host: a later one replaces the earlier one.
  handoff_[host] = HandOff{key, until};
}

void ApprovalDesk::endHandOffsOf(const std::string& key) {
  // Ends the key's hand-offs for every host.
  std::erase_if(handoff_, [&](const auto& entry) { return entry.second.key == key; });
}

double ApprovalDesk::Bucket::at(Instant now) const {
  // Tokens grow linearly since the last refill at maxRepliesPerSecond, capped at replyBurst.
  // Without a refill time, or when now is not later, the count stays as it is. At a rate of 4 per
  // second, 0.5 tokens plus 0.25 s gives 1.5.
  if (!refilled || now <= *refilled) return tokens;
  return std::min(replyBurst, tokens + secondsBetween(*refilled, now) * maxRepliesPerSecond);
}

bool ApprovalDesk::canReply(const std::string& host, Instant now, double interval,
                            Budget budget) const {
  // Checks without consuming anything: a budgeted host needs a whole token in this budget's
  // bucket, and every host needs its last reply to be at least interval ago.
  if (budgeted(host) && buckets_[indexOf(budget)].at(now) < 1) return false;
  auto it = lastReply_.find(host);
  return it == lastReply_.end() || now - it->second >= toNanoseconds(interval);
}

bool ApprovalDesk::mayReply(const std::string& host, Instant now, double interval, Budget budget) {
  auto it = lastReply_.find(host);
  // The interval is checked before the bucket, so a host refused for its interval spends no token.
  if (it != lastReply_.end() && now - it->second < toNanoseconds(interval)) return false;
  if (budgeted(host)) {
    Bucket& bucket = buckets_[indexOf(budget)];
    // The refill is folded into tokens, and the refill time moves to now but never backwards,
    // before a token is taken.
    bucket.tokens = bucket.at(now);
    if (!bucket.refilled || now > *bucket.refilled) bucket.refilled = now;
    // An empty bucket refuses without recording a reply time.
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
  }
  if (it != lastReply_.end()) {
    it->second = now;
    return true;
  }
  // A new host in a full limiter evicts the host whose reply is oldest, skipping the open
  // request's host.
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
  // Strictly within: a reply exactly `seconds` ago no longer counts.
  return it != lastReply_.end() && now - it->second < toNanoseconds(seconds);
}

void ApprovalDesk::prune(Instant now, double keepReplies) {
  // Denials and hand-offs end at their deadline; reply times are dropped once they are keepReplies
  // old.
  std::erase_if(denied_, [now](const auto& entry) { return entry.second <= now; });
  std::erase_if(handoff_, [now](const auto& entry) { return entry.second.until <= now; });
  std::erase_if(lastReply_, [&](const auto& entry) {
    return secondsBetween(entry.second, now) >= keepReplies;
  });
}

std::optional<Instant> ApprovalDesk::nextExpiry(double keepReplies) const {
  // The earliest moment prune would remove something, taken over all three maps.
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
  // An open request's id is positive and below nextId_, and the request is checked after it was
  // asked.
  require(!open_ || (open_->id > 0 && open_->id < nextId_), "the open request has an issued id");
  require(!open_ || open_->checkAt > open_->asked, "a request is checked after it was asked");
  require(lastReply_.size() <= maxReplyHosts, "the reply limiter is bounded");
}

// ---- PairSession / PairingSessions ------------------------------------------------------------

PairSession::PairSession(const std::array<std::uint8_t, 32>& commit, PrivateKey priv, Instant now)
    : commit_(commit), priv_(std::move(priv)), linkPub_(priv_.publicKey()), lastSeen_(now) {}

void PairSession::reveal(std::string key, std::string code, std::string name) {
  // Key and code arrive together, which keeps the invariant that one exists only with the other.
  key_ = std::move(key);
  code_ = std::move(code);
  name_ = std::move(name);
  stage_ = Stage::revealed;
}

void PairSession::ask(std::int64_t requestId) {
  requestId_ = requestId;
  stage_ = Stage::asking;
}

void PairSession::approve(Instant until) {
  // Approval clears the request id, so the session stops counting as asking, and prune ends it at
  // `until`.
  requestId_.reset();
  approvedUntil_ = until;
  stage_ = Stage::approved;
}

void PairSession::checkInvariants() const {
  require((stage_ == Stage::committed) == !key_.has_value(), "a session has a key once revealed");
  require(key_.has_value() == code_.has_value(), "key and code come together");
  require((stage_ == Stage::asking) == requestId_.has_value(), "only an asking session has a request");
  require((stage_ == Stage::approved) == approvedUntil_.has_value(),
          "only an approved session has a validity");
}

PairSession* PairingSessions::find(const std::string& host) {
  auto it = sessions_.find(host);
  return it == sessions_.end() ? nullptr : &it->second;
}

const PairSession* PairingSessions::find(const std::string& host) const {
  auto it = sessions_.find(host);
  return it == sessions_.end() ? nullptr : &it->second;
}

PairSession& PairingSessions::start(const std::string& host, PairSession session,
                                    std::size_t limit) {
  // At the limit, the least recently seen session without a request is evicted. Sessions asking
  // the user are never evicted, so if all of them ask, the table grows past the limit.
  if (sessions_.size() >= limit) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.requestId()) continue;
      if (oldest == sessions_.end() || it->second.lastSeen() < oldest->second.lastSeen())
        oldest = it;
    }
    if (oldest != sessions_.end()) sessions_.erase(oldest);
  }
  // insert_or_assign replaces a session already started for this host.
  return sessions_.insert_or_assign(host, std::move(session)).first->second;
}

std::optional<std::string> PairingSessions::hostAsking(std::int64_t requestId) const {
  // Linear search; checkInvariants allows at most one asking session.
  for (const auto& [host, session] : sessions_)
    if (session.requestId() == requestId) return host;
  return std::nullopt;
}

std::optional<std::int64_t> PairingSessions::askingRequest() const {
  for (const auto& [host, session] : sessions_)
    if (session.requestId()) return session.requestId();
  return std::nullopt;
}

void PairingSessions::endWithKey(const std::string& key) {
  // Ends every session whose revealed key is this key, whatever its stage.
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second.key() == key; });
}

void PairingSessions::prune(Instant now, double idleSeconds) {
  // An approved session lasts until its validity ends, a session waiting for the user's answer
  // stays, and any other session ends after idleSeconds without traffic.
  std::erase_if(sessions_, [&](const auto& entry) {
    const PairSession& s = entry.second;
    if (s.approvedUntil()) return *s.approvedUntil() <= now;
    if (s.requestId()) return false;  // the user has not answered yet
    return secondsBetween(s.lastSeen(), now) >= idleSeconds;
  });
}

std::optional<Instant> PairingSessions::nextExpiry(double idleSeconds) const {
  std::optional<Instant> first;
  for (const auto& [host, s] : sessions_) {
    // Mirrors prune: an asking session has no expiry of its own.
    if (!s.approvedUntil() && s.requestId()) continue;  // ends with its request, not here
    const Instant at = s.approvedUntil() ? *s.approvedUntil() : s.lastSeen() + idleSeconds;
    first = first ? std::min(*first, at) : at;
  }
  return first;
}

void PairingSessions::checkInvariants() const {
  std::size_t asking = 0;
  for (const auto& [host, session] : sessions_) {
    session.checkInvariants();
    asking += session.stage() == PairSession::Stage::asking;
  }
  require(asking <= 1, "at most one session asks the user");
}

// ---- ActivePhone ------------------------------------------------------------------------------

bool ActivePhone::alive(Instant now, double aliveSeconds) const {
  // Alive means connected and seen less than aliveSeconds ago.
  return connection_.has_value() && secondsBetween(seen_, now) < aliveSeconds;
}

std::optional<PhoneAuth> ActivePhone::auth() const {
  if (!connection_) return std::nullopt;
  return PhoneAuth{key_, signs_, replies_};
}

void ActivePhone::setAuth(const PhoneAuth& auth) {
  // The key id is recomputed only when the key text changes.
  if (key_ != auth.key) {
    key_.assign(auth.key);
    keyId_ = LinkV2::keyIdNumber(key_);
  }
  signs_ = auth.signs;
  replies_ = auth.replies;
}

bool ActivePhone::takeOver(ConnectionId id, const Endpoint& endpoint, const PhoneAuth& auth,
                           Instant now, double aliveSeconds, double logInterval, Effects& out) {
  // The active connection itself only refreshes its time and authentication.
  if (connection_ == id) {
    seen_ = now;
    setAuth(auth);
    return true;
  }
  // The same host on a new connection (the phone's app came back on a new port) replaces its
  // own connection; another host waits until the active phone falls silent.
  if (alive(now, aliveSeconds) && host_ != endpoint.host) {
    if (secondsBetween(lastRefusedLog_, now) > logInterval) {
      lastRefusedLog_ = now;
      out.push_back(effect::Log{"Wi-Fi: ignored packets from " + endpoint.text + " while " +
                                name_ + " is connected"});
    }
    out.push_back(effect::Cancel{id});
    return false;
  }
  // Its cancellation is reported later; by then it is no longer the active phone, so it does
  // not drop the new one.
  if (connection_) out.push_back(effect::Cancel{*connection_});
  connection_ = id;
  host_ = endpoint.host;
  // -1 marks empty slots in the sequence ring for the new connection.
  seenSeqs_.fill(-1);
  seenNext_ = 0;
  name_ = endpoint.text;
  announced_.clear();
  // joined_ makes the next show report this phone as newly joined.
  joined_ = true;
  out.push_back(effect::Log{"Wi-Fi: phone connected (" + name_ + ")"});
  seen_ = now;
  setAuth(auth);
  return true;
}

bool ActivePhone::lockedOut(const Endpoint& endpoint, const std::string& host, Instant now,
                            double aliveSeconds, double logInterval, Effects& out) {
  if (!alive(now, aliveSeconds)) return false;
  // The active phone's own host is never locked out.
  if (host_ && *host_ == host) return false;
  if (secondsBetween(lastRefusedLog_, now) > logInterval) {
    lastRefusedLog_ = now;
    out.push_back(
        effect::Log{"Wi-Fi: ignored " + endpoint.text + " while " + name_ + " is connected"});
  }
  return true;
}

void ActivePhone::drop(std::string_view reason, Effects& out) {
  // Nothing to drop without a connection. Otherwise every field tied to the phone is reset, and a
  // WifiPhone effect with no name is queued.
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
  out.push_back(effect::WifiPhone{std::nullopt});
}

void ActivePhone::named(ByteView announced, Effects& out) {
  // Identical raw bytes skip the name cleaning. A name that cleans to empty, or to the current
  // name, is neither stored nor logged.
  if (std::equal(announced.begin(), announced.end(), announced_.begin(), announced_.end())) return;
  announced_.assign(announced.begin(), announced.end());
  std::string name = cleanPhoneName(announced);
  if (!name.empty() && name != name_) {
    name_ = std::move(name);
    out.push_back(effect::Log{"Wi-Fi: phone is \"" + name_ + "\""});
  }
}

void ActivePhone::show(Effects& out) {
  // Shows only a changed name, or any name right after a join; joined_ is cleared once shown.
  if (shown_ == name_ && !joined_) return;
  shown_ = name_;
  out.push_back(effect::WifiPhone{name_, joined_});
  joined_ = false;
}

bool ActivePhone::firstSight(std::int64_t seq) {
  // The ring holds the last seenSeqs_.size() sequence numbers. A seq found there was already seen;
  // otherwise it overwrites the oldest slot.
  if (std::find(seenSeqs_.begin(), seenSeqs_.end(), seq) != seenSeqs_.end()) return false;
  seenSeqs_[seenNext_] = seq;
  seenNext_ = (seenNext_ + 1) % seenSeqs_.size();
  return true;
}

void ActivePhone::checkInvariants() const {
  require(connection_.has_value() || (key_.empty() && !signs_ && !replies_),
          "no authentication without an active phone");
  require(!replies_ || signs_, "a phone that checks replies signs");
  require(connection_.has_value() || !shown_.has_value(), "no phone shown without one");
  require(seenNext_ < seenSeqs_.size(), "the sequence ring's cursor is inside it");
}

// ---- LegacyAdmissions -------------------------------------------------------------------------

const LegacyAdmissions::Entry* LegacyAdmissions::find(ConnectionId id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

void LegacyAdmissions::touch(ConnectionId id, Instant now) {
  if (auto it = entries_.find(id); it != entries_.end()) it->second.seen = now;
}

void LegacyAdmissions::admit(ConnectionId id, const std::string& key, Instant now,
                             std::size_t limit, std::optional<ConnectionId> keep, Effects& out) {
  // Eviction happens only for a new id at the limit. The kept connection is skipped even when it
  // is the oldest, and with nothing else to evict the table grows.
  if (!entries_.contains(id) && entries_.size() >= limit) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == keep) continue;
      if (oldest == entries_.end() || it->second.seen < oldest->second.seen) oldest = it;
    }
    if (oldest != entries_.end()) {
      // The cancellation is queued before the erase, while the iterator is still valid.
      out.push_back(effect::Cancel{oldest->first});
      entries_.erase(oldest);
    }
  }
  entries_.insert_or_assign(id, Entry{key, now});
}

void LegacyAdmissions::retireKey(const std::string& key,
                                 std::initializer_list<std::optional<ConnectionId>> spare,
                                 Effects& out) {
  std::erase_if(entries_, [&](const auto& entry) {
    if (entry.second.key != key) return false;
    // Spared ids are removed without a cancellation.
    if (std::find(spare.begin(), spare.end(), entry.first) == spare.end())
      out.push_back(effect::Cancel{entry.first});
    return true;
  });
}

void LegacyAdmissions::expire(Instant now, double idleSeconds, std::optional<ConnectionId> keep,
                              Effects& out) {
  std::erase_if(entries_, [&](const auto& entry) {
    // Exactly idleSeconds of idleness is kept: with 30, an entry seen 30.0 s ago stays and one
    // seen 30.001 s ago ends.
    if (entry.first == keep || secondsBetween(entry.second.seen, now) <= idleSeconds) return false;
    out.push_back(effect::Cancel{entry.first});
    return true;
  });
}

std::optional<Instant> LegacyAdmissions::nextExpiry(double idleSeconds,
                                                    std::optional<ConnectionId> keep) const {
  std::optional<Instant> first;
  for (const auto& [id, entry] : entries_) {
    if (id == keep) continue;
    // Idle for exactly idleSeconds still counts as in use: it ends one nanosecond later.
    const Instant at = entry.seen + idleSeconds + std::chrono::nanoseconds{1};
    first = first ? std::min(*first, at) : at;
  }
  return first;
}

void LegacyAdmissions::clear(std::optional<ConnectionId> keep, Effects& out) {
  // Every id but keep is cancelled, then all entries are removed, keep's included.
  for (const auto& [id, entry] : entries_)
    if (id != keep) out.push_back(effect::Cancel{id});
  entries_.clear();
}

void LegacyAdmissions::checkInvariants(std::size_t limit) const {
  // The size check reads the limit from the caller, since the table does not hold one.
  require(entries_.size() <= limit, "admissions stay within their limit");
}

}  // namespace kavren
