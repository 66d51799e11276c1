#include "trust/file_secret_store.h"

#include "support/paths.h"

namespace kavren {

FileSecretStore::FileSecretStore(std::filesystem::path path, LogFunction log,
                                 JsonObjectFile::FileWriter writer)
    : file_(std::move(path), JsonObjectFile::Content::secret, "Keys: ", std::move(log),
            std::move(writer)) {}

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
