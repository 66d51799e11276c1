// The user's plain settings ("welcomed", "replyCounter"): a dictionary of JSON values that
// persists between runs. Holds no secrets. Safe to use from any thread.
// Changes never wait for storage: a value set is read back at once, and may reach the disk
// later. Whoever is about to end the process (or has promised the user that something is
// saved) calls flush().
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavren {

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual std::optional<nlohmann::json> value(std::string_view key) const = 0;
  virtual void setValue(std::string_view key, nlohmann::json value) = 0;
  virtual void remove(std::string_view key) = 0;
  // Blocks until every change made before the call is stored or has failed to be, for a
  // bounded time. Never call it where MIDI waits (wifiQueue).
  virtual void flush() {}
};

}  // namespace kavren
