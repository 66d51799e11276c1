// The protected per-user store for the approved-phone dictionaries ("approvedPhones",
// "approvedPhonesV2"), whose key texts are secrets shared with the phones. Each dictionary is
// one stored item under its name, holding the dictionary as JSON. Implementations never log
// or expose the content, never block past their deadline, and are safe from any thread.
// Saving and removing never wait for the store behind: the change is read back at once and
// written later, in order. Whoever is about to end the process (or has promised the user that
// something is saved) calls flush().
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavren {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::optional<nlohmann::json> load(std::string_view name) const = 0;
  virtual void save(std::string_view name, const nlohmann::json& dictionary) = 0;
  virtual void remove(std::string_view name) = 0;
  // Blocks until every change made before the call is stored or has failed to be, for a
  // bounded time. Never call it where MIDI waits (wifiQueue).
  virtual void flush() {}
};

}  // namespace kavren
