// The user's plain settings ("welcomed", "replyCounter"): a dictionary of JSON values that
// persists between runs. Holds no secrets. Safe to use from any thread.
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
};

}  // namespace kavren
