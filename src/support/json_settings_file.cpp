/*
 * Adapts JsonObjectFile to the SettingsStore interface: every call forwards to one file object,
 * opened as plain content with the "Settings: " log prefix and no value check, so a value of any
 * JSON type is kept as read.
 */
#include "support/json_settings_file.h"

#include "support/paths.h"

namespace kavren {

JsonSettingsFile::JsonSettingsFile(std::filesystem::path path, LogFunction log,
                                   JsonObjectFile::FileWriter writer)
    : file_(std::move(path), JsonObjectFile::Content::plain, "Settings: ", std::move(log),
            std::move(writer)) {}

std::filesystem::path JsonSettingsFile::defaultPath() {
  return xdgDir("XDG_CONFIG_HOME", ".config") / "kavren-vuvo" / "settings.json";
}

std::optional<nlohmann::json> JsonSettingsFile::value(std::string_view key) const {
  return file_.get(key);
}

void JsonSettingsFile::setValue(std::string_view key, nlohmann::json value) {
  file_.set(key, std::move(value));
}

void JsonSettingsFile::remove(std::string_view key) {
  file_.erase(key);
}

}  // namespace kavren
