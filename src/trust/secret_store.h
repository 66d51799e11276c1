// The protected per-user store for the approved-phone dictionaries ("approvedPhones",
// "approvedPhonesV2"), whose key texts are secrets shared with the phones. Each dictionary is
// one stored item under its name, holding the dictionary as JSON. Implementations never log
// or expose the content, never block past their deadline, and are safe from any thread.
// Saving and removing never wait for the store behind: the change is read back at once and
// written later, in order. Whoever is about to end the process (or has promised the user that
// something is saved) calls flush().
#pragma once

#include <functional>
#include <optional>
#include <string>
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

// The desktop's Secret Service as the protected store uses it: SecretServiceStore in the
// program, a fake in tests.
class ServiceStore : public SecretStore {
 public:
  // What the service holds under a name, telling "holds nothing" from "did not answer".
  struct Answer {
    bool answered = false;
    std::optional<nlohmann::json> dictionary;
  };
  virtual Answer lookup(std::string_view name) const = 0;
  // save() that waits, and tells whether the service took the dictionary in time.
  virtual bool trySave(std::string_view name, const nlohmann::json& dictionary) = 0;

  // Told, on the store's own writer thread, the name of each save or removal that the service
  // did not confirm, and how: it failed, or no answer came within the deadline (a keyring
  // that asks for a password nobody types). `failure` completes "the Secret Service ...".
  // Whoever is told logs it; the store then does not. Set before the first save; called
  // without any lock held.
  using Unconfirmed = std::function<void(const std::string& name, const std::string& failure)>;
  virtual void onUnconfirmed(Unconfirmed callback) = 0;
};

}  // namespace kavren
