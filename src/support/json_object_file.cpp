#include "support/json_object_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "support/private_file.h"

namespace kavren {
namespace {

using nlohmann::json;

struct ReadResult {
  bool missing = false;
  std::error_code error;
  std::string text;
};

ReadResult readWhole(const std::filesystem::path& path) {
  ReadResult result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A file where a parent folder should be means there is no file either.
    result.missing = errno == ENOENT || errno == ENOTDIR;
    result.error = {errno, std::generic_category()};
    return result;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = {errno, std::generic_category()};
      break;
    }
    result.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::explicit_bzero(buffer, sizeof buffer);
  ::close(fd);
  return result;
}

// Text the caller put in may not be valid UTF-8; replacing bad bytes beats the exception
// nlohmann::json would otherwise throw while writing.
std::string serialise(const json& object) {
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

}  // namespace

JsonObjectFile::JsonObjectFile(std::filesystem::path path, Content content, std::string logPrefix,
                               LogFunction log, FileWriter writer, Check check)
    : path_(std::move(path)),
      content_(content),
      logPrefix_(std::move(logPrefix)),
      log_(std::move(log)),
      fileWriter_(writer ? std::move(writer) : FileWriter(replaceFileAtomically)),
      check_(std::move(check)),
      writer_([this] { writeLatest(); }) {
  load();
}

JsonObjectFile::~JsonObjectFile() {
  writer_.stop();
}

std::filesystem::path JsonObjectFile::asidePath(const std::filesystem::path& path) {
  std::filesystem::path aside = path;
  aside += ".bad";
  return aside;
}

// A file copied in, restored from a backup or made by an older version may have any mode;
// the log promises "readable only by you" for what this store holds, so every start sees to it.
void JsonObjectFile::makePrivate(const std::filesystem::path& file) {
  const std::filesystem::path folder = path_.parent_path();
  if (const std::optional<mode_t> was = makeFolderPrivate(folder); was && log_) {
    log_(logPrefix_ + "made " + folder.string() + " private to you (its mode was " + octal(*was) +
         ")");
  }
  if (const std::optional<mode_t> was = makeFilePrivate(file); was && log_) {
    log_(logPrefix_ + "made " + file.string() + " readable only by you (its mode was " +
         octal(*was) + ")");
  }
}

void JsonObjectFile::load() {
  const FileTarget target = resolveFileTarget(path_);
  if (!target.refusal.empty()) {
    // Reading it could hand us another user's idea of the approved phones; writing it would
    // give them ours. The link is left as it is.
    writable_ = false;
    if (log_) {
      log_(logPrefix_ + "will not use " + path_.string() + " (" + target.refusal +
           "); starting empty, changes are kept only until the program quits");
    }
    return;
  }
  makePrivate(target.path);
  ReadResult read = readWhole(target.path);
  if (read.missing) return;
  if (read.error) {
    setAside(read.error.message());
    return;
  }
  // Without exceptions, a parse error carries no excerpt of the text into any message.
  json parsed = json::parse(read.text, nullptr, /*allow_exceptions=*/false);
  if (content_ == Content::secret) wipe(read.text);
  if (parsed.is_discarded()) {
    setAside("not JSON");
  } else if (!parsed.is_object()) {
    setAside("not a JSON object");
  } else {
    keepWhatFits(std::move(parsed));
  }
}

// A value of the wrong type is not ours (a hand edit, another program, damage on disk): read
// as empty, it would quietly become the user's loss at the next save. The file as it was goes
// aside for the user; the values that fit are kept, and written back so that they outlive a
// crash before the next change.
void JsonObjectFile::keepWhatFits(json parsed) {
  std::string wrong;
  if (check_) {
    for (auto it = parsed.begin(); it != parsed.end();) {
      if (check_(it.key(), it.value())) {
        ++it;
        continue;
      }
      wrong += (wrong.empty() ? "" : ", ") + it.key();
      it = parsed.erase(it);
    }
  }
  object_ = std::move(parsed);
  if (wrong.empty()) return;
  setAside(wrong + " not of the expected type",
           object_.empty() ? "starting empty" : "keeping the rest");
  if (writable_ && !object_.empty()) writer_.changed();
}

void JsonObjectFile::setAside(const std::string& reason, const std::string& rest) {
  const std::filesystem::path aside = asidePath(path_);
  if (::rename(path_.c_str(), aside.c_str()) == 0) {
    if (log_) {
      log_(logPrefix_ + "could not use " + path_.string() + " (" + reason + "); " + rest +
           ", the old file is kept as " + aside.string());
    }
    return;
  }
  const std::error_code error{errno, std::generic_category()};
  writable_ = false;
  if (log_) {
    log_(logPrefix_ + "could not use " + path_.string() + " (" + reason + ") nor move it aside (" +
         error.message() + "); " + rest + ", changes are kept only until the program quits");
  }
}

std::optional<nlohmann::json> JsonObjectFile::get(std::string_view key) const {
  std::lock_guard guard(stateMutex_);
  const auto it = object_.find(key);
  if (it == object_.end()) return std::nullopt;
  return *it;
}

std::vector<std::string> JsonObjectFile::keys() const {
  std::lock_guard guard(stateMutex_);
  std::vector<std::string> result;
  for (const auto& item : object_.items()) result.push_back(item.key());
  return result;
}

void JsonObjectFile::set(std::string_view key, nlohmann::json value) {
  {
    std::lock_guard guard(stateMutex_);
    object_[std::string(key)] = std::move(value);
    if (!writable_) return;
  }
  writer_.changed();
}

void JsonObjectFile::erase(std::string_view key) {
  {
    std::lock_guard guard(stateMutex_);
    const auto it = object_.find(key);
    if (it == object_.end()) return;
    object_.erase(it);
    if (!writable_) return;
  }
  writer_.changed();
}

void JsonObjectFile::apply(const std::map<std::string, std::optional<nlohmann::json>>& changes) {
  if (changes.empty()) return;
  {
    std::lock_guard guard(stateMutex_);
    for (const auto& [key, value] : changes) {
      if (value) {
        object_[key] = *value;
      } else {
        object_.erase(key);
      }
    }
    if (!writable_) return;
  }
  writer_.changed();
}

void JsonObjectFile::flush() {
  if (writer_.flush(kFlushLimit)) return;
  if (log_) {
    log_(logPrefix_ + "still saving " + path_.string() + " after " +
         std::to_string(kFlushLimit.count()) + " s; the latest changes may not be kept");
  }
}

void JsonObjectFile::writeLatest() {
  std::string snapshot;
  {
    std::lock_guard guard(stateMutex_);
    snapshot = serialise(object_);
  }
  const std::error_code error = fileWriter_(path_, snapshot);
  if (content_ == Content::secret) wipe(snapshot);
  if (!error) {
    writeFailureLogged_ = false;
    return;
  }
  if (!writeFailureLogged_ && log_) {
    log_(logPrefix_ + "could not save " + path_.string() + ": " + error.message());
  }
  writeFailureLogged_ = true;
}

}  // namespace kavren
