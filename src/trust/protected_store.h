// The protected store for the approved-phone dictionaries: the Secret Service when it reads
// them within its deadline (3 s), else the private file phones.json. A keyring that stays
// locked (its unlock prompt dismissed, impossible or unanswered in time) counts as not
// answering. One log line says which store holds them and why.
// A save or removal the service does not confirm within its deadline (a desktop without a
// default keyring asks for the password of a new one, and nobody types it) moves the run to
// the file: every dictionary as this run knows it goes to phones.json, later saves go there
// too, and keptInFile() turns true so that the menu can say so (one log line). Nothing the
// user approved is then lost. Removals still go to the service as well, so that forgetting
// phones reaches it whenever it answers.
// A service that appears later is used from the next start on, when whatever the file holds
// that the service lacks moves into it; a service that does not take it (the same prompt
// again) leaves the file in use for that run too.
// Never logs a dictionary's content. Opened once at start; opening may take up to the
// deadline, and a little more for each dictionary the file hands to the service.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/log_function.h"
#include "trust/file_secret_store.h"
#include "trust/secret_service_store.h"
#include "trust/secret_store.h"

namespace kavren {

class ProtectedStore final : public SecretStore {
 public:
  // The file from the start when `service` is null or `inFile` is true. `names` are the
  // dictionaries the run uses, which go to the file when the service fails. `writer` is the
  // file's, as for FileSecretStore.
  ProtectedStore(std::unique_ptr<ServiceStore> service, bool inFile, std::filesystem::path file,
                 std::vector<std::string> names, LogFunction log,
                 JsonObjectFile::FileWriter writer = {});
  ~ProtectedStore() override;
  ProtectedStore(const ProtectedStore&) = delete;
  ProtectedStore& operator=(const ProtectedStore&) = delete;

  std::optional<nlohmann::json> load(std::string_view name) const override;
  void save(std::string_view name, const nlohmann::json& dictionary) override;
  void remove(std::string_view name) override;
  void flush() override;

  // True while approved phones are kept in the private file rather than in the Secret
  // Service: none answered at start, or it stopped confirming saves. Any thread; never waits.
  bool keptInFile() const { return inFile_.load(); }
  const std::filesystem::path& filePath() const { return path_; }

 private:
  void serviceDidNotConfirm(const std::string& failure);

  const std::filesystem::path path_;
  const std::vector<std::string> names_;
  const LogFunction log_;
  const JsonObjectFile::FileWriter writer_;

  // Guards the switch to the file against saves and removals, never a disk or D-Bus wait.
  mutable std::mutex mutex_;
  std::atomic<bool> inFile_{false};
  // Set once (at start or when the service fails) and never replaced.
  std::unique_ptr<FileSecretStore> file_;
  // Destroyed first thing in the destructor, while what its writer's last callback reaches
  // (the file, the lock, the service itself through `service_`) is still alive.
  std::unique_ptr<ServiceStore> ownedService_;
  ServiceStore* const service_;
};

struct ProtectedStoreOptions {
  std::filesystem::path fallbackFile = FileSecretStore::defaultPath();
  std::chrono::milliseconds deadline = SecretServiceStore::kDeadline;
};

std::unique_ptr<ProtectedStore> openProtectedStore(LogFunction log,
                                                   const ProtectedStoreOptions& options = {});

}  // namespace kavren
