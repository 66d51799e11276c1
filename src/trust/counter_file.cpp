#include "trust/counter_file.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "support/paths.h"

namespace kavren {
namespace {

std::string idText(std::uint32_t keyId) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", keyId);
  return text;
}

std::optional<std::uint32_t> parseId(const std::string& text) {
  if (text.size() != 8) return std::nullopt;
  std::uint32_t id = 0;
  for (const char c : text) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    id = id << 4 | static_cast<std::uint32_t>(digit);
  }
  return id;
}

bool fits(const std::string& key, const nlohmann::json& value) {
  return parseId(key).has_value() && value.is_number_unsigned();
}

}  // namespace

// What the timer's task reaches: it may fire after the CounterFile is gone, and then finds
// nothing to do.
struct CounterFile::Shared {
  Shared(std::filesystem::path path, LogFunction log, Queue& timerQueue,
         JsonObjectFile::FileWriter writer)
      : timers(timerQueue),
        file(std::move(path), JsonObjectFile::Content::plain, "Counters: ", std::move(log),
             std::move(writer), fits) {
    for (const std::string& key : file.keys()) {
      const std::optional<nlohmann::json> value = file.get(key);
      if (const std::optional<std::uint32_t> id = parseId(key); id && value)
        floors[*id] = value->get<std::uint64_t>();
    }
  }

  // Moves the gathered changes into the file, whose writer thread then writes them.
  void handOver() {
    // The timer and a flush may hand over at once; the later batch must land last.
    std::lock_guard handing(handOverMutex);
    std::map<std::uint32_t, std::optional<std::uint64_t>> batch;
    {
      std::lock_guard guard(mutex);
      batch.swap(gathered);
      armed = false;
    }
    std::map<std::string, std::optional<nlohmann::json>> changes;
    for (const auto& [id, floor] : batch) {
      changes[idText(id)] = floor ? std::optional<nlohmann::json>(*floor) : std::nullopt;
    }
    file.apply(changes);
  }

  Queue& timers;
  std::mutex handOverMutex;
  JsonObjectFile file;
  mutable std::mutex mutex;
  std::map<std::uint32_t, std::uint64_t> floors;
  // Changes not yet handed to the file: a floor, or nothing for a forgotten key.
  std::map<std::uint32_t, std::optional<std::uint64_t>> gathered;
  bool armed = false;
};

CounterFile::CounterFile(std::filesystem::path path, LogFunction log, Queue& timers,
                         JsonObjectFile::FileWriter writer)
    : shared_(
          std::make_shared<Shared>(std::move(path), std::move(log), timers, std::move(writer))) {}

CounterFile::~CounterFile() {
  shared_->handOver();
}

std::filesystem::path CounterFile::defaultPath() {
  return xdgDir("XDG_CONFIG_HOME", ".config") / "kavren-vuvo" / "counters.json";
}

const std::filesystem::path& CounterFile::path() const {
  return shared_->file.path();
}

std::map<std::uint32_t, std::uint64_t> CounterFile::load() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->floors;
}

void CounterFile::record(std::uint32_t keyId, std::uint64_t floor) {
  {
    std::lock_guard guard(shared_->mutex);
    const auto [it, inserted] = shared_->floors.try_emplace(keyId, floor);
    if (!inserted) {
      if (floor <= it->second) return;
      it->second = floor;
    }
    shared_->gathered[keyId] = floor;
    if (shared_->armed) return;
    shared_->armed = true;
  }
  shared_->timers.asyncAfter(kGatherSeconds, [weak = std::weak_ptr<Shared>(shared_)] {
    if (const std::shared_ptr<Shared> shared = weak.lock()) shared->handOver();
  });
}

void CounterFile::forget(std::uint32_t keyId) {
  {
    std::lock_guard guard(shared_->mutex);
    if (shared_->floors.erase(keyId) == 0) return;
    shared_->gathered[keyId] = std::nullopt;
  }
  // Rare and never where MIDI waits; handed over at once, like a flush without the wait.
  shared_->handOver();
}

void CounterFile::forgetAll() {
  {
    std::lock_guard guard(shared_->mutex);
    for (const auto& [id, floor] : shared_->floors) shared_->gathered[id] = std::nullopt;
    shared_->floors.clear();
  }
  shared_->handOver();
}

void CounterFile::flush() {
  shared_->handOver();
  shared_->file.flush();
}

}  // namespace kavren
