/*
 * Backs the secret store with one JSON object file, marked as secret content and logging under a
 * "Keys: " prefix, with fits as its shape check for stored dictionaries. Each store operation
 * passes straight through to that file.
 */
#include "trust/file_secret_store.h"

#include "support/paths.h"

namespace kavren {
namespace {

// True only for an object whose every value passes the given member test. An empty object passes;
// an array or scalar fails.
bool allValues(const nlohmann::json& value, bool (nlohmann::json::*is)() const noexcept) {
  if (!value.is_object()) return false;
  for (const auto& item : value) {
    if (!(item.*is)()) return false;
  }
  return true;
}

// The shapes the key store reads; anything else it would take as no phones at all.
bool fits(const std::string& name, const nlohmann::json& value) {
  if (name == "approvedPhones") return allValues(value, &nlohmann::json::is_string);
  if (name == "approvedPhonesV2") return allValues(value, &nlohmann::json::is_object);
  // Names other than these two are accepted in any shape.
  return true;
}

}  // namespace

FileSecretStore::FileSecretStore(std::filesystem::path path, LogFunction log,
                                 JsonObjectFile::FileWriter writer)
    : file_(std::move(path), JsonObjectFile::Content::secret, "Keys: ", std::move(log),
            std::move(writer), fits) {}

std::filesystem::path FileSecretStore::defaultPath() {
  return xdgDir("XDG_DATA_HOME", ".local/share") / "kavren-vuvo" / "phones.json";
}

std::optional<nlohmann::json> FileSecretStore::load(std::string_view name) const {
  return file_.get(name);
}

void FileSecretStore::save(std::string_view name, const nlohmann::json& dictionary) {
  file_.set(name, dictionary);
}

void FileSecretStore::remove(std::string_view name) {
  file_.erase(name);
}

}  // namespace kavren
