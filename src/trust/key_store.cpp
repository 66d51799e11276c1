// The approved phones, what the bridge learnt about each key, and the bridge's reply counter:
// loading at Wi-Fi start, saving on the watchdog's cadence and at exit, forgetting everything.
//
// The two approved-phone dictionaries hold key texts, secrets shared with the phones: they
// live only in the protected store (SecretStore). A copy an earlier version left in the plain
// settings is moved there at load. The reply counter holds no secret and stays in the plain
// settings. No key text is ever written to the log. Runs on `wifiQueue`, except
// `approvedPhones`, which reads the store directly from any thread. The stores write behind
// their callers, so the saves on `wifiQueue` cost it no disk or D-Bus time; `saveState` and
// `forgetApprovedPhones` then wait for those writes on the main thread.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "bridge/bridge.h"
#include "link/link_v2.h"
#include "link/link_v3.h"

namespace kavren {

namespace {

using nlohmann::json;

constexpr std::string_view kApprovedPhones = "approvedPhones";
constexpr std::string_view kApprovedPhonesV2 = "approvedPhonesV2";
constexpr std::string_view kReplyCounter = "replyCounter";

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kUInt64Max = std::numeric_limits<std::uint64_t>::max();

// A dictionary of text to text, or nothing: one value of another type voids it all, so a
// damaged store never yields half a list.
std::optional<std::map<std::string, std::string>> textDictionary(const std::optional<json>& value) {
  if (!value || !value->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, item] : value->items()) {
    if (!item.is_string()) return std::nullopt;
    out.emplace(key, item.get<std::string>());
  }
  return out;
}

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

// One approved-phone dictionary. An earlier version kept them in the plain settings: a
// dictionary still found there is the one read, and it moves into the protected store. The
// plain copy is dropped only once the store gives it back, so a store that quietly failed to
// write cannot cost the user their approved phones.
std::optional<json> loadProtected(SettingsStore& settings, SecretStore& secrets,
                                  std::string_view name) {
  std::optional<json> plain = settings.value(name);
  if (!plain || !plain->is_object()) return secrets.load(name);
  secrets.save(name, *plain);
  // The stores write behind, each on its own thread: without this wait the plain copy could
  // leave the disk before the protected one reaches it. Once in a lifetime, and before the
  // listener opens, so no MIDI waits for it.
  secrets.flush();
  if (secrets.load(name) == plain) settings.remove(name);
  return plain;
}

}  // namespace

void Bridge::loadKeys() {
  phones = textDictionary(loadProtected(settings, secrets, kApprovedPhones))
               .value_or(std::map<std::string, std::string>{});
  const json v2 = dictionaryOfDictionaries(loadProtected(settings, secrets, kApprovedPhonesV2))
                      .value_or(json::object());

  keyStates.clear();
  for (const auto& [key, name] : phones) {
    const auto entry = v2.find(key);
    if (entry == v2.end()) continue;  // approved, nothing learnt about the key yet
    keyStates.emplace(
        key, KeyState{booleanOr(*entry, "signs", false), booleanOr(*entry, "replies", false),
                      CounterWindow(storedCounter(*entry)), false});
  }
  rebuildKeyIds();

  // Start well past anything sent before a crash (counters are saved only every 2 s), or at
  // the clock if that is later. Overflow saturates at 2^64 - 1 instead of wrapping to a
  // small value the phones would refuse; a clock before 1970 counts as 0.
  const std::uint64_t stored = storedReplyCounter(settings.value(kReplyCounter));
  const std::uint64_t margin = LinkV3::counterSaveMargin;
  const std::uint64_t afterMargin = stored > kUInt64Max - margin ? kUInt64Max : stored + margin;
  const std::int64_t clockMs = unixMilliseconds(now());
  const std::uint64_t nowMs = clockMs < 0 ? 0 : static_cast<std::uint64_t>(clockMs);
  replyCounter = afterMargin > nowMs ? afterMargin : nowMs;
  replyCounterSaved = 0;  // so that the next save writes the new start value

  if (!phones.empty()) {
    std::size_t signing = 0, replying = 0;
    for (const auto& [key, keyState] : keyStates) {
      signing += keyState.signs;
      replying += keyState.replies;
    }
    log("Wi-Fi: " + std::to_string(phones.size()) + " approved phone(s), " +
        std::to_string(signing) + " signing, " + std::to_string(replying) + " with signed replies");
  }
}

void Bridge::saveKeyStates() {
  lastCounterSave = now();
  if (replyCounter != replyCounterSaved) {
    settings.setValue(kReplyCounter, replyCounter);
    replyCounterSaved = replyCounter;
  }

  bool dirty = false;
  for (const auto& [key, keyState] : keyStates) dirty = dirty || keyState.dirty;
  if (!dirty) return;

  json v2 = json::object();
  for (auto& [key, keyState] : keyStates) {
    // A state whose key is no longer approved is not written; its flag is cleared all the
    // same, or it would force a write of the protected store every 2 s.
    keyState.dirty = false;
    if (!phones.contains(key)) continue;
    const std::uint64_t top = keyState.window.top();
    v2[key] = {{"signs", keyState.signs},
               {"replies", keyState.replies},
               {"counter", static_cast<std::int64_t>(
                               top > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : top)}};
  }
  secrets.save(kApprovedPhonesV2, v2);
}

void Bridge::saveState() {
  wifiQueue.sync([this] { saveKeyStates(); });
  // The stores write behind the caller's back; the process may end the moment this returns.
  // Waited for here, on the caller's thread, never on wifiQueue, where MIDI would wait too.
  settings.flush();
  secrets.flush();
}

std::map<std::string, std::string> Bridge::approvedPhones() const {
  return textDictionary(secrets.load(kApprovedPhones))
      .value_or(std::map<std::string, std::string>{});
}

void Bridge::forgetApprovedPhones() {
  wifiQueue.sync([this] {
    for (const std::string_view name : {kApprovedPhones, kApprovedPhonesV2}) {
      secrets.remove(name);
      // A plain copy that could not be moved at load would bring the phones back at the
      // next start.
      settings.remove(name);
    }
    phones.clear();
    keyById.clear();
    keyStates.clear();
    handoff.clear();
    sessions.clear();
    // The active phone keeps its connection (and the reply counter stays): only its right to
    // come back with a forgotten key ends.
    for (auto& [identity, auth] : legacyAuthed)
      if (auth.conn != wifiPeer) auth.conn->cancel();
    legacyAuthed.clear();
    log("Wi-Fi: forgot every approved phone");
  });
  // The menu tells the user the phones are forgotten: make it true on disk as well.
  secrets.flush();
  settings.flush();
}

void Bridge::rebuildKeyIds() {
  keyById.clear();
  for (const auto& [key, name] : phones) keyById[LinkV2::keyIdNumber(key)] = key;
}

void Bridge::storeApprovedPhones() {
  secrets.save(kApprovedPhones, json(phones));
}

}  // namespace kavren
