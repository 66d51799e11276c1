#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "link/counter_window.h"
#include "link/hmac_key.h"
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
    // ... and the change must not wait for the phone to leave: what the key does changed (it
    // signs, it checks replies or no longer does). A window moved by frames rides along with
    // the next such save: the counter store (counter_floor_store.h) already holds its floor
    // for a restart, so a phone that plays keeps the protected store and the disk quiet.
    bool due = false;
  };
  // What a key did before a frame was accepted, and its window's top once it was.
  struct Before {
    bool signs = false;
    bool replies = false;
    std::uint64_t top = 0;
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
  // After acceptCounter: the key signs, and checks replies or not.
  void recordSigning(const std::string& key, bool replies);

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
  // Something the next saveDueChanges would write. Known without looking at every key: it is
  // asked after every datagram.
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
  std::unordered_map<std::string, KeyState> states_;
  // How many states are due, and dirty: the questions asked per datagram walk no map.
  std::size_t dueStates_ = 0;
  std::size_t dirtyStates_ = 0;

  // Every change of a state's flags goes through here, so that the counts stay true.
  void mark(KeyState& state, bool dirty, bool due);

  void saveReplyCounter(Effects& out);
  void saveStates(Effects& out);
  std::uint64_t replyCounter_ = 0;
  std::uint64_t replyCounterSaved_ = 0;  // as last written (or as loaded)
  bool replyCounterStartUnsaved_ = false;
  Instant lastSave_{std::chrono::nanoseconds{-(std::int64_t{1} << 62)}};
};

}  // namespace kavren
