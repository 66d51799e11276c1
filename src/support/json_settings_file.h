// The user's plain settings ("welcomed", "replyCounter") as one JSON object in
// $XDG_CONFIG_HOME/kavren-vuvo/settings.json. Read once when opened, served from memory,
// written atomically (mode 0600) behind every change by a writer thread of its own, so that
// setting a value never waits for the disk. Holds no secrets.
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
  // `writer` replaces the file; tests hand in one they can watch or hold up.
  JsonSettingsFile(std::filesystem::path path, LogFunction log,
                   JsonObjectFile::FileWriter writer = {});

  // $XDG_CONFIG_HOME/kavren-vuvo/settings.json, with ~/.config as the default.
  static std::filesystem::path defaultPath();

  std::optional<nlohmann::json> value(std::string_view key) const override;
  void setValue(std::string_view key, nlohmann::json value) override;
  void remove(std::string_view key) override;
  void flush() override { file_.flush(); }

 private:
  JsonObjectFile file_;
};

}  // namespace kavren
