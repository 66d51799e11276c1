// A JSON object kept in one file: read once when opened, then served from memory and written
// back whole, atomically and with mode 0600, after every change. The common part of the
// settings file and of the approved-phones file.
// It never overwrites a file it could not understand: a file that is unreadable, not JSON or
// not a JSON object is moved aside to "<name>.bad" (one log line) and the object starts
// empty. It never logs content, only paths and reasons. Safe to use from any thread; readers
// never wait for the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/log_function.h"

namespace kavren {

class JsonObjectFile {
 public:
  enum class Content { plain, secret };

  // `logPrefix` starts each of its log lines ("Settings: "). With Content::secret every
  // buffer that held the file's text is wiped after use.
  JsonObjectFile(std::filesystem::path path, Content content, std::string logPrefix,
                 LogFunction log);
  JsonObjectFile(const JsonObjectFile&) = delete;
  JsonObjectFile& operator=(const JsonObjectFile&) = delete;

  std::optional<nlohmann::json> get(std::string_view key) const;
  std::vector<std::string> keys() const;
  // Write failures are logged (once until a write succeeds again), not returned.
  void set(std::string_view key, nlohmann::json value);
  void erase(std::string_view key);

  const std::filesystem::path& path() const { return path_; }
  // Where a file that could not be understood is moved: "<path>.bad".
  static std::filesystem::path asidePath(const std::filesystem::path& path);

 private:
  void load();
  // Writes the object as it stands after change number `generation`, unless a later change
  // has already been written (its snapshot includes this one).
  void persist(std::string snapshot, std::uint64_t generation);
  void setAside(const std::string& reason);

  const std::filesystem::path path_;
  const Content content_;
  const std::string logPrefix_;
  const LogFunction log_;

  // The object and its change count. Never held while touching the disk.
  mutable std::mutex stateMutex_;
  nlohmann::json object_ = nlohmann::json::object();
  std::uint64_t generation_ = 0;
  // False when a file we could not understand could not be moved aside either: keeping
  // changes in memory then is better than destroying what may be the user's only copy.
  bool writable_ = true;

  // Serialises writes so that an older snapshot never replaces a newer one.
  std::mutex writeMutex_;
  std::uint64_t writtenGeneration_ = 0;
  bool writeFailureLogged_ = false;
};

}  // namespace kavren
