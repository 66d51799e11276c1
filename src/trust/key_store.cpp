// The key store decides how stored values are read back: a damaged dictionary yields nothing
// rather than half a list, and counters are clamped so that a damaged value can never lower a
// replay floor. Never log a key text.
#include "trust/key_store.h"

#include <algorithm>
#include <limits>

#include <openssl/crypto.h>

#include "link/link_v2.h"
#include "link/link_v3.h"
#include "trust/invariant.h"

namespace kavren {

namespace {

using nlohmann::json;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kUInt64Max = std::numeric_limits<std::uint64_t>::max();

// A dictionary whose values are all dictionaries, or nothing; same all-or-nothing rule.
std::optional<json> dictionaryOfDictionaries(const std::optional<json>& value) {
  if (!value || !value->is_object()) return std::nullopt;
  for (const auto& item : *value)
    if (!item.is_object()) return std::nullopt;
  return value;
}

bool booleanOr(const json& entry, const char* name, bool fallback) {
  const auto it = entry.find(name);
  return it != entry.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A stored window top. Taken as signed 64-bit; anything below 1 means "nothing seen". Values
// past 2^63 - 1 (never written by us, which caps there) are clamped rather than wrapped: a
// wrapped, negative value would lower the floor to 0 and let old frames be replayed.
std::uint64_t storedCounter(const json& entry) {
  const auto it = entry.find("counter");
  if (it == entry.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kInt64Max) ? static_cast<std::uint64_t>(kInt64Max) : u;
  }
  if (it->is_number_integer()) {
    const auto i = it->get<std::int64_t>();
    return i < 1 ? 0 : static_cast<std::uint64_t>(i);
  }
  const double d = it->get<double>();
  if (!(d >= 1)) return 0;  // also NaN
  if (d >= 9223372036854775807.0) return static_cast<std::uint64_t>(kInt64Max);
  return static_cast<std::uint64_t>(d);
}

// The stored reply counter as unsigned 64-bit; 0 when missing, not a number, or negative.
// A fraction is cut off and a value past 2^64 - 1 saturates.
std::uint64_t storedReplyCounter(const std::optional<json>& value) {
  if (!value || !value->is_number()) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto i = value->get<std::int64_t>();
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  const double d = value->get<double>();
  if (!(d >= 0)) return 0;
  if (d >= 18446744073709551615.0) return kUInt64Max;
  return static_cast<std::uint64_t>(d);
}

}  // namespace

std::optional<std::map<std::string, std::string>> KeyStore::phonesFrom(
    const std::optional<json>& value) {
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
  phones_ = phonesFrom(phones).value_or(std::map<std::string, std::string>{});
  const json v2 = dictionaryOfDictionaries(v2Value).value_or(json::object());

  states_.clear();
  dirtyStates_ = 0;
  dueStates_ = 0;
  keyById_.clear();
  for (const auto& [key, name] : phones_) {
    const std::uint32_t id = LinkV2::keyIdNumber(key);
    keyById_.insert_or_assign(id, Approved{key, HmacKey(key)});
    const auto floor = floors.find(id);
    const std::uint64_t fileFloor = floor == floors.end() ? 0 : floor->second;
    const auto entry = v2.find(key);
    if (entry == v2.end()) {
      // Approved, nothing learnt about the key yet, unless the counter file saw it play.
      if (fileFloor > 0)
        states_.emplace(key, KeyState{false, false, CounterWindow(fileFloor), false, false});
      continue;
    }
    states_.emplace(
        key, KeyState{booleanOr(*entry, "signs", false), booleanOr(*entry, "replies", false),
                      CounterWindow(std::max(storedCounter(*entry), fileFloor)), false, false});
  }

  // Start well past anything sent before a crash (counters are saved only every 2 s), or at
  // the clock if that is later. Overflow saturates at 2^64 - 1 instead of wrapping to a
  // small value the phones would refuse; a clock before 1970 counts as 0.
  const std::uint64_t stored = storedReplyCounter(replyCounter);
  const std::uint64_t margin = LinkV3::counterSaveMargin;
  const std::uint64_t afterMargin = stored > kUInt64Max - margin ? kUInt64Max : stored + margin;
  const std::int64_t clockMs = unixMilliseconds(wallNow);
  const std::uint64_t nowMs = clockMs < 0 ? 0 : static_cast<std::uint64_t>(clockMs);
  replyCounter_ = afterMargin > nowMs ? afterMargin : nowMs;
  // What the next run would start from; the first save writes the start value.
  replyCounterSaved_ = stored;
  replyCounterStartUnsaved_ = true;

  if (phones_.empty()) return std::nullopt;
  std::size_t signing = 0, replying = 0;
  for (const auto& [key, keyState] : states_) {
    signing += keyState.signs;
    replying += keyState.replies;
  }
  return "Wi-Fi: " + std::to_string(phones_.size()) + " approved phone(s), " +
         std::to_string(signing) + " signing, " + std::to_string(replying) + " with signed replies";
}

std::string KeyStore::nameOf(const std::string& key) const {
  auto it = phones_.find(key);
  return it == phones_.end() ? std::string("?") : it->second;
}

const std::string* KeyStore::keyWithId(std::uint32_t id) const {
  auto it = keyById_.find(id);
  return it == keyById_.end() ? nullptr : &it->second.key;
}

const HmacKey* KeyStore::hmacWithId(std::uint32_t id) const {
  auto it = keyById_.find(id);
  return it == keyById_.end() ? nullptr : &it->second.hmac;
}

const HmacKey* KeyStore::hmacOf(std::uint32_t id, std::string_view key) const {
  auto it = keyById_.find(id);
  return it == keyById_.end() || it->second.key != key ? nullptr : &it->second.hmac;
}

const std::string* KeyStore::approvedKeyText(std::string_view text) const {
  const std::string* key = keyWithId(LinkV2::keyIdNumber(text));
  if (!key || key->size() != text.size()) return nullptr;
  return CRYPTO_memcmp(key->data(), text.data(), text.size()) == 0 ? key : nullptr;
}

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

void KeyStore::approve(const std::string& key, const std::string& name, Effects& out) {
  phones_[key] = name;
  keyById_.insert_or_assign(LinkV2::keyIdNumber(key), Approved{key, HmacKey(key)});
  out.push_back(effect::SaveSecret{approvedPhonesName, json(phones_)});
}

void KeyStore::mark(KeyState& state, bool dirty, bool due) {
  dirtyStates_ = dirtyStates_ - state.dirty + dirty;
  dueStates_ = dueStates_ - state.due + due;
  state.dirty = dirty;
  state.due = due;
}

void KeyStore::startSigningWithReplies(const std::string& key) {
  KeyState& state = states_[key];
  mark(state, false, false);
  state = KeyState{true, true, CounterWindow{}, false, false};
  mark(state, true, true);
}

std::optional<KeyStore::Before> KeyStore::acceptCounter(const std::string& key,
                                                        std::uint64_t counter) {
  // The window is offered the counter in place only when a state exists: a refused counter
  // changes nothing, and a key without a state gets one only once its frame is accepted.
  if (auto it = states_.find(key); it != states_.end()) {
    const Before before{it->second.signs, it->second.replies, 0};
    if (!it->second.window.accept(counter)) return std::nullopt;
    return Before{before.signs, before.replies, it->second.window.top()};
  }
  KeyState fresh;
  if (!fresh.window.accept(counter)) return std::nullopt;
  const std::uint64_t top = fresh.window.top();
  states_.emplace(key, std::move(fresh));
  return Before{false, false, top};
}

void KeyStore::recordSigning(const std::string& key, bool replies) {
  KeyState& s = states_.at(key);
  // The window alone never makes a save due: its floor is in the counter store already.
  mark(s, true, s.due || !s.signs || s.replies != replies);
  s.signs = true;
  s.replies = replies;
}

std::uint64_t KeyStore::replyCounterReserved() const {
  constexpr std::uint64_t half = LinkV3::counterSaveMargin / 2;
  return replyCounterSaved_ > kUInt64Max - half ? kUInt64Max : replyCounterSaved_ + half;
}

bool KeyStore::saveDue(Instant now, double interval) const {
  return secondsBetween(lastSave_, now) >= interval;
}

bool KeyStore::unsaved() const {
  return replyCounterStartUnsaved_ || replyCounter_ > replyCounterReserved() || dueStates_ > 0;
}

void KeyStore::save(Instant now, Effects& out) {
  lastSave_ = now;
  if (replyCounterStartUnsaved_ || replyCounter_ != replyCounterSaved_) saveReplyCounter(out);
  if (dirtyStates_ > 0) saveStates(out);
}

void KeyStore::saveDueChanges(Instant now, Effects& out) {
  lastSave_ = now;
  if (replyCounterStartUnsaved_ || replyCounter_ > replyCounterReserved()) saveReplyCounter(out);
  if (dueStates_ > 0) saveStates(out);
}

void KeyStore::saveReplyCounter(Effects& out) {
  out.push_back(effect::SaveSetting{replyCounterName, json(replyCounter_)});
  replyCounterSaved_ = replyCounter_;
  replyCounterStartUnsaved_ = false;
}

void KeyStore::saveStates(Effects& out) {
  json v2 = json::object();
  for (auto& [key, keyState] : states_) {
    const std::uint64_t top = keyState.window.top();
    v2[key] = {{"signs", keyState.signs},
               {"replies", keyState.replies},
               {"counter", static_cast<std::int64_t>(
                               top > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : top)}};
  }
  for (auto& [key, keyState] : states_) {
    keyState.dirty = false;
    keyState.due = false;
  }
  dirtyStates_ = 0;
  dueStates_ = 0;
  out.push_back(effect::SaveSecret{approvedPhonesV2Name, std::move(v2)});
}

void KeyStore::forget() {
  phones_.clear();
  keyById_.clear();
  states_.clear();
  dirtyStates_ = 0;
  dueStates_ = 0;
}

void KeyStore::forget(const std::string& key, Effects& out) {
  if (!phones_.erase(key)) return;
  std::erase_if(keyById_, [&](const auto& entry) { return entry.second.key == key; });
  if (auto it = states_.find(key); it != states_.end()) {
    mark(it->second, false, false);
    states_.erase(it);
  }
  out.push_back(effect::SaveSecret{approvedPhonesName, json(phones_)});
  saveStates(out);
}

void KeyStore::checkInvariants() const {
  requireInvariant(keyById_.size() == phones_.size(), "one key id per approved phone");
  for (const auto& [id, approved] : keyById_) {
    requireInvariant(phones_.contains(approved.key), "the key-id index names approved keys only");
    (void)id;
  }
  std::size_t dirty = 0, due = 0;
  for (const auto& [key, s] : states_) {
    requireInvariant(phones_.contains(key), "key states exist for approved keys only");
    dirty += s.dirty;
    due += s.due;
  }
  requireInvariant(dirty == dirtyStates_ && due == dueStates_,
                   "the counts of dirty and due states match the states");
}

}  // namespace kavren
