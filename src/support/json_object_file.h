// A JSON object kept in one file: read once when opened, then served from memory and written
// back whole, atomically and with mode 0600, after every change. The common part of the
// settings file and of the approved-phones file.
// Changes never wait for the disk: they take effect in memory at once (reads see them) and
// a writer thread of the file's own writes the latest object behind them, once for any
// number of changes that queued up meanwhile. flush() waits for what is outstanding, and
// destroying the object writes what is left.
// It never overwrites a file it could not understand: a file that is unreadable, not JSON or
// not a JSON object is moved aside to "<name>.bad" (one log line) and the object starts
// empty; one whose values do not all have the types its owner expects is moved aside too,
// and the values that do are kept (and written back at once).
// Opening makes its folder 0700 and the file 0600 when they are this user's and were not
// (one log line). A file that is a symbolic link stays one (see replaceFileAtomically); a
// link to anything but a regular file of this user's is neither read nor written (one log
// line), and changes are then kept only in memory.
// It never logs content, only paths and reasons. Safe to use from any thread; readers never
// wait for the disk.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/log_function.h"
#include "support/write_behind.h"

namespace kavren {

class JsonObjectFile {
 public:
  enum class Content { plain, secret };

  // How the whole file is replaced; replaceFileAtomically unless a test needs to watch or
  // hold up the writes. Called on the writer thread only.
  using FileWriter =
      std::function<std::error_code(const std::filesystem::path& file, std::string_view bytes)>;
  // Whether a value read from the file has a type the owner can use.
  using Check = std::function<bool(const std::string& key, const nlohmann::json& value)>;

  // How long flush() waits. A write cannot be cancelled, but it replaces the file atomically:
  // a program that ends while one is still under way leaves the previous file whole.
  static constexpr std::chrono::seconds kFlushLimit{10};

  // `logPrefix` starts each of its log lines ("Settings: "). With Content::secret every
  // buffer that held the file's text is wiped after use.
  JsonObjectFile(std::filesystem::path path, Content content, std::string logPrefix,
                 LogFunction log, FileWriter writer = {}, Check check = {});
  // Writes what is outstanding, however long that takes.
  ~JsonObjectFile();
  JsonObjectFile(const JsonObjectFile&) = delete;
  JsonObjectFile& operator=(const JsonObjectFile&) = delete;

  std::optional<nlohmann::json> get(std::string_view key) const;
  std::vector<std::string> keys() const;
  // Never wait for the disk. Write failures are logged by the writer (once until a write
  // succeeds again), not returned.
  void set(std::string_view key, nlohmann::json value);
  void erase(std::string_view key);
  // Several keys set (a value) or erased (nothing) at once: one write covers them all.
  void apply(const std::map<std::string, std::optional<nlohmann::json>>& changes);
  // Returns once every change made before the call is in the file or failed to get there,
  // or after kFlushLimit (one log line then).
  void flush();

  const std::filesystem::path& path() const { return path_; }
  // Where a file that could not be understood is moved: "<path>.bad".
  static std::filesystem::path asidePath(const std::filesystem::path& path);

 private:
  void load();
  void makePrivate(const std::filesystem::path& file);
  void keepWhatFits(nlohmann::json parsed);
  // The writer's job: the object as it stands now, to the file.
  void writeLatest();
  // `rest` says what the object starts with ("starting empty").
  void setAside(const std::string& reason, const std::string& rest = "starting empty");

  const std::filesystem::path path_;
  const Content content_;
  const std::string logPrefix_;
  const LogFunction log_;
  const FileWriter fileWriter_;
  const Check check_;

  // The object. Never held while touching the disk.
  mutable std::mutex stateMutex_;
  nlohmann::json object_ = nlohmann::json::object();
  // False when a file we could not understand could not be moved aside either: keeping
  // changes in memory then is better than destroying what may be the user's only copy.
  bool writable_ = true;

  // Touched by the writer thread only.
  bool writeFailureLogged_ = false;
  // Last, so that it is set up after and stopped before everything its job reads.
  WriteBehind writer_;
};

}  // namespace kavren
