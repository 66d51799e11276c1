// The protected store when no Secret Service answers: the approved-phone dictionaries as
// {name: dictionary} in $XDG_DATA_HOME/kavren-vuvo/phones.json. The folder is kept 0700 and
// the file 0600 (from the first byte on, and again at every open), and the file is replaced
// atomically, by a writer thread of its own: saving never waits for the disk.
// "approvedPhones" must map texts to texts and "approvedPhonesV2" texts to objects; a file
// where either does not is kept aside as phones.json.bad, like a damaged one (one log line).
// Never logs content (only the path and why it could not be used); wipes the file's text
// after reading and writing it. Safe to use from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/json_object_file.h"
#include "support/log_function.h"
#include "trust/secret_store.h"

namespace kavren {

class FileSecretStore final : public SecretStore {
 public:
  // `writer` replaces the file; tests hand in one they can watch or hold up.
  FileSecretStore(std::filesystem::path path, LogFunction log,
                  JsonObjectFile::FileWriter writer = {});

  // $XDG_DATA_HOME/kavren-vuvo/phones.json, with ~/.local/share as the default.
  static std::filesystem::path defaultPath();

  std::optional<nlohmann::json> load(std::string_view name) const override;
  void save(std::string_view name, const nlohmann::json& dictionary) override;
  void remove(std::string_view name) override;
  void flush() override { file_.flush(); }

  // The names of the dictionaries the file holds.
  std::vector<std::string> names() const { return file_.keys(); }
  const std::filesystem::path& path() const { return file_.path(); }

 private:
  JsonObjectFile file_;
};

}  // namespace kavren
