// The user's plain settings ("welcomed", "replyCounter") as one JSON object in
// $XDG_CONFIG_HOME/kavren-vuvo/settings.json. Read once when opened, served from memory,
// written atomically (mode 0600) after every change. Holds no secrets.
// A file it cannot understand is moved aside to settings.json.bad, never silently
// overwritten. Write failures are logged once, not reported to the caller.
#pragma once

#include <filesystem>

#include "support/json_object_file.h"
#include "support/log_function.h"
#include "support/settings_store.h"

namespace kavren {

class JsonSettingsFile final : public SettingsStore {
 public:
  JsonSettingsFile(std::filesystem::path path, LogFunction log);

  // $XDG_CONFIG_HOME/kavren-vuvo/settings.json, with ~/.config as the default.
  static std::filesystem::path defaultPath();

  std::optional<nlohmann::json> value(std::string_view key) const override;
  void setValue(std::string_view key, nlohmann::json value) override;
  void remove(std::string_view key) override;

 private:
  JsonObjectFile file_;
};

}  // namespace kavren
