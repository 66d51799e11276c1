// In-memory settings and protected store, counting writes so tests can check the save cadence.
// Writes land at once, so flush() has nothing to wait for; it only counts, and runs `onFlush`
// for tests that check what had been written by the time someone waited for it.
// FakeServiceStore stands in for the Secret Service behind the protected store: it holds what
// it is given, and the test decides when its deadline passes for the writes it never confirmed.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/settings_store.h"
#include "trust/counter_floor_store.h"
#include "trust/secret_store.h"

namespace kavren::testing {

class MemorySettings final : public SettingsStore {
 public:
  std::optional<nlohmann::json> value(std::string_view key) const override {
    std::lock_guard guard(mutex_);
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void setValue(std::string_view key, nlohmann::json value) override {
    std::lock_guard guard(mutex_);
    values[std::string(key)] = std::move(value);
    ++writes[std::string(key)];
  }
  void remove(std::string_view key) override {
    std::lock_guard guard(mutex_);
    values.erase(std::string(key));
  }
  void flush() override {
    ++flushes;
    if (onFlush) onFlush();
  }
  std::map<std::string, nlohmann::json> values;
  std::map<std::string, int> writes;
  int flushes = 0;
  std::function<void()> onFlush;

 private:
  mutable std::mutex mutex_;
};

class MemorySecretStore final : public SecretStore {
 public:
  std::optional<nlohmann::json> load(std::string_view name) const override {
    std::lock_guard guard(mutex_);
    auto it = items.find(std::string(name));
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  void save(std::string_view name, const nlohmann::json& dictionary) override {
    std::lock_guard guard(mutex_);
    if (dropSaves) return;
    items[std::string(name)] = dictionary;
    ++writes[std::string(name)];
  }
  void remove(std::string_view name) override {
    std::lock_guard guard(mutex_);
    items.erase(std::string(name));
  }
  void flush() override {
    ++flushes;
    if (onFlush) onFlush();
  }
  std::map<std::string, nlohmann::json> items;
  std::map<std::string, int> writes;
  int flushes = 0;
  std::function<void()> onFlush;
  // Accepts writes and keeps nothing, as a keyring that quietly fails would.
  bool dropSaves = false;

 private:
  mutable std::mutex mutex_;
};

class FakeServiceStore final : public ServiceStore {
 public:
  std::optional<nlohmann::json> load(std::string_view name) const override {
    std::lock_guard guard(mutex_);
    auto it = items.find(std::string(name));
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  void save(std::string_view name, const nlohmann::json& dictionary) override {
    std::lock_guard guard(mutex_);
    items[std::string(name)] = dictionary;
    unconfirmedWrites_.emplace_back(name);
  }
  void remove(std::string_view name) override {
    std::lock_guard guard(mutex_);
    items.erase(std::string(name));
    removals.emplace_back(name);
    unconfirmedWrites_.emplace_back(name);
  }
  void flush() override { ++flushes; }
  Answer lookup(std::string_view name) const override { return {answers, load(name)}; }
  bool trySave(std::string_view name, const nlohmann::json& dictionary) override {
    save(name, dictionary);
    return answers;
  }
  void onUnconfirmed(Unconfirmed callback) override {
    std::lock_guard guard(mutex_);
    unconfirmed_ = std::move(callback);
  }

  // The deadline of every write not confirmed so far passes: each is reported, as the real
  // store does, on a thread of the store's own.
  void deadlinePasses() {
    std::vector<std::string> names;
    Unconfirmed unconfirmed;
    {
      std::lock_guard guard(mutex_);
      names.swap(unconfirmedWrites_);
      unconfirmed = unconfirmed_;
    }
    std::thread writer([&] {
      for (const std::string& name : names)
        if (unconfirmed) unconfirmed(name, "did not answer in time");
    });
    writer.join();
  }

  std::map<std::string, nlohmann::json> items;
  std::vector<std::string> removals;
  int flushes = 0;
  bool answers = true;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> unconfirmedWrites_;
  Unconfirmed unconfirmed_;
};

// The counter store in memory: floors land at once; counts what reached it.
class MemoryCounterFloors final : public CounterFloorStore {
 public:
  std::map<std::uint32_t, std::uint64_t> load() const override {
    std::lock_guard guard(mutex_);
    return floors;
  }
  void record(std::uint32_t keyId, std::uint64_t floor) override {
    {
      std::lock_guard guard(mutex_);
      ++records;
      auto& stored = floors[keyId];
      if (floor > stored) stored = floor;
    }
    if (onRecord) onRecord();
  }
  void forgetAll() override {
    std::lock_guard guard(mutex_);
    floors.clear();
    ++forgets;
  }
  void flush() override { ++flushes; }
  std::map<std::uint32_t, std::uint64_t> floors;
  // Called after each record(), for tests that check what had happened by then.
  std::function<void()> onRecord;
  int records = 0;
  int forgets = 0;
  int flushes = 0;

 private:
  mutable std::mutex mutex_;
};

}  // namespace kavren::testing
