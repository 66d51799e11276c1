// The protected store over the desktop's Secret Service (gnome-keyring, KWallet) through
// libsecret: one item per approved-phone dictionary in the default collection, schema
// "org.kavren.Vuvo", attribute "name" = the dictionary's name, secret = the dictionary as
// compact JSON, label "Kavren Vuvo approved phones".
// Every call to the service runs on this store's own worker thread and is cancelled at its
// deadline (3 s): the caller never waits longer, even when the service hangs on an unlock
// prompt or a D-Bus activation that never finishes. Each dictionary is cached once read
// or written, so later reads (the menu's refresh on the main thread) never touch D-Bus.
// Saves and removals do not wait at all: they change the cache and a writer thread of the
// store's own passes them on to the service, in order, each dictionary's latest state once
// however often it changed meanwhile. flush() waits for them, each call still bounded by the
// deadline; destroying the store flushes.
// Never logs or exposes a dictionary's content; wipes the JSON text it built or received.
// Safe to use from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_function.h"
#include "support/write_behind.h"
#include "trust/secret_store.h"

namespace kavren {

class SecretServiceStore final : public ServiceStore {
 public:
  static constexpr std::chrono::milliseconds kDeadline{3000};

  struct Opening {
    // None when the service did not answer in time, refused, or kept one of the preloaded
    // dictionaries locked (its keyring stayed locked: no prompter, or the prompt dismissed).
    std::unique_ptr<SecretServiceStore> store;
    bool locked = false;
  };
  // Connects to the Secret Service and reads the dictionaries named in `preload`, all of it
  // within `deadline`. `log` receives the store's later failure lines (one per run of
  // failures); opening itself logs nothing.
  static Opening open(const std::vector<std::string>& preload, LogFunction log,
                      std::chrono::milliseconds deadline = kDeadline);
  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  // Nothing when the service does not hold `name`, or did not answer.
  std::optional<nlohmann::json> load(std::string_view name) const override;
  void save(std::string_view name, const nlohmann::json& dictionary) override;
  void remove(std::string_view name) override;
  // Waits at most one deadline per call outstanding or queued, plus one.
  void flush() override;

  Answer lookup(std::string_view name) const override;
  bool trySave(std::string_view name, const nlohmann::json& dictionary) override;
  void onUnconfirmed(Unconfirmed callback) override;

 private:
  struct Worker;
  SecretServiceStore(LogFunction log, std::chrono::milliseconds deadline);
  // Queues `name` for the writer; called with cacheMutex_ held, after the cache changed.
  void notePending(std::string_view name);
  // The writer's job: the cached state of every pending name, to the service.
  void writePending();
  // Each returns how the call failed ("did not answer in time"), or nothing.
  std::string storeNow(const std::string& name, const nlohmann::json& dictionary);
  std::string clearNow(const std::string& name);
  bool flushWithinDeadlines();
  void noteOutcome(bool ok, const std::string& failure) const;

  const LogFunction log_;
  const std::chrono::milliseconds deadline_;
  std::shared_ptr<Worker> worker_;

  // What the service holds, as far as this process knows: a name maps to its dictionary or
  // to nothing (known to be absent). Unknown names are not in the map.
  mutable std::mutex cacheMutex_;
  mutable std::map<std::string, std::optional<nlohmann::json>, std::less<>> cache_;
  mutable bool failureLogged_ = false;
  // Names changed since the writer last took them, in the order of their first change; the
  // number the writer is passing on now; whether each name's last write went through.
  std::vector<std::string> pending_;
  std::size_t writing_ = 0;
  std::map<std::string, bool, std::less<>> lastWriteOk_;
  Unconfirmed unconfirmed_;

  // Last, so that it is set up after and stopped before everything its job reads.
  WriteBehind writer_;
};

}  // namespace kavren
